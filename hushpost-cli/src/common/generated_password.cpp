// Drawing a generated password.
#include "common/generated_password.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

#include "hushpost/random.hpp"

namespace hushpost {

static_assert(GENERATED_ALPHABET.size() == 32, "one symbol per 5 random bits, without bias");

Result<SecretText> generate_password() {
  constexpr std::size_t SYMBOLS = GENERATED_GROUPS * GENERATED_GROUP_LENGTH;
  std::array<std::uint8_t, SYMBOLS> random{};
  if (!crypto::fill_random(random)) return fail("rng: rng failed");
  std::string text;
  text.reserve(SYMBOLS + GENERATED_GROUPS);
  for (std::size_t i = 0; i < SYMBOLS; ++i) {
    if (i != 0 && i % GENERATED_GROUP_LENGTH == 0) text.push_back('-');
    // 256 is a multiple of 32, so the low five bits of a byte are uniform.
    text.push_back(GENERATED_ALPHABET[random[i] % GENERATED_ALPHABET.size()]);
  }
  OPENSSL_cleanse(random.data(), random.size());
  return SecretText::take(text);
}

SecretText generated_password_lines(const SecretText& password) {
  // Shown once: the receiver cannot open the drop without it, and it is kept nowhere.
  constexpr std::string_view BEFORE = "Generated password: ";
  constexpr std::string_view AFTER =
      "\nThe receiver needs this password to download the drop; it is shown only this once.\n";
  std::string text;
  text.reserve(BEFORE.size() + password.view().size() + AFTER.size());
  text += BEFORE;
  text += password.view();
  text += AFTER;
  return SecretText::take(text);
}

}  // namespace hushpost
