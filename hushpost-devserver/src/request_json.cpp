// Strict JSON member access on top of nlohmann/json.
#include "request_json.hpp"

#include <limits>
#include <set>
#include <vector>

namespace hushpost::devserver {

namespace {
// Parses a request body into a JSON object and reads its members by exact type, returning failures
// as text instead of exceptions. parse_json_object runs the parser with a DuplicateFinder watching
// its events, then checks for repeated names and for the outer type. The member readers share one
// lookup, which reports a missing name before any type is checked.
std::string quoted(const char* name) { return std::string("`") + name + "`"; }

// nlohmann keeps the last of two equal keys silently; a request that says two things at once
// is refused instead.
struct DuplicateFinder {
  // One set of names per object still open, innermost last. In {"a":{"x":1},"x":2} the two x fall
  // into different sets and are no duplicate.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;

  bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) {
          open_objects.pop_back();
        }
        break;
      case Json::parse_event_t::key:
        // insert reports false for a name already in the set; only the first repeat is kept for
        // the error.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // True keeps the parsed value; false would make the parser discard it.
    return true;
  }
};

std::string without_exception_prefix(const std::string& what) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  const auto end = what.find("] ");
  return end == std::string::npos ? what : what.substr(end + 2);
}
}  // namespace

Parsed<Json> parse_json_object(std::string_view body) {
  DuplicateFinder finder;
  Json value;
  try {
    // The lambda refers to finder because the parser takes its callback by value; a copy would
    // collect the duplicate and leave this finder empty.
    value = Json::parse(body.begin(), body.end(),
                        [&finder](int depth, Json::parse_event_t event, Json& parsed) {
                          return finder(depth, event, parsed);
                        });
  } catch (const Json::exception& e) {
    return tl::unexpected("invalid JSON body: " + without_exception_prefix(e.what()));
  }
  // Comes before the type check, so [{"a":1,"a":2}] is reported as a duplicate field. A syntax
  // error wins over both.
  if (!finder.duplicate.empty()) {
    return tl::unexpected("duplicate field `" + finder.duplicate + "`");
  }
  if (!value.is_object()) {
    return tl::unexpected(std::string("expected a JSON object"));
  }
  return value;
}

namespace {
// The pointer leads into object and is valid only while that lives unchanged. A member set to null
// counts as present and then fails the type check.
Parsed<const Json*> member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) {
    return tl::unexpected("missing field " + quoted(name));
  }
  return &*it;
}
}  // namespace

Parsed<std::string> member_string(const Json& object, const char* name) {
  return member(object, name).and_then([name](const Json* value) -> Parsed<std::string> {
    if (!value->is_string()) {
      return tl::unexpected(quoted(name) + " must be a string");
    }
    return value->get<std::string>();
  });
}

Parsed<std::int64_t> member_int64(const Json& object, const char* name) {
  return member(object, name).and_then([name](const Json* value) -> Parsed<std::int64_t> {
    // Must come first: is_number_integer is also true for unsigned values, and 9223372036854775808
    // would turn negative in int64. 5.0 is a float and falls through to the last error.
    if (value->is_number_unsigned()) {
      const auto u = value->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return tl::unexpected(quoted(name) + " is out of range");
      }
      return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) {
      return value->get<std::int64_t>();
    }
    return tl::unexpected(quoted(name) + " must be an integer");
  });
}

Parsed<bool> member_bool(const Json& object, const char* name) {
  return member(object, name).and_then([name](const Json* value) -> Parsed<bool> {
    if (!value->is_boolean()) {
      return tl::unexpected(quoted(name) + " must be true or false");
    }
    return value->get<bool>();
  });
}

}  // namespace hushpost::devserver
