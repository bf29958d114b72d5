// The download's chunks: fetched one request at a time, each opened before the next is
// asked for, and written to the file (or decompressed into it) on a writer thread while
// the next one arrives. Thread safety: called from the command's thread; it starts and
// joins its writer.
#pragma once

#include <cstdint>
#include <string>

#include "commands/download.hpp"
#include "common/error.hpp"
#include "common/local_file.hpp"
#include "service/http.hpp"
#include "terminal/progress.hpp"

namespace hushpost {

// Fetches, opens and saves every chunk of `drop` into `file`; the bytes written to it.
// A size other than the metadata's file_size is an error. `display` advances by the bytes
// written to the file (decompressed ones for a compressed drop).
[[nodiscard]] Result<std::uint64_t> save_chunks(const HttpClient& client,
                                                const std::string& server,
                                                const std::string& drop_key,
                                                const OpenDownload& drop, OutputFile& file,
                                                Progress& display);

}  // namespace hushpost
