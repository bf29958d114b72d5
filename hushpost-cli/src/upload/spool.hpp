// Compressed segments that do not stay in memory, in a temporary file that has no name:
// opened with O_TMPFILE, or, where the file system refuses that, created with mode 0600
// and unlinked at once. It lives in $TMPDIR, else /tmp (a tmpfs /tmp keeps it in
// memory). Each segment is sealed with AES-256-GCM under a key made for this spool and
// held only in memory, bound to its place in the spool, so the file never holds the
// content in clear and a record cannot be swapped for another.
// Thread safety: any number of threads may write at once; reads may come from another
// thread once writing is over (doc/architecture.md).
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error.hpp"
#include "hushpost/bytes.hpp"

namespace hushpost {

// Segments are spooled in records of at most this size, so a writer holds little.
inline constexpr std::size_t SPOOL_RECORD = std::size_t{4} << 20;

// Where a sealed record lies in the spool.
struct SpoolRecord {
  std::uint64_t number = 0;  // its place among the spool's records
  std::uint64_t offset = 0;
  std::uint64_t sealed_size = 0;
};

class Spool {
 public:
  // A new spool in `dir`. Errors: the OS's text, under "creating a temporary file in <dir>".
  [[nodiscard]] static Result<Spool> create(const std::filesystem::path& dir);
  // $TMPDIR when set and not empty, else /tmp.
  [[nodiscard]] static std::filesystem::path default_dir();

  Spool(Spool&&) noexcept;
  Spool& operator=(Spool&&) noexcept;
  ~Spool();

  // Seals and appends `bytes` as one record. Errors: the OS's text (a full disk among
  // them).
  [[nodiscard]] Result<SpoolRecord> write(crypto::ByteView bytes);
  // A record back in clear. Errors: the OS's text; "spooled data was altered" when the
  // record does not open.
  [[nodiscard]] Result<crypto::Bytes> read(const SpoolRecord& record) const;

  [[nodiscard]] std::uint64_t size() const noexcept;

 private:
  struct State;
  explicit Spool(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace hushpost
