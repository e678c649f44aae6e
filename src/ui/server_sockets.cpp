/*
 * Finds a connection by walking the process's own descriptors, probes a port by connecting to it,
 * and lists interface addresses. Nothing is kept between calls, and a failed system call ends in
 * -1, false or an empty list. A socket number returned here is borrowed: once its owner closes it,
 * the system may give the same number to something else.
 */
#include "ui/server_sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace halvane {
namespace {

// An address as text without the IPv4-mapped prefix, and its port.
std::string address_text(const sockaddr_storage& a, int& port) {
  // Any other address family leaves the text empty and `port` as it was.
  char out[INET6_ADDRSTRLEN] = {0};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, out, sizeof out);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in->sin6_addr, out, sizeof out);
    port = ntohs(in->sin6_port);
  }
  std::string address = out;
  if (address.rfind("::ffff:", 0) == 0) address = address.substr(7);
  return address;
}

}  // namespace

long long connection_socket(const std::string& peer_address, int peer_port, int local_port) {
  std::string wanted = peer_address;
  if (wanted.rfind("::ffff:", 0) == 0) wanted = wanted.substr(7);
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    struct stat st {};
    // The entries "." and ".." become 0 in atoi and are dropped together with the standard
    // streams; the descriptor of this listing is skipped too.
    if (fd <= 2 || fd == dirfd(dir) || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{}, local{};
    socklen_t peer_length = sizeof peer, local_length = sizeof local;
    // A listening socket has no peer, so getpeername fails and it is passed over.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
      continue;
    }
    int port = 0;
    if (address_text(peer, port) == wanted && port == peer_port) {
      // `port` is reused for the local end, whose address is not compared.
      address_text(local, port);
      if (port == local_port) {
        found = fd;
        break;
      }
    }
  }
  closedir(dir);
  return found;
}

void shut_down_socket(long long socket) {
  // -1 does nothing, so the result of connection_socket can be passed on unchecked.
  if (socket >= 0) shutdown(static_cast<int>(socket), SHUT_RDWR);
}

bool something_listens(int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool listening = false;
  for (addrinfo* a = found; a != nullptr && !listening; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    listening = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    close(fd);
  }
  freeaddrinfo(found);
  return listening;
}

std::vector<std::string> interface_addresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface can be listed without an address, so this test comes before the family is read.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      // The text carries no interface scope: a link-local address appears as fe80::1, without
      // %eth0.
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                sizeof text);
    } else {
      continue;
    }
    addresses.push_back(text);
  }
  freeifaddrs(list);
  return addresses;
}

}  // namespace halvane
