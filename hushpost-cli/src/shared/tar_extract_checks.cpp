// Checking tar entries one component at a time.
#include "shared/tar_extract_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "common/printable.hpp"

namespace hushpost {
namespace {

// How much of an entry's name a message shows.
constexpr std::size_t SHOWN_NAME = 200;

// Calls visit(component) for each component of a name, skipping empty and "." ones; false
// as soon as visit returns false.
template <class Visit>
bool each_component(std::string_view name, Visit&& visit) {
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != "." && !visit(part)) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string shown_entry_name(std::string_view name) {
  if (name.size() <= SHOWN_NAME) return printable(name);
  std::size_t cut = SHOWN_NAME;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return printable(name.substr(0, cut)) + "...";
}

std::string normalized_entry_name(std::string_view name) {
  std::string out;
  each_component(name, [&](std::string_view part) {
    if (!out.empty()) out += '/';
    out += part;
    return true;
  });
  return out;
}

std::size_t TarEntryChecker::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::string>{}(k.name) ^ (k.parent * 0x9E3779B97F4A7C15ULL);
}

std::string TarEntryChecker::refusal(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  const std::string_view name = raw != nullptr ? raw : "";
  if (name.size() > LONGEST_ENTRY_NAME) return "a name longer than PATH_MAX";
  if (name.starts_with('/')) return "an absolute path";
  const char* hardlink = archive_entry_hardlink(entry);
  const mode_t type = archive_entry_filetype(entry);
  if (hardlink == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
    return "a device, FIFO or socket";
  }
  if ((archive_entry_perm(entry) & 07000) != 0) return "a set-user-ID, set-group-ID or sticky bit";
  if (hardlink != nullptr) {
    const std::optional<Kind> to = find(hardlink);
    if (!to || *to != Kind::file) return "a hard link to something outside the archive";
  }
  const Kind kind = hardlink != nullptr || type == AE_IFREG ? Kind::file
                    : type == AE_IFDIR                      ? Kind::folder
                                                            : Kind::link;

  // Down the tree: every component but the last is a folder (made on the way when the
  // archive has not named it yet).
  std::uint64_t parent = ROOT;
  std::string_view last;
  std::string reason;
  const bool walked = each_component(name, [&](std::string_view part) {
    if (part == "..") {
      reason = "a name with \"..\"";
      return false;
    }
    if (!last.empty()) {
      reason = step(parent, last);
      if (!reason.empty()) return false;
    }
    last = part;
    return true;
  });
  if (!walked) return reason;
  if (last.empty()) return "an empty name";

  Key key{parent, std::string(last)};
  if (const auto it = nodes_.find(key); it != nodes_.end()) {
    // A folder may be named again (or after entries inside it); nothing else may.
    if (kind == Kind::folder && it->second.kind == Kind::folder) return {};
    return "a name given twice";
  }
  if (parent == ROOT) {
    reason = new_top_level(last);
    if (!reason.empty()) return reason;
  }
  nodes_.emplace(std::move(key), Node{next_id_++, kind});
  return {};
}

// Goes from `parent` into its folder `part`; the reason when it cannot.
std::string TarEntryChecker::step(std::uint64_t& parent, std::string_view part) {
  Key key{parent, std::string(part)};
  if (const auto it = nodes_.find(key); it != nodes_.end()) {
    if (it->second.kind == Kind::link) return "a path through a symbolic link";
    if (it->second.kind != Kind::folder) return "a path through a file";
    parent = it->second.id;
    return {};
  }
  if (parent == ROOT) {
    if (std::string reason = new_top_level(part); !reason.empty()) return reason;
  }
  parent = next_id_++;
  nodes_.emplace(std::move(key), Node{parent, Kind::folder});
  return {};
}

// A name that the archive puts at the top level for the first time.
std::string TarEntryChecker::new_top_level(std::string_view part) {
  if (part.starts_with('.')) return "a hidden name at the top level";
  std::string name(part);
  struct stat st {};
  if (::fstatat(folder_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return "a path that exists already";
  }
  top_.push_back(std::move(name));
  return {};
}

// What the archive has made at a name so far, if anything; never through a link.
std::optional<TarEntryChecker::Kind> TarEntryChecker::find(std::string_view name) const {
  if (name.starts_with('/')) return std::nullopt;
  std::uint64_t parent = ROOT;
  std::optional<Kind> kind;
  const bool walked = each_component(name, [&](std::string_view part) {
    if (kind && *kind != Kind::folder) return false;
    const auto it = nodes_.find(Key{parent, std::string(part)});
    if (it == nodes_.end()) return false;
    parent = it->second.id;
    kind = it->second.kind;
    return true;
  });
  return walked ? kind : std::nullopt;
}

}  // namespace hushpost
