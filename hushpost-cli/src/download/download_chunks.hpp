// The download's chunks: fetched one request at a time, each opened before the next is
// asked for, and written to the file (or decompressed into it) on a writer thread while
// the next one arrives. Thread safety: called from the command's thread; it starts and
// joins its writer (doc/architecture.md).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "common/local_file.hpp"
#include "download/download_open.hpp"
#include "service/http.hpp"
#include "terminal/progress.hpp"

namespace hushpost {

// Told, on the writer's thread, that the first `chunks` chunks are on disk: the file
// holds `length` bytes and has been synced to its end.
using ChunkSaved = std::function<void(std::uint32_t chunks, std::uint64_t length)>;

// Fetches, opens and saves the chunks of `drop` from its first_chunk on into `file`;
// the bytes the file then holds. A size other than the metadata's file_size is an
// error. With `chunk_saved`, each chunk of an uncompressed drop is synced and reported.
// A 4xx reply to the first request fails as FailureKind::session_refused: the session
// is gone rather than the drop, and a new one may go on. `display` advances by the
// bytes written to the file (decompressed ones for a compressed drop).
[[nodiscard]] Result<std::uint64_t> save_chunks(const RemoteDrop& remote, const OpenedDrop& drop,
                                                OutputFile& file, Progress& display,
                                                const ChunkSaved* chunk_saved);

}  // namespace hushpost
