// BLAKE2b (unkeyed, digest length 1 to 64) and Argon2's variable-length hash H'.
#include "blake2b.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "little_endian.hpp"

namespace hushpost::crypto::detail {

namespace {

// Hashes a stream of bytes through a 128-byte buffer: update compresses a full buffer only once
// more input arrives, and final pads and compresses what is left with the last-block flag. Both
// advance the byte counter before they call compress, which mixes it into the state. An object
// yields one digest, as final does not reset it. The long hash chains such objects, each fed the
// digest of the one before.
constexpr std::array<std::uint64_t, 8> IV = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// The message word order of each of the 12 rounds (rounds 10 and 11 repeat 0 and 1).
constexpr std::uint8_t SIGMA[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// n must lie in 1 to 63: a shift by 64 would be undefined.
constexpr std::uint64_t rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Stirs two message words into four state words. The additions wrap modulo 2^64 by design, and the
// order of steps and the rotation counts are fixed by BLAKE2b; changing one changes every digest.
void mix(std::uint64_t* v, int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 63);
}

}  // namespace

Blake2b::Blake2b(std::size_t digest_len) noexcept : h_(IV), digest_len_(digest_len) {
  // Parameter block: digest length, no key, fanout 1, depth 1.
  h_[0] ^= 0x01010000ULL ^ digest_len;
}

Blake2b::~Blake2b() { OPENSSL_cleanse(this, sizeof *this); }

// The counter must already include this block's bytes. Message words are read as little-endian
// whatever the host's byte order.
void Blake2b::compress(const std::uint8_t* block, bool last) noexcept {
  std::uint64_t* m = m_.data();
  std::uint64_t* v = v_.data();
  for (int i = 0; i < 16; ++i) m[i] = load_le64(block + 8 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = IV[i];
  }
  v[12] ^= counter_lo_;
  v[13] ^= counter_hi_;
  // Inverting this word sets the last block apart from an earlier one with the same bytes and
  // counter.
  if (last) v[14] = ~v[14];
  for (const auto& s : SIGMA) {
    // The state is a 4 by 4 matrix: four calls mix its columns, the next four its diagonals, so
    // that each word reaches the others over the rounds.
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2b::update(ByteView data) noexcept {
  std::size_t offset = 0;
  while (offset < data.size()) {
    // The last block is compressed with the final flag, so a full buffer waits for more.
    if (buffered_ == BLOCK) {
      counter_lo_ += BLOCK;
      // The unsigned sum is smaller than what was added exactly when it wrapped, which is the
      // carry into the high word.
      if (counter_lo_ < BLOCK) ++counter_hi_;
      compress(buffer_.data(), false);
      buffered_ = 0;
    }
    // For 200 bytes into an empty buffer, 128 are copied first; the next turn compresses them and
    // copies the other 72.
    const std::size_t n = std::min(BLOCK - buffered_, data.size() - offset);
    std::memcpy(buffer_.data() + buffered_, data.data() + offset, n);
    buffered_ += n;
    offset += n;
  }
}

void Blake2b::update_le32(std::uint32_t value) noexcept {
  std::uint8_t bytes[4];
  store_le32(bytes, value);
  update(ByteView(bytes, 4));
}

void Blake2b::final(std::span<std::uint8_t> out) noexcept {
  // Counts only real input, not the zero padding that follows. Empty input still compresses one
  // block of zeros, with a counter of 0.
  counter_lo_ += buffered_;
  if (counter_lo_ < buffered_) ++counter_hi_;
  std::memset(buffer_.data() + buffered_, 0, BLOCK - buffered_);
  compress(buffer_.data(), true);
  std::array<std::uint8_t, MAX_DIGEST> digest{};
  for (std::size_t i = 0; i < h_.size(); ++i) store_le64(&digest[8 * i], h_[i]);
  // The state is always written out in full and then cut, so out needs room for digest_len_ bytes
  // only.
  std::memcpy(out.data(), digest.data(), digest_len_);
  OPENSSL_cleanse(digest.data(), digest.size());
}

// The output length is hashed ahead of the pieces, so a shorter output is not a prefix of a longer
// one.
void blake2b_long(std::span<std::uint8_t> out, std::span<const ByteView> pieces) noexcept {
  const auto total = static_cast<std::uint32_t>(out.size());
  if (out.size() <= Blake2b::MAX_DIGEST) {
    Blake2b h(out.size());
    h.update_le32(total);
    for (ByteView piece : pieces) h.update(piece);
    h.final(out);
    return;
  }
  // Longer outputs chain 64-byte digests and keep the first half of each; the last
  // digest is as long as what remains.
  constexpr std::size_t HALF = Blake2b::MAX_DIGEST / 2;
  std::array<std::uint8_t, Blake2b::MAX_DIGEST> v{};
  {
    Blake2b h(Blake2b::MAX_DIGEST);
    h.update_le32(total);
    for (ByteView piece : pieces) h.update(piece);
    h.final(v);
  }
  std::size_t written = 0;
  while (true) {
    std::memcpy(out.data() + written, v.data(), HALF);
    written += HALF;
    // For 72 bytes, 32 are written and 40 remain, which the last digest covers. For 1024, thirty
    // halves make 960 bytes and the last digest gives 64.
    if (out.size() - written <= Blake2b::MAX_DIGEST) break;
    Blake2b h(Blake2b::MAX_DIGEST);
    h.update(v);
    // v can be both input and output, since update has already copied it into the hash's buffer.
    h.final(v);
  }
  Blake2b h(out.size() - written);
  h.update(v);
  h.final(out.subspan(written));
  OPENSSL_cleanse(v.data(), v.size());
}

}  // namespace hushpost::crypto::detail
