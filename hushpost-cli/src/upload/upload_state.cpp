// Upload states: small JSON documents with a MAC under the password key's state key.
#include "upload/upload_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include <xxhash.h>
#include <nlohmann/json.hpp>

#include "hushpost/base64.hpp"
#include "service/protocol.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

// Saves the progress of an upload and reads it back: its session, the chunks' fingerprints and
// which chunks are acknowledged. upload_state_file finds the file from the server and the paths,
// and source_identity gives a hash that differs once the source looks changed. read_upload_state
// checks the form without a key; check_upload_state reads the file again and compares the MAC, so
// it has to succeed before a state is relied on. A new member must be added to members_of,
// parse_members and save_upload_state alike, or it is lost or left outside the MAC.
constexpr int STATE_VERSION = 1;
// A 64-bit hash in hexadecimal: 4 bits a digit, so 16 digits.
constexpr std::size_t FINGERPRINT_DIGITS = 16;

std::string flags_text(const std::vector<bool>& flags) {
  std::string text;
  text.reserve(flags.size());
  for (const bool f : flags) text.push_back(f ? '1' : '0');
  return text;
}

// Every text is followed by a comma, so empty ones still count: an empty text and then "ab" give
// ",ab,".
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += t + ",";
  return out;
}

// Every member but the MAC, as text, in the order the MAC covers them.
std::vector<std::pair<std::string, std::string>> members_of(const UploadState& s) {
  // A missing name is covered as "-" and an empty one as empty text, so the two do not give the
  // same MAC. The order here is part of the MAC: moving a line makes the states already saved fail
  // their check.
  return {
      {"version", std::to_string(STATE_VERSION)},
      {"server", s.server},
      {"source_hash", s.source_hash},
      {"expiry", s.options.expiry},
      {"multi_use", s.options.multi_use ? "true" : "false"},
      {"name_b64", s.options.name ? crypto::base64_encode(crypto::as_bytes(*s.options.name))
                                  : std::string("-")},
      {"drop_key", s.drop_key},
      {"session_id", s.session_id},
      {"salt_b64", s.salt_b64},
      {"argon2_params_str", s.argon2_params_str},
      {"encrypted_metadata_b64", s.encrypted_metadata_b64},
      {"encrypted_check_b64", s.encrypted_check_b64},
      {"chunk_count", std::to_string(s.chunk_count)},
      {"expires_at_unix", std::to_string(s.expires_at_unix)},
      {"compressed", s.compressed ? "true" : "false"},
      {"file_size", std::to_string(s.file_size)},
      {"payload_size", std::to_string(s.payload_size)},
      {"fingerprints", joined(s.fingerprints)},
      {"acknowledged", flags_text(s.acknowledged)},
      {"finalize_sent", s.finalize_sent ? "true" : "false"},
      {"saved_at_unix", std::to_string(s.saved_at_unix)},
  };
}

// check_upload_state builds its key and members the same way; a change here has to be made there
// too.
std::string mac_of(const UploadState& s, const crypto::PasswordKey& key) {
  const auto members = members_of(s);
  std::vector<StateMember> views;
  for (const auto& [name, value] : members) views.push_back({name, value});
  return state_mac(state_key(crypto::as_text(key.bytes()), UPLOAD_STATES), views);
}

// Empty stands for a chunk that has no fingerprint yet. Capital digits are refused, as
// chunk_fingerprint writes small ones.
bool is_fingerprint(const std::string& text) {
  return text.empty() || (text.size() == FINGERPRINT_DIGITS &&
                          text.find_first_not_of("0123456789abcdef") == std::string::npos);
}

// The form a state of this program has: one fingerprint and one flag per chunk, as many
// chunks as its payload needs, and no more bytes than its chunks allow.
Result<void> check_form(const UploadState& s, std::size_t text_size) {
  // Counts below 1 are refused first, so the casts only see positive numbers. The upper bound also
  // keeps the size limit further down within reason, as that grows with the count.
  if (s.chunk_count < 1 || static_cast<std::uint64_t>(s.chunk_count) > UPLOAD_STATE_MAX_CHUNKS ||
      static_cast<std::uint64_t>(s.chunk_count) != chunk_count_for(s.payload_size)) {
    return fail("a chunk count that does not match its payload");
  }
  const auto count = static_cast<std::size_t>(s.chunk_count);
  if (s.fingerprints.size() != count || s.acknowledged.size() != count) {
    return fail("not one fingerprint and one flag per chunk");
  }
  for (const std::string& f : s.fingerprints) {
    if (!is_fingerprint(f)) return fail("a fingerprint of another form");
  }
  // A fingerprint may be missing only while its chunk is unacknowledged: with flags "10" the first
  // must have its 16 digits and the second may be empty.
  for (std::size_t i = 0; i < count; ++i) {
    if (s.acknowledged[i] && s.fingerprints[i].empty()) {
      return fail("a chunk acknowledged without its fingerprint");
    }
  }
  if (text_size > UPLOAD_STATE_BASE_SIZE + count * UPLOAD_STATE_BYTES_PER_CHUNK) {
    return fail("larger than its chunks need");
  }
  return {};
}

// Throws when a member is missing or of another type, so it is called only inside parse_state's
// try block, which turns every such failure into one message.
UploadState parse_members(const nlohmann::json& json) {
  if (json.at("version").get<int>() != STATE_VERSION) throw std::runtime_error("version");
  UploadState s;
  s.server = json.at("server").get<std::string>();
  s.source_hash = json.at("source_hash").get<std::string>();
  s.options.expiry = json.at("expiry").get<std::string>();
  s.options.multi_use = json.at("multi_use").get<bool>();
  // The only member that may be absent: save_upload_state leaves it out when the upload has no
  // name.
  if (json.contains("name_b64")) {
    const auto name = crypto::base64_decode(json.at("name_b64").get<std::string>());
    if (!name) throw std::runtime_error("name");
    s.options.name = std::string(crypto::as_text(*name));
  }
  s.drop_key = json.at("drop_key").get<std::string>();
  s.session_id = json.at("session_id").get<std::string>();
  s.salt_b64 = json.at("salt_b64").get<std::string>();
  s.argon2_params_str = json.at("argon2_params_str").get<std::string>();
  s.encrypted_metadata_b64 = json.at("encrypted_metadata_b64").get<std::string>();
  s.encrypted_check_b64 = json.at("encrypted_check_b64").get<std::string>();
  s.chunk_count = json.at("chunk_count").get<std::int64_t>();
  s.expires_at_unix = json.at("expires_at_unix").get<std::int64_t>();
  s.compressed = json.at("compressed").get<bool>();
  s.file_size = json.at("file_size").get<std::uint64_t>();
  s.payload_size = json.at("payload_size").get<std::uint64_t>();
  s.fingerprints = json.at("fingerprints").get<std::vector<std::string>>();
  const auto flags = json.at("acknowledged").get<std::string>();
  // Checked before the loop, which would otherwise take any character but '1' for an
  // unacknowledged chunk.
  if (flags.find_first_not_of("01") != std::string::npos) throw std::runtime_error("flags");
  for (const char c : flags) s.acknowledged.push_back(c == '1');
  s.finalize_sent = json.at("finalize_sent").get<bool>();
  s.saved_at_unix = json.at("saved_at_unix").get<std::int64_t>();
  return s;
}

// The state and its MAC as saved, without any check but their types.
Result<std::pair<UploadState, std::string>> parse_state(std::string_view text) {
  try {
    const auto json = nlohmann::json::parse(text);
    UploadState s = parse_members(json);
    return std::pair{std::move(s), json.at("mac").get<std::string>()};
  } catch (const std::exception&) {
    return fail("not an upload state of this version");
  }
}

}  // namespace

std::string chunk_fingerprint(crypto::ByteView plaintext) {
  // One more for the terminating zero. The format pads with zeros, so a hash of 0x1f becomes
  // "000000000000001f" and has the fixed length is_fingerprint asks for.
  char text[FINGERPRINT_DIGITS + 1];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(XXH3_64bits(plaintext.data(), plaintext.size())));
  return text;
}

std::uint64_t UploadState::chunks_sent() const {
  std::uint64_t n = 0;
  for (const bool a : acknowledged) n += a ? 1 : 0;
  return n;
}

// Keeps the order and any repeats of the files given, which matters because upload_state_file
// builds its text from the paths in order.
std::vector<fs::path> source_paths(const std::vector<fs::path>& files) {
  std::vector<fs::path> paths;
  for (const fs::path& file : files) {
    std::error_code ec;
    fs::path canonical = fs::canonical(file, ec);
    // canonical fails for a path that does not exist, so it is then made absolute and tidied by
    // its text alone: "a/../b" in /data becomes "/data/b", with no links followed.
    if (ec) canonical = fs::absolute(file, ec).lexically_normal();
    paths.push_back(std::move(canonical));
  }
  return paths;
}

std::optional<std::string> source_identity(const std::vector<fs::path>& paths,
                                           const TarListing* listing) {
  std::string text;
  // A path cannot contain a zero byte, so ending each with one keeps the boundaries clear: "ab"
  // and "c" never read like "a" and "bc".
  for (const fs::path& p : paths) text += "path " + p.native() + '\0';
  if (listing == nullptr) {
    struct stat st {};
    // What can be read only once (a pipe, a device) cannot be made again.
    if (paths.size() != 1 || ::stat(paths.front().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::nullopt;
    }
    // Taken from the file's metadata without reading its content. A file replaced by another of
    // the same size and time still differs by its inode. The nanoseconds are not padded, so 7 ns
    // after second 5 reads "5.7", which the dot keeps distinct.
    text += "file " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
            std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
            std::to_string(st.st_mtim.tv_nsec);
    return sha256_hex(text);
  }
  // An archive is identified by what its listing says of each entry, in listing order, so an
  // added, renamed, resized or touched file gives another identity.
  for (const TarEntry& e : listing->entries) {
    text += "entry " + e.name + '\0' + std::to_string(static_cast<int>(e.kind)) + " " +
            std::to_string(e.mode) + " " + std::to_string(e.size) + " " +
            std::to_string(static_cast<long long>(e.modified)) + " " + e.link_target + '\0';
  }
  return sha256_hex(text);
}

fs::path upload_state_file(const fs::path& folder, std::string_view server,
                           const std::vector<fs::path>& paths) {
  // The same server and paths in the same order give the same text and so find the same file
  // again; the same files in another order have a state of their own.
  std::string text = state_server(server);
  for (const fs::path& p : paths) text += '\0' + p.native();
  return state_file_named(folder, text);
}

// Has no key and so cannot check the MAC: the result is well formed but not yet proven. An error
// means an unreadable or malformed state, an empty optional that there is none.
Result<std::optional<UploadState>> read_upload_state(const fs::path& file) {
  auto text = read_state(file, UPLOAD_STATES);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::optional<UploadState>();
  auto parsed = parse_state(**text);
  if (!parsed) return fail(std::move(parsed.error()));
  // Measured on the text as read, so padding or extra members count towards the limit as well.
  if (auto form = check_form(parsed->first, (*text)->size()); !form) {
    return fail(std::move(form.error()));
  }
  return std::optional<UploadState>(std::move(parsed->first));
}

Result<void> check_upload_state(const fs::path& file, const UploadState& state,
                                const crypto::PasswordKey& key) {
  auto text = read_state(file, UPLOAD_STATES);
  if (!text) return fail(std::move(text.error()));
  // Here a missing state is an error, unlike in read_upload_state: the caller already holds one
  // that came from this file.
  if (!*text) return fail("gone");
  auto parsed = parse_state(**text);
  if (!parsed) return fail(std::move(parsed.error()));
  // The MAC is of the members as read now, which must be those the run acts on.
  const auto members = members_of(state);
  std::vector<StateMember> views;
  for (const auto& [name, value] : members) views.push_back({name, value});
  // Both must hold: the file still says what the caller acts on, and the saved MAC fits it under
  // this key. Comparing the members catches a file replaced since it was first read, even by
  // another state with a valid MAC.
  if (members != members_of(parsed->first) ||
      !mac_matches(state_key(crypto::as_text(key.bytes()), UPLOAD_STATES), views, parsed->second)) {
    return fail("its MAC does not match");
  }
  return {};
}

Result<void> save_upload_state(const fs::path& file, const UploadState& s,
                               const crypto::PasswordKey& key) {
  // The MAC covers the values from members_of and not this text, so the order and spacing of the
  // JSON do not affect it.
  nlohmann::ordered_json json;
  json["version"] = STATE_VERSION;
  json["server"] = s.server;
  json["source_hash"] = s.source_hash;
  json["expiry"] = s.options.expiry;
  json["multi_use"] = s.options.multi_use;
  // Base64 keeps the name's bytes exactly, including those that are not valid UTF-8 and could not
  // stand in JSON as they are.
  if (s.options.name) json["name_b64"] = crypto::base64_encode(crypto::as_bytes(*s.options.name));
  json["drop_key"] = s.drop_key;
  json["session_id"] = s.session_id;
  json["salt_b64"] = s.salt_b64;
  json["argon2_params_str"] = s.argon2_params_str;
  json["encrypted_metadata_b64"] = s.encrypted_metadata_b64;
  json["encrypted_check_b64"] = s.encrypted_check_b64;
  json["chunk_count"] = s.chunk_count;
  json["expires_at_unix"] = s.expires_at_unix;
  json["compressed"] = s.compressed;
  json["file_size"] = s.file_size;
  json["payload_size"] = s.payload_size;
  json["fingerprints"] = s.fingerprints;
  // One character per chunk, which keeps the file small for uploads of many chunks.
  json["acknowledged"] = flags_text(s.acknowledged);
  json["finalize_sent"] = s.finalize_sent;
  json["saved_at_unix"] = s.saved_at_unix;
  json["mac"] = mac_of(s, key);
  // Written on one line. The replace handler puts a substitute character for bytes that are not
  // UTF-8, where the default would throw.
  return write_state(
      file, UPLOAD_STATES,
      json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

void remove_upload_state(const fs::path& file) noexcept {
  // The state goes before its lock file, so being cut off in between leaves at most a lock file
  // behind.
  remove_state(file);
  ::unlink(lock_file(file).c_str());
}

// Works without a key, so the expiry is taken from the text as it stands, with neither MAC nor
// form checked.
void remove_expired_upload_states(const fs::path& root, std::int64_t now) {
  sweep_states(root, UPLOAD_STATES, [now](const fs::path&, std::string_view text) {
    auto parsed = parse_state(text);
    if (!parsed) return SweepVerdict::keep;  // not ours to judge
    // A state whose expiry equals now is already removed: with now at 1000, 1000 goes and 1001
    // stays.
    return parsed->first.expires_at_unix <= now ? SweepVerdict::remove : SweepVerdict::keep;
  });
}

}  // namespace hushpost
