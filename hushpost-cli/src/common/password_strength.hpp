// How long a password would hold out against someone who has the drop's ciphertext and
// guesses offline, as the password-strength estimator (libzxcvbn) rates it.
// Thread safety: stateless; the estimator keeps no state between calls.
#pragma once

#include <string>
#include <string_view>

namespace hushpost {

// Guesses per second at the upload's Argon2id cost (m=64 MiB, t=3, p=4) by an attacker
// with a thousand data-centre GPUs: each guess moves about 576 MiB through memory (3
// passes over 65536 blocks of 1 KiB, two read and one written per block), so a GPU with
// 3 TB/s of memory bandwidth tries at most about 5,000 a second.
inline constexpr double ATTACK_GUESSES_PER_SEC = 5e6;
// A password that such an attacker would find in less than a year is weak: the
// ciphertext may be kept long after the drop expires. At 5e6 guesses a second a year is
// about 1.6e14 guesses, 47 bits.
inline constexpr double WEAK_BELOW_SECS = 365.25 * 24 * 3600;

struct PasswordStrength {
  double guesses_log2 = 0;  // the estimator's guesses needed, as a power of two
  double crack_seconds = 0;  // at ATTACK_GUESSES_PER_SEC
  [[nodiscard]] bool weak() const noexcept { return crack_seconds < WEAK_BELOW_SECS; }
};

[[nodiscard]] PasswordStrength rate_password(std::string_view password);

// "less than a second", "about 3 hours", "about 40 years", "thousands of years".
[[nodiscard]] std::string duration_in_words(double seconds);

// "this password is weak: a well-equipped attacker could guess it in about 3 hours"
[[nodiscard]] std::string weak_password_text(const PasswordStrength& strength);

}  // namespace hushpost
