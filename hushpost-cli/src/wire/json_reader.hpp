// Strict reading of one JSON text into a flat record: exact member names, unknown
// members skipped, duplicates and missing members refused, the array form accepted,
// integers only in range, and every message ending in " at line L column C".
// Thread safety: stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace hushpost::detail {

// Where a member's value goes; an optional target takes null or a missing member as empty.
using JsonTarget =
    std::variant<std::string*, std::int64_t*, std::uint64_t*, bool*, std::optional<std::string>*,
                 std::optional<std::int64_t>*, std::optional<std::uint64_t>*>;

struct JsonField {
  std::string_view name;
  JsonTarget target;
};

// Reads `text`, which must be exactly one JSON value (whitespace around it allowed),
// as the record `record_name` whose fields are `fields` in field order: an object with
// those members, or an array with one value per field. Fills the targets and returns
// nothing, or returns the reader's message. Targets may be partly filled on failure.
[[nodiscard]] std::optional<std::string> read_record(std::string_view text,
                                                     std::string_view record_name,
                                                     std::span<const JsonField> fields);

}  // namespace hushpost::detail
