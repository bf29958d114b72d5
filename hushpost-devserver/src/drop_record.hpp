// A drop as the service keeps it: the fields of its init request plus the service's own state,
// and the JSON form it is stored in. Thread safety: plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "request_json.hpp"
#include "wire_records.hpp"

namespace hushpost::devserver {

// The init request's members as the uploader sent them, plus the service's own state.
struct DropRecord : UploadInitReq {
  std::string drop_key;
  std::int64_t created_at_unix = 0;
  bool finalized = false;  // only finalized drops can be downloaded
  std::int64_t download_count = 0;

  friend bool operator==(const DropRecord&, const DropRecord&) = default;
};

// The stored form as a JSON object (with its "format" member), and as text.
[[nodiscard]] Json record_json(const DropRecord& record);
[[nodiscard]] std::string record_to_json(const DropRecord& record);
[[nodiscard]] Parsed<DropRecord> record_from_json(std::string_view text);

}  // namespace hushpost::devserver
