// The HTTP client over libcurl: settings, the one request path, replies and their errors.
#include "service/http.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "common/interrupt.hpp"
#include "common/printable.hpp"
#include "service/ascii.hpp"
#include "service/status.hpp"
#include "service/transfer.hpp"
#include "wire/records.hpp"

namespace hushpost {

namespace detail {
// The PEM root certificates embedded at build time; NUL-terminated, LEN excludes the NUL.
extern const unsigned char EMBEDDED_ROOTS[];
extern const std::size_t EMBEDDED_ROOTS_LEN;
}  // namespace detail

namespace {

constexpr long MAX_REDIRECTS = 10;
// Larger socket reads and upload copies than curl's 16 KiB/64 KiB defaults, for chunks of
// CHUNK_SIZE.
constexpr long TRANSFER_BUFFER_SIZE = 512L * 1024;
// Idle handles kept between requests; each holds its own open connections.
constexpr std::size_t MAX_IDLE_HANDLES = 8;

// The failures of curl's that the user can act on.
FailureKind failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return FailureKind::server_unreachable;
    case CURLE_PEER_FAILED_VERIFICATION:
      return FailureKind::certificate_untrusted;
    default:
      return FailureKind::other;
  }
}

// An error from curl's code and, when it says more, the handle's error buffer.
Error curl_error(CURLcode code, const char* error_buffer) {
  const std::string summary = curl_easy_strerror(code);
  std::string detail = error_buffer == nullptr ? std::string() : std::string(error_buffer);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  Error error = detail.empty() || detail == summary
                    ? Error::msg(summary)
                    : Error::msg(std::move(detail)).context(summary);
  return std::move(error).of_kind(failure_kind(code));
}

// A name of token characters and a value without CR, LF or NUL, so a header can
// neither end early nor smuggle another one in.
bool valid_header(const Header& header) noexcept {
  if (header.name.empty()) return false;
  const bool name_ok = std::all_of(header.name.begin(), header.name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
  return name_ok && header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  [[nodiscard]] bool add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  [[nodiscard]] curl_slist* get() const noexcept { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace

namespace detail {

// One curl handle and its error buffer. Between requests it keeps its idle connections,
// which is how connections are reused: curl's shared connection cache is not safe to use
// from several threads at once, while a handle is only ever used by one thread at a time.
class EasyHandle {
 public:
  EasyHandle() : handle_(curl_easy_init()) {}
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }

  [[nodiscard]] CURL* get() const noexcept { return handle_; }
  [[nodiscard]] char* error_buffer() noexcept { return error_buffer_.data(); }

 private:
  CURL* handle_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
};

// What every copy of a client shares: the settings, a share of DNS answers and TLS
// sessions, and the idle handles with their connections.
struct ClientState {
  ClientState(bool insecure_, std::chrono::seconds stall_limit_,
              std::optional<std::string> http_proxy_)
      : insecure(insecure_),
        stall_limit(stall_limit_),
        http_proxy(std::move(http_proxy_)),
        share(curl_share_init()) {}
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;
  ~ClientState() {
    idle.clear();  // handles leave the share before it goes
    if (share != nullptr) curl_share_cleanup(share);
  }

  // Applies the client's settings to a fresh or reset handle.
  [[nodiscard]] CURLcode configure(EasyHandle& easy) const;

  // An idle handle, or a new one; nothing when curl cannot make one.
  [[nodiscard]] std::unique_ptr<EasyHandle> acquire() {
    {
      const std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        auto easy = std::move(idle.back());
        idle.pop_back();
        return easy;
      }
    }
    auto easy = std::make_unique<EasyHandle>();
    if (easy->get() == nullptr) return nullptr;
    return easy;
  }

  // Clears the request's settings (nothing keeps pointing at the caller's data) and keeps
  // the handle, with its connections, for the next request.
  void release(std::unique_ptr<EasyHandle> easy) {
    curl_easy_reset(easy->get());
    const std::lock_guard lock(pool_mutex);
    if (idle.size() < MAX_IDLE_HANDLES) idle.push_back(std::move(easy));
  }

  // One lock per kind of shared data, as curl asks; a kind newer than this header gets
  // the spare last lock.
  std::mutex& share_lock(curl_lock_data data) noexcept {
    return share_locks[std::min(static_cast<std::size_t>(data), share_locks.size() - 1)];
  }
  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* state) {
    static_cast<ClientState*>(state)->share_lock(data).lock();
  }
  static void unlock_share(CURL*, curl_lock_data data, void* state) {
    static_cast<ClientState*>(state)->share_lock(data).unlock();
  }

  const bool insecure;
  const std::chrono::seconds stall_limit;
  const std::optional<std::string> http_proxy;  // for http:// requests, see upper_case_http_proxy
  CURLSH* const share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> share_locks;
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<EasyHandle>> idle;
};

CURLcode ClientState::configure(EasyHandle& easy) const {
  CURL* const h = easy.get();
  // curl only reads the blob, and it lives as long as the program.
  curl_blob roots{const_cast<unsigned char*>(EMBEDDED_ROOTS), EMBEDDED_ROOTS_LEN, CURL_BLOB_NOCOPY};
  const long verify = insecure ? 0L : 1L;
  const long verify_host = insecure ? 0L : 2L;
  const auto connect_ms = static_cast<long>(std::chrono::milliseconds(stall_limit).count());

  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_SHARE, share);
  set(CURLOPT_ERRORBUFFER, easy.error_buffer());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");  // narrowed per request by its scheme
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  // A proxy's answer to CONNECT is not the server's reply head.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // No total limit, only one on standing still: connecting (name, TCP, TLS, a proxy's
  // tunnel) may take the stall limit, and after that the progress callback ends a
  // transfer in which nothing moves for as long.
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &detail::on_progress);
  set(CURLOPT_PREREQFUNCTION, &detail::on_connected);
  // Replies are read as sent; no Accept-Encoding is offered either.
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_BUFFERSIZE, TRANSFER_BUFFER_SIZE);
  set(CURLOPT_UPLOAD_BUFFERSIZE, TRANSFER_BUFFER_SIZE);
  // The server: TLS 1.2 or later, checked against the built-in roots only.
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, verify);
  set(CURLOPT_SSL_VERIFYHOST, verify_host);
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_CAINFO_BLOB, &roots);
  // An HTTPS proxy from the environment is always checked, with the same roots.
  set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO_BLOB, &roots);
  return code;
}

// A handle borrowed from the pool for one request and given back when the request ends,
// before the request's own data (headers, body, callbacks' state) goes away.
struct Lease {
  explicit Lease(ClientState& state_) : state(state_), easy(state_.acquire()) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (easy != nullptr) state.release(std::move(easy));
  }

  ClientState& state;
  std::unique_ptr<EasyHandle> easy;
};

}  // namespace detail

namespace {

// The scheme of the request URL, in lower case. Refuses what curl would otherwise guess
// at (a URL without a scheme is taken as http).
Result<std::string> url_scheme(const std::string& target) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (parsed == nullptr) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, target.c_str(), 0);
  char* scheme = nullptr;
  if (code == CURLUE_OK) code = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  if (code != CURLUE_OK) {
    return fail(
        Error::msg(curl_url_strerror(code)).context(curl_easy_strerror(CURLE_URL_MALFORMAT)));
  }
  std::string lower(scheme);
  curl_free(scheme);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii::to_lower);
  return lower;
}

// What every exchange with the server shares, a request or a bare connection: the
// client's settings, the URL, the redirects allowed after it, the proxy and the watch.
CURLcode aim(const detail::ClientState& state, detail::EasyHandle& easy, const std::string& target,
             const std::string& scheme, detail::Transfer& transfer) {
  CURL* const h = easy.get();
  CURLcode code = state.configure(easy);
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_URL, target.c_str());
  // A redirect never leaves TLS once the request started with it.
  set(CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
  // curl still applies no_proxy or NO_PROXY to a proxy given this way. It is used for the
  // whole request, so an http:// start that redirects to https:// keeps it.
  if (scheme == "http" && state.http_proxy) set(CURLOPT_PROXY, state.http_proxy->c_str());
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  set(CURLOPT_PREREQDATA, static_cast<void*>(&transfer));
  return code;
}

// The proxy of http:// requests when it is named by the upper-case HTTP_PROXY, which curl
// never reads: in a CGI script a web server fills it from a request's Proxy header. So
// it is taken only outside CGI (no REQUEST_METHOD) and when the lower-case http_proxy,
// which curl reads itself and which comes first, is unset. curl reads every other proxy
// variable by itself.
std::optional<std::string> upper_case_http_proxy() {
  if (std::getenv("REQUEST_METHOD") != nullptr || std::getenv("http_proxy") != nullptr) {
    return std::nullopt;
  }
  const char* proxy = std::getenv("HTTP_PROXY");
  if (proxy == nullptr) return std::nullopt;
  return std::string(proxy);
}

}  // namespace

Result<HttpClient> build_client(bool insecure, std::chrono::seconds stall_limit) {
  auto state =
      std::make_shared<detail::ClientState>(insecure, stall_limit, upper_case_http_proxy());
  const auto failed = [](std::string message) {
    return fail(Error::msg(std::move(message)).context("building HTTP client"));
  };
  if (state->share == nullptr) return failed("could not create the connection share");
  // DNS answers and TLS sessions are shared by all handles; connections stay per handle.
  CURLSHcode shared = CURLSHE_OK;
  const auto share = [&](CURLSHoption option, auto value) {
    if (shared == CURLSHE_OK) shared = curl_share_setopt(state->share, option, value);
  };
  share(CURLSHOPT_LOCKFUNC, &detail::ClientState::lock_share);
  share(CURLSHOPT_UNLOCKFUNC, &detail::ClientState::unlock_share);
  share(CURLSHOPT_USERDATA, static_cast<void*>(state.get()));
  share(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  share(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (shared != CURLSHE_OK) return failed(curl_share_strerror(shared));
  // Every setting is tried once here, so a curl that lacks one fails now rather than at
  // the first request. The handle then waits in the pool.
  auto easy = state->acquire();
  if (easy == nullptr) return failed("could not create a curl handle");
  if (const CURLcode code = state->configure(*easy)) {
    return fail(curl_error(code, nullptr).context("building HTTP client"));
  }
  state->release(std::move(easy));
  return HttpClient(std::move(state));
}

void AbortFlag::raise() {
  raised_.store(true, std::memory_order_release);
  const std::lock_guard lock(mutex_);
  // A thread that enters curl's wait just after this is not woken; the progress
  // callback still sees the flag within about a second.
  for (const pthread_t thread : watching_) wake(thread);
}

AbortFlag::Watching::Watching(AbortFlag* flag) : flag_(flag) {
  if (flag_ == nullptr) return;
  const std::lock_guard lock(flag_->mutex_);
  flag_->watching_.push_back(::pthread_self());
}

// Before the thread goes on (and may end): `raise` never signals a thread that is gone.
AbortFlag::Watching::~Watching() {
  if (flag_ == nullptr) return;
  const std::lock_guard lock(flag_->mutex_);
  auto& watching = flag_->watching_;
  const auto self = std::find_if(watching.begin(), watching.end(),
                                 [](pthread_t t) { return ::pthread_equal(t, ::pthread_self()); });
  if (self != watching.end()) watching.erase(self);
}

Error request_cut() { return Error::msg("request cut short"); }

Result<Reply> HttpClient::send(std::string_view server, const Route& route,
                               std::span<const Header> headers, crypto::ByteView body,
                               const BodyConsumer& consume, AbortFlag* abort) const {
  const auto send_error = [&](Error error) {
    return fail(std::move(error).context(route.send_context));
  };

  const std::string target = url(server, route.path);
  const auto scheme = url_scheme(target);
  if (!scheme) return send_error(scheme.error());

  HeaderList header_list;
  // Our own accept replaces curl's; an empty Expect stops curl from waiting for
  // "100 Continue" before sending a large body.
  bool listed = header_list.add("accept: */*") && header_list.add("Expect:");
  for (const Header& header : headers) {
    if (!valid_header(header))
      return send_error(Error::msg("invalid header `" + header.name + "`"));
    // "Name:" would remove the header; "Name;" sends it with an empty value.
    listed = listed && header_list.add(header.value.empty() ? header.name + ";"
                                                            : header.name + ": " + header.value);
  }
  if (!listed) return send_error(Error::msg(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));

  detail::Transfer transfer;
  detail::Lease lease(*state_);
  if (lease.easy == nullptr) return send_error(Error::msg("could not create a curl handle"));
  CURL* const h = lease.easy->get();
  transfer.handle = h;
  transfer.route = &route;
  transfer.consume = &consume;
  transfer.upload = body;
  transfer.stall_limit = state_->stall_limit;
  transfer.abort = abort;

  CURLcode code = aim(*state_, *lease.easy, target, *scheme, transfer);
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_HTTPHEADER, header_list.get());
  set(CURLOPT_HEADERFUNCTION, &detail::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &detail::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  if (route.method == "POST") {
    // The size first: curl reads the fields from our buffer without copying them.
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
  } else if (route.method == "PUT") {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_READFUNCTION, &detail::on_upload_read);
    set(CURLOPT_READDATA, static_cast<void*>(&transfer));
    set(CURLOPT_SEEKFUNCTION, &detail::on_upload_seek);
    set(CURLOPT_SEEKDATA, static_cast<void*>(&transfer));
  } else if (route.method == "GET" && body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    return send_error(Error::msg("unsupported request: " + std::string(route.method) +
                                 (body.empty() ? "" : " with a body")));
  }
  // Once the program is interrupted, or the request's group has stopped, nothing more goes
  // to the service.
  if (interrupted()) return send_error(interruption());
  if (code == CURLE_OK) {
    // Watched before the flag is read, so a raise in between still wakes the thread.
    const AbortFlag::Watching watching(abort);
    if (abort != nullptr && abort->raised()) return send_error(request_cut());
    lease.easy->error_buffer()[0] = '\0';
    transfer.moving();
    code = curl_easy_perform(h);
  }

  // A callback's own reason, when one stopped the transfer, says more than curl's.
  std::optional<Error> failed;
  if (code != CURLE_OK) {
    failed = transfer.failure ? std::move(*transfer.failure)
                              : curl_error(code, lease.easy->error_buffer());
  }
  if (failed && !transfer.final_head) return send_error(std::move(*failed));
  Reply reply;
  reply.status = transfer.status;
  if (!transfer.final_head) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(transfer.body);
  reply.body_error = std::move(failed);
  return reply;
}

Result<void> HttpClient::connect(std::string_view server, const Route& route) const {
  const auto send_error = [&](Error error) {
    return fail(std::move(error).context(route.send_context));
  };
  const std::string target = url(server, route.path);
  const auto scheme = url_scheme(target);
  if (!scheme) return send_error(scheme.error());

  // A handle of its own, not the pool's: curl never reuses a connect-only connection,
  // and it closes with the handle.
  detail::EasyHandle easy;
  if (easy.get() == nullptr) return send_error(Error::msg("could not create a curl handle"));
  detail::Transfer transfer;
  transfer.handle = easy.get();
  transfer.route = &route;
  transfer.stall_limit = state_->stall_limit;
  CURLcode code = aim(*state_, easy, target, *scheme, transfer);
  if (code == CURLE_OK) code = curl_easy_setopt(easy.get(), CURLOPT_CONNECT_ONLY, 1L);
  if (interrupted()) return send_error(interruption());
  if (code == CURLE_OK) {
    transfer.moving();
    code = curl_easy_perform(easy.get());
  }
  if (code != CURLE_OK) {
    return send_error(transfer.failure ? std::move(*transfer.failure)
                                       : curl_error(code, easy.error_buffer()));
  }
  return {};
}

Result<void> check_server_url(std::string_view server) {
  const std::string target(server);
  auto scheme = url_scheme(target);
  if (!scheme) return fail(std::move(scheme.error()));
  if (*scheme != "http" && *scheme != "https") return fail("not an http:// or https:// URL");
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (parsed == nullptr ||
      curl_url_set(parsed.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr ||
      *host == '\0') {
    curl_free(host);
    return fail("no host in the URL");
  }
  curl_free(host);
  return {};
}

std::string_view server_base(std::string_view server) noexcept {
  while (server.ends_with('/')) server.remove_suffix(1);
  return server;
}

std::string url(std::string_view server, std::string_view route) {
  server = server_base(server);
  std::string joined;
  joined.reserve(server.size() + route.size());
  joined.append(server);
  joined.append(route);
  return joined;
}

Error read_error(Reply reply, std::string_view label) {
  const std::string status = status_text(reply.status);
  const FailureKind kind = reply.status == 404 ? FailureKind::not_found : FailureKind::other;
  if (!reply.body_error) {
    if (auto api = read_json<ApiError>(reply.body)) {
      return Error::msg(std::string(label) + ": " + printable(api->error) + " (" + status + ")")
          .of_kind(kind);
    }
  }
  return Error::msg(std::string(label) + " failed: HTTP " + status).of_kind(kind);
}

}  // namespace hushpost
