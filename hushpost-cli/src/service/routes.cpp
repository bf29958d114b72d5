// The route table: the one place that names each route and the texts of its errors.
#include "service/routes.hpp"

namespace hushpost::routes {

namespace {

// A JSON control route: POSTed, its send context names method and path.
Route post(std::string path, std::string label, std::string parse_context) {
  std::string send_context = "POST " + path;
  return Route{"POST", std::move(path), std::move(send_context), std::move(label),
               std::move(parse_context)};
}

}  // namespace

Route upload_init() { return post("/v2/upload/init", "init", "parse init response"); }

Route upload_chunk(std::uint32_t index) {
  const std::string n = std::to_string(index);
  return Route{"PUT", "/v2/upload/chunk/" + n, "PUT chunk " + n, "upload chunk " + n, ""};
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
  return Route{"GET", "/v2/download/chunk/" + n, "GET chunk " + n, "download chunk " + n,
               "reading chunk " + n + " body"};
}

// Its outcome is ignored, so it has no label and nothing is parsed; the send context
// only shows up if a caller chooses to look at the error.
Route download_complete() { return post("/v2/download/complete", "", ""); }

}  // namespace hushpost::routes
