// Writing and strict reading of the wire records.
#include "wire/records.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "wire/json_reader.hpp"

namespace hushpost {

namespace {

using detail::JsonField;

// Members keep their insertion order. Texts are valid UTF-8 by construction; should one
// not be, its bad bytes are replaced rather than failing a write that cannot fail.
std::string dump(const nlohmann::ordered_json& json) {
  // Indent -1 keeps the text on one line, and `false` leaves non-ASCII characters unescaped. The
  // `replace` handler writes U+FFFD for bad bytes, where the library's default handler would
  // throw.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// N must equal the number of entries listed. More entries than N fail to compile, but fewer
// compile: a Layout<3> given two would end with an empty name and a null string target.
template <std::size_t N>
struct Layout {
  std::string_view name;
  std::array<JsonField, N> fields;
};

// Each reply record's name and fields, in field order.
Layout<2> layout(UploadInitResp& r) {
  // The targets point into `r`, so the layout is usable only while that record stays alive and in
  // place.
  return {"UploadInitResp", {{{"drop_key", &r.drop_key}, {"session_id", &r.session_id}}}};
}
Layout<1> layout(UploadFinalizeResp& r) {
  return {"UploadFinalizeResp", {{{"drop_key", &r.drop_key}}}};
}
Layout<5> layout(DownloadChallengeResp& r) {
  return {"DownloadChallengeResp",
          {{{"encrypted_check_b64", &r.encrypted_check_b64},
            {"salt_b64", &r.salt_b64},
            {"argon2_params_str", &r.argon2_params_str},
            {"challenge_token", &r.challenge_token},
            {"challenge_nonce_b64", &r.challenge_nonce_b64}}}};
}
Layout<5> layout(DownloadStartResp& r) {
  // The order here fixes the array form: the third value goes to `chunk_count` and the fourth to
  // `multi_use`, so swapping entries changes how arrays are read.
  return {"DownloadStartResp",
          {{{"session_id", &r.session_id},
            {"encrypted_metadata_b64", &r.encrypted_metadata_b64},
            {"chunk_count", &r.chunk_count},
            {"multi_use", &r.multi_use},
            {"expires_at_unix", &r.expires_at_unix}}}};
}
Layout<2> layout(ApiError& r) {
  return {"ApiError", {{{"error", &r.error}, {"retry_after_secs", &r.retry_after_secs}}}};
}
Layout<3> layout(MetadataPlaintext& r) {
  // Every target is optional, so an object with none of these members still reads, leaving all
  // three empty.
  return {
      "MetadataPlaintext",
      {{{"filename", &r.filename}, {"file_size", &r.file_size}, {"compression", &r.compression}}}};
}

}  // namespace

std::string to_json(const UploadInitReq& req) {
  // The value starts as null and becomes an object at the first assignment by name. The order of
  // the assignments is the order on the wire.
  nlohmann::ordered_json json;
  json["encrypted_metadata_b64"] = req.encrypted_metadata_b64;
  json["encrypted_check_b64"] = req.encrypted_check_b64;
  json["plaintext_check_b64"] = req.plaintext_check_b64;
  json["salt_b64"] = req.salt_b64;
  json["argon2_params_str"] = req.argon2_params_str;
  json["chunk_size"] = req.chunk_size;
  json["chunk_count"] = req.chunk_count;
  json["expires_at_unix"] = req.expires_at_unix;
  json["multi_use"] = req.multi_use;
  return dump(json);
}

std::string to_json(const UploadFinalizeReq& req) {
  nlohmann::ordered_json json;
  json["session_id"] = req.session_id;
  return dump(json);
}

std::string to_json(const DownloadChallengeReq& req) {
  nlohmann::ordered_json json;
  json["drop_key"] = req.drop_key;
  return dump(json);
}

std::string to_json(const DownloadStartReq& req) {
  nlohmann::ordered_json json;
  json["drop_key"] = req.drop_key;
  json["challenge_token"] = req.challenge_token;
  json["proof_b64"] = req.proof_b64;
  return dump(json);
}

std::string to_json(const DownloadCompleteReq& req) {
  nlohmann::ordered_json json;
  json["session_id"] = req.session_id;
  return dump(json);
}

// The members are inserted in ascending order of their names, which is the order the
// metadata is written in.
std::string to_json(const UploadMetadata& metadata) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // An unset compression leaves the member out instead of writing null, so the text then begins
  // with `content_type`.
  if (metadata.compression) json["compression"] = *metadata.compression;
  json["content_type"] = metadata.content_type;
  json["file_size"] = metadata.file_size;
  json["filename"] = metadata.filename;
  return dump(json);
}

template <class T>
tl::expected<T, std::string> read_json(std::string_view text) {
  T record{};
  // The overload is picked by T and must be declared above this template. Its fields point into
  // the local `record`, which the next call fills through them.
  const auto described = layout(record);
  if (auto error = detail::read_record(text, described.name, described.fields)) {
    // A partly filled record is dropped here, so the caller gets either a complete record or the
    // message alone.
    return tl::unexpected(std::move(*error));
  }
  return record;
}

// The template's body is visible only in this source, so each record type needs its instantiation
// here to link from elsewhere. A new one also needs a `layout` overload.
template tl::expected<UploadInitResp, std::string> read_json<UploadInitResp>(std::string_view);
template tl::expected<UploadFinalizeResp, std::string> read_json<UploadFinalizeResp>(
    std::string_view);
template tl::expected<DownloadChallengeResp, std::string> read_json<DownloadChallengeResp>(
    std::string_view);
template tl::expected<DownloadStartResp, std::string> read_json<DownloadStartResp>(
    std::string_view);
template tl::expected<ApiError, std::string> read_json<ApiError>(std::string_view);
template tl::expected<MetadataPlaintext, std::string> read_json<MetadataPlaintext>(
    std::string_view);

}  // namespace hushpost
