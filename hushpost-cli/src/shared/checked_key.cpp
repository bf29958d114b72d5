// Deriving the password key under a cost from elsewhere, and asking again.
#include "shared/checked_key.hpp"

#include <utility>

#include "shared/derive_limits.hpp"
#include "shared/key_derivation.hpp"

namespace hushpost {

Result<crypto::PasswordKey> derive_key(SecretText password, const std::string& salt_b64,
                                       const std::string& params) {
  // The cost is checked before the KeyDerivation is built, since its constructor starts the work
  // and a derivation in progress cannot be stopped.
  if (auto affordable = check_derive_cost(salt_b64, params); !affordable) {
    return step_failed("argon2 derive", affordable.error().message());
  }
  KeyDerivation derivation(std::move(password), salt_b64, params);
  return derivation.join();
}

// Three outcomes end the command here: no way to ask again, a failure while asking, and no entries
// left. The first and last give `wrong`, the second keeps its own error.
Result<SecretText> next_entry(const AskAgain& ask_again, std::string_view wrong) {
  if (!ask_again) return fail(std::string(wrong));
  auto entry = ask_again();
  if (!entry) return fail(std::move(entry.error()));
  if (!*entry) return fail(std::string(wrong));
  return std::move(**entry);
}

Result<crypto::PasswordKey> derive_checked_key(SecretText password, const std::string& salt_b64,
                                               const std::string& params, const KeyIsRight& right,
                                               const AskAgain& ask_again, std::string_view wrong) {
  auto key = derive_key(std::move(password), salt_b64, params);
  // A failed derivation ends the loop too, so its error is returned without another prompt and
  // `right` only sees a key that exists.
  while (key && !right(*key)) {
    auto next = next_entry(ask_again, wrong);
    if (!next) return fail(std::move(next.error()));
    key = derive_key(std::move(*next), salt_b64, params);
  }
  return key;
}

}  // namespace hushpost
