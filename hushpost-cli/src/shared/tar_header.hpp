// The headers of one entry of the upload's POSIX (pax) tar archive, written here rather
// than by a library so that any entry can be rendered on its own, at a size known from
// the listing: the archive can then be read from any offset, and measured without being
// written. A ustar header carries what fits its fields; a pax extended header before it
// carries a name or link target that does not fit, a size of 8 GiB or more and a time
// outside the ustar range. Nothing else (owners, access times) is stored, so the same
// entry always gives the same bytes.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace hushpost {

inline constexpr std::uint64_t TAR_BLOCK = 512;
// The archive ends with two zero blocks, and nothing after them: padding to whole tape
// records would be zeros that make an archive of incompressible files look compressible.
inline constexpr std::uint64_t TAR_END = 2 * TAR_BLOCK;

enum class TarKind { file, folder, link };

// What an entry's headers say.
struct TarHeaderFields {
  std::string_view name;  // "/"-separated, without the trailing "/" of a folder
  TarKind kind = TarKind::file;
  unsigned mode = 0;  // permission bits
  std::uint64_t size = 0;
  std::time_t modified = 0;
  std::string_view link_target;
};

// The bytes before the entry's content: a whole number of blocks.
[[nodiscard]] std::string tar_headers(const TarHeaderFields& fields);

// `size` rounded up to whole blocks.
[[nodiscard]] constexpr std::uint64_t tar_padded(std::uint64_t size) {
  return (size + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
}

}  // namespace hushpost
