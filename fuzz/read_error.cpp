// The error made from a failed reply: two bytes of status, one byte whose low bit says the
// body was cut short, and the body. Whatever the service sends, the message starts with the
// label, names the status, has no cause, and holds no control character that could move
// the terminal's cursor or forge a line of the report.
#include <cstdint>
#include <string>

#include "common/printable.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "service/http.hpp"
#include "service/status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hushpost;
  if (size < 3) return 0;
  constexpr std::string_view label = "POST /v2/upload/init";

  Reply reply;
  reply.status = static_cast<std::int16_t>(data[0] << 8 | data[1]);
  if ((data[2] & 1) != 0) reply.body_error = Error::msg("transfer closed");
  reply.body.assign(fuzz::as_text(data + 3, size - 3));
  const bool cut_short = reply.body_error.has_value();
  const std::string status = status_text(reply.status);

  const Error error = read_error(std::move(reply), label);
  FUZZ_CHECK(error.chain().size() == 1);
  const std::string& message = error.message();
  FUZZ_CHECK(message.starts_with(label));
  if (cut_short) {
    FUZZ_CHECK(message == std::string(label) + " failed: HTTP " + status);
  } else {
    FUZZ_CHECK(message.ends_with(" failed: HTTP " + status) ||
               message.ends_with(" (" + status + ")"));
  }
  FUZZ_CHECK(is_utf8(message));
  for_each_code_point(message, [](UChar32 c, std::size_t, std::size_t) {
    FUZZ_CHECK(!is_control(static_cast<unsigned>(c)));
    return true;
  });
  return 0;
}
