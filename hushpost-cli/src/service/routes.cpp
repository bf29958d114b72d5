// The route table: the one place that names each route, the texts of its errors and the
// limit of its reply.
#include "service/routes.hpp"

#include "service/protocol.hpp"

namespace hushpost::routes {

namespace {

// A JSON control route: POSTed, its send context names method and path, its reply is a
// JSON record.
Route post(std::string path, std::string label, std::string parse_context) {
  std::string send_context = "POST " + path;
  return Route{.method = "POST",
               .path = std::move(path),
               .send_context = std::move(send_context),
               .failure_label = std::move(label),
               .parse_context = std::move(parse_context),
               .reply_body = ReplyBody::read,
               .reply_limit = JSON_REPLY_LIMIT};
}

}  // namespace

Route upload_init() { return post("/v2/upload/init", "init", "parse init response"); }

// The service's acknowledgement is not read; it is a short JSON text at most.
Route upload_chunk(std::uint32_t index) {
  const std::string n = std::to_string(index);
  return Route{.method = "PUT",
               .path = "/v2/upload/chunk/" + n,
               .send_context = "PUT chunk " + n,
               .failure_label = "upload chunk " + n,
               .parse_context = "",
               .reply_body = ReplyBody::discard,
               .reply_limit = JSON_REPLY_LIMIT};
}

Route upload_finalize() {
  return post("/v2/upload/finalize", "finalize", "parse finalize response");
}

Route download_challenge() {
  return post("/v2/download/challenge", "challenge", "parse challenge response");
}

Route download_start() { return post("/v2/download/start", "start", "parse start response"); }

Route download_chunk(std::uint32_t index) {
  const std::string n = std::to_string(index);
  return Route{.method = "GET",
               .path = "/v2/download/chunk/" + n,
               .send_context = "GET chunk " + n,
               .failure_label = "download chunk " + n,
               .parse_context = "reading chunk " + n + " body",
               .reply_body = ReplyBody::read,
               .reply_limit = CHUNK_REPLY_LIMIT};
}

// Its outcome is ignored, so it has no label and nothing is parsed or kept; the send
// context only shows up if a caller chooses to look at the error.
Route download_complete() {
  Route route = post("/v2/download/complete", "", "");
  route.reply_body = ReplyBody::discard;
  return route;
}

}  // namespace hushpost::routes
