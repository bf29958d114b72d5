// How long a password would hold out against someone who has the drop's ciphertext and
// guesses offline, as the password-strength estimator (libzxcvbn) rates it.
// Thread safety: stateless; the estimator keeps no state between calls.
#pragma once

#include <string>
#include <string_view>

#include "hushpost/kdf.hpp"

namespace hushpost {

// The attacker: a thousand data-centre GPUs with 3 TB/s of memory bandwidth each.
inline constexpr double ATTACK_GPUS = 1000;
inline constexpr double GPU_BYTES_PER_SEC = 3e12;
// What one guess at the upload's Argon2id cost (crypto::UPLOAD_ARGON2) moves through
// memory: each of its passes reads two blocks and writes one for every block of its area
// (576 MiB at 64 MiB and 3 passes).
inline constexpr double GUESS_MEMORY_TRAFFIC =
    3.0 * static_cast<double>(crypto::UPLOAD_ARGON2.t) *
    static_cast<double>(crypto::UPLOAD_ARGON2.memory_bytes());
// Guesses per second by that attacker, rounded up: a GPU tries at most about 5,000 a
// second. A cheaper upload cost would make guessing faster than this.
inline constexpr double ATTACK_GUESSES_PER_SEC = 5e6;
static_assert(ATTACK_GUESSES_PER_SEC >= ATTACK_GPUS * GPU_BYTES_PER_SEC / GUESS_MEMORY_TRAFFIC,
              "ATTACK_GUESSES_PER_SEC is below what the upload's Argon2 cost allows");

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
