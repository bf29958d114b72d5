// One request's data as curl's callbacks see it, and the callbacks: the reply's heads,
// its body, the PUT body handed out piece by piece, and the watch for a stalled transfer.
// Thread safety: a Transfer serves one request, on the thread that runs it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "common/error.hpp"
#include "hushpost/bytes.hpp"
#include "service/body_sink.hpp"
#include "service/routes.hpp"

namespace hushpost {
class AbortFlag;
}

namespace hushpost::detail {

struct Transfer {
  CURL* handle = nullptr;
  const Route* route = nullptr;
  const BodyConsumer* consume = nullptr;
  crypto::ByteView upload;  // the PUT body, handed out piece by piece
  std::size_t uploaded = 0;
  std::string body;
  std::optional<BodySink> sink;  // chosen when the head of the reply that ends the request arrives
  std::optional<Error> failure;  // why a callback stopped the transfer
  bool location = false;         // the head being read names a redirect target
  std::optional<std::uint64_t> content_length;  // the largest the head being read announces
  bool final_head = false;  // the head of the reply that ends the request arrived
  long status = 0;
  std::chrono::seconds stall_limit{};
  const AbortFlag* abort = nullptr;                  // cuts the transfer once raised
  std::chrono::steady_clock::time_point last_moved;  // a connection made, a byte moved
  curl_off_t moved = 0;                              // bytes sent and received, as curl counts

  // Something moved: the stall limit counts from now.
  void moving() noexcept { last_moved = std::chrono::steady_clock::now(); }

  // The head of the reply that ends the request arrived: its status decides where the
  // body goes. False when the announced body is refused.
  [[nodiscard]] bool begin_body(long final_status);
};

// curl's callbacks; `user` is the Transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_upload_read(char* buffer, std::size_t size, std::size_t count, void* user);
int on_upload_seek(void* user, curl_off_t offset, int origin);
// Ends the transfer once the program is interrupted, its AbortFlag is raised, or nothing
// has moved for the stall limit.
int on_progress(void* user, curl_off_t download_total, curl_off_t downloaded,
                curl_off_t upload_total, curl_off_t uploaded);
// A connection is ready for the request (made, or taken from the pool).
int on_connected(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port);

}  // namespace hushpost::detail
