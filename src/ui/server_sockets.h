// The network sockets the web server deals with beside civetweb: the socket of one of its
// connections, shut down so that a read or write in progress on it fails at once (civetweb
// offers no way to close a server connection from outside its worker); the probe whether
// something listens on a port of this machine; and the machine's interface addresses (the
// names a page may use for this host).
//
// On Linux a connection's socket is found among the process's descriptors (/proc/self/fd) by
// its two ends. Windows has no listing of a process's sockets that can be read without
// touching other handles' I/O (a query on a pipe another thread is reading waits for that
// read), so there no socket is found: a page cut off stops being written to at once and
// civetweb ends its connection at its own time-outs. Winsock is started on first use.
#pragma once

#include <string>
#include <vector>

namespace halvane {

// The socket connected to `peer_address`:`peer_port` on local port `local_port`; -1 when it
// is not found.
long long connection_socket(const std::string& peer_address, int peer_port, int local_port);
// Shuts both directions of the socket down (the socket stays open for civetweb to close).
void shut_down_socket(long long socket);
// True when a connection to `port` on localhost (any of its addresses) is accepted.
bool something_listens(int port);
// The numeric addresses of the machine's network interfaces (IPv4 and IPv6).
std::vector<std::string> interface_addresses();

}  // namespace halvane
