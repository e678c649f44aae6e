// A TCP socket on the loopback interface for tests that speak to a server byte by byte: connect
// or listen on 127.0.0.1, send without a broken-pipe signal, receive with a time limit. The
// socket is closed when the object goes. POSIX sockets and Winsock differ in the handle type,
// how a socket is closed, how a time limit is given and how a receive that timed out is told;
// those differences are kept to the few lines below.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstddef>
#include <cstdint>

namespace halvane::test_support {

namespace loopback_detail {
#ifdef _WIN32
using Native = SOCKET;
constexpr Native kNone = INVALID_SOCKET;
constexpr int kSendFlags = 0;
inline Native open_tcp() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started ? ::socket(AF_INET, SOCK_STREAM, 0) : kNone;
}
inline void close_native(Native s) { ::closesocket(s); }
inline void receive_limit(Native s, int seconds) {
  const DWORD ms = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
inline bool last_receive_timed_out() {
  const int error = WSAGetLastError();
  return error == WSAETIMEDOUT || error == WSAEWOULDBLOCK;
}
#else
using Native = int;
constexpr Native kNone = -1;
constexpr int kSendFlags = MSG_NOSIGNAL;
inline Native open_tcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline void close_native(Native s) { ::close(s); }
inline void receive_limit(Native s, int seconds) {
  timeval limit{seconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}
inline bool last_receive_timed_out() { return errno == EAGAIN || errno == EWOULDBLOCK; }
#endif
}  // namespace loopback_detail

class LoopbackSocket {
 public:
  LoopbackSocket() : socket_(loopback_detail::open_tcp()) {}
  ~LoopbackSocket() { close(); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool valid() const { return socket_ != loopback_detail::kNone; }

  // A receive waits at most this long, then fails with timed_out() true.
  void set_receive_limit(int seconds) {
    if (valid()) loopback_detail::receive_limit(socket_, seconds);
  }
  void set_receive_buffer(int bytes) { set_option(SO_RCVBUF, bytes); }

  // Connects to 127.0.0.1:port; closes the socket when that fails.
  bool connect(int port) {
    const sockaddr_in address = loopback(port);
    if (valid() &&
        ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return true;
    }
    close();
    return false;
  }

  // Listens on 127.0.0.1:port (the address reused); closes the socket when that fails.
  bool listen(int port, int backlog) {
    set_option(SO_REUSEADDR, 1);
    const sockaddr_in address = loopback(port);
    if (valid() &&
        ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(socket_, backlog) == 0) {
      return true;
    }
    close();
    return false;
  }

  // Bytes sent, or -1.
  long send(const void* data, size_t size) {
    if (!valid()) return -1;
    return static_cast<long>(::send(socket_, static_cast<const char*>(data), static_cast<int>(size),
                                    loopback_detail::kSendFlags));
  }
  bool send_all(const void* data, size_t size) {
    return send(data, size) == static_cast<long>(size);
  }

  // Bytes received, 0 when the peer closed, -1 on an error or the time limit.
  long receive(void* into, size_t size) {
    if (!valid()) return -1;
    return static_cast<long>(::recv(socket_, static_cast<char*>(into), static_cast<int>(size), 0));
  }
  // Whether the last receive that returned -1 ended at the time limit.
  static bool timed_out() { return loopback_detail::last_receive_timed_out(); }

  void close() {
    if (valid()) loopback_detail::close_native(socket_);
    socket_ = loopback_detail::kNone;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  void set_option(int name, int value) {
    if (valid()) {
      ::setsockopt(socket_, SOL_SOCKET, name, reinterpret_cast<const char*>(&value), sizeof value);
    }
  }

  loopback_detail::Native socket_;
};

}  // namespace halvane::test_support
