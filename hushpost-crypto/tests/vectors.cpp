// Test helpers: hex, and the vector files under tests/vectors.
#include "vectors.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace hushpost::crypto::test {

namespace {
// Converts between hex text and bytes, and loads test vector files either as lines split into
// fields or as raw bytes. Both readers find their file under HUSHPOST_CRYPTO_VECTORS_DIR and throw
// when it cannot be opened, so a missing file cannot pass for one with no cases.
std::string vector_path(std::string_view name) {
  return std::string(HUSHPOST_CRYPTO_VECTORS_DIR) + "/" + std::string(name);
}
}  // namespace

Bytes from_hex(std::string_view hex) {
  Bytes out;
  // An empty field would vanish when read_cases splits on whitespace, so it needs a visible mark.
  if (hex == "-") return out;
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string to_hex(ByteView bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High half first: 0xa7 gives "a" and then "7".
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

std::vector<std::vector<std::string>> read_cases(std::string_view name) {
  std::ifstream in(vector_path(name));
  if (!in) throw std::runtime_error("cannot open vector file " + vector_path(name));
  std::vector<std::vector<std::string>> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    cases.emplace_back(std::istream_iterator<std::string>(fields),
                       std::istream_iterator<std::string>());
  }
  return cases;
}

Bytes read_vector_file(std::string_view name) {
  std::ifstream in(vector_path(name), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open vector file " + vector_path(name));
  // The stream-buffer iterators keep whitespace bytes, and the extra parentheses stop this from
  // parsing as a function declaration.
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const ByteView view = as_bytes(data);
  return Bytes(view.begin(), view.end());
}

}  // namespace hushpost::crypto::test
