// Reply bodies: collected, dropped or handed to a consumer as they arrive, and always held
// to their limit, against a real local server.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/http.hpp"
#include "service/protocol.hpp"
#include "service/routes.hpp"
#include "support/http_client_test.hpp"
#include "support/test_http_server.hpp"

namespace hushpost {
namespace {

using testing::binary;
using testing::HttpClientTest;
using testing::joined;
using testing::no_body;
using testing::response_head;
using testing::test_route;
using testing::TestAction;
using testing::TestConnection;
using testing::TestHttpServer;
using testing::TestRequest;

using namespace std::chrono_literals;

// Writes `body` in chunked framing, `piece` bytes to a chunk, while the client reads.
std::function<bool(const TestConnection&)> chunked(std::string body, std::size_t piece) {
  return [body = std::move(body), piece](const TestConnection& connection) {
    for (std::size_t offset = 0; offset < body.size(); offset += piece) {
      const std::string_view part = std::string_view(body).substr(offset, piece);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      if (!connection.write(size) || !connection.write(part) || !connection.write("\r\n")) {
        return false;
      }
    }
    return connection.write("0\r\n\r\n");
  };
}

std::string head(int status, const testing::HeaderPairs& headers) {
  return response_head(status, status == 200 ? "OK" : "Internal Server Error", headers) + "\r\n";
}

std::string too_long(std::size_t limit) {
  return "reply body larger than " + std::to_string(limit) + " bytes";
}

// Every way of taking in a body holds it to its limit the same way: a body announced
// longer is refused before any of it is sent (the server sees the client close), a body
// that grows past the limit is cut off with no more than the limit taken in, and a body
// of exactly the limit is taken whole.
TEST_F(HttpClientTest, EveryBodyIsHeldToItsLimit) {
  constexpr std::size_t LIMIT = 100000;
  struct Sink {
    const char* name;
    ReplyBody use;
    bool consumer;
    int status;
    std::size_t limit;  // the limit that applies to this reply
  };
  enum class Body { announced_over, grows_over, at_limit };
  const std::vector<Sink> sinks = {
      {"collected", ReplyBody::read, false, 200, LIMIT},
      {"consumed", ReplyBody::read, true, 200, LIMIT},
      {"discarded", ReplyBody::discard, false, 200, LIMIT},
      // An error reply is collected for read_error under its own limit, whatever the route.
      {"error reply", ReplyBody::discard, true, 500, ERROR_REPLY_LIMIT},
  };
  for (const Sink& sink : sinks) {
    for (const Body body : {Body::announced_over, Body::grows_over, Body::at_limit}) {
      SCOPED_TRACE(std::string(sink.name) + " " +
                   (body == Body::announced_over ? "announced over"
                    : body == Body::grows_over   ? "grows over"
                                                 : "at the limit"));
      const std::string payload = binary(body == Body::grows_over ? 8 * sink.limit : sink.limit);
      std::atomic<bool> client_closed{false};
      TestAction action;
      if (body == Body::announced_over) {
        action.bytes = head(sink.status, {{"Content-Length", std::to_string(sink.limit + 1)}});
        action.script = [&](const TestConnection& connection) {
          client_closed = connection.closed_within(10s);
          return false;
        };
      } else {
        action.bytes = head(sink.status, {{"Transfer-Encoding", "chunked"}});
        action.script = chunked(payload, 16384);
      }

      std::string consumed;
      std::size_t consumer_calls = 0;
      const BodyConsumer consume = [&](crypto::ByteView bytes) -> Result<void> {
        ++consumer_calls;
        consumed.append(crypto::as_text(bytes));
        return {};
      };
      Result<Reply> reply = Reply{};
      {
        TestHttpServer server([&](const TestRequest&) { return action; });
        reply = client().send(server.base_url(), test_route("/body", sink.use, LIMIT), {},
                              no_body(), sink.consumer ? consume : BodyConsumer());
      }  // the server's script has ended
      ASSERT_TRUE(reply.has_value()) << joined(reply.error());
      EXPECT_EQ(reply->status, sink.status);
      const std::string& taken = sink.consumer && sink.status == 200 ? consumed : reply->body;
      switch (body) {
        case Body::announced_over:
          ASSERT_TRUE(reply->body_error.has_value());
          EXPECT_EQ(joined(*reply->body_error), too_long(sink.limit));
          EXPECT_TRUE(client_closed);
          EXPECT_EQ(consumer_calls, 0u);
          EXPECT_TRUE(reply->body.empty());
          break;
        case Body::grows_over:
          ASSERT_TRUE(reply->body_error.has_value());
          EXPECT_EQ(joined(*reply->body_error), too_long(sink.limit));
          EXPECT_LE(taken.size(), sink.limit);
          EXPECT_TRUE(payload.starts_with(taken));
          break;
        case Body::at_limit:
          EXPECT_FALSE(reply->body_error.has_value()) << joined(*reply->body_error);
          EXPECT_EQ(taken.size(),
                    sink.use == ReplyBody::discard && sink.status == 200 ? 0u : payload.size());
          EXPECT_TRUE(taken == payload || taken.empty());
          break;
      }
      if (sink.use == ReplyBody::discard && sink.status == 200) {
        EXPECT_TRUE(reply->body.empty());
      }
      if (sink.status != 200) {
        EXPECT_EQ(consumer_calls, 0u);
      }
    }
  }
}

// The chunk route's limit: a reply that announces one byte more than the largest
// envelope is refused before its body, under the route's reading context.
TEST_F(HttpClientTest, ChunkReplyOverTheLargestEnvelopeIsRefused) {
  TestHttpServer server([](const TestRequest&) {
    TestAction action;
    action.bytes = head(200, {{"Content-Length", std::to_string(CHUNK_REPLY_LIMIT + 1)}});
    action.script = [](const TestConnection& connection) { return !connection.closed_within(10s); };
    return action;
  });
  const auto reply = client().send(server.base_url(), routes::download_chunk(3), {}, no_body());
  ASSERT_TRUE(reply.has_value()) << joined(reply.error());
  ASSERT_TRUE(reply->body_error.has_value());
  EXPECT_EQ(joined(*reply->body_error),
            "reply body larger than " + std::to_string(CHUNK_REPLY_LIMIT) + " bytes");
}

// A body dropped as it arrives is never held: 256 MiB pass through while the peak memory
// of the process grows by far less.
TEST_F(HttpClientTest, DiscardedBodyIsNotKept) {
  constexpr std::size_t SIZE = std::size_t{256} << 20;
  constexpr std::size_t PIECE = std::size_t{1} << 20;
  TestHttpServer server([&](const TestRequest&) {
    TestAction action;
    action.bytes = head(200, {{"Content-Length", std::to_string(SIZE)}});
    action.script = [&](const TestConnection& connection) {
      const std::string piece = binary(PIECE);
      for (std::size_t sent = 0; sent < SIZE; sent += PIECE) {
        if (!connection.write(piece)) return false;
      }
      return true;
    };
    return action;
  });
  const auto peak_kib = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss);
  };
  const std::size_t before = peak_kib();
  const auto reply =
      client().send(server.base_url(), test_route("/big", ReplyBody::discard, SIZE), {}, no_body());
  const std::size_t after = peak_kib();
  ASSERT_TRUE(reply.has_value()) << joined(reply.error());
  EXPECT_TRUE(reply->success());
  EXPECT_FALSE(reply->body_error.has_value()) << joined(*reply->body_error);
  EXPECT_TRUE(reply->body.empty());
  EXPECT_LT(after - before, (SIZE / 4) / 1024);
}

// The consumer sees the body while it arrives: the server sends the second half only
// once the consumer has seen the first, which a client that waited for the whole body
// would never let happen.
TEST_F(HttpClientTest, ConsumerGetsTheBodyAsItArrives) {
  const std::string payload = binary(400000);
  const std::size_t half = payload.size() / 2;
  std::atomic<std::size_t> seen{0};
  std::atomic<bool> waited{false};
  TestHttpServer server([&](const TestRequest&) {
    TestAction action;
    action.bytes = head(200, {{"Content-Length", std::to_string(payload.size())}});
    action.script = [&](const TestConnection& connection) {
      if (!connection.write(std::string_view(payload).substr(0, half))) return false;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (seen < half && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      waited = seen >= half;
      return connection.write(std::string_view(payload).substr(half));
    };
    return action;
  });
  std::string consumed;
  const auto reply = client().send(server.base_url(), routes::download_chunk(0), {}, no_body(),
                                   [&](crypto::ByteView bytes) -> Result<void> {
                                     consumed.append(crypto::as_text(bytes));
                                     seen = consumed.size();
                                     return {};
                                   });
  ASSERT_TRUE(reply.has_value()) << joined(reply.error());
  EXPECT_FALSE(reply->body_error.has_value()) << joined(*reply->body_error);
  EXPECT_TRUE(waited);
  EXPECT_TRUE(consumed == payload);
  EXPECT_TRUE(reply->body.empty());
}

// A consumer's error ends the transfer at once and is the reply's body error, unchanged.
TEST_F(HttpClientTest, ConsumerErrorStopsTheTransfer) {
  std::atomic<bool> client_closed{false};
  std::size_t calls = 0;
  Result<Reply> reply = Reply{};
  {
    TestHttpServer server([&](const TestRequest&) {
      TestAction action;
      action.bytes = head(200, {{"Content-Length", "1000000"}}) + binary(1000);
      action.script = [&](const TestConnection& connection) {
        client_closed = connection.closed_within(10s);
        return false;
      };
      return action;
    });
    reply = client().send(server.base_url(), routes::download_chunk(0), {}, no_body(),
                          [&](crypto::ByteView) -> Result<void> {
                            ++calls;
                            return fail(Error::msg("no room").context("opening chunk 0"));
                          });
  }
  ASSERT_TRUE(reply.has_value()) << joined(reply.error());
  ASSERT_TRUE(reply->body_error.has_value());
  EXPECT_EQ(joined(*reply->body_error), "opening chunk 0 | no room");
  EXPECT_EQ(calls, 1u);
  EXPECT_TRUE(client_closed);
}

}  // namespace
}  // namespace hushpost
