// Trimming a pasted drop key.
#include "common/drop_key.hpp"

namespace hushpost {
namespace {

// Strips whitespace around a typed drop key and refuses one that is empty or still has whitespace
// inside.
constexpr std::string_view WHITESPACE = " \t\r\n\v\f";

}  // namespace

tl::expected<std::string, std::string> clean_drop_key(std::string_view typed) {
  const std::size_t first = typed.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return tl::unexpected(std::string("the drop key is empty"));
  // Some other character exists here, so the last position is valid: " ab " gives 2 - 1 + 1 = 2
  // characters.
  const std::string_view key = typed.substr(first, typed.find_last_not_of(WHITESPACE) - first + 1);
  if (key.find_first_of(WHITESPACE) != std::string_view::npos) {
    return tl::unexpected(
        std::string("the drop key contains whitespace; give it as one word, as upload printed it"));
  }
  return std::string(key);
}

}  // namespace hushpost
