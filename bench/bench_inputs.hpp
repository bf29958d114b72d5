// The benchmark inputs: deterministic 32 MiB of text-like and of incompressible data,
// also written to files so the command-line tools can work on the same bytes.
#pragma once

#include <cstddef>
#include <string>

#include "hushpost/bytes.hpp"

namespace hushpost::bench {

inline constexpr std::size_t INPUT_SIZE = std::size_t{32} << 20;

// Prose-like text: a Zipf-like draw from a generated vocabulary, with punctuation,
// numbers and line breaks.
[[nodiscard]] const crypto::Bytes& text_input();
// Bytes from a fixed-seed generator; Brotli cannot shrink them.
[[nodiscard]] const crypto::Bytes& random_input();

// Writes text.bin and random.bin into dir; false on an I/O error.
[[nodiscard]] bool write_inputs(const std::string& dir);

}  // namespace hushpost::bench
