// The service's routes: for each step its method, path, the texts its errors carry and
// how much of its reply the client takes in.
// Thread safety: stateless; a Route is a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hushpost {

// Reply limits. A reply body longer than its limit fails, so a broken or hostile service
// cannot make the client hold more than this.
//
// A JSON record: the largest, the start reply, is Base64 of sealed metadata (a file name
// and three short members) plus a few short texts, a few KiB at most.
inline constexpr std::size_t JSON_REPLY_LIMIT = std::size_t{1} << 20;
// An error reply, read by read_error on every route: an ApiError, or the short page of a
// proxy or gateway.
inline constexpr std::size_t ERROR_REPLY_LIMIT = std::size_t{1} << 20;
// A chunk: CHUNK_REPLY_LIMIT (service/protocol.hpp).

// What becomes of a success reply's body.
enum class ReplyBody {
  read,     // collected, or handed to the caller's consumer as it arrives
  discard,  // dropped as it arrives, never buffered
};

struct Route {
  std::string_view method;    // "POST", "PUT" or "GET"
  std::string path;           // appended to the base URL, e.g. "/v2/upload/chunk/5"
  std::string send_context;   // outermost message when the request itself fails
  std::string failure_label;  // handed to read_error for a non-2xx reply; empty for complete
  std::string parse_context;  // outermost message when the reply's body does not read
                              // or parse; empty where nothing is read
  ReplyBody reply_body = ReplyBody::read;
  std::size_t reply_limit = 0;  // most bytes of a success reply's body; a longer one fails
};

namespace routes {

[[nodiscard]] Route upload_init();
[[nodiscard]] Route upload_chunk(std::uint32_t index);
[[nodiscard]] Route upload_finalize();
[[nodiscard]] Route download_challenge();
[[nodiscard]] Route download_start();
[[nodiscard]] Route download_chunk(std::uint32_t index);
[[nodiscard]] Route download_complete();

}  // namespace routes

}  // namespace hushpost
