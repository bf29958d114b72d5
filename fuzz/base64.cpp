// Strict Base64: a text that decodes is the one encoding of its bytes, so encoding the
// bytes gives the text back; and any bytes, encoded, decode to themselves.
#include <algorithm>
#include <cstdint>

#include "fuzz_check.hpp"
#include "hushpost/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hushpost::crypto;
  const std::string_view text = hushpost::fuzz::as_text(data, size);
  if (const auto decoded = base64_decode(text)) {
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    FUZZ_CHECK(decoded->size() == text.size() / 4 * 3 - padding);
    FUZZ_CHECK(base64_encode(*decoded) == text);
  }

  const ByteView bytes(data, size);
  const std::string encoded = base64_encode(bytes);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  const auto round_trip = base64_decode(encoded);
  FUZZ_CHECK(round_trip &&
             std::equal(round_trip->begin(), round_trip->end(), bytes.begin(), bytes.end()));
  return 0;
}
