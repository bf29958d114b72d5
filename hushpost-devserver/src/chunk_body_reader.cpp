// A chunk body read by cpp-httplib's first piece, then straight from the socket.
#include "chunk_body_reader.hpp"

#include <charconv>
#include <cstring>
#include <string>

#include "connection_control.hpp"

namespace hushpost::devserver {

namespace {
// A chunk upload reads the rest of its body itself when at least this much is left.
constexpr std::size_t DIRECT_READ_MIN = 64 * 1024;

// The Content-Length of the request when it is one the body may have; else 0.
std::size_t announced_length(const httplib::Request& req, std::size_t limit) {
  const auto sent = req.headers.find("Content-Length");
  if (sent == req.headers.end()) {
    return 0;
  }
  std::size_t length = 0;
  const std::string& text = sent->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  return error == std::errc{} && end == text.data() + text.size() && length <= limit ? length : 0;
}

// Whether cpp-httplib would pass the body on as it arrives: neither chunked nor compressed.
bool plain_body(const httplib::Request& req) {
  return !req.has_header("Transfer-Encoding") && !req.has_header("Content-Encoding");
}
}  // namespace

std::optional<SharedBytes> read_chunk_body(const httplib::Request& req,
                                           const httplib::ContentReader& read,
                                           const ChunkBodies& bodies, std::size_t max_size) {
  const std::size_t length = announced_length(req, max_size);
  std::string body = bodies.pool.take(length);
  std::size_t filled = 0;
  std::optional<bool> direct;  // once the rest was read here: whether it all arrived
  const bool whole = read([&](const char* data, std::size_t size) {
    if (filled + size > body.size()) {
      body.resize(filled + size);  // no announced length (or a wrong one): it grows
    }
    std::memcpy(body.data() + filled, data, size);
    filled += size;
    if (!bodies.direct_reads || filled + DIRECT_READ_MIN > length || !plain_body(req)) {
      return true;
    }
    const auto fd = connection_socket(req);
    if (!fd) {
      return true;
    }
    // cpp-httplib has no bytes of this connection left in its buffer: the first piece it
    // hands over empties it, and it never reads past a body's announced length.
    direct = receive_exactly(*fd, body.data() + filled, length - filled, bodies.read_timeout);
    filled = length;
    return false;  // stops cpp-httplib's reading, which also set an error status
  });
  if (direct && !*direct) {
    // What is left of the connection is unusable.
    (void)shut_down_connection(req);
    return std::nullopt;
  }
  if (!whole && !direct) {
    return std::nullopt;
  }
  body.resize(filled);
  return bodies.pool.share(std::move(body));
}

}  // namespace hushpost::devserver
