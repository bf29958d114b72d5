// Parsing, matching and counting of fault rules.
#include "fault_rules.hpp"

#include <type_traits>
#include <utility>

namespace hushpost::devserver {

namespace {
// Turns posted JSON into rules and hands out their faults to matching requests. FaultRules::add
// parses and checks a rule completely, compiles its regex, and only then takes the mutex to number
// and store it, so a refused rule leaves no trace. FaultRules::take walks the stored rules in the
// order they were added and counts a firing on the first match. The action names, their parsing
// and the list in error messages all derive from the FaultAction variant, which each_action_type
// walks at compile time.
constexpr std::int64_t MAX_DELAY_MS = 10 * 60 * 1000;

// Calls visit with std::type_identity<Action> for every action, in the variant's order.
template <class Visit>
void each_action_type(Visit&& visit) {
  // The comma fold runs the calls left to right, so StatusFault comes first. A type added to
  // FaultAction is picked up here without further registration, but needs a `name` and a
  // parse_action overload.
  [&visit]<std::size_t... I>(std::index_sequence<I...>) {
    (visit(std::type_identity<std::variant_alternative_t<I, FaultAction>>{}), ...);
  }(std::make_index_sequence<std::variant_size_v<FaultAction>>{});
}

std::string action_list() {
  std::string list;
  each_action_type([&list](auto action) {
    list += list.empty() ? "" : ", ";
    // `action` is taken by value, so its decltype is the plain std::type_identity and `::type` can
    // be named on it; a reference type would not compile.
    list += decltype(action)::type::name;
  });
  return list;
}

enum class MemberType { text, integer, flag };

// Every member a rule may have, whatever its action.
constexpr std::pair<const char*, MemberType> RULE_MEMBERS[] = {
    {"action", MemberType::text},       {"method", MemberType::text},
    {"path_prefix", MemberType::text},  {"path_regex", MemberType::text},
    {"body", MemberType::text},         {"content_type", MemberType::text},
    {"location", MemberType::text},     {"status", MemberType::integer},
    {"after_bytes", MemberType::integer}, {"delay_ms", MemberType::integer},
    {"times", MemberType::integer},     {"body_size", MemberType::integer},
    {"content_length", MemberType::flag}, {"fill", MemberType::text},
};

// Runs the accessor of the wanted type for its error alone; the value is read later, through
// member().
std::optional<std::string> type_error(const Json& object, const char* name, MemberType type) {
  const auto error_of = [](const auto& parsed) {
    return parsed ? std::nullopt : std::optional<std::string>(parsed.error());
  };
  switch (type) {
    case MemberType::text:
      return error_of(member_string(object, name));
    case MemberType::integer:
      return error_of(member_int64(object, name));
    case MemberType::flag:
      return error_of(member_bool(object, name));
  }
  return std::nullopt;
}

// The first member whose JSON type is wrong, checked whatever the action, so that a rule
// whose writer mistyped a value is refused when it is added rather than firing otherwise
// than meant. Absent or null members are left to their defaults.
std::optional<std::string> wrong_member_type(const Json& object) {
  for (const auto& [name, type] : RULE_MEMBERS) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
      continue;
    }
    if (auto error = type_error(object, name, type)) {
      return error;
    }
  }
  // Kept out of RULE_MEMBERS because it is an object. Unlike the members in that table, an
  // explicit null is refused here.
  if (const auto members = object.find("members");
      members != object.end() && !members->is_object()) {
    return "`members` must be an object";
  }
  return std::nullopt;
}

// A member whose type wrong_member_type has checked; absent or null gives none.
template <class T>
std::optional<T> member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    return std::nullopt;
  }
  // get<T>() throws on a JSON type it cannot convert, so wrong_member_type must have passed before
  // this is called.
  return it->get<T>();
}

// `status` if given, else the action's default; a real HTTP status either way.
Parsed<int> reply_status(const Json& object, int fallback) {
  const std::int64_t code = member<std::int64_t>(object, "status").value_or(fallback);
  // Compared as 64 bits, before the narrowing below: 4294967496 is refused, where a cast to int
  // first could have turned it into 200.
  if (code < 100 || code > 599) {
    return tl::unexpected(std::string("`status` must be between 100 and 599"));
  }
  return static_cast<int>(code);
}

// Each action's own members, into the action's defaults.
Parsed<StatusFault> parse_action(StatusFault fault, const Json& object) {
  const auto status = reply_status(object, fault.status);
  if (!status) {
    return tl::unexpected(status.error());
  }
  fault.status = *status;
  // An empty string still counts as a body; only an absent or null member leaves this unset and so
  // yields an ApiError.
  fault.body = member<std::string>(object, "body");
  fault.content_type = member<std::string>(object, "content_type").value_or(fault.content_type);
  return fault;
}

Parsed<CloseFault> parse_action(CloseFault fault, const Json&) { return fault; }

Parsed<TruncateFault> parse_action(TruncateFault fault, const Json& object) {
  // 0 is allowed and sends no body bytes. When absent, the field stays unset, since half the body
  // can only be worked out once the route has replied.
  if (const auto after_bytes = member<std::int64_t>(object, "after_bytes")) {
    if (*after_bytes < 0) {
      return tl::unexpected(std::string("`after_bytes` must not be negative"));
    }
    fault.after_bytes = static_cast<std::uint64_t>(*after_bytes);
  }
  return fault;
}

Parsed<DelayFault> parse_action(DelayFault fault, const Json&) { return fault; }

Parsed<RedirectFault> parse_action(RedirectFault fault, const Json& object) {
  const std::int64_t code = member<std::int64_t>(object, "status").value_or(fault.status);
  if (code < 300 || code > 399) {
    return tl::unexpected(std::string("a redirect needs a 3xx `status`"));
  }
  fault.status = static_cast<int>(code);
  // A missing, null or empty `location` all end in the same error.
  fault.location = member<std::string>(object, "location").value_or("");
  if (fault.location.empty()) {
    return tl::unexpected(std::string("a redirect needs a `location`"));
  }
  return fault;
}

Parsed<PatchJsonFault> parse_action(PatchJsonFault fault, const Json& object) {
  const auto members = object.find("members");
  // wrong_member_type has already ensured an object, so empty() here means `{}`.
  if (members == object.end() || members->empty()) {
    return tl::unexpected(std::string("a patch_json needs a non-empty `members` object"));
  }
  fault.members = *members;
  return fault;
}

Parsed<BigBodyFault> parse_action(BigBodyFault fault, const Json& object) {
  const auto status = reply_status(object, fault.status);
  if (!status) {
    return tl::unexpected(status.error());
  }
  fault.status = *status;
  fault.content_type = member<std::string>(object, "content_type").value_or(fault.content_type);
  const auto body_size = member<std::int64_t>(object, "body_size");
  if (!body_size || *body_size < 0) {
    return tl::unexpected(std::string("a big_body needs a `body_size` of 0 or more"));
  }
  fault.body_size = static_cast<std::uint64_t>(*body_size);
  const auto fill = member<std::string>(object, "fill");
  // size() counts bytes, not characters: "é" takes two in UTF-8 and is refused, as is an empty
  // string.
  if (fill && fill->size() != 1) {
    return tl::unexpected(std::string("`fill` must be one byte"));
  }
  fault.fill = fill ? fill->front() : fault.fill;
  fault.content_length = member<bool>(object, "content_length").value_or(fault.content_length);
  return fault;
}

// The action that `name` names, with its members or what is wrong with them; none for a name
// that is no action's.
std::optional<Parsed<FaultAction>> parse_named_action(std::string_view name,
                                                      const Json& object) {
  // Two layers: the optional stays empty when no action has this name, while the Parsed inside
  // holds either the action or the error in its members.
  std::optional<Parsed<FaultAction>> parsed;
  each_action_type([&](auto type) {
    using Action = typename decltype(type)::type;
    if (name != Action::name) {
      return;
    }
    auto action = parse_action(Action{}, object);
    if (action) {
      parsed.emplace(std::move(*action));
    } else {
      parsed.emplace(tl::unexpect, std::move(action.error()));
    }
  });
  return parsed;
}

Parsed<FaultRule> parse_rule(std::string_view body) {
  auto object = parse_json_object(body);
  if (!object) {
    return tl::unexpected(object.error());
  }
  // Has to come before the first member() call, which relies on the types being right.
  if (auto error = wrong_member_type(*object)) {
    return tl::unexpected(std::move(*error));
  }
  const auto action = member<std::string>(*object, "action");
  if (!action) {
    return tl::unexpected(std::string("missing field `action`"));
  }
  auto parsed = parse_named_action(*action, *object);
  if (!parsed) {
    return tl::unexpected("unknown action \"" + *action + "\" (" + action_list() + ")");
  }
  FaultRule rule;
  // Keeps the whole object, so members that no action reads are not refused and show up again in
  // to_json.
  rule.posted = *object;
  rule.method = member<std::string>(*object, "method").value_or("");
  rule.path_prefix = member<std::string>(*object, "path_prefix");
  rule.path_regex = member<std::string>(*object, "path_regex");
  rule.times = member<std::int64_t>(*object, "times").value_or(rule.times);
  const std::int64_t delay_ms = member<std::int64_t>(*object, "delay_ms").value_or(0);
  // Both ends are allowed: 600000 passes, 600001 is refused.
  if (delay_ms < 0 || delay_ms > MAX_DELAY_MS) {
    return tl::unexpected("`delay_ms` must be between 0 and " + std::to_string(MAX_DELAY_MS));
  }
  rule.delay = std::chrono::milliseconds(delay_ms);
  if (rule.path_prefix && rule.path_regex) {
    return tl::unexpected(std::string("give `path_prefix` or `path_regex`, not both"));
  }
  if (rule.times < 1) {
    return tl::unexpected(std::string("`times` must be at least 1"));
  }
  // The action's own error is reported last: a redirect without `location` but with `times` 0 is
  // told about `times`.
  if (!*parsed) {
    return tl::unexpected(parsed->error());
  }
  rule.action = std::move(**parsed);
  return rule;
}
}  // namespace

const char* action_name(const FaultAction& action) noexcept {
  // The decay strips const and reference so that the static `name` can be reached. The pointer
  // refers to static storage and outlives the action.
  return std::visit([](const auto& each) { return std::decay_t<decltype(each)>::name; }, action);
}

Json FaultRule::to_json() const {
  Json j = posted;
  // These overwrite members of the same name in the posted object; `times` appears even where the
  // rule left it to its default of 1.
  j["id"] = id;
  j["times"] = times;
  j["fired"] = fired;
  return j;
}

Parsed<std::uint64_t> FaultRules::add(std::string_view body) {
  auto rule = parse_rule(body);
  if (!rule) {
    return tl::unexpected(rule.error());
  }
  Entry entry{std::move(*rule), std::nullopt};
  if (entry.rule.path_regex) {
    try {
      // Compiled once here, outside the lock, so that a bad pattern is refused at once and take()
      // only has to match.
      entry.regex.emplace(*entry.rule.path_regex, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      return tl::unexpected("invalid `path_regex`: " + std::string(e.what()));
    }
  }
  std::lock_guard lock(mutex_);
  // Numbered under the same lock as the push_back, so ids rise in the order of entries_.
  entry.rule.id = next_id_++;
  const auto id = entry.rule.id;
  entries_.push_back(std::move(entry));
  return id;
}

std::optional<Fault> FaultRules::take(std::string_view method, std::string_view path) {
  // Matching and counting share one lock, so two simultaneous requests cannot both use up a rule's
  // last firing.
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    FaultRule& rule = entry.rule;
    // Used-up rules stay in the list and are passed over, which lets a later rule take effect:
    // with two matching rules of `times` 1, the first request gets the first and the second
    // request the other. The method is compared case-sensitively.
    if (rule.fired >= rule.times || (!rule.method.empty() && rule.method != method)) {
      continue;
    }
    if (rule.path_prefix && !path.starts_with(*rule.path_prefix)) {
      continue;
    }
    // The whole path must match: `/v2/upload` does not match `/v2/upload/init`, but
    // `/v2/upload/.*` does.
    if (entry.regex && !std::regex_match(path.begin(), path.end(), *entry.regex)) {
      continue;
    }
    ++rule.fired;
    // Returns a copy, so the caller can wait out the delay without the lock, and a clear()
    // meanwhile does not affect it.
    return Fault{rule.delay, rule.action};
  }
  return std::nullopt;
}

Json FaultRules::to_json() const {
  std::lock_guard lock(mutex_);
  // Starts as an array so that no rules gives `[]` rather than null.
  Json list = Json::array();
  for (const auto& entry : entries_) {
    list.push_back(entry.rule.to_json());
  }
  return list;
}

void FaultRules::clear() {
  std::lock_guard lock(mutex_);
  // next_id_ keeps counting, so an id is not handed out again after a clear.
  entries_.clear();
}

}  // namespace hushpost::devserver
