// Rating a password with libzxcvbn and saying what the rating means.
#include "common/password_strength.hpp"

#include <cmath>
#include <cstdint>

#include <zxcvbn.h>

#include "common/secret_text.hpp"

namespace hushpost {

// Turns the estimator's figure, a base-2 logarithm of guesses, into seconds at a fixed attack
// rate, and such seconds into words for a warning. The rating travels between the functions only
// as a PasswordStrength value.
PasswordStrength rate_password(std::string_view password) {
  std::string text(password);  // the estimator wants a NUL-terminated string
  const double bits = ZxcvbnMatch(text.c_str(), nullptr, nullptr);
  wipe(text);
  PasswordStrength strength;
  strength.guesses_log2 = bits;
  strength.crack_seconds = std::exp2(bits) / ATTACK_GUESSES_PER_SEC;
  return strength;
}

std::string duration_in_words(double seconds) {
  struct Unit {
    double seconds;
    const char* one;
    const char* many;
  };
  // Largest first, because the loop stops at the first unit that fits.
  static constexpr Unit UNITS[] = {
      {365.25 * 86400, "year", "years"}, {30.44 * 86400, "month", "months"},
      {86400, "day", "days"},             {3600, "hour", "hours"},
      {60, "minute", "minutes"},          {1, "second", "seconds"},
  };
  if (seconds < 1) return "less than a second";
  // Also bounds the quotient below, so llround stays in range even when exp2 overflowed to
  // infinity.
  if (seconds >= 1000 * UNITS[0].seconds) return "thousands of years";
  for (const Unit& unit : UNITS) {
    if (seconds < unit.seconds) continue;
    // Rounds to nearest: 5400 seconds is 1.5 hours and reads "about 2 hours".
    const auto count = static_cast<std::uint64_t>(std::llround(seconds / unit.seconds));
    return "about " + std::to_string(count) + " " + (count == 1 ? unit.one : unit.many);
  }
  return "less than a second";
}

// Does not consult weak(), so a strong rating gets the same wording.
std::string weak_password_text(const PasswordStrength& strength) {
  return "this password is weak: a well-equipped attacker could guess it in " +
         duration_in_words(strength.crack_seconds);
}

}  // namespace hushpost
