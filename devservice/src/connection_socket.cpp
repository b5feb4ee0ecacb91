/*
 * Finds a request's socket by walking /proc/self/fd and comparing both ends of each descriptor
 * with the ports and peer address held in the request. Dropping a connection is that search
 * followed by a shutdown. The descriptor stays the HTTP library's, so nothing here closes it.
 */
#include "connection_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include <httplib.h>

namespace devservice {
namespace {

int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  // No real port equals -1, so a socket of another family, such as a Unix one, cannot match a
  // request that has its ports.
  return -1;
}

std::string hostOf(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

int connectionSocket(const httplib::Request& req) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return -1;
  int found = -1;
  while (struct dirent* d = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(d->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that opendir itself holds.
    if (end == d->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    // Both calls fail on files and pipes, and getpeername also on a listening socket, so only
    // connected sockets reach the comparison.
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
      continue;
    }
    if (portOf(local) == req.local_port && portOf(peer) == req.remote_port && hostOf(peer) == req.remote_addr) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(fds);
  return found;
}

void dropConnection(const httplib::Request& req) {
  // Unlike close, shutdown keeps the descriptor number taken, so the library's later close cannot
  // hit a number reused meanwhile.
  if (const int fd = connectionSocket(req); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace devservice
