// Route handlers: HTTP in, service call, HTTP out; fault rules applied around the call.
#include "http_routes.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "connection_control.hpp"

namespace hushpost::devserver {

namespace {
using ServiceCall = std::function<Reply(const httplib::Request&)>;

// Replies at least this long are streamed from the shared buffer instead of copied.
constexpr std::size_t STREAM_THRESHOLD = 64 * 1024;
// A chunk upload reads the rest of its body itself when at least this much is left.
constexpr std::size_t DIRECT_READ_MIN = 64 * 1024;
// A big_body goes out in pieces of this size, the only memory it takes.
constexpr std::size_t BIG_BODY_PIECE = 64 * 1024;

// Writes the reply and returns its status. With cut, the head announces the full length but
// only cut bytes of the body are sent before the connection is closed.
int send(httplib::Response& res, const Reply& reply, std::optional<std::size_t> cut) {
  res.status = reply.status;
  auto body = reply.body ? reply.body : std::make_shared<const std::string>();
  if (!cut && body->size() < STREAM_THRESHOLD) {
    res.set_content(*body, reply.content_type);
    return reply.status;
  }
  const std::size_t declared = cut ? std::max<std::size_t>(body->size(), 1) : body->size();
  const std::size_t limit = cut ? std::min(*cut, declared - 1) : body->size();
  res.set_content_provider(
      declared, reply.content_type,
      [body, limit](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset >= limit) {
          return false;  // cpp-httplib closes the connection when a provider gives up
        }
        return sink.write(body->data() + offset, std::min(length, limit - offset));
      });
  return reply.status;
}

// The route's reply with the given members of its JSON object body replaced or added; a body
// that is not a JSON object goes out as it is.
Reply patched(Reply reply, const Json& members) {
  Json body = reply.body ? Json::parse(*reply.body, nullptr, false) : Json();
  if (!body.is_object()) {
    return reply;
  }
  for (const auto& [name, value] : members.items()) {
    body[name] = value;
  }
  Reply patched_reply = json_reply(reply.status, body);
  patched_reply.content_type = reply.content_type;
  return patched_reply;
}

// Streams body_size bytes of the rule's fill, announced by Content-Length or sent chunked.
int send_big_body(httplib::Response& res, const FaultRule& rule) {
  res.status = rule.status;
  const std::uint64_t size = rule.body_size;
  auto piece = std::make_shared<const std::string>(BIG_BODY_PIECE, rule.fill);
  auto write_piece = [piece, size](std::uint64_t offset, httplib::DataSink& sink) {
    return sink.write(piece->data(), static_cast<std::size_t>(
                                         std::min<std::uint64_t>(piece->size(), size - offset)));
  };
  if (rule.content_length && size == 0) {
    res.set_content(std::string(), rule.content_type);  // a provider of no bytes is never asked
  } else if (rule.content_length) {
    res.set_content_provider(
        size, rule.content_type,
        [write_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          return write_piece(offset, sink);
        });
  } else {
    res.set_chunked_content_provider(
        rule.content_type, [write_piece, size](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= size) {
            sink.done();
            return true;
          }
          return write_piece(offset, sink);
        });
  }
  return rule.status;
}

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

// Answers the request as the fault rule says, or normally without one. Returns the status
// sent, or none when the connection was closed without a reply.
std::optional<int> answer(const std::optional<FaultRule>& fault, const ServiceCall& call,
                          const httplib::Request& req, httplib::Response& res) {
  if (!fault) {
    return send(res, call(req), std::nullopt);
  }
  switch (fault->action) {
    case FaultAction::delay:
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
      return send(res, call(req), std::nullopt);
    case FaultAction::status:
      return send(res,
                  fault->body ? Reply{fault->status, fault->content_type,
                                      std::make_shared<const std::string>(*fault->body)}
                              : api_error(fault->status, "injected fault"),
                  std::nullopt);
    case FaultAction::redirect:
      res.set_redirect(fault->location, fault->status);
      return fault->status;
    case FaultAction::close:
      if (shut_down_connection(req)) {
        // cpp-httplib's attempt to write a reply now fails and it drops the connection.
        res.status = 500;
        return std::nullopt;
      }
      return send(res, api_error(500, "fault rule: connection not found"), std::nullopt);
    case FaultAction::truncate: {
      const Reply reply = call(req);
      return send(res, reply, fault->after_bytes.value_or(reply.body_size() / 2));
    }
    case FaultAction::patch_json:
      return send(res, patched(call(req), fault->members), std::nullopt);
    case FaultAction::big_body:
      return send_big_body(res, *fault);
  }
  return send(res, api_error(500, "fault rule: unknown action"), std::nullopt);
}

// Answers a request of a /v2 route, whose body is `body`: plainly without controls; with
// them, logged and as a fault rule says.
void respond(const ServiceCall& call, TestControls* controls, const httplib::Request& req,
             std::string_view body, httplib::Response& res) {
  if (controls == nullptr) {
    send(res, call(req), std::nullopt);
    return;
  }
  const std::uint64_t seq = controls->log.record(req, body);
  const auto fault = controls->faults.take(req.method, req.path);
  const auto status = answer(fault, call, req, res);
  controls->log.set_outcome(seq, status, fault ? action_name(fault->action) : "");
}

httplib::Server::Handler handler(ServiceCall call, TestControls* controls) {
  return [call = std::move(call), controls](const httplib::Request& req, httplib::Response& res) {
    respond(call, controls, req, req.body, res);
  };
}

// The Content-Length of the request when it is one the body may have; else 0.
std::size_t announced_length(const httplib::Request& req, std::size_t limit) {
  const auto sent = req.headers.find("Content-Length");
  if (sent == req.headers.end()) {
    return 0;
  }
  std::size_t length = 0;
  const std::string& text = sent->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  return error == std::errc{} && end == text.data() + text.size() && length <= limit ? length : 0;
}

// Whether cpp-httplib would pass the body on as it arrives: neither chunked nor compressed.
bool plain_body(const httplib::Request& req) {
  return !req.has_header("Transfer-Encoding") && !req.has_header("Content-Encoding");
}

// A chunk upload reads its body itself, into one buffer of the announced length (from the
// pool) that the storage then keeps as it is: cpp-httplib's own reading would grow a fresh
// string step by step, and the storage copy it once more.
httplib::Server::HandlerWithContentReader chunk_upload(DropService& service,
                                                       TestControls* controls,
                                                       const ChunkBodies& bodies) {
  return [s = &service, controls, bodies](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& read) {
    const std::size_t length = announced_length(req, s->max_envelope_size());
    std::string body = bodies.pool.take(length);
    std::size_t filled = 0;
    std::optional<bool> direct;  // once the rest was read here: whether it all arrived
    const bool whole = read([&](const char* data, std::size_t size) {
      if (filled + size > body.size()) {
        body.resize(filled + size);  // no announced length (or a wrong one): it grows
      }
      std::memcpy(body.data() + filled, data, size);
      filled += size;
      if (!bodies.direct_reads || filled + DIRECT_READ_MIN > length || !plain_body(req)) {
        return true;
      }
      const auto fd = connection_socket(req);
      if (!fd) {
        return true;
      }
      // cpp-httplib has no bytes of this connection left in its buffer: the first piece it
      // hands over empties it, and it never reads past a body's announced length.
      direct = receive_exactly(*fd, body.data() + filled, length - filled, bodies.read_timeout);
      filled = length;
      return false;  // stops cpp-httplib's reading, which also set an error status
    });
    if (direct && !*direct) {
      // The client stalled or went away midway; what is left of the connection is unusable.
      (void)shut_down_connection(req);
      return;
    }
    if (!whole && !direct) {
      // cpp-httplib has set the status (413 past the size limit, 400 for a broken body) and
      // the error handler answers it, as for a body it read itself.
      return;
    }
    body.resize(filled);
    const SharedBytes envelope = bodies.pool.share(std::move(body));
    respond([s, &envelope](
                const httplib::Request& r) { return s->upload_chunk(chunk_target(r), envelope); },
            controls, req, *envelope, res);
  };
}

// Admin routes are neither logged nor subject to faults.
httplib::Server::Handler admin(ServiceCall call) {
  return [call = std::move(call)](const httplib::Request& req, httplib::Response& res) {
    send(res, call(req), std::nullopt);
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
        send(res, api_error(res.status, error_text(res.status)), std::nullopt);
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send(res, api_error(500, "internal error"), std::nullopt);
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
