// Where an upload keeps its state (upload/upload_state.hpp) and how the run keeps it up
// to date: the slot of the (server, source) pair, locked for this run, with the state a
// failed run left there when it may be continued; then the saves after the init request,
// at most once a second while chunks are acknowledged, and on every way out.
// Thread safety: a slot belongs to the command's thread; a keeper may save from any.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "shared/state_store.hpp"
#include "upload/upload_state.hpp"
#include "upload/upload_transfer.hpp"

namespace hushpost {

// "upload state kept (N of M chunks sent); run the same command again to continue"
[[nodiscard]] std::string kept_upload_line(std::uint64_t sent, std::uint64_t count);
// What the failure of an upload that keeps no state says after its init request, for
// standard input and for a pipe or device given by its path.
inline constexpr std::string_view STDIN_NOT_KEPT =
    "standard input cannot be continued; upload it again";
inline constexpr std::string_view PIPE_NOT_KEPT =
    "a pipe or device cannot be continued; upload it again";

struct UploadSlot {
  std::filesystem::path file;
  std::string server;       // as the state names it
  std::string source_hash;  // of the source as it is now
  StateLock lock;
  std::optional<UploadState> saved;  // of the same source and options, MAC not yet checked
};

// The slot of the source `files` on `server`: none when the source is standard input, a
// pipe or a device, or the states' folder cannot be used (the upload then keeps no
// state). A saved state is
// dropped, with one line saying why, when `fresh`, when the source changed or when the
// options differ; a refused one is reported and left alone (no state is kept in its
// place). Errors: the slot is locked by another run.
[[nodiscard]] Result<std::optional<UploadSlot>> open_upload_slot(
    const std::string& server, const std::vector<std::filesystem::path>& files,
    const TarListing* listing, const UploadOptions& options, bool fresh);

// Saves the state of one upload session as it goes.
class UploadKeeper {
 public:
  UploadKeeper(std::filesystem::path file, UploadState state,
               std::shared_ptr<const crypto::PasswordKey> key)
      : file_(std::move(file)), state_(std::move(state)), key_(std::move(key)) {}

  // The chunks acknowledged and the fingerprints known so far, saved now.
  void save(const AcknowledgedChunks& acknowledged, const ChunkPrints& prints);
  // The same, unless the last save is less than a second old or another is under way.
  void save_now_and_then(const AcknowledgedChunks& acknowledged, const ChunkPrints& prints);
  // The finalize request is about to be sent: a rerun first asks whether it arrived.
  void finalize_sent();
  void remove() noexcept;

  [[nodiscard]] std::uint64_t chunks_sent() const;
  [[nodiscard]] std::uint64_t chunk_count() const;

 private:
  void save_locked(const AcknowledgedChunks& acknowledged, const ChunkPrints& prints);

  mutable std::mutex mutex_;
  std::filesystem::path file_;
  UploadState state_;
  std::shared_ptr<const crypto::PasswordKey> key_;
  std::chrono::steady_clock::time_point last_save_{};
  bool removed_ = false;
};

}  // namespace hushpost
