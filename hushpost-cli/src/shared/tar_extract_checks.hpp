// The checks of a tar archive's entries, made before anything is written: what each entry
// may be and where it may go, against the entries before it. The names seen so far form a
// tree, so an entry costs one lookup per component of its name, however deep it goes.
// Thread safety: one checker per archive, used from one thread.
#pragma once

#include <archive_entry.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hushpost {

// The longest entry name taken: a longer one cannot be handed to the OS as a path.
inline constexpr std::size_t LONGEST_ENTRY_NAME = PATH_MAX - 1;

// An entry's name as a message shows it: escaped, and cut short when long.
[[nodiscard]] std::string shown_entry_name(std::string_view name);

// The name without empty and "." components, as it is written to disk.
[[nodiscard]] std::string normalized_entry_name(std::string_view name);

class TarEntryChecker {
 public:
  // `folder`: the open folder the archive is unpacked in, where no top-level name of the
  // archive may exist yet.
  explicit TarEntryChecker(int folder) : folder_(folder) {}

  // Why the entry is refused, or empty when it is taken.
  [[nodiscard]] std::string refusal(archive_entry* entry);

  // The top-level names, in the order the archive first gives them.
  [[nodiscard]] const std::vector<std::string>& top_level() const noexcept { return top_; }

 private:
  enum class Kind { folder, file, link };
  struct Node {
    std::uint64_t id;
    Kind kind;
  };
  // A name by its folder's node and its last component.
  struct Key {
    std::uint64_t parent;
    std::string name;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  static constexpr std::uint64_t ROOT = 0;

  std::string step(std::uint64_t& parent, std::string_view part);
  std::string new_top_level(std::string_view part);
  [[nodiscard]] std::optional<Kind> find(std::string_view name) const;

  int folder_;
  std::uint64_t next_id_ = ROOT + 1;
  std::unordered_map<Key, Node, KeyHash> nodes_;
  std::vector<std::string> top_;
};

}  // namespace hushpost
