// Fault rules of the test controls: for a method and path, answer with a given status, close
// the connection without a reply, cut the reply body short, answer normally, redirect, replace
// members of the route's JSON reply, or stream a body of a given size, each after an optional
// wait; each rule fires a given number of times. Each action is a type of its own holding
// exactly what it needs; fault_actions.* carries them out. Thread-safe: one mutex guards the
// rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "request_json.hpp"

namespace hushpost::devserver {

// Answers with this status and body instead of the route.
struct StatusFault {
  static constexpr const char* name = "status";
  int status = 500;
  std::optional<std::string> body;  // none: an ApiError
  std::string content_type = "application/json";
};

// Closes the connection without a reply.
struct CloseFault {
  static constexpr const char* name = "close";
};

// Sends the route's reply head with its full length, then only part of the body.
struct TruncateFault {
  static constexpr const char* name = "truncate";
  std::optional<std::uint64_t> after_bytes;  // none: half the body
};

// Lets the route answer (after the rule's wait, which is the point of this action).
struct DelayFault {
  static constexpr const char* name = "delay";
};

// Answers a 3xx with a Location and no body.
struct RedirectFault {
  static constexpr const char* name = "redirect";
  int status = 302;
  std::string location;
};

// Sets these members in the route's JSON reply.
struct PatchJsonFault {
  static constexpr const char* name = "patch_json";
  Json members;
};

// Answers a streamed body of body_size bytes of fill.
struct BigBodyFault {
  static constexpr const char* name = "big_body";
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::uint64_t body_size = 0;
  bool content_length = true;  // announce the size, or send chunked
  char fill = 'x';
};

// In the order error messages list them.
using FaultAction = std::variant<StatusFault, CloseFault, TruncateFault, DelayFault,
                                 RedirectFault, PatchJsonFault, BigBodyFault>;

[[nodiscard]] const char* action_name(const FaultAction& action) noexcept;

// What a rule does to a request it fires on: waits `delay` (cut short when the client hangs
// up, which drops the request unanswered), then carries out `action`.
struct Fault {
  std::chrono::milliseconds delay{0};
  FaultAction action;
};

struct FaultRule {
  std::uint64_t id = 0;
  std::string method;  // empty: any method
  std::optional<std::string> path_prefix;
  std::optional<std::string> path_regex;  // matched against the whole path
  FaultAction action;
  std::chrono::milliseconds delay{0};
  std::int64_t times = 1;
  std::int64_t fired = 0;
  Json posted;  // the rule as it was added

  // The rule as it was added, with its id, times and how often it has fired.
  [[nodiscard]] Json to_json() const;
};

class FaultRules {
 public:
  // Adds a rule from its JSON form; returns its id, or what is wrong with it.
  [[nodiscard]] Parsed<std::uint64_t> add(std::string_view body);

  // The fault of the first rule with firings left that matches, counted as fired.
  [[nodiscard]] std::optional<Fault> take(std::string_view method, std::string_view path);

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
