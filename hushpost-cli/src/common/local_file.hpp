// Whole-file reading and writing on local paths, with the OS's error texts.
// Thread safety: plain functions; an OutputFile belongs to one thread.
#pragma once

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
// The same, but at most `limit` bytes: fewer only at the end of the input.
[[nodiscard]] Result<crypto::Bytes> read_up_to(int fd, std::size_t limit,
                                               const std::filesystem::path& path);

// The path's last component as UTF-8, with invalid sequences replaced by U+FFFD; empty
// when the path has no such component (it ends in "/", "." or "..").
[[nodiscard]] std::string file_name_utf8(const std::filesystem::path& path);

// `path` with " (n)" put before its extension: "report.pdf" -> "report (2).pdf",
// ".bashrc" -> ".bashrc (2)".
[[nodiscard]] std::filesystem::path numbered_path(const std::filesystem::path& path, unsigned n);

// A file opened for writing. Writes go straight to the OS, so closing is the flush that
// can still report an error. Large writes to a regular file bypass the page cache where
// the file system allows it (O_DIRECT): whole 4 KiB blocks from 4 KiB-aligned memory at
// 4 KiB-aligned offsets; anything else, and everything on a file system that refuses
// such writes, is written through the page cache.
class OutputFile {
 public:
  // Created if missing, truncated if present. The error is the OS's text (no context).
  [[nodiscard]] static Result<OutputFile> create(const std::filesystem::path& path);

  // A new file that replaces nothing and follows no link: `path` if that name is free,
  // else the first free numbered_path(path, 1, 2, ...). `path` becomes the name used.
  // The error is the OS's text (no context).
  [[nodiscard]] static Result<OutputFile> create_new(std::filesystem::path& path);
  OutputFile(OutputFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        direct_allowed_(other.direct_allowed_),
        direct_set_(other.direct_set_),
        position_(other.position_) {}
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  // Writes every byte; an OS error, or a write that takes nothing, fails.
  [[nodiscard]] Result<void> write_all(crypto::ByteView bytes);
  // Empties the file, as far as the OS allows (a pipe keeps what it was given).
  void discard();
  [[nodiscard]] Result<void> close();

 private:
  explicit OutputFile(int fd);
  // Turns O_DIRECT on or off; false when the file system refuses it.
  bool set_direct(bool on) noexcept;

  int fd_;
  bool direct_allowed_ = false;  // a regular file whose file system has not refused it
  bool direct_set_ = false;      // O_DIRECT is on now
  std::uint64_t position_ = 0;   // bytes written since the file was emptied
};

}  // namespace hushpost
