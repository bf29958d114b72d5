// curl's callbacks for one request: heads, the body into its sink, the PUT body.
#include "service/transfer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/interrupt.hpp"
#include "service/ascii.hpp"
#include "service/http.hpp"

namespace hushpost::detail {

bool Transfer::begin_body(long final_status) {
  final_head = true;
  status = final_status;
  if (!success_status(status)) {
    sink = BodySink::collect(body, ERROR_REPLY_LIMIT);
  } else if (route->reply_body == ReplyBody::discard) {
    sink = BodySink::discard(route->reply_limit);
  } else if (*consume) {
    sink = BodySink::stream(*consume, route->reply_limit);
  } else {
    sink = BodySink::collect(body, route->reply_limit);
  }
  if (content_length) failure = sink->announce(*content_length);
  return !failure;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  t.moving();  // head bytes are not in curl's counts
  if (line.starts_with("HTTP/")) {
    t.location = false;
    t.content_length.reset();
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    // End of a head. Interim (1xx) heads and redirects that curl follows come before
    // the reply that ends the request; curl follows any 3xx that names a Location.
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !(status >= 300 && status <= 399 && t.location)) {
      if (!t.begin_body(status)) return 0;
    }
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = ascii::trim(line.substr(colon + 1));
  if (ascii::iequals(name, "location")) {
    t.location = !value.empty();
  } else if (ascii::iequals(name, "content-length")) {
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // A number too large to hold is larger than any limit.
    if (ec == std::errc::result_out_of_range) length = UINT64_MAX;
    if ((ec == std::errc() || ec == std::errc::result_out_of_range) &&
        end == value.data() + value.size()) {
      t.content_length = std::max(t.content_length.value_or(0), length);
    }
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.sink) {
    // curl passes on no body before the head that ends the request; should it, the
    // body still goes through a sink with a limit.
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    if (!t.begin_body(status)) return 0;
  }
  const crypto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(data), size * count);
  if (auto failed = t.sink->take(bytes)) {
    t.failure = std::move(failed);
    return 0;
  }
  return bytes.size();
}

std::size_t on_upload_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = std::min(size * count, t.upload.size() - t.uploaded);
  std::memcpy(buffer, t.upload.data() + t.uploaded, n);
  t.uploaded += n;
  return n;
}

// Lets curl send the body again, e.g. to the target of a 307 redirect.
int on_upload_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t.upload.size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  t.uploaded = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  if (interrupted()) {
    t.failure = interruption();
    return 1;
  }
  if (t.abort != nullptr && t.abort->raised()) {
    t.failure = request_cut();
    return 1;
  }
  if (downloaded + uploaded != t.moved) {
    t.moved = downloaded + uploaded;
    t.moving();
    return 0;
  }
  if (std::chrono::steady_clock::now() - t.last_moved < t.stall_limit) return 0;
  // The same outer message as curl's own time limits.
  const auto seconds = t.stall_limit.count();
  t.failure = Error::msg("nothing sent or received for " + std::to_string(seconds) +
                         (seconds == 1 ? " second" : " seconds"))
                  .context(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  return 1;
}

int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->moving();
  return CURL_PREREQFUNC_OK;
}

}  // namespace hushpost::detail
