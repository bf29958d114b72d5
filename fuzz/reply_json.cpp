// The client's strict JSON reader, over every reply record and the metadata plaintext.
// The first byte picks the record; the rest is the text. A text it accepts must be JSON
// that an independent parser accepts too, holding the same values; a text it refuses must
// get a message whose position lies inside the text.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "wire/records.hpp"

namespace {

using namespace hushpost;
using nlohmann::json;

template <class T, class M>
struct Field {
  const char* name;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(const char* name, M T::*member) {
  return {name, member};
}

constexpr auto layout(const UploadInitResp*) {
  return std::tuple(field("drop_key", &UploadInitResp::drop_key),
                    field("session_id", &UploadInitResp::session_id));
}
constexpr auto layout(const UploadFinalizeResp*) {
  return std::tuple(field("drop_key", &UploadFinalizeResp::drop_key));
}
constexpr auto layout(const DownloadChallengeResp*) {
  using R = DownloadChallengeResp;
  return std::tuple(field("encrypted_check_b64", &R::encrypted_check_b64),
                    field("salt_b64", &R::salt_b64),
                    field("argon2_params_str", &R::argon2_params_str),
                    field("challenge_token", &R::challenge_token),
                    field("challenge_nonce_b64", &R::challenge_nonce_b64));
}
constexpr auto layout(const DownloadStartResp*) {
  using R = DownloadStartResp;
  return std::tuple(field("session_id", &R::session_id),
                    field("encrypted_metadata_b64", &R::encrypted_metadata_b64),
                    field("chunk_count", &R::chunk_count), field("multi_use", &R::multi_use),
                    field("expires_at_unix", &R::expires_at_unix));
}
constexpr auto layout(const ApiError*) {
  return std::tuple(field("error", &ApiError::error),
                    field("retry_after_secs", &ApiError::retry_after_secs));
}
constexpr auto layout(const MetadataPlaintext*) {
  using R = MetadataPlaintext;
  return std::tuple(field("filename", &R::filename), field("file_size", &R::file_size),
                    field("compression", &R::compression));
}

// The value that was read equals the one the independent parser found (nullptr: absent).
void check_same(const json* found, const std::string& value) {
  FUZZ_CHECK(found != nullptr && found->is_string() && found->get<std::string>() == value);
  FUZZ_CHECK(is_utf8(value));
}
void check_same(const json* found, bool value) {
  FUZZ_CHECK(found != nullptr && found->is_boolean() && found->get<bool>() == value);
}
template <class Int>
requires std::is_integral_v<Int>
void check_same(const json* found, Int value) {
  FUZZ_CHECK(found != nullptr && found->is_number_integer() && found->get<Int>() == value);
}
template <class V>
void check_same(const json* found, const std::optional<V>& value) {
  if (!value) {
    FUZZ_CHECK(found == nullptr || found->is_null());
  } else {
    check_same(found, *value);
  }
}

template <class T>
void check_values(const json& parsed, const T& record) {
  std::size_t index = 0;
  std::apply(
      [&](auto... field) {
        ((check_same(parsed.is_object()
                         ? (parsed.contains(field.name) ? &parsed.at(field.name) : nullptr)
                         : &parsed.at(index++),
                     record.*(field.member))),
         ...);
      },
      layout(static_cast<const T*>(nullptr)));
}

std::size_t read_number(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  FUZZ_CHECK(ec == std::errc{} && end == text.data() + text.size());
  return value;
}

// "... at line L column C": line L exists and column C is within it (0: nothing read yet).
void check_position(std::string_view text, std::string_view message) {
  const std::size_t at = message.rfind(" at line ");
  const std::size_t column_at = message.rfind(" column ");
  FUZZ_CHECK(at != std::string_view::npos && column_at != std::string_view::npos && column_at > at);
  const std::size_t line = read_number(message.substr(at + 9, column_at - at - 9));
  const std::size_t column = read_number(message.substr(column_at + 8));
  FUZZ_CHECK(line >= 1);
  std::size_t line_start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t nl = text.find('\n', line_start);
    FUZZ_CHECK(nl != std::string_view::npos);
    line_start = nl + 1;
  }
  const std::size_t line_end = std::min(text.find('\n', line_start), text.size());
  // The offending byte may be the newline that ends the line.
  FUZZ_CHECK(column <= line_end - line_start + 1);
}

template <class T>
void read(std::string_view text) {
  const auto record = read_json<T>(text);
  if (!record) {
    check_position(text, record.error());
    FUZZ_CHECK(is_utf8(record.error()));
    return;
  }
  json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::out_of_range& e) {
    // A number beyond the range of a double is valid JSON that only the other parser
    // refuses; anything else it refuses is a text we should not have accepted.
    FUZZ_CHECK(e.id == 406);
    return;
  }
  FUZZ_CHECK(parsed.is_object() || parsed.is_array());
  check_values(parsed, *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = hushpost::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      read<UploadInitResp>(text);
      break;
    case 1:
      read<UploadFinalizeResp>(text);
      break;
    case 2:
      read<DownloadChallengeResp>(text);
      break;
    case 3:
      read<DownloadStartResp>(text);
      break;
    case 4:
      read<ApiError>(text);
      break;
    default:
      read<MetadataPlaintext>(text);
  }
  return 0;
}
