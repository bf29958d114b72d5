// The program's saved states: what lets a failed download (and other kinds of state)
// go on in a later run. One folder private to the user, $XDG_STATE_HOME/hushpost (or
// ~/.local/state/hushpost), with a subfolder per kind. Nothing found there is believed
// before it is checked, as ssh checks its files: the folders and the file must belong to
// the user and be writable by no one else, the file must be a regular one (reached
// without following a link) within its kind's size, and its members carry a MAC under a
// key that the owner of the state derives in the kind's own domain. A refused state is
// ignored with one line and never acted on. Thread safety: plain functions; a StateLock
// belongs to one thread.
#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "hushpost/bytes.hpp"

namespace hushpost {

struct StateKind {
  std::string_view folder;  // the subfolder of the root
  std::size_t max_size;     // a larger file is refused
  std::string_view domain;  // what the MAC key is derived for; no two kinds share one
};

// The root of every kind; none when neither XDG_STATE_HOME (absolute) nor HOME is set.
[[nodiscard]] std::optional<std::filesystem::path> state_root();

// The folder of a kind within the root.
[[nodiscard]] std::filesystem::path kind_folder(const std::filesystem::path& root,
                                                const StateKind& kind);

// The folder is the user's, not a link, and writable by no one else. The error says why.
[[nodiscard]] Result<void> check_private_folder(const std::filesystem::path& folder);

// The kind's folder, made (0700, with the root) when missing; both then checked.
[[nodiscard]] Result<std::filesystem::path> make_kind_folder(const std::filesystem::path& root,
                                                             const StateKind& kind);

// The text of a state file of `kind` (in the kind's folder); none when there is no such
// file. Refused (the
// error says why): a folder or file that another user owns or may write, a link, anything
// but a regular file, a file larger than the kind allows.
[[nodiscard]] Result<std::optional<std::string>> read_state(const std::filesystem::path& file,
                                                            const StateKind& kind);

// Replaces the file of `kind` as a whole: its folders made when missing and checked, the
// text written 0600 beside it without following links, synced, renamed into place.
[[nodiscard]] Result<void> write_state(const std::filesystem::path& file, const StateKind& kind,
                                       std::string_view text);

void remove_state(const std::filesystem::path& file) noexcept;

// The one line that says a state is ignored.
void report_refused_state(const std::filesystem::path& file, const Error& why);

// SHA-256 of `text`, lower-case hex: how a state names what it must not hold in clear.
[[nodiscard]] std::string sha256_hex(std::string_view text);

// The ending of state files; nothing else in a kind's folder is taken for a state.
inline constexpr std::string_view STATE_EXTENSION = ".json";

// The base URL as states name it: without trailing "/".
[[nodiscard]] std::string state_server(std::string_view server);

// The file in `folder` of the state that `identity` names (a server and what it holds
// there), named by its SHA-256 so that the name tells nothing in clear.
[[nodiscard]] std::filesystem::path state_file_named(const std::filesystem::path& folder,
                                                     std::string_view identity);

// One member of a state as its MAC covers it.
struct StateMember {
  std::string_view name;
  std::string_view value;
};

// The MAC key of a state of `kind`: HKDF-SHA-256 of `secret` (what only the state's owner
// holds, such as the drop key) in the kind's domain.
[[nodiscard]] crypto::SecretBytes state_key(std::string_view secret, const StateKind& kind);

// HMAC-SHA-256 over the members in order, each name and value prefixed by its length, so
// no two lists of members give the same bytes; lower-case hex.
[[nodiscard]] std::string state_mac(const crypto::SecretBytes& key,
                                    std::span<const StateMember> members);
[[nodiscard]] bool mac_matches(const crypto::SecretBytes& key, std::span<const StateMember> members,
                               std::string_view mac_hex);

// An exclusive flock(2) on a lock file of its own beside a state (the state itself is
// replaced by rename, so it cannot carry the lock); held until destroyed. The process
// that held it may end in any way: the OS releases the lock.
class StateLock {
 public:
  // None when another holder has it. The lock file is made 0600 when missing.
  [[nodiscard]] static Result<std::optional<StateLock>> try_lock(
      const std::filesystem::path& state_file);
  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&&) = delete;
  ~StateLock();

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_;
};

// The lock file of a state.
[[nodiscard]] std::filesystem::path lock_file(const std::filesystem::path& state_file);

enum class SweepVerdict { keep, remove };

// Calls `judge` with every state of the kind that passes read_state's checks (its path and
// text) and removes the state, with its lock file, when the verdict is `remove`; the judge
// removes what the state names. A refused state is reported and left alone.
void sweep_states(const std::filesystem::path& root, const StateKind& kind,
                  const std::function<SweepVerdict(const std::filesystem::path& file,
                                                   std::string_view text)>& judge);

}  // namespace hushpost
