// The devserver fixture: process control and the admin and upload clients.
#include "support/dev_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "hushpost/base64.hpp"
#include "hushpost/proof.hpp"
#include "support/process.hpp"

#ifndef HUSHPOST_DEVSERVER_PATH
#error "HUSHPOST_DEVSERVER_PATH must name the hushpost-devserver program"
#endif

namespace hushpost::e2e {

namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Bounds the whole wait for the first line, not each single read.
constexpr auto STARTUP_LIMIT = std::chrono::seconds(20);
constexpr auto STOP_LIMIT = std::chrono::seconds(10);

// Changes ASCII letters only, whatever the locale. LoggedRequest::header relies on it for lookups
// that ignore case.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Reads the first line the program prints, or fails when it ends or takes too long.
std::optional<std::string> read_first_line(int fd) {
  std::string line;
  // Fixed once, and the time left is worked out anew on each pass, so neither a slow trickle of
  // bytes nor repeated signals can stretch the wait. The steady clock is not moved by changes to
  // the system time.
  const auto deadline = std::chrono::steady_clock::now() + STARTUP_LIMIT;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // 0 means the time ran out, a negative value an error other than an interrupted call.
    if (ready <= 0) {
      return std::nullopt;
    }
    char c = 0;
    // One byte for each poll: a larger read would need handling for text after the line ending,
    // and a read without a poll could block past the deadline.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // 0 is the end of the pipe: the program ended or closed its output before finishing the line.
    // The part read so far is dropped.
    if (n <= 0) {
      return std::nullopt;
    }
    if (c == '\n') {
      return line;
    }
    line.push_back(c);
  }
}

// An absent member and a null one both give the fallback, by default an empty string, 0 or false.
// A member of the wrong type still throws.
template <class T>
T field(const Json& j, const char* name, T fallback = T{}) {
  const auto it = j.find(name);
  return it == j.end() || it->is_null() ? fallback : it->get<T>();
}

LoggedRequest logged_request_from(const Json& j) {
  LoggedRequest r;
  r.seq = field<std::uint64_t>(j, "seq");
  r.method = field<std::string>(j, "method");
  r.path = field<std::string>(j, "path");
  r.target = field<std::string>(j, "target");
  // Headers, status and fault are read with at(), so a log entry without them throws, unlike the
  // members read through field().
  for (const auto& [name, value] : j.at("headers").items()) {
    r.headers[name] = value.get<std::string>();
  }
  r.body_len = field<std::uint64_t>(j, "body_len");
  r.body_sha256 = field<std::string>(j, "body_sha256");
  // Left empty when the entry has no such member, so a test should check has_value() before
  // looking inside.
  if (j.contains("json")) {
    r.json = j.at("json");
  }
  // Here null is a regular value and leaves the optional empty, so that "no status" stays distinct
  // from a status of 0.
  if (!j.at("status").is_null()) {
    r.status = j.at("status").get<int>();
  }
  if (!j.at("fault").is_null()) {
    r.fault = j.at("fault").get<std::string>();
  }
  return r;
}

// A member the server leaves out becomes "", 0 or false without an error. A test that expects such
// a value cannot tell it from a missing one.
StoredDrop stored_drop_from(const Json& j) {
  return StoredDrop{
      .drop_key = field<std::string>(j, "drop_key"),
      .encrypted_metadata_b64 = field<std::string>(j, "encrypted_metadata_b64"),
      .encrypted_check_b64 = field<std::string>(j, "encrypted_check_b64"),
      .salt_b64 = field<std::string>(j, "salt_b64"),
      .argon2_params_str = field<std::string>(j, "argon2_params_str"),
      .chunk_size = field<std::int64_t>(j, "chunk_size"),
      .chunk_count = field<std::int64_t>(j, "chunk_count"),
      .expires_at_unix = field<std::int64_t>(j, "expires_at_unix"),
      .multi_use = field<bool>(j, "multi_use"),
      .created_at_unix = field<std::int64_t>(j, "created_at_unix"),
      .finalized = field<bool>(j, "finalized"),
      .download_count = field<std::int64_t>(j, "download_count"),
      .download_in_progress = field<bool>(j, "download_in_progress"),
  };
}

// Text for exceptions: the library's error when no reply came, otherwise the status and the body,
// as in `404 ...`. The order matters, since a result without a reply must not be dereferenced.
std::string describe(const httplib::Result& result) {
  if (!result) {
    return "no reply (" + httplib::to_string(result.error()) + ")";
  }
  return std::to_string(result->status) + " " + result->body;
}

// With TLS the server's own certificate is given as the authority to trust, so one that no public
// authority signed is accepted. An empty path keeps the library's defaults.
httplib::Client service_client(const std::string& url, const fs::path& tls_cert) {
  httplib::Client client(url);
  if (!tls_cert.empty()) {
    client.set_ca_cert_path(tls_cert.c_str());
  }
  client.set_read_timeout(60, 0);
  return client;
}

// The part every rule shares: which requests it fires on, what it does, how often.
Json rule(const std::string& method, const std::string& path_prefix, const char* action,
          std::int64_t times) {
  // An empty method or prefix is left out of the rule, not sent as an empty string. The callers
  // add the members of their action and hand the result to add_fault.
  Json j = {{"action", action}, {"times", times}};
  if (!method.empty()) {
    j["method"] = method;
  }
  if (!path_prefix.empty()) {
    j["path_prefix"] = path_prefix;
  }
  return j;
}

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

fs::path devserver_path() { return HUSHPOST_DEVSERVER_PATH; }

// The name is lowered before the search, so "X-Session-Id" looks for "x-session-id". This finds a
// header only if the server logs names in lower case.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  const auto it = headers.find(lower(name));
  if (it == headers.end()) {
    return std::nullopt;
  }
  return it->second;
}

// The log path and the data folder must be set before start(), which passes both to the program.
// If start() throws, the destructor does not run for this half-built object, which is why start()
// ends the child itself.
DevServer::DevServer(DevServerOptions options)
    : options_(std::move(options)), own_dir_(std::in_place, "hushpost-devserver") {
  log_path_ = own_dir_->path() / "devserver.log";
  if (!options_.memory) {
    // A folder given by the caller is used as it is; otherwise the data goes into the fixture's
    // own folder.
    data_dir_ = options_.data_dir.empty() ? own_dir_->path() / "data" : options_.data_dir;
  }
  start();
}

// Harmless after an explicit stop(), which leaves pid_ negative.
DevServer::~DevServer() { stop(); }

void DevServer::start() {
  // Port 0 lets the system pick a free port, so several servers can run side by side. The address
  // is then known only from the line the program prints.
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--test-controls"};
  if (options_.memory) {
    args.emplace_back("--memory");
  } else {
    args.insert(args.end(), {"--data-dir", data_dir_.string()});
  }
  if (!options_.tls_cert.empty()) {
    args.insert(args.end(), {"--tls-cert", options_.tls_cert.string(), "--tls-key",
                             options_.tls_key.string()});
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());

  int out[2];
  // Close-on-exec keeps both ends out of programs started elsewhere in the test. A stray copy of
  // the write end would hide the end of the pipe from read_first_line.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  // Appending keeps the output of earlier runs, so after restart() server_log() returns the old
  // and the new together.
  const int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  try {
    pid_ = spawn_process(SpawnRequest{devserver_path(), args,
                                      clean_environment(own_dir_->path()), {}, -1, out[1],
                                      log_fd});
  } catch (...) {
    ::close(out[0]);
    ::close(out[1]);
    ::close(log_fd);
    // On this path no child holds the descriptors and the code below is not reached, so all three
    // are closed before the exception goes on.
    throw;
  }
  ::close(out[1]);
  ::close(log_fd);
  // The parent's copy of the write end has to be closed by now. Otherwise a child that dies early
  // would not end the pipe, and this would wait the full 20 seconds.
  const auto line = read_first_line(out[0]);
  ::close(out[0]);  // the URL is all it prints there
  // Covers a timeout, an early end and a first line that is something other than the URL.
  if (!line || !(line->starts_with("http://") || line->starts_with("https://"))) {
    // The program may be hanging, so it is not asked politely. stop() also collects it and resets
    // pid_, and the log is read only afterwards, with the child's last words in it.
    stop(SIGKILL);
    throw std::runtime_error("hushpost-devserver did not start; its log:\n" + server_log());
  }
  url_ = *line;
  // Forgets the status of an earlier run, set by the stop() in restart().
  exit_status_.reset();
}

std::string DevServer::server_log() const {
  std::ifstream in(log_path_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the exit code, or -1 when the program was ended by a signal, did not end in time or was
// never started. A second call sends no signal and repeats the stored result.
int DevServer::stop(int signal) {
  if (pid_ < 0) {
    return exit_status_.value_or(-1);
  }
  ::kill(pid_, signal);
  const auto status = wait_process(pid_, STOP_LIMIT);
  // Cleared whatever the outcome, so that a later call cannot signal a process number the system
  // has since given to another program.
  pid_ = -1;
  // An exit with code 3 gives 3, an end by SIGKILL gives -1.
  exit_status_ = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return *exit_status_;
}

// The new run gets the same data folder and log, but port 0 is asked for again, so the address may
// differ. Callers must read it anew after this.
void DevServer::restart() {
  stop();
  start();
}

// Any method other than GET and DELETE is sent as POST, and only then is `body` used.
Json DevServer::admin_json(const std::string& method, const std::string& path,
                           const std::string& body) const {
  auto client = service_client(url_, options_.tls_cert);
  httplib::Result result = method == "GET"      ? client.Get(path.c_str())
                           : method == "DELETE" ? client.Delete(path.c_str())
                                                : client.Post(path.c_str(), body, "application/json");
  // Only 200 passes; another status or no reply throws, so callers need no checks of their own.
  // The body must then be JSON, even for the calls that discard it.
  if (!result || result->status != 200) {
    throw std::runtime_error(method + " " + path + ": " + describe(result));
  }
  return Json::parse(result->body);
}

std::vector<LoggedRequest> DevServer::requests() const {
  std::vector<LoggedRequest> list;
  for (const Json& entry : admin_json("GET", "/_test/requests")) {
    list.push_back(logged_request_from(entry));
  }
  return list;
}

void DevServer::clear_requests() const { (void)admin_json("DELETE", "/_test/requests"); }

// Returns the id the server gave the rule. The helpers below all end here.
std::uint64_t DevServer::add_fault(const Json& rule) const {
  return admin_json("POST", "/_test/faults", rule.dump()).at("id").get<std::uint64_t>();
}

std::uint64_t DevServer::reply_with(const std::string& method, const std::string& path_prefix,
                                    int status, const Json& body, std::int64_t times) const {
  return reply_with_text(method, path_prefix, status, body.dump(), "application/json", times);
}

// The body travels as a string inside the rule, so it need not be JSON itself, which lets a test
// send a malformed reply. It must be valid UTF-8, or dump() in add_fault throws.
std::uint64_t DevServer::reply_with_text(const std::string& method,
                                         const std::string& path_prefix, int status,
                                         const std::string& body, const std::string& content_type,
                                         std::int64_t times) const {
  Json j = rule(method, path_prefix, "status", times);
  j["status"] = status;
  j["body"] = body;
  j["content_type"] = content_type;
  return add_fault(j);
}

std::uint64_t DevServer::patch_reply(const std::string& method, const std::string& path_prefix,
                                     const Json& members, std::int64_t times) const {
  // The members stay JSON here instead of being turned into text as in reply_with, so numbers,
  // nulls and nested values keep their types.
  Json j = rule(method, path_prefix, "patch_json", times);
  j["members"] = members;
  return add_fault(j);
}

std::uint64_t DevServer::big_reply(const std::string& method, const std::string& path_prefix,
                                   std::uint64_t body_size, Framing framing, int status,
                                   std::int64_t times) const {
  Json j = rule(method, path_prefix, "big_body", times);
  j["status"] = status;
  // Only the size is sent and the server produces the body, so a test can ask for a huge reply
  // without building it.
  j["body_size"] = body_size;
  // True for Framing::content_length, false for any other framing.
  j["content_length"] = framing == Framing::content_length;
  return add_fault(j);
}

std::uint64_t DevServer::redirect_to(const std::string& method, const std::string& path_prefix,
                                     const std::string& location, int status,
                                     std::int64_t times) const {
  Json j = rule(method, path_prefix, "redirect", times);
  j["status"] = status;
  j["location"] = location;
  return add_fault(j);
}

void DevServer::clear_faults() const { (void)admin_json("DELETE", "/_test/faults"); }

std::vector<StoredDrop> DevServer::drops() const {
  std::vector<StoredDrop> list;
  for (const Json& entry : admin_json("GET", "/_test/drops")) {
    list.push_back(stored_drop_from(entry));
  }
  return list;
}

std::optional<std::string> DevServer::stored_chunk(const std::string& drop_key,
                                                   std::uint32_t index) const {
  // Not through admin_json, which would parse the body as JSON and throw on a 404. Here the body
  // is the chunk's raw bytes, and 404 is the answer for a chunk that is not there.
  auto client = service_client(url_, options_.tls_cert);
  const std::string path = "/_test/drops/" + drop_key + "/chunks/" + std::to_string(index);
  auto result = client.Get(path.c_str());
  if (result && result->status == 404) {
    return std::nullopt;
  }
  if (!result || result->status != 200) {
    throw std::runtime_error("GET " + path + ": " + describe(result));
  }
  return result->body;
}

// Plays the client's side: asks for a challenge, computes the proof from `check` and the nonce,
// and sends it with the token. A failed challenge throws, but any status from the start request is
// returned, so a test can pass a wrong check and look at the refusal.
int DevServer::start_download(const std::string& drop_key, std::string_view check) const {
  auto client = service_client(url_, options_.tls_cert);
  auto challenge = client.Post("/v2/download/challenge", Json{{"drop_key", drop_key}}.dump(),
                               "application/json");
  if (!challenge || challenge->status != 200) {
    throw std::runtime_error("start_download: challenge: " + describe(challenge));
  }
  const Json c = Json::parse(challenge->body);
  // The nonce is decoded first, since the proof is computed over its bytes and not over the Base64
  // text.
  const auto nonce = crypto::base64_decode(c.at("challenge_nonce_b64").get<std::string>());
  if (!nonce) {
    throw std::runtime_error("start_download: challenge nonce is not Base64: " + challenge->body);
  }
  const auto proof = crypto::compute_download_proof(crypto::as_bytes(check), *nonce);
  const Json start = {{"drop_key", drop_key},
                      {"challenge_token", c.at("challenge_token")},
                      {"proof_b64", crypto::base64_encode(proof)}};
  auto reply = client.Post("/v2/download/start", start.dump(), "application/json");
  if (!reply) {
    throw std::runtime_error("start_download: start: " + describe(reply));
  }
  return reply->status;
}

// Any status is returned, refusals included; only a missing reply throws.
int DevServer::complete_download(const std::string& session_id) const {
  auto client = service_client(url_, options_.tls_cert);
  auto reply = client.Post("/v2/download/complete", Json{{"session_id", session_id}}.dump(),
                           "application/json");
  if (!reply) throw std::runtime_error("complete_download: " + describe(reply));
  return reply->status;
}

// Stores a drop without the hushpost program, in the order init, chunks, finalize. The fields go
// out as the caller set them, apart from the expiry time, where 0 stands for one hour from now.
std::string DevServer::put_drop(const DropInit& init, const ChunkEnvelopes& chunks,
                                bool finalize) const {
  auto client = service_client(url_, options_.tls_cert);
  const Json init_req = {
      {"encrypted_metadata_b64", init.encrypted_metadata_b64},
      {"encrypted_check_b64", init.encrypted_check_b64},
      {"plaintext_check_b64", init.plaintext_check_b64},
      {"salt_b64", init.salt_b64},
      {"argon2_params_str", init.argon2_params_str},
      {"chunk_size", init.chunk_size},
      {"chunk_count", init.chunk_count},
      {"expires_at_unix", init.expires_at_unix != 0 ? init.expires_at_unix : now_unix() + 3600},
      {"multi_use", init.multi_use},
  };
  auto reply = client.Post("/v2/upload/init", init_req.dump(), "application/json");
  if (!reply || reply->status != 200) {
    throw std::runtime_error("put_drop: init: " + describe(reply));
  }
  const Json ids = Json::parse(reply->body);
  const std::string drop_key = ids.at("drop_key");
  const std::string session = ids.at("session_id");

  // Called only after init, because the envelopes may depend on the key the server has just given.
  // Without a function no chunk is sent. The number is not compared with init.chunk_count, so a
  // test can store too few or too many.
  const std::vector<std::string> envelopes = chunks ? chunks(drop_key) : std::vector<std::string>{};
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    // The index is the place in the vector: envelopes[0] goes to /v2/upload/chunk/0.
    const std::string path = "/v2/upload/chunk/" + std::to_string(i);
    auto put = client.Put(path.c_str(), {{"X-Session-Id", session}}, envelopes[i],
                          "application/octet-stream");
    // Integer division accepts the whole 2xx range: 204 / 100 is 2, while 404 / 100 is 4.
    if (!put || put->status / 100 != 2) {
      throw std::runtime_error("put_drop: PUT " + path + ": " + describe(put));
    }
  }
  // Without this step the upload stays open on the server. The key is returned either way, so a
  // test can try to use an unfinished drop.
  if (finalize) {
    auto fin = client.Post("/v2/upload/finalize", Json{{"session_id", session}}.dump(),
                           "application/json");
    if (!fin || fin->status != 200) {
      throw std::runtime_error("put_drop: finalize: " + describe(fin));
    }
  }
  return drop_key;
}

}  // namespace hushpost::e2e
