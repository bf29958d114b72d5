// Bounded Brotli decompression. Input: the bound (4 bytes, little-endian, taken modulo
// MAX_BOUND + 1), the piece size for the streaming decoder (1 byte, plus one), the stream.
// The output never exceeds the bound, and the streaming decoder fed the stream in pieces
// ends like the one-shot call: the same bytes, or the same error (but see below).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "hushpost/compress.hpp"

namespace {

// Small enough that scripts/fuzz can hold the process to the bound plus a constant.
constexpr std::uint64_t MAX_BOUND = std::uint64_t{4} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hushpost::crypto;
  if (size < 5) return 0;
  const std::uint64_t bound = (std::uint64_t{data[0]} | std::uint64_t{data[1]} << 8 |
                               std::uint64_t{data[2]} << 16 | std::uint64_t{data[3]} << 24) %
                              (MAX_BOUND + 1);
  const std::size_t piece = std::size_t{data[4]} + 1;
  const ByteView stream(data + 5, size - 5);

  const auto whole = brotli_decompress(stream, bound);
  if (whole) FUZZ_CHECK(whole->size() <= bound);

  auto decoder = BrotliDecoder::create(bound);
  FUZZ_CHECK(decoder.has_value());
  // The streamed output is compared as it arrives with the one-shot output, so it is
  // never held; only its length is counted.
  std::uint64_t streamed = 0;
  const BrotliSink compare = [&](ByteView out) {
    streamed += out.size();
    FUZZ_CHECK(streamed <= bound);
    if (whole) {
      FUZZ_CHECK(streamed <= whole->size());
      FUZZ_CHECK(std::memcmp(whole->data() + (streamed - out.size()), out.data(), out.size()) == 0);
    }
    return std::string();
  };
  Result<void> result;
  for (std::size_t at = 0; result && at < stream.size(); at += piece) {
    result = decoder->write(stream.subspan(at, std::min(piece, stream.size() - at)), compare);
  }
  if (result) result = decoder->finish();

  FUZZ_CHECK(result.has_value() == whole.has_value());
  if (whole) {
    FUZZ_CHECK(streamed == whole->size());
  } else if (result.error() != whole.error()) {
    // A stream that is both corrupt and too long may fail either way: fed in pieces, the
    // decoder hands out what it has decoded at the end of each piece, so it can pass the
    // bound before it reads the corrupt part that stops the one-shot call first.
    const std::string_view too_long = "decompressed size exceeds declared file_size";
    const std::string_view corrupt = "brotli decompress: Invalid Data";
    FUZZ_CHECK((result.error() == too_long && whole.error() == corrupt) ||
               (result.error() == corrupt && whole.error() == too_long));
  }
  return 0;
}
