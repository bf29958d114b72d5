// The request log of the test controls: what reached each /v2 route and how it was answered.
// Thread-safe: one mutex guards the entries.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "request_json.hpp"

namespace hushpost::devserver {

class RequestLog {
 public:
  // Oldest entries are dropped beyond this many, so a long benchmark cannot exhaust memory.
  static constexpr std::size_t MAX_ENTRIES = 100000;

  // Logs the request with its body (req.body, or the one a content reader read) and returns
  // its sequence number.
  std::uint64_t record(const httplib::Request& req, std::string_view body);

  // How the request was answered: the status sent (none when the connection was closed
  // without a reply) and the fault that fired, if any.
  void set_outcome(std::uint64_t seq, std::optional<int> status, std::string_view fault);

  // [{"seq", "method", "path", "target", "headers": {lower-case name: value}, "body_len",
  //   "body_sha256", "json" (when the body is JSON; a plaintext_check_b64 member masked),
  //   "status", "fault"}], oldest first.
  [[nodiscard]] Json to_json() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_seq_ = 1;
  std::deque<Json> entries_;
};

}  // namespace hushpost::devserver
