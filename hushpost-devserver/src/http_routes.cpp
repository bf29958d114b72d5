// Route handlers: HTTP in, service call, HTTP out; with test controls, logged and open to a
// fault rule.
#include "http_routes.hpp"

#include <string_view>

#include "fault_actions.hpp"
#include "http_reply.hpp"

namespace hushpost::devserver {

namespace {
// What every chunk route names: its path's first group is the index. Views into req.
ChunkTarget chunk_target(const httplib::Request& req) {
  ChunkTarget target;
  target.index = std::string_view(req.path).substr(static_cast<std::size_t>(req.matches.position(1)),
                                                   static_cast<std::size_t>(req.matches.length(1)));
  // The first one sent, as get_header_value would give it (names compare case-insensitively).
  if (const auto sent = req.headers.equal_range("X-Session-Id"); sent.first != sent.second) {
    target.session_id = sent.first->second;
  }
  return target;
}

const char* error_text(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "not found";
    case 413:
      return "request body too large";
    case 414:
      return "request target too long";
    case 416:
      return "range not satisfiable";
    default:
      return status >= 500 ? "internal error" : "request failed";
  }
}

// Answers a request of a /v2 route, whose body is `body`: plainly without controls; with
// them, logged and as a fault rule says.
void respond(const ServiceCall& call, TestControls* controls, const httplib::Request& req,
             std::string_view body, httplib::Response& res) {
  if (controls == nullptr) {
    send_reply(res, call(req));
    return;
  }
  const std::uint64_t seq = controls->log.record(req, body);
  const auto fault = controls->faults.take(req.method, req.path);
  const auto status =
      fault ? answer_with_fault(*fault, call, req, res) : send_reply(res, call(req));
  controls->log.set_outcome(seq, status, fault ? action_name(fault->action) : "");
}

httplib::Server::Handler handler(ServiceCall call, TestControls* controls) {
  return [call = std::move(call), controls](const httplib::Request& req, httplib::Response& res) {
    respond(call, controls, req, req.body, res);
  };
}

// A chunk upload reads its body itself (chunk_body_reader.hpp) before the route answers.
httplib::Server::HandlerWithContentReader chunk_upload(DropService& service,
                                                       TestControls* controls,
                                                       const ChunkBodies& bodies) {
  return [s = &service, controls, bodies](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& read) {
    const auto envelope = read_chunk_body(req, read, bodies, s->max_envelope_size());
    if (!envelope) {
      return;
    }
    respond([s, &envelope](
                const httplib::Request& r) { return s->upload_chunk(chunk_target(r), *envelope); },
            controls, req, **envelope, res);
  };
}

// Admin routes are neither logged nor subject to faults.
httplib::Server::Handler admin(ServiceCall call) {
  return [call = std::move(call)](const httplib::Request& req, httplib::Response& res) {
    send_reply(res, call(req));
  };
}
}  // namespace

void add_contract_routes(httplib::Server& server, DropService& service, TestControls* controls,
                         const ChunkBodies& bodies) {
  DropService* s = &service;
  server.Post("/v2/upload/init",
              handler([s](const httplib::Request& req) { return s->upload_init(req.body); },
                      controls));
  server.Put(R"(/v2/upload/chunk/([^/]*))", chunk_upload(service, controls, bodies));
  server.Post("/v2/upload/finalize",
              handler([s](const httplib::Request& req) { return s->upload_finalize(req.body); },
                      controls));
  server.Post(
      "/v2/download/challenge",
      handler([s](const httplib::Request& req) { return s->download_challenge(req.body); },
              controls));
  server.Post("/v2/download/start",
              handler([s](const httplib::Request& req) { return s->download_start(req.body); },
                      controls));
  server.Get(R"(/v2/download/chunk/([^/]*))",
             handler([s](const httplib::Request& req) {
               return s->download_chunk(chunk_target(req));
             }, controls));
  server.Post(
      "/v2/download/complete",
      handler([s](const httplib::Request& req) { return s->download_complete(req.body); },
              controls));

  // Every other route answers a JSON 404, through the same log and fault rules.
  const auto no_route = handler(
      [](const httplib::Request& req) {
        return api_error(404, "no route " + req.method + " " + req.path);
      },
      controls);
  server.Get(".*", no_route);
  server.Post(".*", no_route);
  server.Put(".*", no_route);
  server.Patch(".*", no_route);
  server.Delete(".*", no_route);
  server.Options(".*", no_route);

  // Errors that cpp-httplib answers on its own (a body over the size limit, a malformed
  // request line) get an ApiError body too; replies of the handlers above already have one.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (res.has_header("Content-Type")) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        send_reply(res, api_error(res.status, error_text(res.status)));
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send_reply(res, api_error(500, "internal error"));
      });
}

void add_test_routes(httplib::Server& server, DropService& service, TestControls& controls) {
  DropService* s = &service;
  TestControls* c = &controls;
  const auto ok = [] { return json_reply(200, Json::object()); };
  server.Get("/_test/requests",
             admin([c](const httplib::Request&) { return json_reply(200, c->log.to_json()); }));
  server.Delete("/_test/requests", admin([c, ok](const httplib::Request&) {
                  c->log.clear();
                  return ok();
                }));
  server.Get("/_test/faults",
             admin([c](const httplib::Request&) { return json_reply(200, c->faults.to_json()); }));
  server.Post("/_test/faults", admin([c](const httplib::Request& req) {
                const auto id = c->faults.add(req.body);
                return id ? json_reply(200, {{"id", *id}}) : api_error(400, id.error());
              }));
  server.Delete("/_test/faults", admin([c, ok](const httplib::Request&) {
                  c->faults.clear();
                  return ok();
                }));
  server.Get("/_test/drops",
             admin([s](const httplib::Request&) { return json_reply(200, s->describe_drops()); }));
  server.Get(R"(/_test/drops/([^/]*)/chunks/([^/]*))", admin([s](const httplib::Request& req) {
               return s->stored_chunk(req.matches[1].str(), req.matches[2].str());
             }));
}

}  // namespace hushpost::devserver
