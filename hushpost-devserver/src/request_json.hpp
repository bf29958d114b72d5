// Strict reading of JSON request bodies: one object, no duplicate members, exact member types.
// Unknown members are ignored. Thread-safe, stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace hushpost::devserver {

using Json = nlohmann::json;

template <class T>
using Parsed = tl::expected<T, std::string>;

// The body as a JSON object; the error names what is wrong ("duplicate field `x`", the
// parser's message with its position, "expected a JSON object").
[[nodiscard]] Parsed<Json> parse_json_object(std::string_view body);

// A required member of an object, of exactly this JSON type ("missing field `x`",
// "`x` must be a string", ...). Integers must be JSON integers within int64 range.
[[nodiscard]] Parsed<std::string> member_string(const Json& object, const char* name);
[[nodiscard]] Parsed<std::int64_t> member_int64(const Json& object, const char* name);
[[nodiscard]] Parsed<bool> member_bool(const Json& object, const char* name);

// Reads members one after another into the fields of a record and keeps the first error.
class MemberReader {
 public:
  explicit MemberReader(const Json& object) : object_(object) {}

  void text(const char* name, std::string& out) { take(member_string(object_, name), out); }
  void int64(const char* name, std::int64_t& out) { take(member_int64(object_, name), out); }
  void boolean(const char* name, bool& out) { take(member_bool(object_, name), out); }

  // The record, or the first member's error.
  template <class T>
  [[nodiscard]] Parsed<T> finish(T record) const {
    if (!error_.empty()) {
      return tl::unexpected(error_);
    }
    return record;
  }

 private:
  template <class T>
  void take(Parsed<T> value, T& out) {
    if (!error_.empty()) {
      return;
    }
    if (value) {
      out = std::move(*value);
    } else {
      error_ = std::move(value.error());
    }
  }

  const Json& object_;
  std::string error_;
};

}  // namespace hushpost::devserver
