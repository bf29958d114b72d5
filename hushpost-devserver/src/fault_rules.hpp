// Fault rules of the test controls: for a method and path, answer with a given status, close
// the connection without a reply, cut the reply body short, delay, redirect, replace members
// of the route's JSON reply, or stream a body of a given size; each rule fires a given number
// of times. Thread-safe: one mutex guards the rules.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "request_json.hpp"

namespace hushpost::devserver {

enum class FaultAction { status, close, truncate, delay, redirect, patch_json, big_body };

struct FaultRule {
  std::uint64_t id = 0;
  std::string method;  // empty: any method
  std::optional<std::string> path_prefix;
  std::optional<std::string> path_regex;  // matched against the whole path
  FaultAction action = FaultAction::status;
  int status = 500;                               // status, big_body: the reply's; redirect: 3xx
  std::optional<std::string> body;                // status: the reply body (default an ApiError)
  std::string content_type = "application/json";  // status, big_body
  std::optional<std::uint64_t> after_bytes;  // truncate: bytes sent (default half the body)
  std::int64_t delay_ms = 0;
  std::string location;  // redirect
  Json members = Json::object();  // patch_json: set in the route's JSON reply
  std::uint64_t body_size = 0;    // big_body: bytes of `fill`
  bool content_length = true;     // big_body: announce the size, or send chunked
  char fill = 'x';
  std::int64_t times = 1;
  std::int64_t fired = 0;
  Json posted;  // the rule as it was added

  // The rule as it was added, with its id, times and how often it has fired.
  [[nodiscard]] Json to_json() const;
};

[[nodiscard]] const char* action_name(FaultAction action) noexcept;

class FaultRules {
 public:
  // Adds a rule from its JSON form; returns its id, or what is wrong with it.
  [[nodiscard]] Parsed<std::uint64_t> add(std::string_view body);

  // The first rule with firings left that matches, counted as fired.
  [[nodiscard]] std::optional<FaultRule> take(std::string_view method, std::string_view path);

  [[nodiscard]] Json to_json() const;
  void clear();

 private:
  struct Entry {
    FaultRule rule;
    std::optional<std::regex> regex;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<Entry> entries_;
};

}  // namespace hushpost::devserver
