// Writing the results as JSON.
#include "front/json_output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

namespace hushpost {
namespace {

// Paths and messages may hold bytes that are not UTF-8; they are replaced, not refused.
std::string dump_line(const nlohmann::ordered_json& json) {
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string upload_result_json(const UploadResult& result, const SecretText* generated) {
  nlohmann::ordered_json json;
  json["drop_key"] = result.drop_key;
  json["expires_at_unix"] = result.expires_at_unix;
  json["multi_use"] = result.multi_use;
  json["file_size"] = result.file_size;
  json["payload_size"] = result.payload_size;
  json["compressed"] = result.compressed;
  json["chunk_count"] = result.chunk_count;
  std::string text = dump_line(json);
  if (generated != nullptr) {
    // Added here rather than through the JSON library, so the password is in one buffer
    // that the caller wipes. A generated password needs no escaping.
    // Room for all of it first, so no copy of the password is left behind by a move.
    constexpr std::string_view NAME = ",\"password\":\"";
    text.reserve(text.size() + NAME.size() + generated->view().size() + 1);
    const std::size_t at = text.size() - 2;  // before "}\n"
    text.insert(at, "\"");
    text.insert(at, generated->view());
    text.insert(at, NAME);
  }
  return text;
}

std::string download_result_json(const DownloadResult& result) {
  nlohmann::ordered_json json;
  json["path"] = result.path;
  json["bytes"] = result.bytes;
  json["multi_use"] = result.multi_use;
  json["still_available"] = result.still_available;
  return dump_line(json);
}

std::string failure_json(const Error& error) {
  nlohmann::ordered_json json;
  json["error"] = error.message();
  json["causes"] = nlohmann::ordered_json::array();
  for (std::size_t i = 1; i < error.chain().size(); ++i) json["causes"].push_back(error.chain()[i]);
  if (const auto& kept = error.kept_upload()) {
    json["upload_state"] = {{"chunks_sent", kept->chunks_sent}, {"chunk_count", kept->chunk_count}};
  }
  return dump_line(json);
}

Result<void> print_stdout(const std::string& text, const std::string& what) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return fail(Error::msg(std::strerror(errno)).context(what));
  }
  return {};
}

}  // namespace hushpost
