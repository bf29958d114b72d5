// The upload's transfer phase: one producer cuts the payload into CHUNK_SIZE chunks, in
// buffers from a small pool, and four workers (fewer for fewer chunks) seal them in place
// and PUT them in parallel under a progress bar. The first failure stops it all.
// Thread safety: upload_chunks is called once from the command's thread; it starts and
// joins its own threads (doc/architecture.md). AcknowledgedChunks may be read from any
// thread while they run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "hushpost/bytes.hpp"
#include "hushpost/password_key.hpp"
#include "service/http.hpp"
#include "service/protocol.hpp"
#include "upload/upload_source.hpp"

namespace hushpost {

inline constexpr std::size_t UPLOAD_WORKERS = 4;
inline constexpr std::size_t CHUNK_CHANNEL_CAPACITY = 4;
// Chunk buffers in use at once: one per worker and the one being filled. The producer
// waits for a free one, so memory stays at this many chunks whatever the file's size.
inline constexpr std::size_t CHUNK_BUFFERS = UPLOAD_WORKERS + 1;

// The chunks the service has acknowledged (answered 2xx), so far or when the transfer
// ended: exactly those, whichever way it ended.
class AcknowledgedChunks {
 public:
  explicit AcknowledgedChunks(std::uint64_t chunk_count) : acknowledged_(chunk_count, false) {}

  void add(std::uint32_t index);
  [[nodiscard]] std::uint64_t count() const;
  // In ascending order.
  [[nodiscard]] std::vector<std::uint32_t> indexes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<bool> acknowledged_;
  std::uint64_t count_ = 0;
};

// The fingerprint of each chunk's plaintext (chunk_fingerprint): as this run cuts each
// chunk, checked against the one a saved upload recorded for it, if any.
class ChunkPrints {
 public:
  // One per chunk; empty where none was recorded.
  explicit ChunkPrints(std::vector<std::string> recorded) : prints_(std::move(recorded)) {}

  // Records chunk `index`'s; false when it differs from the one recorded before.
  bool record(std::uint32_t index, std::string print);
  [[nodiscard]] std::vector<std::string> all() const;
  // The first chunk found to differ.
  [[nodiscard]] std::optional<std::uint32_t> differing() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> prints_;
  std::optional<std::uint32_t> differing_;
};

struct UploadTransfer {
  std::shared_ptr<UploadSource> source;
  std::string drop_key;    // from the init reply; bound into every chunk's seal
  std::string session_id;  // from the init reply
  std::shared_ptr<const crypto::PasswordKey> key;
  HttpClient client;
  std::string server;
  // Filled as the service acknowledges chunks; made for the payload's chunk count. The
  // chunks in it at the start were acknowledged in an earlier run: they are cut and
  // fingerprinted, not sent.
  std::shared_ptr<AcknowledgedChunks> acknowledged;
  std::shared_ptr<ChunkPrints> prints;
  // Called on a worker's thread after each chunk acknowledged; may be empty.
  std::function<void()> on_acknowledged;
  // Set when the service refused a chunk with a 4xx reply.
  std::shared_ptr<std::atomic<bool>> refused;
};

// Success once every chunk was acknowledged. Otherwise the first failure in time, after
// which no chunk is taken or started, the requests under way are cut, and the producer
// and the other workers end: a worker's error ("encrypt chunk N: ...", "PUT chunk N" over
// the transport's, or the reply's read_error), the producer's (the payload read again, or
// "chunk N differs from the interrupted upload's"), or interruption().
[[nodiscard]] Result<void> upload_chunks(UploadTransfer transfer);

}  // namespace hushpost
