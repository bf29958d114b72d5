// The file an upload sends, read in pieces rather than whole. A first pass sizes it,
// compresses it and fingerprints it; the transfer then gets the payload again piece by
// piece: from the compressed form kept in memory when it fits the budget, or by reading
// (and compressing) the file a second time, which must find the same file.
// Thread safety: scan on one thread; replay or hand_over may then run on another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "hushpost/bytes.hpp"

namespace hushpost {

inline constexpr std::uint64_t COMPRESSION_MIN_GAIN = 1024;
// Read size of both passes; at least the piece from which the Brotli stream no longer
// depends on how the input is fed.
inline constexpr std::size_t READ_PIECE = std::size_t{4} << 20;
// The most of the compressed form kept in memory; a larger one is made again. It holds
// the Brotli form of a 1 GiB log (about 6:1) with room to spare, and keeps the upload's peak
// (this, the 64 MiB key derivation alongside, the encoder and a read piece) near 300 MiB.
inline constexpr std::uint64_t COMPRESSED_BUDGET = std::uint64_t{192} << 20;
// The kept form is held in pieces of this size.
inline constexpr std::size_t KEPT_SEGMENT = std::size_t{8} << 20;
// Once this much of the file has gone into the encoder, a compressed form still at least
// 15/16 of it is no longer kept. Such a file is sent compressed within the budget only if
// the rest compresses very well, and then it is made again; incompressible files (media,
// archives) no longer fill the budget with a form that is thrown away.
inline constexpr std::uint64_t KEEP_TRIAL = std::uint64_t{64} << 20;

// Told after each piece of the first pass how many bytes of how many it has read.
using ScanProgress = std::function<void(std::uint64_t done, std::uint64_t size)>;

// Receives the payload in order; false stops the replay early (nobody takes more).
using PayloadSink = std::function<bool(crypto::ByteView)>;

class UploadSource {
 public:
  // Reads the file once. Errors: the OS's, under "reading <path>"; "brotli ...: ..." from
  // the encoder, as a plain message (the command adds its step).
  // `budget`: how much of the compressed form may be kept in memory. `progress` hears of
  // a regular file's pass only (other sources have no size to measure it against).
  // Either pass stops between pieces once the program is interrupted.
  [[nodiscard]] static Result<UploadSource> scan(const std::filesystem::path& path,
                                                 std::uint64_t budget = COMPRESSED_BUDGET,
                                                 const ScanProgress& progress = {});

  UploadSource(UploadSource&&) noexcept;
  UploadSource& operator=(UploadSource&&) noexcept;
  ~UploadSource();

  [[nodiscard]] std::uint64_t file_size() const noexcept;
  // True when the Brotli form saves more than COMPRESSION_MIN_GAIN bytes.
  [[nodiscard]] bool compressed() const noexcept;
  [[nodiscard]] std::uint64_t payload_size() const noexcept;

  // Hands the payload to `sink`, in order. A second read that finds the file changed
  // (size, times or content) fails under "reading <path>".
  [[nodiscard]] Result<void> replay(const PayloadSink& sink) const;
  // The same, for the one consumer of a payload held in memory: each piece is freed once
  // `sink` has taken it, so the payload and the buffers it is copied into are not all
  // held at once. Afterwards the held payload is gone (a further replay fails).
  [[nodiscard]] Result<void> hand_over(const PayloadSink& sink);

 private:
  struct State;
  explicit UploadSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace hushpost
