// The test controls: the request log, each fault action as a client sees it, the admin routes,
// and their absence without --test-controls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "running_server.hpp"

namespace hushpost::devserver::testing {
namespace {

// One request over a fresh connection, read until the server closes it: what a client that
// does not trust Content-Length receives.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const timeval timeout{10, 0};  // a reply that never ends fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string received;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

class TestControlsTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  RunningServer server_{test_config(clock_)};
  httplib::Client client_ = server_.client();

  Json requests() { return body_json(client_.Get("/_test/requests")); }

  std::uint64_t add_fault(const Json& rule) {
    auto reply = post_json(client_, "/_test/faults", rule);
    EXPECT_EQ(reply->status, 200) << reply->body;
    return body_json(reply).value("id", std::uint64_t{0});
  }

  // A finalized drop and an open download session on it.
  std::pair<TestDrop, std::string> open_download() {
    TestDrop drop = make_drop(1, 1000);
    const std::string key = upload(client_, drop, clock_.now());
    return {drop, open_session(client_, key, drop.check)};
  }
};

TEST_F(TestControlsTest, LogShowsEveryContractRequestAndItsOutcome) {
  auto init = post_json(client_, "/v2/upload/init", init_request(make_drop(1, 10), clock_.now()));
  const std::string session = body_json(init)["session_id"];
  ASSERT_EQ(put_chunk(client_, session, "0", "0123456789012345678901234567")->status, 200);
  ASSERT_EQ(client_.Post("/elsewhere/v2/upload/init", "abc", "text/plain")->status, 404);

  const Json log = requests();
  ASSERT_EQ(log.size(), 3u) << log.dump(2);  // the admin request itself is not logged

  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/v2/upload/init");
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(log[0]["json"]["chunk_count"], 1);
  EXPECT_FALSE(log[0]["headers"].contains("remote_addr"));

  EXPECT_EQ(log[1]["method"], "PUT");
  EXPECT_EQ(log[1]["path"], "/v2/upload/chunk/0");
  EXPECT_EQ(log[1]["headers"]["x-session-id"], session);
  EXPECT_EQ(log[1]["headers"]["content-type"], "application/octet-stream");
  EXPECT_EQ(log[1]["body_len"], 28);
  EXPECT_FALSE(log[1].contains("json"));

  EXPECT_EQ(log[2]["path"], "/elsewhere/v2/upload/init");
  EXPECT_EQ(log[2]["status"], 404);
  EXPECT_EQ(log[2]["body_sha256"],
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // "abc"
  EXPECT_TRUE(log[2]["fault"].is_null());
  EXPECT_LT(log[0]["seq"].get<int>(), log[1]["seq"].get<int>());

  ASSERT_EQ(client_.Delete("/_test/requests")->status, 200);
  EXPECT_TRUE(requests().empty());
}

TEST_F(TestControlsTest, StatusFaultFiresTheGivenNumberOfTimes) {
  add_fault({{"method", "POST"},
             {"path_prefix", "/v2/download/"},
             {"action", "status"},
             {"status", 502},
             {"body", "<html>bad gateway</html>"},
             {"content_type", "text/html"},
             {"times", 2}});
  for (int i = 0; i < 2; ++i) {
    auto reply = post_json(client_, "/v2/download/challenge", {{"drop_key", "k"}});
    EXPECT_EQ(reply->status, 502);
    EXPECT_EQ(reply->body, "<html>bad gateway</html>");
    EXPECT_EQ(reply->get_header_value("Content-Type"), "text/html");
  }
  EXPECT_EQ(post_json(client_, "/v2/download/challenge", {{"drop_key", "k"}})->status, 404);

  add_fault({{"action", "status"}, {"status", 500}});
  auto reply = client_.Get("/anything");
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(body_json(reply), Json({{"error", "injected fault"}}));

  const Json log = requests();
  EXPECT_EQ(log[0]["fault"], "status");
  EXPECT_EQ(log[0]["status"], 502);
  EXPECT_TRUE(log[2]["fault"].is_null());
  const Json faults = body_json(client_.Get("/_test/faults"));
  EXPECT_EQ(faults[0]["fired"], 2);
  EXPECT_EQ(faults[1]["fired"], 1);
}

TEST_F(TestControlsTest, RulesMatchOnMethodAndPath) {
  add_fault({{"method", "GET"},
             {"path_regex", "/v2/download/chunk/[0-9]+"},
             {"action", "status"},
             {"status", 418},
             {"times", 100}});
  EXPECT_EQ(client_.Get("/v2/download/chunk/12")->status, 418);
  EXPECT_EQ(client_.Get("/v2/download/chunk/12/x")->status, 404);  // the whole path must match
  EXPECT_EQ(client_.Put("/v2/download/chunk/12", "", "text/plain")->status, 404);
  ASSERT_EQ(client_.Delete("/_test/faults")->status, 200);
  EXPECT_EQ(client_.Get("/v2/download/chunk/12")->status, 400);
}

TEST_F(TestControlsTest, CloseDropsTheConnectionWithoutAReply) {
  auto [drop, session] = open_download();
  add_fault({{"method", "GET"}, {"path_prefix", "/v2/download/chunk/"}, {"action", "close"}});
  auto reply = get_chunk(client_, session, "0");
  EXPECT_FALSE(reply);
  EXPECT_EQ(reply.error(), httplib::Error::Read);

  // Only once; the session is still usable.
  EXPECT_EQ(get_chunk(client_, session, "0")->body, drop.chunks[0]);
  const Json log = requests();
  const Json& closed = log[log.size() - 2];
  EXPECT_EQ(closed["fault"], "close");
  EXPECT_TRUE(closed["status"].is_null());
}

TEST_F(TestControlsTest, TruncateAnnouncesTheWholeBodyAndSendsPartOfIt) {
  auto [drop, session] = open_download();
  add_fault({{"path_prefix", "/v2/download/chunk/0"}, {"action", "truncate"}, {"after_bytes", 10}});
  const std::string received = raw_exchange(
      server_.server().port(),
      "GET /v2/download/chunk/0 HTTP/1.1\r\nHost: x\r\nX-Session-Id: " + session + "\r\n\r\n");
  const auto head_end = received.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << received;
  const std::string head = received.substr(0, head_end);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Length: 1028"), std::string::npos) << head;
  EXPECT_EQ(received.substr(head_end + 4), drop.chunks[0].substr(0, 10));

  // Without after_bytes, half the body goes out; a client sees the read fail.
  add_fault({{"path_prefix", "/v2/download/chunk/0"}, {"action", "truncate"}});
  auto reply = get_chunk(client_, session, "0");
  EXPECT_FALSE(reply);
  EXPECT_EQ(reply.error(), httplib::Error::Read);
  EXPECT_EQ(requests().back()["fault"], "truncate");
}

TEST_F(TestControlsTest, DelayThenNormalHandling) {
  add_fault({{"path_prefix", "/v2/"}, {"action", "delay"}, {"delay_ms", 300}});
  const auto start = std::chrono::steady_clock::now();
  auto reply = post_json(client_, "/v2/download/challenge", {{"drop_key", "k"}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(body_json(reply)["error"], "drop not found");
}

TEST_F(TestControlsTest, RedirectSendsTheLocation) {
  add_fault({{"path_prefix", "/v2/upload/init"},
             {"action", "redirect"},
             {"status", 307},
             {"location", "/v2/upload/init?again"}});
  auto reply = client_.Post("/v2/upload/init", "{}", "application/json");
  EXPECT_EQ(reply->status, 307);
  EXPECT_EQ(reply->get_header_value("Location"), "/v2/upload/init?again");
  // The redirected request is served normally.
  EXPECT_EQ(client_.Post("/v2/upload/init?again", "{}", "application/json")->status, 400);
}

TEST_F(TestControlsTest, BadRulesAreRefused) {
  const struct {
    Json rule;
    std::string error;
  } cases[] = {
      {Json::object(), "missing field `action`"},
      {{{"action", "explode"}}, "unknown action \"explode\" (status, close, truncate, delay, redirect)"},
      {{{"action", "status"}, {"status", 600}}, "`status` must be between 100 and 599"},
      {{{"action", "redirect"}, {"location", "/x"}, {"status", 200}},
       "a redirect needs a 3xx `status`"},
      {{{"action", "redirect"}}, "a redirect needs a `location`"},
      {{{"action", "close"}, {"times", 0}}, "`times` must be at least 1"},
      {{{"action", "close"}, {"path_regex", "("}}, ""},
      {{{"action", "close"}, {"path_regex", "a"}, {"path_prefix", "b"}},
       "give `path_prefix` or `path_regex`, not both"},
      {{{"action", "delay"}, {"delay_ms", "5"}}, "`delay_ms` must be an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    auto reply = post_json(client_, "/_test/faults", c.rule);
    EXPECT_EQ(reply->status, 400);
    if (!c.error.empty()) {
      EXPECT_EQ(body_json(reply)["error"], c.error);
    }
  }
  EXPECT_TRUE(body_json(client_.Get("/_test/faults")).empty());
}

TEST_F(TestControlsTest, AdminRoutesShowStoredDropsAndChunks) {
  TestDrop drop = make_drop(2, 50);
  drop.multi_use = true;
  const Json init = init_request(drop, clock_.now());
  auto reply = post_json(client_, "/v2/upload/init", init);
  const std::string key = body_json(reply)["drop_key"];
  const std::string session = body_json(reply)["session_id"];
  ASSERT_EQ(put_chunk(client_, session, "1", drop.chunks[1])->status, 200);

  auto stored = client_.Get(("/_test/drops/" + key + "/chunks/1").c_str());
  ASSERT_EQ(stored->status, 200);
  EXPECT_EQ(stored->body, drop.chunks[1]);
  EXPECT_EQ(client_.Get(("/_test/drops/" + key + "/chunks/0").c_str())->status, 404);
  EXPECT_EQ(client_.Get("/_test/drops/..%2F..%2Fetc/chunks/0")->status, 404);

  const Json drops = body_json(client_.Get("/_test/drops"));
  ASSERT_EQ(drops.size(), 1u);
  for (const char* field : {"encrypted_metadata_b64", "encrypted_check_b64", "salt_b64",
                            "argon2_params_str", "chunk_size", "chunk_count", "expires_at_unix",
                            "multi_use"}) {
    EXPECT_EQ(drops[0][field], init[field]) << field;
  }
  EXPECT_EQ(drops[0]["drop_key"], key);
  EXPECT_EQ(drops[0]["finalized"], false);
  EXPECT_FALSE(drops[0].contains("plaintext_check_b64"));
}

TEST(WithoutTestControls, AdminRoutesDoNotExistAndNothingIsLogged) {
  ManualClock clock;
  DevServerConfig config = test_config(clock);
  config.test_controls = false;
  RunningServer server(config);
  auto client = server.client();
  for (const char* path : {"/_test/requests", "/_test/drops", "/_test/faults"}) {
    auto reply = client.Get(path);
    EXPECT_EQ(reply->status, 404) << path;
    EXPECT_EQ(body_json(reply)["error"], std::string("no route GET ") + path);
  }
  EXPECT_EQ(post_json(client, "/_test/faults", {{"action", "close"}})->status, 404);
}

}  // namespace
}  // namespace hushpost::devserver::testing
