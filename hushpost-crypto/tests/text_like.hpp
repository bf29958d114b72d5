// Text-like test data: words from a small vocabulary, so it compresses but not trivially.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "hushpost/bytes.hpp"

namespace hushpost::crypto {

inline Bytes text_like(std::size_t size) {
  static constexpr std::string_view WORDS[] = {"drop ",   "key ",     "sealed ", "chunk ",
                                               "nonce ",  "upload\n", "the ",    "a ",
                                               "window ", "stream, "};
  Bytes out;
  out.reserve(size);
  std::uint32_t state = 12345;
  while (out.size() < size) {
    state = state * 1103515245U + 12345U;
    const std::string_view w = WORDS[(state >> 16) % std::size(WORDS)];
    out.insert(out.end(), w.begin(), w.begin() + std::min(w.size(), size - out.size()));
  }
  return out;
}

}  // namespace hushpost::crypto
