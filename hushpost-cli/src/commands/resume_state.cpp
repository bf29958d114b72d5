// Resume states: small JSON files, written whole and renamed into place.
#include "commands/resume_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "common/hex.hpp"
#include "common/local_file.hpp"
#include "hushpost/base64.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

// Keeps the progress of a download in a JSON file, so that a later run can find it by server and
// drop key, read it back and continue. state_folder and state_file give the path; save_state
// writes a temporary file beside that path and renames it over the old one. load_state turns a
// missing, damaged or differently versioned file into no state rather than an error, and the two
// folder walks below rely on that to pass over files they cannot use. Nothing is kept in memory
// between calls: the folder is the only shared state.
constexpr int STATE_VERSION = 1;
constexpr std::int64_t LONGEST_DROP_SECONDS = 7 * 24 * 3600;
constexpr std::string_view STATE_EXTENSION = ".json";

// A failed digest gives an empty string instead of an error. On success the text has 64 hex
// digits: SHA-256 fills 32 bytes of the larger buffer, and only the first `length` bytes are
// converted.
std::string sha256_hex(std::string_view text) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return lower_hex(std::span(digest).first(length));
}

// Paths may hold any bytes but NUL, so they travel in Base64.
std::string path_b64(const fs::path& path) {
  return crypto::base64_encode(crypto::as_bytes(path.native()));
}

// Throws on bad Base64, so it belongs inside a try block such as the one in load_state, which
// turns the exception into "no state".
fs::path path_from_b64(const std::string& text) {
  const auto bytes = crypto::base64_decode(text);
  if (!bytes) throw std::runtime_error("bad path");
  return fs::path(std::string(crypto::as_text(*bytes)));
}

// Missing folders are made private to the user, as the state they hold.
Result<void> make_folder(const fs::path& folder) {
  // The empty path ends the recursion when a relative path runs out of parents. A folder that
  // exists already counts as success and keeps the mode it has.
  if (folder.empty() || ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT) return fail(std::strerror(errno));
  // ENOENT means that a parent is missing, so the parents are made first and the folder is tried
  // again. With only "a" present, "a/b/c" fails, the recursion makes "a/b", and the second mkdir
  // makes "c".
  if (auto parent = make_folder(folder.parent_path()); !parent) return parent;
  // Another process may have made the folder between the two attempts, so EEXIST is a success here
  // too.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  return {};
}

}  // namespace

std::optional<fs::path> state_folder() {
  // A relative XDG_STATE_HOME is to be ignored, as for every XDG base directory.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg) / "hushpost";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return fs::path(home) / ".local" / "state" / "hushpost";
  }
  return std::nullopt;
}

std::string state_server(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return std::string(server);
}

std::string drop_key_hash(std::string_view drop_key) { return sha256_hex(drop_key); }

fs::path state_file(const fs::path& folder, std::string_view server, std::string_view drop_key) {
  // The server is trimmed here, so callers may pass it with or without trailing slashes and reach
  // the same file. The name is built from the hash of the drop key, never from the key as it
  // stands.
  const std::string name = sha256_hex(state_server(server) + '\n' + drop_key_hash(drop_key));
  // Half of the 64 hex digits, 128 bits, names the file. The extension matters: the folder walks
  // load only files that end in it.
  return folder / (name.substr(0, 32) + std::string(STATE_EXTENSION));
}

std::optional<ResumeState> load_state(const fs::path& file) {
  auto text = read_whole_file(file);
  if (!text) return std::nullopt;
  try {
    const auto json = nlohmann::json::parse(crypto::as_text(*text));
    // Checked before the other fields are read, so a state of another layout is dropped as a whole
    // and not read in part.
    if (json.at("version").get<int>() != STATE_VERSION) return std::nullopt;
    ResumeState s;
    s.server = json.at("server").get<std::string>();
    s.drop_key_hash = json.at("drop_key_hash").get<std::string>();
    // `output_b64` and `file_size` may be absent and then stay empty. Every other field is read
    // with at(), which throws when the key is missing, so an incomplete file gives no state.
    if (json.contains("output_b64")) s.output = path_from_b64(json.at("output_b64"));
    s.folder = path_from_b64(json.at("folder_b64"));
    s.partial = path_from_b64(json.at("partial_b64"));
    s.synced_length = json.at("synced_length").get<std::uint64_t>();
    s.chunks_saved = json.at("chunks_saved").get<std::uint32_t>();
    s.session_id = json.at("session_id").get<std::string>();
    s.salt_b64 = json.at("salt_b64").get<std::string>();
    s.argon2_params_str = json.at("argon2_params_str").get<std::string>();
    s.encrypted_metadata_b64 = json.at("encrypted_metadata_b64").get<std::string>();
    s.chunk_count = json.at("chunk_count").get<std::int64_t>();
    s.multi_use = json.at("multi_use").get<bool>();
    s.expires_at_unix = json.at("expires_at_unix").get<std::int64_t>();
    if (json.contains("file_size")) s.file_size = json.at("file_size").get<std::uint64_t>();
    s.compressed = json.at("compressed").get<bool>();
    s.saved_at_unix = json.at("saved_at_unix").get<std::int64_t>();
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<void> save_state(const fs::path& file, const ResumeState& s) {
  nlohmann::ordered_json json;
  json["version"] = STATE_VERSION;
  json["server"] = s.server;
  json["drop_key_hash"] = s.drop_key_hash;
  if (s.output) json["output_b64"] = path_b64(*s.output);
  json["folder_b64"] = path_b64(s.folder);
  json["partial_b64"] = path_b64(s.partial);
  json["synced_length"] = s.synced_length;
  json["chunks_saved"] = s.chunks_saved;
  json["session_id"] = s.session_id;
  json["salt_b64"] = s.salt_b64;
  json["argon2_params_str"] = s.argon2_params_str;
  json["encrypted_metadata_b64"] = s.encrypted_metadata_b64;
  json["chunk_count"] = s.chunk_count;
  json["multi_use"] = s.multi_use;
  json["expires_at_unix"] = s.expires_at_unix;
  if (s.file_size) json["file_size"] = *s.file_size;
  json["compressed"] = s.compressed;
  json["saved_at_unix"] = s.saved_at_unix;
  // Invalid UTF-8 in a string is replaced rather than making dump throw. Paths lose nothing by
  // this, as they are in Base64.
  const std::string text =
      json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";

  if (auto made = make_folder(file.parent_path()); !made) return made;
  // In the same folder, so that rename stays within one file system and replaces the old state in
  // one step. A name such as "x.json.tmp42" has the extension ".tmp42", so the folder walks skip a
  // leftover.
  const fs::path temporary = file.string() + ".tmp" + std::to_string(::getpid());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  // The data is synced before the rename; otherwise a crash could leave the final name on a file
  // whose content never reached the disk.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  // Kept now because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    const int failed = written ? errno : err;
    ::unlink(temporary.c_str());
    return fail(std::strerror(failed));
  }
  return {};
}

void remove_state(const fs::path& file) noexcept { ::unlink(file.c_str()); }

std::optional<ResumeState> state_of_drop(const fs::path& folder, std::string_view drop_key) {
  const std::string hash = drop_key_hash(drop_key);
  std::error_code ec;
  // A folder that is missing or cannot be opened sets `ec`, so the loop does not start and the
  // result is none.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != STATE_EXTENSION) continue;
    if (auto state = load_state(it->path()); state && state->drop_key_hash == hash) return state;
  }
  return std::nullopt;
}

void remove_expired_states(const fs::path& folder, std::int64_t now) noexcept {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& file = it->path();
    if (file.extension() != STATE_EXTENSION) continue;
    const auto state = load_state(file);
    if (!state) continue;  // not ours to judge
    // With no expiry and saved_at_unix at 1000000, the state ends at 1604800. A state that ends
    // exactly at `now` is already removed.
    const std::int64_t ends = state->expires_at_unix > 0
                                  ? state->expires_at_unix
                                  : state->saved_at_unix + LONGEST_DROP_SECONDS;
    if (ends > now) continue;
    struct stat st {};
    // Only a regular file is deleted; a link or folder that now stands at the partial path is left
    // alone.
    if (::lstat(state->partial.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ::unlink(state->partial.c_str());
    }
    // The state goes last: if the run stopped after removing it first, nothing would lead to the
    // partial file any more.
    remove_state(file);
  }
}

}  // namespace hushpost
