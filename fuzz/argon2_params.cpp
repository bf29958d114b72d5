// The Argon2 parameter string: whatever text is accepted gives a valid cost triple, and
// the triple written out parses back to itself.
#include <cstdint>

#include "fuzz_check.hpp"
#include "hushpost/kdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hushpost::crypto;
  const auto params = parse_argon2_params(hushpost::fuzz::as_text(data, size));
  if (!params) {
    FUZZ_CHECK(!params.error().empty());
    return 0;
  }
  FUZZ_CHECK(params->t >= 1 && params->p >= 1 && params->m >= std::uint64_t{8} * params->p);
  const std::string written = format_argon2_params(*params);
  const auto again = parse_argon2_params(written);
  FUZZ_CHECK(again && *again == *params);
  FUZZ_CHECK(format_argon2_params(*again) == written);
  return 0;
}
