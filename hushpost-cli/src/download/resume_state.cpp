// Download states: small JSON documents with a MAC, checked before they are believed.
#include "download/resume_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.hpp"
#include "download/saved_name.hpp"
#include "hushpost/base64.hpp"
#include "service/protocol.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

// Both the MAC and the JSON carry this number. A state with any other version fails to parse:
// load_state refuses it, and the sweep leaves it alone.
constexpr int STATE_VERSION = 2;
// Stands in for the expiry when a state has none: 7 * 24 * 3600 = 604800 seconds, counted from
// saved_at_unix.
constexpr std::int64_t LONGEST_DROP_SECONDS = 7 * 24 * 3600;
// Prefix and digit count must match temporary_name() in download_target.cpp, which writes 6 random
// bytes as 12 hex digits. If the two drift apart, check_partial_form no longer knows such partial
// files by their temporary name.
constexpr std::string_view TEMPORARY_PREFIX = "hushpost-";
constexpr std::size_t TEMPORARY_HEX_DIGITS = 12;

// Paths may hold any bytes but NUL, so they travel in Base64.
std::string path_b64(const fs::path& path) {
  return crypto::base64_encode(crypto::as_bytes(path.native()));
}

fs::path path_from_b64(const std::string& text) {
  const auto bytes = crypto::base64_decode(text);
  // The exception ends in parse_state, which turns it into an ordinary failure.
  if (!bytes) throw std::runtime_error("bad path");
  return fs::path(std::string(crypto::as_text(*bytes)));
}

// Every member but the MAC, as text, in the order the MAC covers them.
std::vector<std::pair<std::string, std::string>> members_of(const ResumeState& s) {
  // A member added here also has to go into parse_members and save_state, or it is lost on the way
  // through the file and the MAC no longer matches. An output or file_size that is absent counts
  // as empty text, while a file size of 0 counts as "0".
  std::vector<std::pair<std::string, std::string>> m{
      {"version", std::to_string(STATE_VERSION)},
      {"server", s.server},
      {"drop_key_hash", s.drop_key_hash},
      {"output_b64", s.output ? path_b64(*s.output) : std::string()},
      {"folder_b64", path_b64(s.folder)},
      {"partial_b64", path_b64(s.partial)},
      {"partial_dev", std::to_string(s.partial_dev)},
      {"partial_ino", std::to_string(s.partial_ino)},
      {"synced_length", std::to_string(s.synced_length)},
      {"chunks_saved", std::to_string(s.chunks_saved)},
      {"chunk_length", std::to_string(s.chunk_length)},
      {"session_id", s.session_id},
      {"salt_b64", s.salt_b64},
      {"argon2_params_str", s.argon2_params_str},
      {"encrypted_metadata_b64", s.encrypted_metadata_b64},
      {"chunk_count", std::to_string(s.chunk_count)},
      {"multi_use", s.multi_use ? "true" : "false"},
      {"expires_at_unix", std::to_string(s.expires_at_unix)},
      {"file_size", s.file_size ? std::to_string(*s.file_size) : std::string()},
      {"compressed", s.compressed ? "true" : "false"},
      {"saved_at_unix", std::to_string(s.saved_at_unix)},
  };
  return m;
}

std::vector<StateMember> member_views(
    const std::vector<std::pair<std::string, std::string>>& members) {
  std::vector<StateMember> views;
  for (const auto& [name, value] : members) views.push_back({name, value});
  return views;
}

// The key comes from the drop key, so the MAC can be made or checked only where the drop key is at
// hand; the sweep has none.
std::string mac_of(const ResumeState& s, std::string_view drop_key) {
  return state_mac(state_key(drop_key, DOWNLOAD_STATES), member_views(members_of(s)));
}

// The members as they were saved, without any check but their types.
ResumeState parse_members(const nlohmann::json& json) {
  // Read first, so that a state of another layout is refused before its members are looked at.
  if (json.at("version").get<int>() != STATE_VERSION) throw std::runtime_error("version");
  ResumeState s;
  s.server = json.at("server").get<std::string>();
  s.drop_key_hash = json.at("drop_key_hash").get<std::string>();
  // save_state leaves this member and file_size out when they have no value; every other member
  // must be there, since at() throws without it.
  if (json.contains("output_b64")) s.output = path_from_b64(json.at("output_b64"));
  s.folder = path_from_b64(json.at("folder_b64"));
  s.partial = path_from_b64(json.at("partial_b64"));
  s.partial_dev = json.at("partial_dev").get<std::uint64_t>();
  s.partial_ino = json.at("partial_ino").get<std::uint64_t>();
  s.synced_length = json.at("synced_length").get<std::uint64_t>();
  s.chunks_saved = json.at("chunks_saved").get<std::uint32_t>();
  s.chunk_length = json.at("chunk_length").get<std::uint64_t>();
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
}

Result<std::pair<ResumeState, std::string>> parse_state(std::string_view text) {
  // Broken JSON, a missing member, a wrong type and a bad path all throw, and all end as the same
  // failure. The MAC is handed back unchecked: that is the caller's part.
  try {
    const auto json = nlohmann::json::parse(text);
    ResumeState s = parse_members(json);
    return std::pair{std::move(s), json.at("mac").get<std::string>()};
  } catch (const std::exception&) {
    return fail("not a download state of this version");
  }
}

bool is_temporary_name(const std::string& name) {
  if (!name.starts_with(TEMPORARY_PREFIX) || !name.ends_with(PARTIAL_SUFFIX)) return false;
  // The name starts with the prefix and ends with the suffix, so what lies between is the random
  // part: in "hushpost-0123456789ab.part" it is "0123456789ab". Upper-case digits are refused, as
  // lower_hex is what writes them.
  const std::string_view digits = std::string_view(name).substr(
      TEMPORARY_PREFIX.size(), name.size() - TEMPORARY_PREFIX.size() - PARTIAL_SUFFIX.size());
  return digits.size() == TEMPORARY_HEX_DIGITS &&
         digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_plain_absolute(const fs::path& path) {
  // A path with "." or ".." in it differs from its normal form and fails; one that ends in "/" has
  // no file name and fails too.
  return path.is_absolute() && path == path.lexically_normal() && path.has_filename();
}

// A state's checks that need no key: its partial's form and its lengths.
Result<void> check_shape(const ResumeState& s) {
  if (auto form = check_partial_form(s); !form) return form;
  return check_lengths(s);
}

}  // namespace

Result<void> check_lengths(const ResumeState& s) {
  if (s.chunk_count < 0 || s.chunks_saved > static_cast<std::uint32_t>(s.chunk_count)) {
    return fail("more chunks saved than the drop holds");
  }
  // A compressed drop must show no progress at all, and its chunk length is not looked at.
  if (s.compressed) {
    if (s.synced_length != 0 || s.chunks_saved != 0) return fail("a synced length past the file");
    return {};
  }
  // Chunk count and chunk length are either both zero, before the first chunk, or both set.
  if ((s.chunks_saved == 0) != (s.chunk_length == 0) || s.chunk_length > LARGEST_CHUNK) {
    return fail("a chunk length that no drop has");
  }
  const std::uint64_t whole = std::uint64_t{s.chunks_saved} * s.chunk_length;
  // The last chunk may be shorter than the rest, so the file size caps the product. With chunks of
  // 1000 bytes and a file of 2500, two saved chunks give 2000 and three give 2500, not 3000.
  // Without a known size the product stands as it is.
  const std::uint64_t expected = s.file_size ? std::min(whole, *s.file_size) : whole;
  if (s.synced_length != expected) return fail("a synced length that does not match the chunks");
  return {};
}

// The state stores this hash and not the drop key itself; load_state uses it to tell whether a
// state belongs to the drop.
std::string drop_key_hash(std::string_view drop_key) { return sha256_hex(drop_key); }

fs::path state_file(const fs::path& folder, std::string_view server, std::string_view drop_key) {
  return state_file_named(folder, state_server(server) + '\n' + drop_key_hash(drop_key));
}

Result<void> check_partial_form(const ResumeState& s) {
  const auto refused = [] { return fail("a partial file this program does not make"); };
  if (!is_plain_absolute(s.folder) || !is_plain_absolute(s.partial)) return refused();
  // The sweep removes the partial by its file name inside `folder`, so the two paths must agree on
  // where it lies.
  if (s.partial.parent_path() != s.folder) return refused();
  const std::string name = s.partial.filename().string();
  // Accepted with or without an output: create_partial falls back to a temporary name for -o
  // targets as well.
  if (is_temporary_name(name)) return {};
  if (s.output) {
    if (!is_plain_absolute(*s.output) || s.output->parent_path() != s.folder) return refused();
    // For the output "/data/a.bin" the only other partial accepted is "/data/a.bin.part".
    if (s.partial.native() != s.output->native() + std::string(PARTIAL_SUFFIX)) return refused();
    return {};
  }
  // The sender's name: one component that is not hidden, with the suffix.
  if (!name.ends_with(PARTIAL_SUFFIX) || name.size() == PARTIAL_SUFFIX.size() ||
      name.starts_with('.')) {
    return refused();
  }
  return {};
}

Result<void> check_partial_identity(const ResumeState& s, const struct stat& st) {
  // An inode number means something only within its device, so both are compared. A file put under
  // the same name later has another inode and is refused, as is a symbolic link when the caller
  // did not follow it.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != s.partial_dev ||
      static_cast<std::uint64_t>(st.st_ino) != s.partial_ino) {
    return fail("not the file this download wrote");
  }
  if (st.st_uid != ::geteuid()) return fail("owned by another user");
  // With a second link the same bytes are also a file under another name, which writing here would
  // change.
  if (st.st_nlink != 1) return fail("it has other links");
  return {};
}

Result<std::optional<ResumeState>> load_state(const fs::path& file, std::string_view drop_key) {
  auto text = read_state(file, DOWNLOAD_STATES);
  if (!text) return fail(std::move(text.error()));
  // An empty optional means there is no state to use, which is not a failure.
  if (!*text) return std::optional<ResumeState>();
  auto parsed = parse_state(**text);
  if (!parsed) return fail(std::move(parsed.error()));
  auto& [state, mac] = *parsed;
  // The MAC is computed again from the parsed values, not from the file's text, so spacing and
  // member order do not matter. The hash is compared first, which spares the MAC for states of
  // other drops.
  if (state.drop_key_hash != drop_key_hash(drop_key) ||
      !mac_matches(state_key(drop_key, DOWNLOAD_STATES), member_views(members_of(state)), mac)) {
    return fail("its MAC does not match");
  }
  if (auto shape = check_shape(state); !shape) return fail(std::move(shape.error()));
  return std::optional<ResumeState>(std::move(state));
}

Result<void> save_state(const fs::path& file, const ResumeState& s, std::string_view drop_key) {
  // Keeps the members in the order written here, for the reader of the file only; the MAC takes
  // its order from members_of.
  nlohmann::ordered_json json;
  json["version"] = STATE_VERSION;
  json["server"] = s.server;
  json["drop_key_hash"] = s.drop_key_hash;
  if (s.output) json["output_b64"] = path_b64(*s.output);
  json["folder_b64"] = path_b64(s.folder);
  json["partial_b64"] = path_b64(s.partial);
  json["partial_dev"] = s.partial_dev;
  json["partial_ino"] = s.partial_ino;
  json["synced_length"] = s.synced_length;
  json["chunks_saved"] = s.chunks_saved;
  json["chunk_length"] = s.chunk_length;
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
  json["mac"] = mac_of(s, drop_key);
  // By default dump() throws on text that is not valid UTF-8; with `replace` it writes a
  // substitute character instead.
  return write_state(
      file, DOWNLOAD_STATES,
      json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

// Tries each state file in the folder and returns the first that load_state accepts for this drop
// key. States that fail to load are passed over, and a folder that cannot be read gives nothing,
// as errors go to `ec` rather than being thrown.
std::optional<ResumeState> state_of_drop(const fs::path& folder, std::string_view drop_key) {
  const std::string hash = drop_key_hash(drop_key);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != STATE_EXTENSION) continue;
    auto state = load_state(it->path(), drop_key);
    if (state && *state) return std::move(**state);
  }
  return std::nullopt;
}

void remove_expired_states(const fs::path& root, std::int64_t now) {
  sweep_states(root, DOWNLOAD_STATES, [now](const fs::path&, std::string_view text) {
    auto parsed = parse_state(text);
    if (!parsed) return SweepVerdict::keep;  // not ours to judge
    const ResumeState& s = parsed->first;
    // With no expiry, a state saved at 1000000 ends at 1604800. One that ends exactly at `now` is
    // already expired.
    const std::int64_t ends =
        s.expires_at_unix > 0 ? s.expires_at_unix : s.saved_at_unix + LONGEST_DROP_SECONDS;
    if (ends > now) return SweepVerdict::keep;
    // Without the drop key the MAC cannot be checked: only a partial file of a form this
    // program makes, and the very file it created, is removed.
    if (!check_shape(s)) return SweepVerdict::remove;
    // The check and the removal both go through this descriptor, so they act on one folder even if
    // its path is renamed or replaced in between. If it cannot be opened, only the state goes.
    const int dir = ::open(s.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return SweepVerdict::remove;
    const std::string name = s.partial.filename().string();
    struct stat st {};
    // A link under the partial's name is examined itself, not what it points to, and so fails the
    // regular-file test.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        check_partial_identity(s, st)) {
      ::unlinkat(dir, name.c_str(), 0);
    }
    ::close(dir);
    // The state goes even when its partial file was missing or did not pass the identity check;
    // such a file stays where it is.
    return SweepVerdict::remove;
  });
}

}  // namespace hushpost
