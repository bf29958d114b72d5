// Brotli compression of whole buffers (quality 4, lgwin 22) and decompression bounded
// by a declared size. Pure functions; thread-safe.
#pragma once

#include <cstdint>

#include "hushpost/bytes.hpp"

namespace hushpost::crypto {

// One complete Brotli stream of data, or "brotli compress: ...", "brotli flush: ..." or
// "brotli finish: ..." when the encoder fails at that stage.
[[nodiscard]] Result<Bytes> brotli_compress(ByteView data);

// At most `bound` bytes of output; "decompressed size exceeds declared file_size" past it,
// "brotli decompress: Invalid Data" for a corrupt, cut or empty stream. Bytes after the
// end of the stream are ignored.
[[nodiscard]] Result<Bytes> brotli_decompress(ByteView stream, std::uint64_t bound);

}  // namespace hushpost::crypto
