// Standard Base64 (RFC 4648 section 4: "+", "/", "=" padding), decoded strictly:
// padding required, no characters outside the alphabet, unused trailing bits zero.
// Thread-safe, stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hushpost/bytes.hpp"

namespace hushpost::crypto {

[[nodiscard]] std::string base64_encode(ByteView data);

// The decoded bytes, or nothing when the text is not canonical standard Base64.
// The empty text decodes to an empty buffer.
[[nodiscard]] std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace hushpost::crypto
