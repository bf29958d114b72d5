// Identifier generation: random bytes from the crypto library, URL-safe Base64.
#include "ids.hpp"

#include <algorithm>

#include "hushpost/base64.hpp"
#include "hushpost/random.hpp"

namespace hushpost::devserver {

namespace {
constexpr std::size_t ID_BYTES = 32;

bool is_id_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}
}  // namespace

std::optional<std::string> new_id() {
  // People type drop keys as command-line arguments, where a leading "-" reads as an
  // option; such a draw is made again.
  while (true) {
    auto bytes = crypto::random_bytes(ID_BYTES);
    if (!bytes) {
      return std::nullopt;
    }
    std::string text = crypto::base64_encode(*bytes);
    while (!text.empty() && text.back() == '=') {
      text.pop_back();
    }
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    if (text.front() != '-') {
      return text;
    }
  }
}

bool is_valid_id(std::string_view text) noexcept {
  return text.size() == ID_LEN && text.front() != '-' &&
         std::all_of(text.begin(), text.end(), is_id_char);
}

}  // namespace hushpost::devserver
