// Opening envelopes under a fixed key. The first byte picks the kind (its low bit: the
// metadata's AAD, or a chunk's opened into a caller's buffer; bit 1 makes that buffer one
// byte too long; the upper six bits size the pieces of a streamed open); the rest is the
// envelope. Exactly the genuine envelopes below, which are also seeds, open: a mutated one
// opening would mean a forgery got through.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "hushpost/envelope.hpp"
#include "hushpost/password_key.hpp"

namespace {

using namespace hushpost::crypto;

constexpr std::string_view DROP_KEY = "drop-key";
constexpr std::uint32_t INDEX = 3;

// Sealed with KEY: {metadata or chunk, envelope in hex}. The chunks are bound to DROP_KEY
// and INDEX.
struct Genuine {
  bool chunk;
  std::string_view hex;
};
constexpr Genuine GENUINE[] = {
    {false,
     "a41830e75474436ea0d4da127380d8e78ca4cdbbadb7606d3b31353446869b3b135ff12f222d2a14a29fe4876ce20"
     "6ff071740495eca80b6660fd22feda6"},
    {false, "01e2dee8c4ba23d411e993e73c11cdc6e430b25d65763262166dd805"},
    {true, "f03090039f5901f216fc57072befaa0af177996c5f7999fead4fed1cbe26f87e967d62a03c8dfe94"},
    {true, "e9e938dd59b41685003117756993756f5f1b980b5494c403b60510c0"},
};

const std::array<std::uint8_t, 32> KEY = [] {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}();

std::string to_hex(ByteView bytes) {
  constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t b : bytes) {
    hex.push_back(DIGITS[b >> 4]);
    hex.push_back(DIGITS[b & 15]);
  }
  return hex;
}

bool genuine(bool chunk, ByteView envelope) {
  const std::string hex = to_hex(envelope);
  return std::any_of(std::begin(GENUINE), std::end(GENUINE),
                     [&](const Genuine& g) { return g.chunk == chunk && g.hex == hex; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool chunk = (data[0] & 1) != 0;
  const bool long_buffer = (data[0] & 2) != 0;
  const ByteView envelope(data + 1, size - 1);
  const PasswordKey key = PasswordKey::from_bytes(KEY);

  if (!chunk) {
    const auto opened = open_with_aad(KEY, as_bytes(METADATA_AAD), envelope);
    FUZZ_CHECK(opened.has_value() == genuine(false, envelope));
    if (opened) FUZZ_CHECK(opened->size() + ENVELOPE_OVERHEAD == envelope.size());
    return 0;
  }

  // A buffer of the right size when the envelope is long enough, else an empty one.
  std::size_t out_size =
      envelope.size() >= ENVELOPE_OVERHEAD ? envelope.size() - ENVELOPE_OVERHEAD : 0;
  if (long_buffer) ++out_size;
  std::vector<std::uint8_t> out(out_size, 0xA5);
  const auto opened = open_with_aad_into(KEY, as_bytes(chunk_aad(DROP_KEY, INDEX)), envelope, out);
  const auto whole = key.decrypt_chunk(DROP_KEY, INDEX, envelope);
  FUZZ_CHECK(opened.has_value() == (!long_buffer && genuine(true, envelope)));
  if (opened) {
    FUZZ_CHECK(whole && std::equal(whole->begin(), whole->end(), out.begin(), out.end()));
  } else {
    FUZZ_CHECK(!opened.error().empty());
    // No unauthenticated byte is left behind once decryption was tried.
    if (!long_buffer && envelope.size() >= ENVELOPE_OVERHEAD) {
      FUZZ_CHECK(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
    }
    FUZZ_CHECK(!whole || long_buffer);
  }

  // Opened as its bytes arrive, in pieces of 1-64 bytes (the first byte's upper bits):
  // the same verdict, text and plaintext as the whole open, and nothing left on failure.
  const std::size_t piece = static_cast<std::size_t>(data[0] >> 2) + 1;
  Bytes streamed(7, 0xA5);
  auto opener = key.chunk_opener(DROP_KEY, INDEX, streamed);
  FUZZ_CHECK(opener.has_value());
  Result<void> fed;
  for (std::size_t at = 0; fed && at < envelope.size(); at += piece) {
    fed = opener->update(envelope.subspan(at, std::min(piece, envelope.size() - at)));
  }
  const Result<void> streamed_open = fed ? opener->finish() : fed;
  FUZZ_CHECK(streamed_open.has_value() == whole.has_value());
  if (whole) {
    FUZZ_CHECK(std::equal(whole->begin(), whole->end(), streamed.begin(), streamed.end()));
  } else {
    FUZZ_CHECK(streamed_open.error() == whole.error());
    FUZZ_CHECK(streamed.empty());
  }
  return 0;
}
