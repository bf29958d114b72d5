// Random bytes from getrandom(2), the kernel's CSPRNG.
#include "hushpost/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include <openssl/crypto.h>

namespace hushpost::crypto {

bool fill_random(std::span<std::uint8_t> out) noexcept {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Large requests come back in pieces (at most 32 MiB - 1 per call); a signal can
    // interrupt one.
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

Result<Bytes> random_bytes(std::size_t n) {
  Bytes out;
  if (n == 0) return out;
  out.resize(n);
  if (!fill_random(out)) {
    OPENSSL_cleanse(out.data(), out.size());
    return tl::unexpected(std::string("rng failed"));
  }
  return out;
}

}  // namespace hushpost::crypto
