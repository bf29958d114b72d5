// Request log entries: headers, body length and digest, the parsed JSON body.
#include "request_log.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace hushpost::devserver {

namespace {
// Bodies above this size are not parsed as JSON: JSON requests of the contract are small.
constexpr std::size_t MAX_LOGGED_JSON = 1024 * 1024;

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < len; ++i) {
    text.push_back(HEX[digest[i] >> 4]);
    text.push_back(HEX[digest[i] & 0xf]);
  }
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The plain check value answers the drop's challenge for anyone who reads it, so the log shows
// only its length: each character becomes "*" (a value that is not text becomes "*").
void mask_plain_check(Json& body) {
  const auto it = body.find("plaintext_check_b64");
  if (it == body.end()) {
    return;
  }
  *it = it->is_string() ? std::string(it->get_ref<const std::string&>().size(), '*')
                        : std::string("*");
}

// cpp-httplib adds the peer's and its own address to the request headers; they were not sent.
bool added_by_server(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}
}  // namespace

std::uint64_t RequestLog::record(const httplib::Request& req, std::string_view body) {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    if (added_by_server(name)) {
      continue;
    }
    auto& slot = headers[lower(name)];
    // Repeated headers are joined as HTTP allows, so a duplicate stays visible.
    slot = slot.is_null() ? Json(value) : Json(slot.get<std::string>() + ", " + value);
  }
  Json entry = {
      {"method", req.method},
      {"path", req.path},
      {"target", req.target},
      {"headers", std::move(headers)},
      {"body_len", body.size()},
      {"body_sha256", sha256_hex(body)},
      {"status", nullptr},
      {"fault", nullptr},
  };
  if (!body.empty() && body.size() <= MAX_LOGGED_JSON) {
    Json parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_discarded()) {
      if (parsed.is_object()) {
        mask_plain_check(parsed);
      }
      entry["json"] = std::move(parsed);
    }
  }
  std::lock_guard lock(mutex_);
  const std::uint64_t seq = next_seq_++;
  entry["seq"] = seq;
  entries_.push_back(std::move(entry));
  if (entries_.size() > MAX_ENTRIES) {
    entries_.pop_front();
  }
  return seq;
}

void RequestLog::set_outcome(std::uint64_t seq, std::optional<int> status,
                             std::string_view fault) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if ((*it)["seq"] == seq) {
      (*it)["status"] = status ? Json(*status) : Json(nullptr);
      (*it)["fault"] = fault.empty() ? Json(nullptr) : Json(std::string(fault));
      return;
    }
  }
}

Json RequestLog::to_json() const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto& entry : entries_) {
    list.push_back(entry);
  }
  return list;
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace hushpost::devserver
