// DevServer: the hushpost-devserver program started for one test (port 0, a fresh data
// directory, test controls on), stopped with SIGTERM when the fixture goes, and a client of
// its admin routes and of the upload side of the contract. Errors throw std::runtime_error.
// Thread safety: the admin calls may be made from several threads at once; start, stop and
// restart belong to the owning thread.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hushpost/kdf.hpp"
#include "service/protocol.hpp"
#include "support/temp_dir.hpp"

namespace hushpost::e2e {

// The path of the hushpost-devserver program that this library was built with.
[[nodiscard]] std::filesystem::path devserver_path();

struct DevServerOptions {
  bool memory = false;  // --memory instead of --data-dir
  // Reuse this data directory (restarts across fixtures); empty: a fresh one per fixture.
  std::filesystem::path data_dir{};
  // Serve HTTPS. The admin client trusts tls_cert and checks it, so it must be valid for
  // 127.0.0.1 (write_test_certificate makes such a certificate).
  std::filesystem::path tls_cert{};
  std::filesystem::path tls_key{};
  std::vector<std::string> extra_args{};
};

// One entry of the request log.
struct LoggedRequest {
  std::uint64_t seq = 0;
  std::string method{};
  std::string path{};    // without the query
  std::string target{};  // as sent, with the query
  std::map<std::string, std::string> headers{};  // lower-case names; repeats joined with ", "
  std::uint64_t body_len = 0;
  std::string body_sha256{};                // lower-case hex
  std::optional<nlohmann::json> json{};     // the body, when it is JSON
  std::optional<int> status{};              // none when the connection was closed unanswered
  std::optional<std::string> fault{};       // the fault action that fired, if any

  // The header's value, by case-insensitive name.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A drop as the service stores it (the plain check value is not shown).
struct StoredDrop {
  std::string drop_key{};
  std::string encrypted_metadata_b64{};
  std::string encrypted_check_b64{};
  std::string salt_b64{};
  std::string argon2_params_str{};
  std::int64_t chunk_size = 0;
  std::int64_t chunk_count = 0;
  std::int64_t expires_at_unix = 0;
  bool multi_use = false;
  std::int64_t created_at_unix = 0;
  bool finalized = false;
  std::int64_t download_count = 0;
  bool download_in_progress = false;
};

// The fields of an UploadInitReq, sent as they are; by default the cost and chunk size of
// the client's own uploads.
struct DropInit {
  std::string encrypted_metadata_b64{};
  std::string encrypted_check_b64{};
  std::string plaintext_check_b64{};
  std::string salt_b64{};
  std::string argon2_params_str = crypto::format_argon2_params(crypto::UPLOAD_ARGON2);
  std::int64_t chunk_size = static_cast<std::int64_t>(CHUNK_SIZE);
  std::int64_t chunk_count = 0;
  std::int64_t expires_at_unix = 0;  // 0: one hour from now
  bool multi_use = false;
};

// Given the drop key that init issued, the chunk envelopes to upload; element i goes to
// /v2/upload/chunk/i.
using ChunkEnvelopes = std::function<std::vector<std::string>(const std::string& drop_key)>;

class DevServer {
 public:
  explicit DevServer(DevServerOptions options = {});
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;
  ~DevServer();

  // The base URL the program printed, as http://127.0.0.1:PORT or https://...
  [[nodiscard]] const std::string& url() const noexcept { return url_; }
  // The data directory (empty with memory).
  [[nodiscard]] const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
  // What the program wrote on standard error so far.
  [[nodiscard]] std::string server_log() const;

  // Sends the signal and waits (10 s, then SIGKILL); returns the exit status, or -1 when it
  // did not exit on its own. Idempotent: later calls return the first result.
  int stop(int signal = SIGTERM);
  // Stops (SIGTERM) and starts again on the same data directory; url() changes.
  void restart();

  // Test controls.
  [[nodiscard]] std::vector<LoggedRequest> requests() const;
  void clear_requests() const;
  // Adds a fault rule in the service's own JSON form (hushpost-devserver/README.md); returns
  // its id. Rules also apply to put_drop's requests.
  std::uint64_t add_fault(const nlohmann::json& rule) const;
  // The common rules, built in that form. Each fires on the first `times` requests with this
  // method (empty: any) whose path starts with path_prefix, and returns the rule's id.
  //
  // Answers `status` with `body` (as compact JSON) instead of the route.
  std::uint64_t reply_with(const std::string& method, const std::string& path_prefix, int status,
                           const nlohmann::json& body, std::int64_t times = 1) const;
  // The same with a body sent exactly as given (HTML, empty, broken JSON).
  std::uint64_t reply_with_text(const std::string& method, const std::string& path_prefix,
                                int status, const std::string& body,
                                const std::string& content_type, std::int64_t times = 1) const;
  // Lets the route answer, then sets these members in its JSON reply (a lying chunk_count,
  // another drop_key, a huge argon2_params_str).
  std::uint64_t patch_reply(const std::string& method, const std::string& path_prefix,
                            const nlohmann::json& members, std::int64_t times = 1) const;
  // Answers `status` with body_size bytes of "x" (application/octet-stream), streamed by the
  // service without holding them, announced by Content-Length or sent chunked.
  enum class Framing { content_length, chunked };
  std::uint64_t big_reply(const std::string& method, const std::string& path_prefix,
                          std::uint64_t body_size, Framing framing, int status = 200,
                          std::int64_t times = 1) const;
  // Answers `status` (a 3xx) with this Location, which may name another server.
  std::uint64_t redirect_to(const std::string& method, const std::string& path_prefix,
                            const std::string& location, int status = 307,
                            std::int64_t times = 1) const;
  void clear_faults() const;
  [[nodiscard]] std::vector<StoredDrop> drops() const;
  // The envelope stored for the chunk, or nothing if there is none.
  [[nodiscard]] std::optional<std::string> stored_chunk(const std::string& drop_key,
                                                        std::uint32_t index) const;

  // Asks for a challenge on the drop and answers it with the proof made from `check` (the plain
  // check value, raw bytes); returns the start reply's status, 200 when the service holds that
  // check. A download session stays open on success.
  [[nodiscard]] int start_download(const std::string& drop_key, std::string_view check) const;
  // Sends the completion of a download session, as a client would; returns the status.
  [[nodiscard]] int complete_download(const std::string& session_id) const;

  // Creates a drop through the contract itself: init with these fields, PUT each envelope,
  // then finalize (unless told not to). Returns the drop key. Throws when the service refuses.
  // These requests show in requests() like any other.
  std::string put_drop(const DropInit& init, const ChunkEnvelopes& chunks,
                       bool finalize = true) const;

 private:
  void start();
  [[nodiscard]] nlohmann::json admin_json(const std::string& method, const std::string& path,
                                          const std::string& body = "") const;

  DevServerOptions options_;
  std::optional<TempDir> own_dir_;  // the fresh data directory and the program's log
  std::filesystem::path data_dir_;
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::string url_;
};

}  // namespace hushpost::e2e
