/*
 * Probes a local port and lists interface addresses through Winsock; looking up a connection's
 * socket answers -1. The probe and the listing first go through winsock_started, and answer false
 * or an empty list when Winsock did not start. shut_down_socket makes no such check, as it works
 * on a socket that somebody else has already opened.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// iphlpapi.h needs the types winsock2.h declares.
#include <iphlpapi.h>

#include <vector>

#include "ui/server_sockets.h"

namespace halvane {
namespace {

// Winsock for this file's calls, started once and ended when the process ends (civetweb
// counts its own start and end on top of it).
class Winsock {
 public:
  Winsock() : started_(::WSAStartup(MAKEWORD(2, 2), &data_) == 0) {}
  // Each successful WSAStartup needs one WSACleanup, and a failed one needs none.
  ~Winsock() {
    if (started_) ::WSACleanup();
  }
  // A copy would run the cleanup twice for one start.
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
  bool started() const { return started_; }

 private:
  // Must stay declared before started_: members are initialised in this order, and the WSAStartup
  // call that sets started_ fills data_.
  WSADATA data_{};
  bool started_;
};

bool winsock_started() {
  // Initialised on the first call, by one thread even when several arrive together. A failed start
  // is not tried again.
  static Winsock winsock;
  return winsock.started();
}

}  // namespace

long long connection_socket(const std::string&, int, int) { return -1; }

void shut_down_socket(long long socket) {
  if (socket >= 0) ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

bool something_listens(int port) {
  if (!winsock_started()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool listening = false;
  // Stops at the first address that accepts; one refused connection does not settle the answer,
  // since a listener may be bound to IPv4 or IPv6 alone.
  for (addrinfo* a = found; a != nullptr && !listening; a = a->ai_next) {
    // Not inherited by child programs, like every handle the program makes.
    const SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                                  WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
    listening = ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0;
    ::closesocket(s);
  }
  ::freeaddrinfo(found);
  return listening;
}

std::vector<std::string> interface_addresses() {
  std::vector<std::string> addresses;
  if (!winsock_started()) return addresses;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list's size is known only by asking; it may grow between two calls.
  std::vector<unsigned char> buffer(16 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  // Starts as an overflow so that the loop runs at least once.
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // Each overflow leaves the needed size in `size` for the next resize: if 16384 bytes are too few
  // and 20000 are needed, the second attempt offers 20000. A third overflow gives up with an empty
  // list.
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return addresses;
  // The entries and the addresses they point to lie inside `buffer`, so it must not be resized
  // during this walk.
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    // One adapter can carry several addresses, IPv4 and IPv6 mixed.
    for (auto* a = adapter->FirstUnicastAddress; a != nullptr; a = a->Next) {
      const sockaddr* address = a->Address.lpSockaddr;
      char text[INET6_ADDRSTRLEN] = {0};
      if (address->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
      } else if (address->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                    sizeof text);
      } else {
        continue;
      }
      addresses.push_back(text);
    }
  }
  return addresses;
}

}  // namespace halvane
