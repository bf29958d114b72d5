// Test helpers: hex, and the vector files under tests/vectors (one case per line).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hushpost/bytes.hpp"

namespace hushpost::crypto::test {

// Hex digits to bytes; "-" stands for the empty string.
[[nodiscard]] Bytes from_hex(std::string_view hex);
[[nodiscard]] std::string to_hex(ByteView bytes);

// The whitespace-separated fields of every line that is neither blank nor a # comment.
[[nodiscard]] std::vector<std::vector<std::string>> read_cases(std::string_view name);

// The raw bytes of a vector file.
[[nodiscard]] Bytes read_vector_file(std::string_view name);

}  // namespace hushpost::crypto::test
