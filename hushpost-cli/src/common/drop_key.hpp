// A drop key as people pass it on: pasted, often with a blank or a line ending around it.
// Thread safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace hushpost {

// The key without the blanks and line endings around it; the message of a usage error
// when whitespace is left inside it or nothing is left at all.
[[nodiscard]] tl::expected<std::string, std::string> clean_drop_key(std::string_view typed);

}  // namespace hushpost
