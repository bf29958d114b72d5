// Argon2's compression function G on 256-bit vectors. Only the functions here are
// compiled for AVX2 (target attribute), so the library stays baseline x86-64 and the
// caller decides at run time whether to call in.
//
// G(X, Y): R = X ^ Y, the permutation P on each of the 8 rows of R (16 words each),
// then on each of the 8 columns (2 words from every row), and the result is P(R) ^ R.
#include "argon2_block.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#define HUSHPOST_AVX2 __attribute__((target("avx2")))

namespace hushpost::crypto::detail {

namespace {

HUSHPOST_AVX2 inline __m256i load(const std::uint64_t* words) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words));
}

HUSHPOST_AVX2 inline void store(std::uint64_t* words, __m256i value) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(words), value);
}

HUSHPOST_AVX2 inline __m256i rotr32(__m256i x) {
  return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
}

HUSHPOST_AVX2 inline __m256i rotr24(__m256i x) {
  const __m256i bytes = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4,
                                         5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  return _mm256_shuffle_epi8(x, bytes);
}

HUSHPOST_AVX2 inline __m256i rotr16(__m256i x) {
  const __m256i bytes = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3,
                                         4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  return _mm256_shuffle_epi8(x, bytes);
}

HUSHPOST_AVX2 inline __m256i rotr63(__m256i x) {
  return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

// x + y + 2 * lo32(x) * lo32(y), lane by lane: BLAKE2b's addition made multiplicative.
HUSHPOST_AVX2 inline __m256i blamka(__m256i x, __m256i y) {
  const __m256i product = _mm256_mul_epu32(x, y);
  return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(product, product));
}

// The quarter-round GB on four independent (a, b, c, d) quadruples at once.
HUSHPOST_AVX2 inline void quarter_round(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  a = blamka(a, b);
  d = rotr32(_mm256_xor_si256(d, a));
  c = blamka(c, d);
  b = rotr24(_mm256_xor_si256(b, c));
  a = blamka(a, b);
  d = rotr16(_mm256_xor_si256(d, a));
  c = blamka(c, d);
  b = rotr63(_mm256_xor_si256(b, c));
}

// P on one row of 16 consecutive words v0..v15 held as a = v0..v3, b = v4..v7,
// c = v8..v11, d = v12..v15: the column step, then the diagonals, for which b, c and d
// turn by one, two and three words and turn back afterwards.
HUSHPOST_AVX2 inline void permute_row(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  quarter_round(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  quarter_round(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// P on two neighbouring columns at once. x[k] holds words 2k, 2k+1 of the first column's
// 16-word input in its low 128 bits and those of the second column in its high 128
// bits, which is exactly how the 4 words at one row's offset lie in memory. The column
// step needs no moves; for the diagonals, pairs of words are exchanged within each
// 128-bit half.
HUSHPOST_AVX2 inline void permute_column_pair(__m256i (&x)[8]) {
  quarter_round(x[0], x[2], x[4], x[6]);
  quarter_round(x[1], x[3], x[5], x[7]);
  // Diagonals (v0,v5,v10,v15) (v1,v6,v11,v12) next to x[0], (v2,v7,v8,v13) (v3,v4,v9,v14)
  // next to x[1].
  __m256i b0 = _mm256_alignr_epi8(x[3], x[2], 8);  // v5, v6
  __m256i b1 = _mm256_alignr_epi8(x[2], x[3], 8);  // v7, v4
  __m256i d0 = _mm256_alignr_epi8(x[6], x[7], 8);  // v15, v12
  __m256i d1 = _mm256_alignr_epi8(x[7], x[6], 8);  // v13, v14
  quarter_round(x[0], b0, x[5], d0);
  quarter_round(x[1], b1, x[4], d1);
  x[2] = _mm256_alignr_epi8(b0, b1, 8);  // v4, v5
  x[3] = _mm256_alignr_epi8(b1, b0, 8);  // v6, v7
  x[6] = _mm256_alignr_epi8(d1, d0, 8);  // v12, v13
  x[7] = _mm256_alignr_epi8(d0, d1, 8);  // v14, v15
}

constexpr std::size_t ROW_WORDS = 16;
constexpr std::size_t ROWS = 8;

}  // namespace

HUSHPOST_AVX2 void argon2_compress_avx2(const Argon2Block& prev, const Argon2Block& ref,
                                        Argon2Block& next, bool xor_into,
                                        Argon2Block& scratch) noexcept {
  // Rows: R = prev ^ ref goes to next (xor'ed into it after the first pass) and, once
  // permuted, to scratch. ref is read before next is written, row by row, so the two
  // may be the same block.
  for (std::size_t row = 0; row < ROWS; ++row) {
    const std::size_t base = row * ROW_WORDS;
    __m256i r[4];
    for (std::size_t i = 0; i < 4; ++i) {
      r[i] = _mm256_xor_si256(load(prev.v + base + 4 * i), load(ref.v + base + 4 * i));
    }
    for (std::size_t i = 0; i < 4; ++i) {
      const __m256i kept = xor_into ? _mm256_xor_si256(r[i], load(next.v + base + 4 * i)) : r[i];
      store(next.v + base + 4 * i, kept);
    }
    permute_row(r[0], r[1], r[2], r[3]);
    for (std::size_t i = 0; i < 4; ++i) store(scratch.v + base + 4 * i, r[i]);
  }
  // Columns, two at a time; the result is xor'ed into next, which already holds R.
  for (std::size_t column = 0; column < 8; column += 2) {
    __m256i x[8];
    for (std::size_t row = 0; row < ROWS; ++row) x[row] = load(scratch.v + row * ROW_WORDS + 2 * column);
    permute_column_pair(x);
    for (std::size_t row = 0; row < ROWS; ++row) {
      std::uint64_t* words = next.v + row * ROW_WORDS + 2 * column;
      store(words, _mm256_xor_si256(x[row], load(words)));
    }
  }
}

}  // namespace hushpost::crypto::detail

#else

namespace hushpost::crypto::detail {

// Never called: argon2_impl_available reports AVX2 on x86-64 processors only.
void argon2_compress_avx2(const Argon2Block&, const Argon2Block&, Argon2Block&, bool,
                          Argon2Block&) noexcept {
  __builtin_trap();
}

}  // namespace hushpost::crypto::detail

#endif  // __x86_64__
