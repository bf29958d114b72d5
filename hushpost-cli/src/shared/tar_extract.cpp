// Checking a tar archive's entries, then extracting them into a private folder with
// libarchive's own guards on, and moving them into place.
#include "shared/tar_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/interrupt.hpp"
#include "common/printable.hpp"
#include "shared/private_folder.hpp"
#include "shared/tar_extract_checks.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

// Where the ustar magic sits in a tar header.
constexpr std::size_t MAGIC_OFFSET = 257;
constexpr std::string_view MAGIC = "ustar";
constexpr std::size_t READ_BLOCK = 10240;

Error os_error(int err) { return Error::msg(std::strerror(err)); }

using ReadArchive = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using WriteDisk = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// libarchive's text for the last failure, which may quote an entry's name: escaped.
Error archive_error(struct archive* a) {
  const char* text = archive_error_string(a);
  return Error::msg(printable(text != nullptr ? text : "unknown error"));
}

// A reader over the archive from its start.
Result<ReadArchive> open_archive(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(os_error(errno).context("reading the archive"));
  ReadArchive a(archive_read_new(), archive_read_free);
  if (archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_open_fd(a.get(), fd, READ_BLOCK) != ARCHIVE_OK) {
    return fail(archive_error(a.get()).context("reading the archive"));
  }
  return a;
}

// Every entry is read and checked; nothing is written. The top-level names, in order.
Result<std::vector<std::string>> check_entries(int archive, int folder) {
  auto a = open_archive(archive);
  if (!a) return fail(std::move(a.error()));
  TarEntryChecker checker(folder);
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archive_read_next_header(a->get(), &entry)) == ARCHIVE_OK) {
    if (interrupted()) return fail(interruption());
    const std::string refused = checker.refusal(entry);
    if (!refused.empty()) {
      const char* name = archive_entry_pathname(entry);
      return fail("refusing " + shown_entry_name(name != nullptr ? name : "") + ": " + refused);
    }
  }
  if (status != ARCHIVE_EOF) return fail(archive_error(a->get()));
  return checker.top_level();
}

// Writes every entry under the working directory, the private folder. libarchive's guards
// repeat the checks; permission bits are left to the umask, times restored, owners not.
Result<std::uint64_t> write_entries(int archive) {
  auto a = open_archive(archive);
  if (!a) return fail(std::move(a.error()));
  WriteDisk disk(archive_write_disk_new(), archive_write_free);
  archive_write_disk_set_options(
      disk.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                      ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_NO_OVERWRITE |
                      ARCHIVE_EXTRACT_TIME);
  std::uint64_t count = 0;
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archive_read_next_header(a->get(), &entry)) == ARCHIVE_OK) {
    if (interrupted()) return fail(interruption());
    const std::string name = normalized_entry_name(archive_entry_pathname(entry));
    const auto writing = [&] {
      return fail(archive_error(disk.get()).context("writing " + shown_entry_name(name)));
    };
    archive_entry_set_pathname(entry, name.c_str());
    if (const char* target = archive_entry_hardlink(entry)) {
      archive_entry_set_hardlink(entry, normalized_entry_name(target).c_str());
    }
    archive_entry_set_uid(entry, ::getuid());
    archive_entry_set_gid(entry, ::getgid());
    if (archive_write_header(disk.get(), entry) != ARCHIVE_OK) return writing();
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int read = ARCHIVE_OK;
    while ((read = archive_read_data_block(a->get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (interrupted()) return fail(interruption());
      if (archive_write_data_block(disk.get(), block, size, offset) != ARCHIVE_OK) return writing();
    }
    if (read != ARCHIVE_EOF) return fail(archive_error(a->get()));
    if (archive_write_finish_entry(disk.get()) != ARCHIVE_OK) return writing();
    ++count;
  }
  if (status != ARCHIVE_EOF) return fail(archive_error(a->get()));
  // Folders get their times once everything inside them is written.
  if (archive_write_close(disk.get()) != ARCHIVE_OK) return fail(archive_error(disk.get()));
  return count;
}

// libarchive turns the UTF-8 names of a pax archive into the locale's character set, and in
// the C locale the program runs in every name beyond ASCII fails to convert. While it is
// alive, this thread's names are UTF-8.
class Utf8Names {
 public:
  Utf8Names() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {
    if (utf8_ != locale_t{}) previous_ = ::uselocale(utf8_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;
  ~Utf8Names() {
    if (utf8_ == locale_t{}) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }

 private:
  locale_t utf8_;
  locale_t previous_{};
};

// Names on standard error what stayed behind after extraction stopped.
void report_left(const fs::path& folder, const std::vector<std::string>& left) {
  for (const std::string& path : left) {
    std::cerr << "warning: could not remove " << printable((folder / path).string()) << "\n";
  }
}

}  // namespace

Result<bool> is_tar(const fs::path& archive) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(os_error(errno).context("reading " + printable(archive.string())));
  }
  std::array<char, MAGIC_OFFSET + 5> header{};
  const ssize_t n = ::pread(fd, header.data(), header.size(), 0);
  ::close(fd);
  return n == static_cast<ssize_t>(header.size()) &&
         std::string_view(header.data() + MAGIC_OFFSET, MAGIC.size()) == MAGIC;
}

Result<std::uint64_t> extract_tar(const fs::path& archive, const fs::path& folder) {
  const std::string context = "extracting " + printable(archive.string());
  const Utf8Names utf8_names;
  const auto failed = [&](Error error) {
    return fail(is_interruption(error) ? std::move(error) : std::move(error).context(context));
  };
  // One descriptor each for both passes: what was checked is what is written, and where.
  const UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return failed(os_error(errno).context("reading the archive"));
  const fs::path shown_folder = folder.empty() ? fs::path(".") : folder;
  const UniqueFd target(::open(shown_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target.valid()) {
    return failed(os_error(errno).context("opening " + printable(shown_folder.string())));
  }

  auto top_level = check_entries(file.get(), target.get());
  if (!top_level) return failed(std::move(top_level.error()));

  auto made = make_private_folder(target.get());
  if (!made) return failed(std::move(made.error()));
  const PrivateFolder inside = std::move(*made);
  // Whatever ends the extraction, the private folder goes; what cannot is named.
  const auto abandon = [&](Error error) {
    report_left(shown_folder, remove_tree(target.get(), inside.name));
    return failed(std::move(error));
  };

  const Result<std::uint64_t> count = [&]() -> Result<std::uint64_t> {
    auto entered = WorkingDirectory::enter(inside.fd.get());
    if (!entered) return fail(std::move(entered.error()).context("entering a private folder"));
    return write_entries(file.get());
  }();
  if (!count) return abandon(count.error());
  if (interrupted()) return abandon(interruption());

  // Into place, never over what someone made meanwhile.
  std::string placed;
  for (const std::string& name : *top_level) {
    const int err = move_no_replace(inside.fd.get(), target.get(), name);
    if (err == 0) {
      placed += (placed.empty() ? "" : ", ") + shown_entry_name(name);
      continue;
    }
    Error error =
        err == EEXIST || err == ENOTEMPTY
            ? Error::msg("refusing " + shown_entry_name(name) + ": a path that exists already")
            : os_error(err).context("moving " + shown_entry_name(name) + " into place");
    if (!placed.empty()) {
      error = std::move(error).ending_with("already moved into " +
                                           printable(shown_folder.string()) + ": " + placed);
    }
    return abandon(std::move(error));
  }
  report_left(shown_folder, remove_tree(target.get(), inside.name));
  return *count;
}

}  // namespace hushpost
