// The local service's readers of request bodies and chunk routes. The first byte picks the
// reader; the rest is the body or the route's index text. What a reader accepts must say
// what the body says, and survive being written out and read again.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "request_json.hpp"
#include "wire_records.hpp"

namespace {

using namespace hushpost::devserver;

// The member as the generic object reader sees it.
void check_member(std::string_view body, const char* name, const std::string& value) {
  const auto object = parse_json_object(body);
  FUZZ_CHECK(object && object->at(name) == value);
}

// Decimal digits without sign or leading zeros, within 32 bits.
bool is_chunk_index(std::string_view text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0')) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value <= UINT32_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = hushpost::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      if (const auto object = parse_json_object(body)) {
        FUZZ_CHECK(object->is_object());
        const auto again = parse_json_object(object->dump());
        FUZZ_CHECK(again && *again == *object);
      }
      break;
    case 1:
      if (const auto req = read_upload_init_req(body)) {
        Json written = Json::object();
        write_upload_init_members(*req, written);
        const auto again = read_upload_init_req(written.dump());
        FUZZ_CHECK(again && *again == *req);
      }
      break;
    case 2:
      if (const auto req = read_session_req(body))
        check_member(body, "session_id", req->session_id);
      break;
    case 3:
      if (const auto req = read_download_challenge_req(body)) {
        check_member(body, "drop_key", req->drop_key);
      }
      break;
    case 4:
      if (const auto req = read_download_start_req(body)) {
        check_member(body, "drop_key", req->drop_key);
        check_member(body, "challenge_token", req->challenge_token);
        check_member(body, "proof_b64", req->proof_b64);
      }
      break;
    default: {
      const auto index = parse_chunk_index(body);
      FUZZ_CHECK(index.has_value() == is_chunk_index(body));
      if (index) FUZZ_CHECK(std::to_string(*index) == body);
    }
  }
  return 0;
}
