// Reading a chunk upload's body: into one buffer of the announced length taken from the body
// pool, which the storage then keeps as it is (cpp-httplib's own reading would grow a fresh
// string step by step, and the storage copy it once more); on a plain listener, a large body
// straight from the socket in large reads. Thread-safe: each call reads its own request.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <optional>

#include "body_pool.hpp"
#include "shared_bytes.hpp"

namespace hushpost::devserver {

// How chunk uploads read their bodies: into buffers of `pool`; and, on a plain (not TLS)
// listener, a large body straight from the socket in large reads once cpp-httplib has handed
// over its first piece (its own reads are 4 KiB each), giving up after `read_timeout` without
// a byte as cpp-httplib would.
struct ChunkBodies {
  BodyPool& pool;
  bool direct_reads = false;
  std::chrono::milliseconds read_timeout{0};
};

// The whole body of the request, of at most `max_size` bytes as announced. None when it could
// not be read whole: either cpp-httplib has set the error status (413 past its size limit, 400
// for a broken body) for its error handler to answer, or the client stalled or went away
// midway through a direct read and the connection has been shut down.
[[nodiscard]] std::optional<SharedBytes> read_chunk_body(const httplib::Request& req,
                                                         const httplib::ContentReader& read,
                                                         const ChunkBodies& bodies,
                                                         std::size_t max_size);

}  // namespace hushpost::devserver
