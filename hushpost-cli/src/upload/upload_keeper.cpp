// The upload's state slot and its saves.
#include "upload/upload_keeper.hpp"

#include <ctime>
#include <iostream>

#include "common/expiry.hpp"
#include "common/local_file.hpp"
#include "common/printable.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

constexpr auto SAVE_INTERVAL = std::chrono::seconds(1);

void starting_afresh(std::string_view why) { std::cerr << why << "; starting afresh\n"; }

}  // namespace

std::string kept_upload_line(std::uint64_t sent, std::uint64_t count) {
  return "upload state kept (" + std::to_string(sent) + " of " + std::to_string(count) +
         " chunks sent); run the same command again to continue";
}

Result<std::optional<UploadSlot>> open_upload_slot(const std::string& server,
                                                   const std::vector<fs::path>& files,
                                                   const TarListing* listing,
                                                   const UploadOptions& options, bool fresh) {
  const auto none = [] { return std::optional<UploadSlot>(); };
  if (files.empty() || is_standard_stream(files.front())) return none();
  const auto root = state_root();
  if (!root) return none();
  // Runs before the read below, so a state this call removes as expired cannot be offered for
  // continuing.
  remove_expired_upload_states(*root, static_cast<std::int64_t>(now_unix()));
  const auto paths = source_paths(files);
  auto identity = source_identity(paths, listing);
  if (!identity) return none();
  auto folder = make_kind_folder(*root, UPLOAD_STATES);
  if (!folder) return none();
  const fs::path file = upload_state_file(*folder, server, paths);
  // The lock is taken before the state is read and then moves into the slot, so no other run that
  // takes it can change the file between this read and the run's own saves. An outer failure means
  // locking itself did not work and the upload goes on without state; an empty inner value means
  // another run holds the lock.
  auto lock = StateLock::try_lock(file);
  if (!lock) return none();
  if (!*lock) return fail("another hushpost run is uploading this source to this server");

  auto loaded = read_upload_state(file);
  if (!loaded) {
    // Ignored and left as it is: this run keeps no state in its place.
    report_refused_state(file, loaded.error());
    return none();
  }
  std::optional<UploadState> saved = std::move(*loaded);
  if (saved) {
    if (fresh) {
      std::cerr << "the interrupted upload's state is dropped (--fresh)\n";
      saved.reset();
    } else if (saved->source_hash != *identity) {
      starting_afresh("the source changed since the interrupted upload");
      saved.reset();
    } else if (!(saved->options == options)) {
      starting_afresh("the options differ from the interrupted upload's");
      saved.reset();
    }
    // Only a state dropped just above gets here. The slot is still returned, with its lock and no
    // saved state, so the fresh upload can keep its own state in the same file.
    if (!saved) remove_state(file);
  }
  return std::optional<UploadSlot>(UploadSlot{file, state_server(server), std::move(*identity),
                                              std::move(**lock), std::move(saved)});
}

// The caller must hold mutex_. Once remove() has run this does nothing, since a late save from a
// worker would bring the deleted file back.
void UploadKeeper::save_locked(const AcknowledgedChunks& acknowledged, const ChunkPrints& prints) {
  if (removed_) return;
  state_.fingerprints = prints.all();
  // The flags are rebuilt from the full set each time: with 4 chunks and indexes 0 and 2
  // acknowledged they become true, false, true, false.
  std::fill(state_.acknowledged.begin(), state_.acknowledged.end(), false);
  for (const std::uint32_t i : acknowledged.indexes()) {
    if (i < state_.acknowledged.size()) state_.acknowledged[i] = true;
  }
  state_.saved_at_unix = static_cast<std::int64_t>(now_unix());
  // A state that cannot be written leaves the upload as it is: only a rerun loses.
  (void)save_upload_state(file_, state_, *key_);
  // Set even when the write failed, so a failing disk is tried again after the interval and not on
  // every acknowledgement.
  last_save_ = std::chrono::steady_clock::now();
}

void UploadKeeper::save(const AcknowledgedChunks& acknowledged, const ChunkPrints& prints) {
  const std::lock_guard lock(mutex_);
  save_locked(acknowledged, prints);
}

void UploadKeeper::save_now_and_then(const AcknowledgedChunks& acknowledged,
                                     const ChunkPrints& prints) {
  // A worker does not wait for another's save: the next acknowledgement saves it all.
  const std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (std::chrono::steady_clock::now() - last_save_ < SAVE_INTERVAL) return;
  save_locked(acknowledged, prints);
}

void UploadKeeper::finalize_sent() {
  const std::lock_guard lock(mutex_);
  if (removed_) return;
  // save_locked leaves this flag alone, so later saves, such as the one after a failed finalize,
  // still carry it.
  state_.finalize_sent = true;
  (void)save_upload_state(file_, state_, *key_);
}

void UploadKeeper::remove() noexcept {
  const std::lock_guard lock(mutex_);
  // Set under the lock: a save already under way ends first and its file is deleted here, and
  // later ones see the flag.
  removed_ = true;
  remove_upload_state(file_);
}

std::uint64_t UploadKeeper::chunks_sent() const {
  const std::lock_guard lock(mutex_);
  // Counts the flags as of the last save, not the live set, so after_init saves before it asks.
  return state_.chunks_sent();
}

std::uint64_t UploadKeeper::chunk_count() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::uint64_t>(state_.chunk_count);
}

}  // namespace hushpost
