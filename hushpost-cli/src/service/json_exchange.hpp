// The standard exchange of a JSON route, so the commands do not repeat it: send the
// record, hand a failed reply to read_error, read a success reply's record.
// Thread safety: as HttpClient; the functions keep no state.
#pragma once

#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "service/http.hpp"
#include "service/routes.hpp"
#include "wire/records.hpp"

namespace hushpost {

// POSTs `json` to the route with `content-type: application/json`; the reply whatever
// its status, or the send error.
[[nodiscard]] Result<Reply> send_json_text(const HttpClient& client, std::string_view server,
                                           const Route& route, std::string_view json);

template <class Req>
[[nodiscard]] Result<Reply> send_json(const HttpClient& client, std::string_view server,
                                      const Route& route, const Req& req) {
  return send_json_text(client, server, route, to_json(req));
}

// The record of a reply, or an error under route.parse_context whose cause is the HTTP
// client's message (body not read to its end) or the JSON reader's message.
template <class Resp>
[[nodiscard]] Result<Resp> parse_reply(Reply reply, const Route& route) {
  if (reply.body_error) return fail(std::move(*reply.body_error).context(route.parse_context));
  auto record = read_json<Resp>(reply.body);
  if (!record) return fail(Error::msg(std::move(record.error())).context(route.parse_context));
  return std::move(*record);
}

// Sends `req` to the route; a non-2xx reply becomes read_error(reply,
// route.failure_label), a 2xx reply is read as Resp.
template <class Resp, class Req>
[[nodiscard]] Result<Resp> post_json(const HttpClient& client, std::string_view server,
                                     const Route& route, const Req& req) {
  auto reply = send_json(client, server, route, req);
  if (!reply) return fail(std::move(reply.error()));
  if (!reply->success()) return fail(read_error(std::move(*reply), route.failure_label));
  return parse_reply<Resp>(std::move(*reply), route);
}

}  // namespace hushpost
