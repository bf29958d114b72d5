// Listing a tree for the archive and laying the archive out.
#include "shared/tar_archive.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <utility>

#include "common/local_file.hpp"
#include "common/printable.hpp"
#include "common/utf8.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

Error reading(const fs::path& path, int err) {
  return tar_reading(path, Error::msg(std::strerror(err)));
}

// The names in a folder, in byte order.
Result<std::vector<std::string>> folder_names(const fs::path& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return fail(reading(path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call because the work in between may set it.
  errno = 0;
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return fail(reading(path, errno));
  // readdir promises no order, and the archive's bytes depend on it. Bytes are compared, not
  // letters of a language, so "B" comes before "a" under every locale.
  std::sort(names.begin(), names.end());
  return names;
}

// Adds `path` (and, for a folder, what it holds) under `name`. The arguments themselves
// are followed when they are links; what a folder holds is not.
Result<void> add(const fs::path& path, const std::string& name, bool argument,
                 std::vector<TarEntry>& out) {
  struct stat st {};
  if ((argument ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return fail(reading(path, errno));
  }
  // The values follow the order of TarEntry's members, so a member added or moved there must be
  // matched here. The offset and header size stay 0 until list_tar lays the archive out.
  TarEntry entry{name,
                 path,
                 TarKind::file,
                 static_cast<unsigned>(st.st_mode & 0777),
                 0,
                 st.st_mtim.tv_sec,
                 {},
                 argument,
                 st.st_dev,
                 st.st_ino,
                 st.st_ctim};
  if (S_ISREG(st.st_mode)) {
    // Only a file's size is taken. What the system reports for a link or folder is not content in
    // the archive, and counting it would shift every later offset.
    entry.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISLNK(st.st_mode)) {
    entry.kind = TarKind::link;
    std::error_code ec;
    entry.link_target = fs::read_symlink(path, ec).string();
    if (ec) return fail(reading(path, ec.value()));
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = TarKind::folder;
  } else {
    std::cerr << "warning: skipping " << printable(path.string())
              << ": not a file, folder or symbolic link\n";
    // This is a success, so the rest of the tree is still listed.
    return {};
  }
  // A folder goes in before its children, so that unpacking in order makes it before what belongs
  // in it.
  out.push_back(std::move(entry));
  if (out.back().kind != TarKind::folder) return {};
  auto names = folder_names(path);
  if (!names) return fail(std::move(names.error()));
  for (const std::string& child : *names) {
    // The stored name grows with the path: "a" in the argument "docs" becomes "docs/a". Passing
    // false makes links at this level be stored as links.
    if (auto added = add(path / child, name + "/" + child, false, out); !added) return added;
  }
  return {};
}

// The name an argument is stored under. A relative path needs the working directory,
// which may have been removed.
Result<std::string> stored_name(const fs::path& argument) {
  if (argument.empty()) return fail(reading(argument, ENOENT));
  // The absolute path is not used. The call is made for its error, which shows a lost working
  // directory before the name is worked out.
  std::error_code ec;
  (void)fs::absolute(argument, ec);
  if (ec) {
    return fail(tar_reading(argument, Error::msg(ec.message()).context("the working directory")));
  }
  std::string name = entry_name(argument);
  if (name.empty()) return fail(tar_reading(argument, Error::msg("it has no name to store")));
  return name;
}

}  // namespace

Error tar_reading(const fs::path& path, Error cause) {
  return std::move(cause).context("reading " + printable(path.string()));
}
Error tar_changed(const fs::path& path) {
  return tar_reading(path, Error::msg("the file changed while it was being uploaded"));
}

// Needs the rising offsets that list_tar sets. With entries covering 0 to 1536 and 1536 to 2048,
// byte 1535 gives 0, byte 1536 gives 1, and byte 2048 lies past the last end and gives 2, the
// number of entries.
std::size_t TarListing::entry_at(std::uint64_t at) const {
  // The last entry that starts at or before `at`.
  const auto after =
      std::upper_bound(entries.begin(), entries.end(), at,
                       [](std::uint64_t x, const TarEntry& e) { return x < e.offset; });
  // The first entry starts at 0, so this happens only when there are no entries.
  if (after == entries.begin()) return entries.size();
  const auto index = static_cast<std::size_t>(after - entries.begin() - 1);
  return at < entries[index].end() ? index : entries.size();
}

std::size_t TarListing::first_file_in(std::uint64_t from, std::uint64_t to) const {
  const std::size_t first = entry_at(from);
  for (std::size_t i = first; i < entries.size() && entries[i].offset < to; ++i) {
    const TarEntry& e = entries[i];
    // Take a folder's header at 0 to 512, a file's header at 512 to 1024 and 10 bytes of content
    // from 1024. The range [0, 1030) gives the file, while [0, 600) reaches only its header and
    // falls back to the folder.
    if (e.kind == TarKind::file && e.size > 0 && e.content_offset() < to &&
        from < e.content_offset() + e.size) {
      return i;
    }
  }
  return first;
}

Result<TarListing> list_tar(const std::vector<fs::path>& arguments) {
  TarListing listing;
  // Pairs sort by name and then by path, so two arguments with the same name still have a fixed
  // order.
  std::vector<std::pair<std::string, fs::path>> named;
  for (const fs::path& argument : arguments) {
    auto name = stored_name(argument);
    if (!name) return fail(std::move(name.error()));
    named.emplace_back(std::move(*name), argument);
  }
  // The arguments in the order of their names, whatever order they were given in.
  std::sort(named.begin(), named.end());
  for (const auto& [name, argument] : named) {
    if (auto added = add(argument, name, true, listing.entries); !added) {
      return fail(std::move(added.error()));
    }
  }
  std::uint64_t at = 0;
  for (TarEntry& entry : listing.entries) {
    // The order matters: end() adds up the offset, the header size and the padded content. A
    // 10-byte file at 0 with a 512-byte header ends at 1024, where the next entry starts.
    entry.offset = at;
    entry.header_size = tar_headers(entry.header_fields()).size();
    at = entry.end();
  }
  listing.archive_size = at + TAR_END;
  // The list can be empty even with one argument, if that was a socket or device and was skipped,
  // so this is tested before front().
  const bool one_folder = arguments.size() == 1 && !listing.entries.empty() &&
                          listing.entries.front().kind == TarKind::folder;
  // The folder "docs" alone gives "docs.tar". The number in the other form counts arguments, not
  // entries, so a single plain file gives "hushpost-1-files.tar".
  listing.drop_name = one_folder ? to_utf8_lossy(named.front().first) + ".tar"
                                 : "hushpost-" + std::to_string(arguments.size()) + "-files.tar";
  return listing;
}

}  // namespace hushpost
