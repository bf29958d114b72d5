// A small HTTP/1.1 server on 127.0.0.1 for the HTTP client's tests: keep-alive, optional
// TLS with a self-signed certificate made in-process, faults chosen per request, and a
// record of what it received. Built as a test-only library, so it stays out of the
// shipped one.
// Thread safety: the handler runs on the connection threads, possibly several at once.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace hushpost::testing {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct TestRequest {
  std::string method;
  std::string target;
  HeaderPairs headers;  // names in lower case, in the order received
  std::string body;

  [[nodiscard]] std::size_t count(std::string_view name) const;
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// The server's side of one connection, in clear or through TLS, as a script sees it.
class TestConnection {
 public:
  TestConnection(int fd, SSL* ssl) noexcept : fd_(fd), ssl_(ssl) {}

  // False once the peer is gone.
  [[nodiscard]] bool write(std::string_view bytes) const;
  // Reads at most `size` bytes; 0 or less once the peer is gone.
  [[nodiscard]] long read(char* buffer, std::size_t size) const;
  // Waits up to `limit` for the peer to close its end, dropping whatever it sends; true
  // when it closed.
  [[nodiscard]] bool closed_within(std::chrono::milliseconds limit) const;

 private:
  int fd_;
  SSL* ssl_;
};

// What the server does with a request: write `bytes` as they are, run `script` if there
// is one (it writes at its own pace and returns false to end the connection), then keep
// the connection for the next request, close it, or hold it open without a word more.
struct TestAction {
  enum class Then { keep_alive, close, hang };
  std::string bytes;
  Then then = Then::keep_alive;
  std::function<bool(const TestConnection&)> script = {};
};

[[nodiscard]] std::string response_head(int status, std::string_view reason,
                                        const HeaderPairs& headers);

// A complete response with its Content-Length.
[[nodiscard]] TestAction respond(int status, std::string_view reason, std::string body = {},
                                 const HeaderPairs& headers = {});

[[nodiscard]] TestAction never_answer();
[[nodiscard]] TestAction drop_connection();

class TestHttpServer {
 public:
  using Handler = std::function<TestAction(const TestRequest&)>;

  // Plain HTTP, or TLS with a self-signed certificate for `tls_name` (a DNS name, or an
  // IP address written as "IP:127.0.0.1").
  explicit TestHttpServer(Handler handler, std::optional<std::string> tls_name = std::nullopt);
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;
  ~TestHttpServer();

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] int connections() const noexcept { return connections_.load(); }
  [[nodiscard]] std::vector<TestRequest> requests() const;
  // The application protocols that TLS clients offered, one entry per offer.
  [[nodiscard]] std::vector<std::string> offered_protocols() const;

 private:
  static int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length,
                             const unsigned char* in, unsigned int in_length, void* self);
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::vector<TestRequest> requests_;
  std::vector<std::string> offered_;
};

}  // namespace hushpost::testing
