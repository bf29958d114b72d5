// Limits on the key derivation a service may ask for.
#include "shared/derive_limits.hpp"

#include "hushpost/base64.hpp"
#include "hushpost/kdf.hpp"

namespace hushpost {
namespace {

// A value equal to the limit passes; 65 passes against 64 gives "passes 65 is over the limit of
// 64".
Result<void> within(std::string_view what, std::uint64_t value, std::uint64_t limit,
                    std::string_view unit) {
  if (value <= limit) return {};
  return fail(std::string(what) + " " + std::to_string(value) + std::string(unit) +
              " is over the limit of " + std::to_string(limit) + std::string(unit));
}

}  // namespace

Result<void> check_derive_cost(std::string_view salt_b64, std::string_view params) {
  // A salt that does not decode skips only its own check, and the parameters are still held to
  // their limits.
  if (auto salt = crypto::base64_decode(salt_b64)) {
    if (auto ok = within("salt of", salt->size(), MAX_SALT_LEN, " bytes"); !ok) return ok;
  }
  auto parsed = crypto::parse_argon2_params(params);
  if (!parsed) return {};
  // The first value over its limit decides the error, in the order salt, memory, passes, lanes.
  if (auto ok = within("memory cost", parsed->m, MAX_ARGON2_MEMORY_KIB, " KiB"); !ok) return ok;
  if (auto ok = within("passes", parsed->t, MAX_ARGON2_PASSES, ""); !ok) return ok;
  return within("lanes", parsed->p, MAX_ARGON2_LANES, "");
}

}  // namespace hushpost
