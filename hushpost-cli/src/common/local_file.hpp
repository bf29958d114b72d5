// Whole-file reading and writing on local paths, with the OS's error texts.
// Thread safety: plain functions; an OutputFile belongs to one thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "hushpost/bytes.hpp"

namespace hushpost {

// The whole file; the error is the OS's text under "reading <path>".
[[nodiscard]] Result<crypto::Bytes> read_whole_file(const std::filesystem::path& path);
// Everything left to read from an open descriptor (a pipe gives its bytes only once, to
// the reader that holds it); errors as read_whole_file's, under `path`.
[[nodiscard]] Result<crypto::Bytes> read_to_end(int fd, const std::filesystem::path& path);
// The same, but at most `limit` bytes: fewer only at the end of the input. The buffer
// takes its memory from `memory` (the heap for nullptr).
[[nodiscard]] Result<crypto::Bytes> read_up_to(int fd, std::size_t limit,
                                               const std::filesystem::path& path,
                                               crypto::MemorySource* memory = nullptr);

// The process's file mode creation mask, read without changing it.
[[nodiscard]] mode_t current_umask();

// "-" stands for standard input (a file to read) or standard output (one to write);
// a file of that name is reached as "./-".
[[nodiscard]] inline bool is_standard_stream(const std::filesystem::path& path) {
  return path.native() == "-";
}

// The name a path's file or folder has in an archive: its last component, and for a
// path that ends in "/", "." or ".." the real name of the folder it names. Empty for "/".
[[nodiscard]] std::string entry_name(const std::filesystem::path& path);

// The path's last component as UTF-8, with invalid sequences replaced by U+FFFD; empty
// when the path has no such component (it ends in "/", "." or "..").
[[nodiscard]] std::string file_name_utf8(const std::filesystem::path& path);

// A file opened for writing. Writes go straight to the OS, so closing is the flush that
// can still report an error. Large writes to a regular file bypass the page cache where
// the file system allows it (O_DIRECT): whole 4 KiB blocks from 4 KiB-aligned memory at
// 4 KiB-aligned offsets; anything else, and everything on a file system that refuses
// such writes, is written through the page cache.
class OutputFile {
 public:
  // Created if missing, truncated if present. The error is the OS's text (no context).
  [[nodiscard]] static Result<OutputFile> create(const std::filesystem::path& path);

  // A new file, private to the user (0600) until its owner sets other bits, that replaces
  // nothing and follows no link. The error is the OS's text.
  [[nodiscard]] static Result<OutputFile> create_exclusive(const std::filesystem::path& path);
  // An existing regular file, not through a link (nor a FIFO that would block the open),
  // written from its start without being emptied. The error is the OS's text.
  [[nodiscard]] static Result<OutputFile> open_existing(const std::filesystem::path& path);
  // A descriptor of its own on the process's standard output.
  [[nodiscard]] static Result<OutputFile> standard_output();
  OutputFile(OutputFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        direct_allowed_(other.direct_allowed_),
        direct_set_(other.direct_set_),
        position_(other.position_),
        regular_(other.regular_) {}
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  // Writes every byte; an OS error, or a write that takes nothing, fails, and so does a
  // write that waits when the program is interrupted (interruption()).
  [[nodiscard]] Result<void> write_all(crypto::ByteView bytes);
  // Empties the file, as far as the OS allows (a pipe keeps what it was given).
  void discard();
  // Cuts a regular file to `length` bytes and goes on writing there.
  [[nodiscard]] Result<void> resume_at(std::uint64_t length);
  // Forces what was written, and the size, to the disk (fdatasync); nothing to do for a
  // pipe or a device.
  [[nodiscard]] Result<void> sync();
  // The permission bits of a regular file.
  [[nodiscard]] Result<void> set_permissions(unsigned mode);
  // The open file's status (fstat), whatever its path names now.
  [[nodiscard]] Result<struct stat> status() const;
  // Bytes the user may still write on the file's file system (f_bavail).
  [[nodiscard]] Result<std::uint64_t> space_available() const;
  [[nodiscard]] bool regular() const noexcept { return regular_; }
  // Bytes written since the file was opened, emptied or cut.
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
  [[nodiscard]] Result<void> close();

 private:
  explicit OutputFile(int fd);
  // Turns O_DIRECT on or off; false when the file system refuses it.
  bool set_direct(bool on) noexcept;

  int fd_;
  bool direct_allowed_ = false;  // a regular file whose file system has not refused it
  bool direct_set_ = false;      // O_DIRECT is on now
  std::uint64_t position_ = 0;   // bytes written since the file was emptied
  bool regular_ = false;
};

}  // namespace hushpost
