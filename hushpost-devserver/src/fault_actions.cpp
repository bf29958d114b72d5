// One overload per fault action.
#include "fault_actions.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "connection_control.hpp"

namespace hushpost::devserver {

namespace {
// A big_body goes out in pieces of this size, the only memory it takes.
constexpr std::size_t BIG_BODY_PIECE = 64 * 1024;

using Answer = std::optional<int>;

// What an action needs of the request it answers.
struct Exchange {
  const ServiceCall& call;
  const httplib::Request& req;
  httplib::Response& res;
};

Answer answer(const StatusFault& fault, const Exchange& x) {
  return send_reply(x.res, fault.body ? Reply{fault.status, fault.content_type,
                                              std::make_shared<const std::string>(*fault.body)}
                                      : api_error(fault.status, "injected fault"));
}

// Waits `delay` while the client keeps the request's connection open: false as soon as it
// hangs up, so a request the client gave up is neither held nor handled.
bool client_waits(const httplib::Request& req, std::chrono::milliseconds delay) {
  using Clock = std::chrono::steady_clock;
  if (delay <= std::chrono::milliseconds(0)) {
    return true;
  }
  const auto deadline = Clock::now() + delay;
  const auto fd = connection_socket(req);
  if (!fd) {
    std::this_thread::sleep_until(deadline);
    return true;
  }
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      return true;
    }
    pollfd watch{*fd, POLLRDHUP, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready > 0) {
      return false;  // the peer's end is closed (POLLRDHUP), or the socket failed
    }
    if (ready < 0 && errno != EINTR) {
      std::this_thread::sleep_until(deadline);
      return true;
    }
  }
}

// Closes the connection without a reply.
Answer hang_up(const Exchange& x) {
  if (shut_down_connection(x.req)) {
    // cpp-httplib's attempt to write a reply now fails and it drops the connection.
    x.res.status = 500;
    return std::nullopt;
  }
  return send_reply(x.res, api_error(500, "fault rule: connection not found"));
}

Answer answer(const CloseFault&, const Exchange& x) { return hang_up(x); }

Answer answer(const TruncateFault& fault, const Exchange& x) {
  const Reply reply = x.call(x.req);
  return send_reply(x.res, reply, fault.after_bytes.value_or(reply.body_size() / 2));
}

Answer answer(const DelayFault&, const Exchange& x) { return send_reply(x.res, x.call(x.req)); }

Answer answer(const RedirectFault& fault, const Exchange& x) {
  x.res.set_redirect(fault.location, fault.status);
  return fault.status;
}

// The route's reply with the given members of its JSON object body replaced or added; a body
// that is not a JSON object goes out as it is.
Answer answer(const PatchJsonFault& fault, const Exchange& x) {
  const Reply reply = x.call(x.req);
  Json body = reply.body ? Json::parse(*reply.body, nullptr, false) : Json();
  if (!body.is_object()) {
    return send_reply(x.res, reply);
  }
  for (const auto& [name, value] : fault.members.items()) {
    body[name] = value;
  }
  Reply patched = json_reply(reply.status, body);
  patched.content_type = reply.content_type;
  return send_reply(x.res, patched);
}

// Streams body_size bytes of fill, announced by Content-Length or sent chunked.
Answer answer(const BigBodyFault& fault, const Exchange& x) {
  httplib::Response& res = x.res;
  res.status = fault.status;
  const std::uint64_t size = fault.body_size;
  auto piece = std::make_shared<const std::string>(BIG_BODY_PIECE, fault.fill);
  auto write_piece = [piece, size](std::uint64_t offset, httplib::DataSink& sink) {
    return sink.write(piece->data(), static_cast<std::size_t>(
                                         std::min<std::uint64_t>(piece->size(), size - offset)));
  };
  if (fault.content_length && size == 0) {
    res.set_content(std::string(), fault.content_type);  // a provider of no bytes is never asked
  } else if (fault.content_length) {
    res.set_content_provider(
        size, fault.content_type,
        [write_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          return write_piece(offset, sink);
        });
  } else {
    res.set_chunked_content_provider(
        fault.content_type, [write_piece, size](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= size) {
            sink.done();
            return true;
          }
          return write_piece(offset, sink);
        });
  }
  return fault.status;
}
}  // namespace

std::optional<int> answer_with_fault(const Fault& fault, const ServiceCall& call,
                                     const httplib::Request& req, httplib::Response& res) {
  const Exchange exchange{call, req, res};
  if (!client_waits(req, fault.delay)) {
    return hang_up(exchange);
  }
  return std::visit([&exchange](const auto& action) { return answer(action, exchange); },
                    fault.action);
}

}  // namespace hushpost::devserver
