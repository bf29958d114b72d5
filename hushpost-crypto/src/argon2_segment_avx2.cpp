// Segments of Argon2's memory filled with the compression function G on 256-bit
// vectors. Only the functions here are compiled for AVX2 (target attribute), so the
// library stays baseline x86-64 and the caller decides at run time whether to call in.
//
// G(X, Y): R = X ^ Y, the permutation P on each of the 8 rows of R (16 words each),
// then on each of the 8 columns (2 words from every row), and the result is P(R) ^ R.
#include "argon2_segment_fill.hpp"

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

HUSHPOST_AVX2 inline void store_xor(std::uint64_t* words, __m256i value) {
  store(words, _mm256_xor_si256(value, load(words)));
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

// P on two neighbouring columns at once. x<k> holds words 2k, 2k+1 of the first
// column's 16-word input in its low 128 bits and those of the second column in its high
// 128 bits, which is exactly how the 4 words at one row's offset lie in memory. The
// column step needs no moves; for the diagonals, pairs of words are exchanged within
// each 128-bit half.
HUSHPOST_AVX2 inline void permute_column_pair(__m256i& x0, __m256i& x1, __m256i& x2, __m256i& x3,
                                              __m256i& x4, __m256i& x5, __m256i& x6, __m256i& x7) {
  quarter_round(x0, x2, x4, x6);
  quarter_round(x1, x3, x5, x7);
  // Diagonals (v0,v5,v10,v15) (v1,v6,v11,v12) next to x0, (v2,v7,v8,v13) (v3,v4,v9,v14)
  // next to x1.
  __m256i b0 = _mm256_alignr_epi8(x3, x2, 8);  // v5, v6
  __m256i b1 = _mm256_alignr_epi8(x2, x3, 8);  // v7, v4
  __m256i d0 = _mm256_alignr_epi8(x6, x7, 8);  // v15, v12
  __m256i d1 = _mm256_alignr_epi8(x7, x6, 8);  // v13, v14
  quarter_round(x0, b0, x5, d0);
  quarter_round(x1, b1, x4, d1);
  x2 = _mm256_alignr_epi8(b0, b1, 8);  // v4, v5
  x3 = _mm256_alignr_epi8(b1, b0, 8);  // v6, v7
  x6 = _mm256_alignr_epi8(d1, d0, 8);  // v12, v13
  x7 = _mm256_alignr_epi8(d0, d1, 8);  // v14, v15
}

constexpr std::size_t ROW_WORDS = 16;
constexpr std::size_t ROWS = 8;
constexpr std::size_t COLUMNS = 8;

// The first half of G(prev, ref): R = prev ^ ref goes to next (xor'ed into it after the
// first pass) and, with P applied to each row, to scratch. ref is read before next is
// written, row by row, so the two may be the same block.
HUSHPOST_AVX2 inline void mix_rows(const Argon2Block& prev, const Argon2Block& ref,
                                   Argon2Block& next, bool xor_into, Argon2Block& scratch) {
#pragma GCC unroll 8
  for (std::size_t row = 0; row < ROWS; ++row) {
    const std::size_t base = row * ROW_WORDS;
    __m256i a = _mm256_xor_si256(load(prev.v + base), load(ref.v + base));
    __m256i b = _mm256_xor_si256(load(prev.v + base + 4), load(ref.v + base + 4));
    __m256i c = _mm256_xor_si256(load(prev.v + base + 8), load(ref.v + base + 8));
    __m256i d = _mm256_xor_si256(load(prev.v + base + 12), load(ref.v + base + 12));
    if (xor_into) {
      store_xor(next.v + base, a);
      store_xor(next.v + base + 4, b);
      store_xor(next.v + base + 8, c);
      store_xor(next.v + base + 12, d);
    } else {
      store(next.v + base, a);
      store(next.v + base + 4, b);
      store(next.v + base + 8, c);
      store(next.v + base + 12, d);
    }
    permute_row(a, b, c, d);
    store(scratch.v + base, a);
    store(scratch.v + base + 4, b);
    store(scratch.v + base + 8, c);
    store(scratch.v + base + 12, d);
  }
}

// The second half, for columns `column` and `column + 1`: P on them in scratch, the
// result xor'ed into next (which holds R, or R ^ the old block).
HUSHPOST_AVX2 inline void mix_column_pair(const Argon2Block& scratch, Argon2Block& next,
                                          std::size_t column) {
  const std::size_t base = 2 * column;
  __m256i x0 = load(scratch.v + base);
  __m256i x1 = load(scratch.v + base + ROW_WORDS);
  __m256i x2 = load(scratch.v + base + 2 * ROW_WORDS);
  __m256i x3 = load(scratch.v + base + 3 * ROW_WORDS);
  __m256i x4 = load(scratch.v + base + 4 * ROW_WORDS);
  __m256i x5 = load(scratch.v + base + 5 * ROW_WORDS);
  __m256i x6 = load(scratch.v + base + 6 * ROW_WORDS);
  __m256i x7 = load(scratch.v + base + 7 * ROW_WORDS);
  permute_column_pair(x0, x1, x2, x3, x4, x5, x6, x7);
  std::uint64_t* words = next.v + base;
  store_xor(words, x0);
  store_xor(words + ROW_WORDS, x1);
  store_xor(words + 2 * ROW_WORDS, x2);
  store_xor(words + 3 * ROW_WORDS, x3);
  store_xor(words + 4 * ROW_WORDS, x4);
  store_xor(words + 5 * ROW_WORDS, x5);
  store_xor(words + 6 * ROW_WORDS, x6);
  store_xor(words + 7 * ROW_WORDS, x7);
}

// G on 256-bit vectors: the rows, then the columns two at a time.
struct Avx2Kernel {
  template <class FirstWordReady>
  HUSHPOST_AVX2 static void compress(const Argon2Block& prev, const Argon2Block& ref,
                                     Argon2Block& next, bool xor_into, Argon2Block& scratch,
                                     FirstWordReady&& first_word_ready) {
    mix_rows(prev, ref, next, xor_into, scratch);
    mix_column_pair(scratch, next, 0);
    first_word_ready();
    for (std::size_t column = 2; column < COLUMNS; column += 2) {
      mix_column_pair(scratch, next, column);
    }
  }
};

}  // namespace

void argon2_fill_segments_avx2(const Argon2Memory& mem, std::uint32_t pass, std::uint32_t slice,
                               std::uint32_t first_lane, std::uint32_t count,
                               Argon2WorkerBlocks& w) noexcept {
  fill_segments<Avx2Kernel>(mem, pass, slice, first_lane, count, w);
}

}  // namespace hushpost::crypto::detail

#else

namespace hushpost::crypto::detail {

// Never called: cpu_features reports AVX2 on x86-64 processors only.
void argon2_fill_segments_avx2(const Argon2Memory&, std::uint32_t, std::uint32_t, std::uint32_t,
                               std::uint32_t, Argon2WorkerBlocks&) noexcept {
  __builtin_trap();
}

}  // namespace hushpost::crypto::detail

#endif  // __x86_64__
