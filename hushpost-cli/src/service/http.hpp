// The HTTP client of a run: one request path for every route, the joining of base URL
// and route, and the turning of a failed reply into an error.
// Thread safety: an HttpClient and its copies may send from any number of threads at
// once; they share one pool of connections (doc/architecture.md). `url` and `read_error`
// are stateless.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "hushpost/bytes.hpp"
#include "service/body_sink.hpp"
#include "service/routes.hpp"

namespace hushpost {

// A request fails once nothing has moved for this long: no connection made, no byte
// sent or received. A slow transfer that keeps moving never reaches it.
inline constexpr std::chrono::seconds STALL_LIMIT{600};

struct Header {
  std::string name;
  std::string value;
};

// A reply is a success when its status is 200 to 299.
[[nodiscard]] constexpr bool success_status(long status) noexcept {
  return status >= 200 && status <= 299;
}

// A reply whose head arrived. `body` holds the body when it was collected (a success
// reply on a route that reads its reply and has no consumer, or any error reply).
// `body_error` is set when the body was not taken in to its end: the connection dropped
// mid-body, the stall limit passed, the body was longer than its limit, or the consumer
// failed.
struct Reply {
  long status = 0;
  std::string body;
  std::optional<Error> body_error;  // the HTTP client's (or consumer's) messages, outermost first

  [[nodiscard]] bool success() const noexcept { return success_status(status); }
};

class HttpClient;

namespace detail {
struct ClientState;
}

// Cuts the requests sent with it, and only those: a group of requests that stand or fall
// together (the chunks of one upload) stops at its first failure, while other requests of
// the run go on. Once raised, a request not yet under way is not sent, and one under way
// ends within moments: its thread is woken out of curl's wait, and curl's progress
// callback ends the transfer. Either fails with request_cut().
// Thread safety: raise from any thread, and send with it from any number of threads.
class AbortFlag {
 public:
  AbortFlag() = default;
  AbortFlag(const AbortFlag&) = delete;
  AbortFlag& operator=(const AbortFlag&) = delete;

  void raise();
  [[nodiscard]] bool raised() const noexcept { return raised_.load(std::memory_order_acquire); }

 private:
  friend class HttpClient;
  // While it lives, the thread that made it is under way with a request that `raise` must
  // wake; none for a request without a flag.
  class Watching {
   public:
    explicit Watching(AbortFlag* flag);
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;
    ~Watching();

   private:
    AbortFlag* flag_;
  };

  std::atomic<bool> raised_{false};
  std::mutex mutex_;
  std::vector<pthread_t> watching_;
};

// The failure of a request that its AbortFlag cut: "request cut short".
[[nodiscard]] Error request_cut();

// HTTP/1.1 (TLS 1.2 or 1.3 for https), the built-in root certificates only, certificate
// and host name checked unless `insecure`, redirects followed (at most 10, http and https
// only, never from https to http), proxies from the standard environment variables as
// they are when the client is built (HTTP_PROXY only outside a CGI script), and
// `stall_limit` for every request.
// Failure: "building HTTP client" over the HTTP client's message.
[[nodiscard]] Result<HttpClient> build_client(bool insecure,
                                              std::chrono::seconds stall_limit = STALL_LIMIT);

class HttpClient {
 public:
  // Sends one request to url(server, route.path) with route.method, the header
  // `accept: */*`, `headers`, and `body` (POST and PUT; a GET carries none). `body` is
  // not copied; it must stay alive during the call. An error before the reply's head
  // arrives (bad URL, scheme other than http or https, DNS, connect, TLS, stall limit,
  // connection dropped before the head, too many redirects) is returned as an Error
  // whose outermost context is route.send_context, over the HTTP client's messages; a
  // name that does not resolve or a connection refused is of kind server_unreachable, a
  // certificate that does not verify of kind certificate_untrusted.
  //
  // A success reply's body is taken in up to route.reply_limit bytes: on a route that
  // reads it, collected into Reply::body or, when `consume` is given, handed to it as it
  // arrives; on a route that discards it, dropped as it arrives. An error reply's body is
  // collected up to ERROR_REPLY_LIMIT, for read_error. A body announced longer than its
  // limit is refused before any of it is read, and one that grows past it is cut off;
  // either way the reply's `body_error` says so.
  //
  // With `abort`, raising it cuts the request as AbortFlag says: before the head arrives,
  // an error under route.send_context; after, the reply with that `body_error`.
  [[nodiscard]] Result<Reply> send(std::string_view server, const Route& route,
                                   std::span<const Header> headers, crypto::ByteView body,
                                   const BodyConsumer& consume = {},
                                   AbortFlag* abort = nullptr) const;

  // Opens a connection to where `send` would send the route, as it would (proxy, TLS
  // handshake, certificate check, connect limit), sends nothing and closes it. Errors are
  // the ones `send` gives for the same failure.
  [[nodiscard]] Result<void> connect(std::string_view server, const Route& route) const;

 private:
  friend Result<HttpClient> build_client(bool insecure, std::chrono::seconds stall_limit);
  explicit HttpClient(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ClientState> state_;
};

// Fails unless `server` is a base URL the client sends to: an http:// or https:// URL
// with a host. The message says what is wrong with it.
[[nodiscard]] Result<void> check_server_url(std::string_view server);

// The base URL without any trailing "/", followed by `route` unchanged.
[[nodiscard]] std::string url(std::string_view server, std::string_view route);

// The server's base URL without trailing '/': what routes are joined to, and the one
// spelling of a server wherever servers are compared or named.
[[nodiscard]] std::string_view server_base(std::string_view server) noexcept;

// The error for a reply that is not a success: label + ": " + the ApiError's `error` +
// " (" + status + ")" when the body is an ApiError, otherwise label + " failed: HTTP " +
// status. The error has no cause; a 404 is of kind FailureKind::not_found.
[[nodiscard]] Error read_error(Reply reply, std::string_view label);

}  // namespace hushpost
