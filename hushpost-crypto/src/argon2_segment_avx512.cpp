// Segments of Argon2's memory filled with the compression function G on 512-bit
// vectors. Only the functions here are compiled for AVX-512 F and BW (target
// attribute); the caller checks the processor first.
//
// The whole block stays in 16 registers, z[k] = words 8k .. 8k+7, so that z[2r] and
// z[2r+1] are row r. The row step works on two rows at a time, the column step on four
// columns at a time, and the 64-bit rotations are single instructions.
#include "argon2_segment_fill.hpp"

#if defined(__x86_64__)

// GCC 12's 512-bit intrinsics fill their unused pass-through operand with a
// self-initialised "undefined" vector, which -W(maybe-)uninitialized reports once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#define HUSHPOST_AVX512 __attribute__((target("avx512f,avx512bw")))

namespace hushpost::crypto::detail {

namespace {

HUSHPOST_AVX512 inline __m512i load(const std::uint64_t* words) {
  return _mm512_loadu_si512(words);
}

HUSHPOST_AVX512 inline void store(std::uint64_t* words, __m512i value) {
  _mm512_storeu_si512(words, value);
}

HUSHPOST_AVX512 inline void store_xor(std::uint64_t* words, __m512i value) {
  store(words, _mm512_xor_si512(value, load(words)));
}

// x + y + 2 * lo32(x) * lo32(y), lane by lane: BLAKE2b's addition made multiplicative.
HUSHPOST_AVX512 inline __m512i blamka(__m512i x, __m512i y) {
  const __m512i product = _mm512_mul_epu32(x, y);
  return _mm512_add_epi64(_mm512_add_epi64(x, y), _mm512_add_epi64(product, product));
}

// The quarter-round GB on eight independent (a, b, c, d) quadruples at once.
HUSHPOST_AVX512 inline void quarter_round(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  a = blamka(a, b);
  d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 32);
  c = blamka(c, d);
  b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 24);
  a = blamka(a, b);
  d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 16);
  c = blamka(c, d);
  b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 63);
}

// P on rows r and r+1, given as they lie in memory (lo = words 0..7, hi = words
// 8..15). Their 256-bit halves are regrouped so that a holds v0..v3 of both rows, b
// v4..v7, c v8..v11 and d v12..v15; then the column step, and the diagonals, for which
// b, c and d turn by one, two and three words within each row and turn back afterwards.
HUSHPOST_AVX512 inline void permute_row_pair(__m512i& lo0, __m512i& hi0, __m512i& lo1,
                                             __m512i& hi1) {
  __m512i a = _mm512_shuffle_i64x2(lo0, lo1, _MM_SHUFFLE(1, 0, 1, 0));
  __m512i b = _mm512_shuffle_i64x2(lo0, lo1, _MM_SHUFFLE(3, 2, 3, 2));
  __m512i c = _mm512_shuffle_i64x2(hi0, hi1, _MM_SHUFFLE(1, 0, 1, 0));
  __m512i d = _mm512_shuffle_i64x2(hi0, hi1, _MM_SHUFFLE(3, 2, 3, 2));
  quarter_round(a, b, c, d);
  b = _mm512_permutex_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm512_permutex_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  quarter_round(a, b, c, d);
  b = _mm512_permutex_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm512_permutex_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
  lo0 = _mm512_shuffle_i64x2(a, b, _MM_SHUFFLE(1, 0, 1, 0));
  lo1 = _mm512_shuffle_i64x2(a, b, _MM_SHUFFLE(3, 2, 3, 2));
  hi0 = _mm512_shuffle_i64x2(c, d, _MM_SHUFFLE(1, 0, 1, 0));
  hi1 = _mm512_shuffle_i64x2(c, d, _MM_SHUFFLE(3, 2, 3, 2));
}

// P on four neighbouring columns at once. x<k> holds words 2k, 2k+1 of each column's
// 16-word input, one column per 128-bit lane, which is exactly how the 8 words at one
// row's offset lie in memory. The column step needs no moves; for the diagonals, pairs
// of words are exchanged within each 128-bit lane.
HUSHPOST_AVX512 inline void permute_column_quad(__m512i& x0, __m512i& x1, __m512i& x2, __m512i& x3,
                                                __m512i& x4, __m512i& x5, __m512i& x6,
                                                __m512i& x7) {
  quarter_round(x0, x2, x4, x6);
  quarter_round(x1, x3, x5, x7);
  // Diagonals (v0,v5,v10,v15) (v1,v6,v11,v12) next to x0, (v2,v7,v8,v13) (v3,v4,v9,v14)
  // next to x1.
  __m512i b0 = _mm512_alignr_epi8(x3, x2, 8);  // v5, v6
  __m512i b1 = _mm512_alignr_epi8(x2, x3, 8);  // v7, v4
  __m512i d0 = _mm512_alignr_epi8(x6, x7, 8);  // v15, v12
  __m512i d1 = _mm512_alignr_epi8(x7, x6, 8);  // v13, v14
  quarter_round(x0, b0, x5, d0);
  quarter_round(x1, b1, x4, d1);
  x2 = _mm512_alignr_epi8(b0, b1, 8);  // v4, v5
  x3 = _mm512_alignr_epi8(b1, b0, 8);  // v6, v7
  x6 = _mm512_alignr_epi8(d1, d0, 8);  // v12, v13
  x7 = _mm512_alignr_epi8(d0, d1, 8);  // v14, v15
}

constexpr std::size_t VECTORS = 16;  // 512-bit vectors in a block

// P on the columns held in z[half], z[half + 2], ..., z[half + 14] (half 0: columns
// 0..3, half 1: columns 4..7), and the result xor'ed into next.
HUSHPOST_AVX512 inline void mix_column_half(__m512i (&z)[VECTORS], Argon2Block& next,
                                            std::size_t half) {
  permute_column_quad(z[half], z[half + 2], z[half + 4], z[half + 6], z[half + 8], z[half + 10],
                      z[half + 12], z[half + 14]);
#pragma GCC unroll 8
  for (std::size_t k = half; k < VECTORS; k += 2) store_xor(next.v + 8 * k, z[k]);
}

// G on 512-bit vectors.
struct Avx512Kernel {
  template <class FirstWordReady>
  HUSHPOST_AVX512 static void compress(const Argon2Block& prev, const Argon2Block& ref,
                                       Argon2Block& next, bool xor_into, Argon2Block& /*scratch*/,
                                       FirstWordReady&& first_word_ready) {
    // R = prev ^ ref goes to next (xor'ed into it after the first pass) and stays in
    // the registers. ref is read before next is written, vector by vector, so the two
    // may be the same block.
    __m512i z[VECTORS];
#pragma GCC unroll 16
    for (std::size_t k = 0; k < VECTORS; ++k) {
      z[k] = _mm512_xor_si512(load(prev.v + 8 * k), load(ref.v + 8 * k));
      if (xor_into) {
        store_xor(next.v + 8 * k, z[k]);
      } else {
        store(next.v + 8 * k, z[k]);
      }
    }
#pragma GCC unroll 4
    for (std::size_t row = 0; row < 8; row += 2) {
      permute_row_pair(z[2 * row], z[2 * row + 1], z[2 * row + 2], z[2 * row + 3]);
    }
    mix_column_half(z, next, 0);
    first_word_ready();
    mix_column_half(z, next, 1);
  }
};

}  // namespace

void argon2_fill_segments_avx512(const Argon2Memory& mem, std::uint32_t pass, std::uint32_t slice,
                                 std::uint32_t first_lane, std::uint32_t count,
                                 Argon2WorkerBlocks& w) noexcept {
  fill_segments<Avx512Kernel>(mem, pass, slice, first_lane, count, w);
}

}  // namespace hushpost::crypto::detail

#else

namespace hushpost::crypto::detail {

// Never called: cpu_features reports AVX-512 on x86-64 processors only.
void argon2_fill_segments_avx512(const Argon2Memory&, std::uint32_t, std::uint32_t, std::uint32_t,
                                 std::uint32_t, Argon2WorkerBlocks&) noexcept {
  __builtin_trap();
}

}  // namespace hushpost::crypto::detail

#endif  // __x86_64__
