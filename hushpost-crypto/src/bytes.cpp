// Growing byte buffers without element-wise copies.
#include <algorithm>
#include <cstring>

#include "hushpost/bytes.hpp"

namespace hushpost::crypto {

// Copies whole blocks and reallocates at most once per call; the limit caps only the doubling,
// never what is appended. The input must not point into the buffer, whose old block is released
// before the input is copied.
void append_bytes(Bytes& out, ByteView bytes, std::uint64_t limit) {
  const std::size_t old_size = out.size();
  if (bytes.size() > out.capacity() - old_size) {
    // With capacity 100, size 90 and 20 new bytes, wanted is 200. A limit of 150 reserves 150,
    // while a limit of 105 still reserves the 110 needed.
    const std::uint64_t wanted = std::max<std::uint64_t>(std::uint64_t{out.capacity()} * 2,
                                                         std::uint64_t{old_size} + bytes.size());
    Bytes bigger(out.get_allocator());
    bigger.reserve(static_cast<std::size_t>(
        std::max<std::uint64_t>(std::min(wanted, limit), old_size + bytes.size())));
    bigger.resize(old_size);  // default-initialised: nothing is written
    if (old_size != 0) std::memcpy(bigger.data(), out.data(), old_size);
    out.swap(bigger);
  }
  out.resize(old_size + bytes.size());
  if (!bytes.empty()) std::memcpy(out.data() + old_size, bytes.data(), bytes.size());
}

}  // namespace hushpost::crypto
