// The upload's transfer phase: one producer cuts the payload into CHUNK_SIZE chunks, in
// buffers from a small pool, and four workers (fewer for fewer chunks) seal them in place
// and PUT them in parallel under a progress bar.
// Thread safety: called once from the command's thread; it starts and joins its own threads
// (doc/architecture.md).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commands/chunking.hpp"
#include "commands/upload_source.hpp"
#include "common/error.hpp"
#include "hushpost/bytes.hpp"
#include "hushpost/password_key.hpp"
#include "service/http.hpp"

namespace hushpost {

inline constexpr std::size_t UPLOAD_WORKERS = 4;
inline constexpr std::size_t CHUNK_CHANNEL_CAPACITY = 4;
// Chunk buffers in use at once: one per worker and the one being filled. The producer
// waits for a free one, so memory stays at this many chunks whatever the file's size.
inline constexpr std::size_t CHUNK_BUFFERS = UPLOAD_WORKERS + 1;

struct UploadTransfer {
  std::shared_ptr<UploadSource> source;
  std::string drop_key;    // from the init reply; bound into every chunk's seal
  std::string session_id;  // from the init reply
  std::shared_ptr<const crypto::PasswordKey> key;
  HttpClient client;
  std::string server;
};

// Success once every chunk was acknowledged; otherwise the first failing worker's error
// in start order.
[[nodiscard]] Result<void> upload_chunks(UploadTransfer transfer);

}  // namespace hushpost
