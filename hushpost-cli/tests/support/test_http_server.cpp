// The loopback test server: sockets, the optional TLS layer, request parsing, actions.
#include "support/test_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <memory>
#include <stdexcept>

namespace hushpost::testing {

namespace {

// Serves scripted HTTP/1.1 answers on a loopback port. One thread accepts connections and starts a
// thread for each, which reads a request, asks the handler for a TestAction, records the request
// and carries the action out, until the action or the peer ends the connection. mutex_ guards the
// lists that these threads share with the test, and stopping_. Connection threads never close
// their descriptors; the destructor does so once they have all ended. With a TLS name, the same
// loop runs over a certificate made on the spot.
SSL_CTX* make_tls_context(const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows the extension added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  const bool ip = name.starts_with("IP:");
  const std::string common_name = ip ? name.substr(3) : name;
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Issuer and subject are the same: the certificate is self-signed, and a client that verifies it
  // has no known authority to lead back to.
  X509_set_issuer_name(cert, subject);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  const std::string alt_name = ip ? name : "DNS:" + name;
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alt_name.c_str());
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  // The signature covers the fields and the extension, so it has to come after all of them.
  X509_sign(cert, key, EVP_sha256());

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  const bool ok = key != nullptr && ctx != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references to the certificate and key, so these are released whether
  // or not it was built.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("TLS context");
  return ctx;
}

// Reads one request head and its Content-Length body; nothing once the peer is gone.
std::optional<TestRequest> read_request(const TestConnection& stream, std::string& buffer) {
  char chunk[64 * 1024];
  std::size_t head_end;
  // One read may bring part of a head or more than a whole request. The caller's buffer carries
  // the rest over to the next call.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const long n = stream.read(chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  TestRequest request;
  const std::string head = buffer.substr(0, head_end);
  // The 4 drops the blank line as well, so the buffer now starts at the body.
  buffer.erase(0, head_end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const std::size_t space1 = request_line.find(' ');
  const std::size_t space2 = request_line.find(' ', space1 + 1);
  request.method = request_line.substr(0, space1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4:
  // "/a".
  request.target = request_line.substr(space1 + 1, space2 - space1 - 1);
  std::size_t content_length = 0;
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are stored in lower case, so count() and header() must be asked with lower-case names.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "content-length") content_length = std::stoul(value);
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  // Part or all of the body may have arrived with the head; only what is lacking is read. Without
  // a Content-Length the body is empty.
  while (buffer.size() < content_length) {
    const long n = stream.read(chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  request.body = buffer.substr(0, content_length);
  // Bytes past the body belong to the next request on this connection.
  buffer.erase(0, content_length);
  return request;
}

}  // namespace

// Repeats until all bytes are out, since one send may take only some of them. False means the
// connection failed, perhaps after part was sent.
bool TestConnection::write(std::string_view bytes) const {
  while (!bytes.empty()) {
    const long n = ssl_ != nullptr
                       ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                       : static_cast<long>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long TestConnection::read(char* buffer, std::size_t size) const {
  if (ssl_ != nullptr) return SSL_read(ssl_, buffer, static_cast<int>(size));
  return static_cast<long>(::recv(fd_, buffer, size, 0));
}

// Reads and drops whatever still arrives until the peer closes or the time is up; a reset counts
// as closed too.
bool TestConnection::closed_within(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Milliseconds are truncated, so with 0.4 ms left this is 0 and the wait is over.
    if (left.count() <= 0) return false;
    pollfd readable{fd_, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    // A signal only interrupts the wait; the next round uses the time that is left.
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && read(buffer, sizeof buffer) <= 0) return true;
  }
}

std::size_t TestRequest::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& header : headers) n += header.first == name ? 1 : 0;
  return n;
}

std::optional<std::string> TestRequest::header(std::string_view name) const {
  for (const auto& header : headers) {
    if (header.first == name) return header.second;
  }
  return std::nullopt;
}

// Leaves out the blank line that ends a head, so that callers can add more headers or send a head
// that is cut short.
std::string response_head(int status, std::string_view reason, const HeaderPairs& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  return head;
}

// Adds Content-Length itself, so `headers` should not carry one. A 200 "OK" with body "hi" and no
// headers gives "HTTP/1.1 200 OK", "Content-Length: 2", a blank line and "hi".
TestAction respond(int status, std::string_view reason, std::string body,
                   const HeaderPairs& headers) {
  std::string bytes = response_head(status, reason, headers);
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return {std::move(bytes), TestAction::Then::keep_alive};
}

TestAction never_answer() { return {"", TestAction::Then::hang}; }
TestAction drop_connection() { return {"", TestAction::Then::close}; }

TestHttpServer::TestHttpServer(Handler handler, std::optional<std::string> tls_name)
    : handler_(std::move(handler)) {
  // MSG_NOSIGNAL covers plain sends only; SSL_write to a closed peer could otherwise end the
  // process. The setting is process-wide and stays after the server is gone.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls_name) {
    tls_ = make_tls_context(*tls_name);
    SSL_CTX_set_alpn_select_cb(tls_, &TestHttpServer::select_protocol, this);
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one; getsockname then tells which.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("bind/listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because the thread uses the listener, the TLS context and the handler at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: set stopping_, wake and join the acceptor so that no connection can be added,
// then wake and join the connection threads, and only then free what they used.
TestHttpServer::~TestHttpServer() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(mutex_);
    // Wakes connection threads blocked in a read; descriptors are closed only after
    // every thread has ended, so none is reused while still in use.
    for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, since they still need mutex_ to
    // record a request or to leave a hang.
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  for (const int fd : sockets_) ::close(fd);
  ::close(listener_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::string TestHttpServer::base_url() const {
  return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<TestRequest> TestHttpServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> TestHttpServer::offered_protocols() const {
  const std::lock_guard lock(mutex_);
  return offered_;
}

// Runs inside the handshake, on the connection's thread. It notes what the client offered, then
// picks http/1.1 if that is among it.
int TestHttpServer::select_protocol(SSL*, const unsigned char** out, unsigned char* out_length,
                                    const unsigned char* in, unsigned int in_length, void* self) {
  auto& server = *static_cast<TestHttpServer*>(self);
  std::string offered;
  // Each entry is a length byte followed by the name: 2 "h2" 8 "http/1.1" is read at 0 and 3, ends
  // at 12 and is recorded as "h2,http/1.1".
  for (unsigned i = 0; i < in_length; i += 1u + in[i]) {
    if (!offered.empty()) offered += ",";
    offered.append(reinterpret_cast<const char*>(in + i + 1), in[i]);
  }
  {
    const std::lock_guard lock(server.mutex_);
    server.offered_.push_back(offered);
  }
  static constexpr unsigned char HTTP11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned i = 0; i < in_length; i += 1u + in[i]) {
    if (in[i] == sizeof HTTP11 && std::equal(HTTP11, HTTP11 + sizeof HTTP11, in + i + 1)) {
      *out = in + i + 1;
      *out_length = in[i];
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // Without a match the handshake goes on with no protocol chosen, instead of failing.
  return SSL_TLSEXT_ERR_NOACK;
}

void TestHttpServer::accept_loop() {
  while (true) {
    const int fd = ::accept(listener_, nullptr, nullptr);
    // Taken after accept returns, so waiting for a client never blocks the others. Socket and
    // thread are then listed in one step, and the destructor finds both.
    const std::lock_guard lock(mutex_);
    if (stopping_) {
      // A client that connects during shutdown is not in sockets_, so it is closed here.
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++connections_;
    sockets_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestHttpServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      // OpenSSL's error queue belongs to the thread; it is emptied after the failed handshake,
      // which a test may well provoke by refusing the certificate.
      ERR_clear_error();
      SSL_free(ssl);
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
  // Frees the session however the loop ends; for plain connections it holds null and does nothing.
  const std::unique_ptr<SSL, decltype(&SSL_free)> tls(ssl, &SSL_free);
  const TestConnection stream(fd, ssl);
  std::string buffer;
  while (true) {
    auto request = read_request(stream, buffer);
    if (!request) break;
    // Called without mutex_, so the handlers of several connections can run at the same time and
    // must guard any state they share.
    TestAction action = handler_(*request);
    {
      const std::lock_guard lock(mutex_);
      // Recorded before the answer is sent, so a test that has its reply finds the request in
      // requests(). The handler itself does not see the current one there.
      requests_.push_back(std::move(*request));
    }
    if (!action.bytes.empty() && !stream.write(action.bytes)) break;
    if (action.script && !action.script(stream)) break;
    if (action.then == TestAction::Then::close) break;
    if (action.then == TestAction::Then::hang) {
      std::unique_lock lock(mutex_);
      // Keeps the connection open and silent until the destructor sets stopping_; the predicate
      // also covers a stop that came before the wait.
      stopped_.wait(lock, [this] { return stopping_; });
      break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace hushpost::testing
