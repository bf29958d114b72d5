// Parsing, matching and counting of fault rules.
#include "fault_rules.hpp"

namespace hushpost::devserver {

namespace {
constexpr std::int64_t MAX_DELAY_MS = 10 * 60 * 1000;
constexpr const char* BIG_BODY_CONTENT_TYPE = "application/octet-stream";

// Every action by its name in the rules, in the order error messages list them.
constexpr std::pair<FaultAction, const char*> ACTION_NAMES[] = {
    {FaultAction::status, "status"},     {FaultAction::close, "close"},
    {FaultAction::truncate, "truncate"}, {FaultAction::delay, "delay"},
    {FaultAction::redirect, "redirect"}, {FaultAction::patch_json, "patch_json"},
    {FaultAction::big_body, "big_body"},
};

std::optional<FaultAction> parse_action(std::string_view name) {
  for (const auto& [action, action_text] : ACTION_NAMES) {
    if (name == action_text) {
      return action;
    }
  }
  return std::nullopt;
}

std::string action_list() {
  std::string list;
  for (const auto& [action, action_text] : ACTION_NAMES) {
    list += list.empty() ? action_text : std::string(", ") + action_text;
  }
  return list;
}

// Optional members: absent or null leaves the default; otherwise the type must be exact.
template <class T>
Parsed<std::optional<T>> optional_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    return std::optional<T>{};
  }
  Parsed<T> value;
  if constexpr (std::is_same_v<T, std::string>) {
    value = member_string(object, name);
  } else if constexpr (std::is_same_v<T, bool>) {
    value = member_bool(object, name);
  } else {
    value = member_int64(object, name);
  }
  if (!value) {
    return tl::unexpected(value.error());
  }
  return std::optional<T>(std::move(*value));
}

Parsed<FaultRule> parse_rule(std::string_view body) {
  auto object = parse_json_object(body);
  if (!object) {
    return tl::unexpected(object.error());
  }
  FaultRule rule;
  rule.posted = *object;
  std::string error;
  auto text = [&](const char* name) {
    auto v = optional_member<std::string>(*object, name);
    if (!v && error.empty()) {
      error = v.error();
    }
    return v ? *v : std::nullopt;
  };
  auto number = [&](const char* name) {
    auto v = optional_member<std::int64_t>(*object, name);
    if (!v && error.empty()) {
      error = v.error();
    }
    return v ? *v : std::nullopt;
  };
  auto flag = [&](const char* name) {
    auto v = optional_member<bool>(*object, name);
    if (!v && error.empty()) {
      error = v.error();
    }
    return v ? *v : std::nullopt;
  };

  const auto action = text("action");
  rule.method = text("method").value_or("");
  rule.path_prefix = text("path_prefix");
  rule.path_regex = text("path_regex");
  rule.body = text("body");
  const auto content_type = text("content_type");
  rule.location = text("location").value_or("");
  const auto status = number("status");
  const auto after_bytes = number("after_bytes");
  rule.delay_ms = number("delay_ms").value_or(0);
  rule.times = number("times").value_or(1);
  const auto body_size = number("body_size");
  rule.content_length = flag("content_length").value_or(true);
  const auto fill = text("fill");
  if (!error.empty()) {
    return tl::unexpected(error);
  }
  if (const auto members = object->find("members"); members != object->end()) {
    if (!members->is_object()) {
      return tl::unexpected(std::string("`members` must be an object"));
    }
    rule.members = *members;
  }

  if (!action) {
    return tl::unexpected(std::string("missing field `action`"));
  }
  const auto parsed_action = parse_action(*action);
  if (!parsed_action) {
    return tl::unexpected("unknown action \"" + *action + "\" (" + action_list() + ")");
  }
  rule.action = *parsed_action;
  if (rule.path_prefix && rule.path_regex) {
    return tl::unexpected(std::string("give `path_prefix` or `path_regex`, not both"));
  }
  if (rule.times < 1) {
    return tl::unexpected(std::string("`times` must be at least 1"));
  }
  if (after_bytes) {
    if (*after_bytes < 0) {
      return tl::unexpected(std::string("`after_bytes` must not be negative"));
    }
    rule.after_bytes = static_cast<std::uint64_t>(*after_bytes);
  }
  rule.content_type = content_type.value_or(
      rule.action == FaultAction::big_body ? BIG_BODY_CONTENT_TYPE : rule.content_type);
  switch (rule.action) {
    case FaultAction::status:
    case FaultAction::big_body: {
      const std::int64_t code = status.value_or(rule.action == FaultAction::status ? 500 : 200);
      if (code < 100 || code > 599) {
        return tl::unexpected(std::string("`status` must be between 100 and 599"));
      }
      rule.status = static_cast<int>(code);
      if (rule.action == FaultAction::status) {
        break;
      }
      if (!body_size || *body_size < 0) {
        return tl::unexpected(std::string("a big_body needs a `body_size` of 0 or more"));
      }
      rule.body_size = static_cast<std::uint64_t>(*body_size);
      if (fill && fill->size() != 1) {
        return tl::unexpected(std::string("`fill` must be one byte"));
      }
      rule.fill = fill ? fill->front() : rule.fill;
      break;
    }
    case FaultAction::redirect: {
      const std::int64_t code = status.value_or(302);
      if (code < 300 || code > 399) {
        return tl::unexpected(std::string("a redirect needs a 3xx `status`"));
      }
      rule.status = static_cast<int>(code);
      if (rule.location.empty()) {
        return tl::unexpected(std::string("a redirect needs a `location`"));
      }
      break;
    }
    case FaultAction::delay:
      if (rule.delay_ms < 0 || rule.delay_ms > MAX_DELAY_MS) {
        return tl::unexpected("`delay_ms` must be between 0 and " + std::to_string(MAX_DELAY_MS));
      }
      break;
    case FaultAction::patch_json:
      if (rule.members.empty()) {
        return tl::unexpected(std::string("a patch_json needs a non-empty `members` object"));
      }
      break;
    case FaultAction::close:
    case FaultAction::truncate:
      break;
  }
  return rule;
}
}  // namespace

const char* action_name(FaultAction action) noexcept {
  for (const auto& [each, action_text] : ACTION_NAMES) {
    if (each == action) {
      return action_text;
    }
  }
  return "?";
}

Json FaultRule::to_json() const {
  Json j = posted;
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
      entry.regex.emplace(*entry.rule.path_regex, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      return tl::unexpected("invalid `path_regex`: " + std::string(e.what()));
    }
  }
  std::lock_guard lock(mutex_);
  entry.rule.id = next_id_++;
  const auto id = entry.rule.id;
  entries_.push_back(std::move(entry));
  return id;
}

std::optional<FaultRule> FaultRules::take(std::string_view method, std::string_view path) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    FaultRule& rule = entry.rule;
    if (rule.fired >= rule.times || (!rule.method.empty() && rule.method != method)) {
      continue;
    }
    if (rule.path_prefix && !path.starts_with(*rule.path_prefix)) {
      continue;
    }
    if (entry.regex && !std::regex_match(path.begin(), path.end(), *entry.regex)) {
      continue;
    }
    ++rule.fired;
    return rule;
  }
  return std::nullopt;
}

Json FaultRules::to_json() const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto& entry : entries_) {
    list.push_back(entry.rule.to_json());
  }
  return list;
}

void FaultRules::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace hushpost::devserver
