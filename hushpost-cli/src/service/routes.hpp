// The service's routes: for each step its method, path, and the texts its errors carry.
// Thread safety: stateless; a Route is a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hushpost {

struct Route {
  std::string_view method;    // "POST", "PUT" or "GET"
  std::string path;           // appended to the base URL, e.g. "/v2/upload/chunk/5"
  std::string send_context;   // outermost message when the request itself fails
  std::string failure_label;  // handed to read_error for a non-2xx reply; empty for complete
  std::string parse_context;  // outermost message when the reply's body does not read
                              // or parse; empty where nothing is read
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
