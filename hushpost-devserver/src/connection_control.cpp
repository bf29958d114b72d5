// Finds sockets among this process's descriptors: a request's connection by its two endpoints,
// the listener by its port.
#include "connection_control.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace hushpost::devserver {

namespace {
struct Endpoint {
  std::string address;
  int port = -1;
};

bool endpoint_of(const sockaddr_storage& storage, Endpoint& out) {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    sockaddr_in a{};
    std::memcpy(&a, &storage, sizeof a);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    out = {text, ntohs(a.sin_port)};
    return true;
  }
  if (storage.ss_family == AF_INET6) {
    sockaddr_in6 a{};
    std::memcpy(&a, &storage, sizeof a);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    out = {text, ntohs(a.sin6_port)};
    return true;
  }
  return false;
}

// Both ends of a connected socket, or false for anything else.
bool endpoints_of(int fd, Endpoint& local, Endpoint& peer) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0 ||
      !endpoint_of(storage, local)) {
    return false;
  }
  len = sizeof storage;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &len) == 0 &&
         endpoint_of(storage, peer);
}

// Calls `visit` with each descriptor of this process until it returns true; true if one did.
template <class Visit>
bool find_descriptor(Visit visit) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return false;
  }
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{} ||
        fd == dirfd(dir)) {
      continue;
    }
    if (visit(fd)) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}
}  // namespace

std::optional<int> connection_socket(const httplib::Request& req) {
  int found = -1;
  find_descriptor([&req, &found](int fd) {
    Endpoint local;
    Endpoint peer;
    // The server's side of the connection: our port locally, the client's port remotely.
    // (A client in this same process holds the mirror image and is left alone.)
    if (endpoints_of(fd, local, peer) && local.port == req.local_port &&
        peer.port == req.remote_port && peer.address == req.remote_addr) {
      found = fd;
      return true;
    }
    return false;
  });
  return found < 0 ? std::nullopt : std::optional<int>(found);
}

bool shut_down_connection(const httplib::Request& req) {
  const auto fd = connection_socket(req);
  return fd && ::shutdown(*fd, SHUT_RDWR) == 0;
}

bool receive_exactly(int fd, char* out, std::size_t size, std::chrono::milliseconds idle_limit) {
  std::size_t got = 0;
  while (got < size) {
    // Whatever has arrived, without waiting; a wait only when nothing has.
    const ssize_t n = ::recv(fd, out + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return false;
    }
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(idle_limit.count()));
    if (ready == 0 || (ready < 0 && errno != EINTR)) {
      return false;
    }
  }
  return true;
}

bool widen_listen_backlog(std::uint16_t port, int backlog) {
  return find_descriptor([port, backlog](int fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_storage storage{};
    socklen_t address_len = sizeof storage;
    Endpoint local;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening == 1 &&
           ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &address_len) == 0 &&
           endpoint_of(storage, local) && local.port == port && ::listen(fd, backlog) == 0;
  });
}

}  // namespace hushpost::devserver
