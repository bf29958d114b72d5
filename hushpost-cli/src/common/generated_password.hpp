// A password made up for the user: groups of characters that cannot be mistaken for one
// another when read aloud, written down or typed, drawn from the operating system's random
// source. Thread safety: stateless.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.hpp"
#include "common/secret_text.hpp"

namespace hushpost {

// 32 symbols, 5 bits each: lower-case letters and digits without 0, 1, l and o, which
// read like one another. Lower case only, so no shift key and no case to spell out.
inline constexpr std::string_view GENERATED_ALPHABET = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr std::size_t GENERATED_GROUPS = 4;
inline constexpr std::size_t GENERATED_GROUP_LENGTH = 5;
// 4 groups of 5 symbols of 5 bits: 100 bits, out of reach of any offline search.
inline constexpr std::size_t GENERATED_BITS = GENERATED_GROUPS * GENERATED_GROUP_LENGTH * 5;

// "k7mq2-xh9pw-3tdze-r8nfa". Error: "rng: " and the random source's text.
[[nodiscard]] Result<SecretText> generate_password();

// The lines that show a generated password once, made in a buffer that has room for all
// of them from the start, so no copy of the password is left behind as they grow; the
// result wipes them.
[[nodiscard]] SecretText generated_password_lines(const SecretText& password);

}  // namespace hushpost
