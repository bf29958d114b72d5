// The file an upload sends, read in pieces rather than whole. A first pass sizes it,
// fingerprints it and compresses it in segments on several threads (the payload plan:
// payload_plan.hpp); the transfer then gets the payload piece by piece by walking the
// plan: segments kept in memory or spooled, segments made again from the file (which
// must prove to be the same file), the file itself read again, or, for a source that
// can be read only once, its spooled form decompressed.
// Thread safety: scan on one thread; replay or hand_over may then run on another
// (doc/architecture.md).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "hushpost/bytes.hpp"
#include "shared/tar_archive.hpp"
#include "upload/payload_plan.hpp"
#include "upload/upload_memory.hpp"

namespace hushpost {

inline constexpr std::uint64_t COMPRESSION_MIN_GAIN = 1024;

// Told during the first pass how many bytes of how many it has compressed.
using ScanProgress = std::function<void(std::uint64_t done, std::uint64_t size)>;

struct ScanOptions {
  // Workers and kept budget; by default from the usable processors and the source's kind.
  std::optional<FirstPassLimits> limits;
  // Where spooled segments go; by default $TMPDIR, else /tmp.
  std::optional<std::filesystem::path> spool_dir;
};

class UploadSource {
 public:
  // Reads the source once. Errors: the OS's, under "reading <path>" (a spool that
  // cannot be written among them, for a source that cannot be read again); "brotli ...:
  // ..." from an encoder, as a plain message (the command adds its step).
  // `progress` hears of a regular file's pass only (other sources have no size to
  // measure it against), from the workers' threads, one call at a time.
  // Either pass stops between pieces once the program is interrupted.
  [[nodiscard]] static Result<UploadSource> scan(const std::filesystem::path& path,
                                                 const ScanOptions& options = {},
                                                 const ScanProgress& progress = {});

  // The same for the tar archive of `listing`, which is read like a regular file: each
  // segment from the entry that holds its first byte, each file checked against its
  // listing as it is reached and left. A file found changed fails under "reading <path>".
  [[nodiscard]] static Result<UploadSource> scan_archive(std::shared_ptr<const TarListing> listing,
                                                         const ScanOptions& options = {},
                                                         const ScanProgress& progress = {});

  UploadSource(UploadSource&&) noexcept;
  UploadSource& operator=(UploadSource&&) noexcept;
  ~UploadSource();

  [[nodiscard]] std::uint64_t file_size() const noexcept;
  // True when the Brotli form saves more than COMPRESSION_MIN_GAIN bytes.
  [[nodiscard]] bool compressed() const noexcept;
  [[nodiscard]] std::uint64_t payload_size() const noexcept;
  // The plan the replay walks (for tests and diagnostics).
  [[nodiscard]] const PayloadPlan& plan() const noexcept;

  // Hands the payload to `sink`, in order. A second read that finds the file changed
  // (size, times or content) fails under "reading <path>".
  [[nodiscard]] Result<void> replay(const PayloadSink& sink) const;
  // The same, for the one consumer: each kept segment is freed once `sink` has taken it,
  // so the payload and the buffers it is copied into are not all held at once.
  // Afterwards a payload that held kept segments is gone (a further replay fails).
  [[nodiscard]] Result<void> hand_over(const PayloadSink& sink);

 private:
  struct State;
  explicit UploadSource(std::unique_ptr<State> state);
  [[nodiscard]] Result<void> give(const PayloadSink& sink, bool release) const;
  std::unique_ptr<State> state_;
};

}  // namespace hushpost
