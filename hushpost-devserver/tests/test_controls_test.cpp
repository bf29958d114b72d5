// The test controls: the request log, each fault action as a client sees it, the admin routes,
// and their absence without --test-controls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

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
  // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
  // could end the whole test process.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string received;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means that the server closed the connection; a negative value means an error or the
    // timeout. Either way the bytes received so far are returned.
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
  // The order of these members matters: the server is configured with the clock, and the client
  // needs the port of the running server. They are destroyed in reverse.
  ManualClock clock_;
  RunningServer server_{test_config(clock_)};
  httplib::Client client_ = server_.client();

  Json requests() { return body_json(client_.Get("/_test/requests")); }

  std::uint64_t add_fault(const Json& rule) {
    auto reply = post_json(client_, "/_test/faults", rule);
    // A mistyped rule fails here, at its source, and not later as a fault that did not fire.
    EXPECT_EQ(reply->status, 200) << reply->body;
    return body_json(reply).value("id", std::uint64_t{0});
  }

  // A finalized drop and an open download session on it.
  std::pair<TestDrop, std::string> open_download() {
    // One chunk of 1000 bytes gives an envelope of 1028, a length the truncation test relies on.
    TestDrop drop = make_drop(1, 1000);
    const std::string key = upload(client_, drop, clock_.now());
    return {drop, open_session(client_, key, drop.check)};
  }
};

TEST_F(TestControlsTest, LogShowsEveryContractRequestAndItsOutcome) {
  const Json init_body = init_request(make_drop(1, 10), clock_.now());
  auto init = post_json(client_, "/v2/upload/init", init_body);
  const std::string session = body_json(init)["session_id"];
  ASSERT_EQ(put_chunk(client_, session, "0", "0123456789012345678901234567")->status, 200);
  // The path ends like a real route but starts differently. It gets a 404 and must still be
  // logged.
  ASSERT_EQ(client_.Post("/elsewhere/v2/upload/init", "abc", "text/plain")->status, 404);

  const Json log = requests();
  ASSERT_EQ(log.size(), 3u) << log.dump(2);  // the admin request itself is not logged

  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/v2/upload/init");
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(log[0]["json"]["chunk_count"], 1);
  EXPECT_FALSE(log[0]["headers"].contains("remote_addr"));
  // The plain check answers the drop's challenge: the log keeps only its length.
  const std::string plain_check = init_body["plaintext_check_b64"];
  EXPECT_EQ(log[0]["json"]["plaintext_check_b64"], std::string(plain_check.size(), '*'));
  // Searching the whole log text, not just the one member, makes sure that the check does not turn
  // up in another field.
  EXPECT_EQ(log.dump().find(plain_check), std::string::npos);

  EXPECT_EQ(log[1]["method"], "PUT");
  EXPECT_EQ(log[1]["path"], "/v2/upload/chunk/0");
  EXPECT_EQ(log[1]["headers"]["x-session-id"], session);
  EXPECT_EQ(log[1]["headers"]["content-type"], "application/octet-stream");
  EXPECT_EQ(log[1]["body_len"], 28);
  // Only the length of this binary body is looked at; the entry has no json member, in contrast to
  // the init request above.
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
    // No drop is named "k", so without the rule this request gets a 404. That makes the 502
    // clearly the rule's.
    auto reply = post_json(client_, "/v2/download/challenge", {{"drop_key", "k"}});
    EXPECT_EQ(reply->status, 502);
    EXPECT_EQ(reply->body, "<html>bad gateway</html>");
    EXPECT_EQ(reply->get_header_value("Content-Type"), "text/html");
  }
  // The rule was good for two firings, so the third request reaches the route again.
  EXPECT_EQ(post_json(client_, "/v2/download/challenge", {{"drop_key", "k"}})->status, 404);

  // Without a method or path the rule matches any contract request, and without a body it sends
  // the default JSON error. The admin requests below are not affected by it.
  add_fault({{"action", "status"}, {"status", 500}});
  auto reply = client_.Get("/anything");
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(body_json(reply), Json({{"error", "injected fault"}}));

  const Json log = requests();
  EXPECT_EQ(log[0]["fault"], "status");
  EXPECT_EQ(log[0]["status"], 502);
  // Index 2 is the third request, which the route answered itself after the rule had run out.
  EXPECT_TRUE(log[2]["fault"].is_null());
  const Json faults = body_json(client_.Get("/_test/faults"));
  // Used-up rules stay listed with their counts, in the order in which they were added.
  EXPECT_EQ(faults[0]["fired"], 2);
  EXPECT_EQ(faults[1]["fired"], 1);
}

TEST_F(TestControlsTest, RulesMatchOnMethodAndPath) {
  // The limit of 100 is far above what the test uses, so the change after the DELETE below cannot
  // come from the rule running out.
  add_fault({{"method", "GET"},
             {"path_regex", "/v2/download/chunk/[0-9]+"},
             {"action", "status"},
             {"status", 418},
             {"times", 100}});
  EXPECT_EQ(client_.Get("/v2/download/chunk/12")->status, 418);
  EXPECT_EQ(client_.Get("/v2/download/chunk/12/x")->status, 404);  // the whole path must match
  // The path matches here and the method does not, so the rule must leave the request alone.
  EXPECT_EQ(client_.Put("/v2/download/chunk/12", "", "text/plain")->status, 404);
  ASSERT_EQ(client_.Delete("/_test/faults")->status, 200);
  // With the rule gone the route answers for itself, here with 400 to a request that has no
  // session header.
  EXPECT_EQ(client_.Get("/v2/download/chunk/12")->status, 400);
}

TEST_F(TestControlsTest, CloseDropsTheConnectionWithoutAReply) {
  auto [drop, session] = open_download();
  add_fault({{"method", "GET"}, {"path_prefix", "/v2/download/chunk/"}, {"action", "close"}});
  auto reply = get_chunk(client_, session, "0");
  EXPECT_FALSE(reply);
  // A Read error means that the connection was made and the request sent, but no response could be
  // read.
  EXPECT_EQ(reply.error(), httplib::Error::Read);

  // Only once; the session is still usable.
  EXPECT_EQ(get_chunk(client_, session, "0")->body, drop.chunks[0]);
  // The handler records the outcome after it has dropped the connection, so the client
  // may have gone on before it is in the log: wait for it.
  const auto is_closed = [](const Json& entry) {
    return entry.contains("fault") && entry.at("fault") == "close";  // null until recorded
  };
  Json log = requests();
  // The wait is bounded: 100 rounds of 20 ms make about 2 seconds, after which the assertion below
  // reports the log as it stands.
  for (int i = 0; i < 100 && std::none_of(log.begin(), log.end(), is_closed); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = requests();
  }
  // Two chunk requests were made and one was closed, so a count of 2 would mean that the rule
  // fired again.
  ASSERT_EQ(std::count_if(log.begin(), log.end(), is_closed), 1) << log.dump();
  EXPECT_TRUE((*std::find_if(log.begin(), log.end(), is_closed))["status"].is_null());
}

TEST_F(TestControlsTest, TruncateAnnouncesTheWholeBodyAndSendsPartOfIt) {
  auto [drop, session] = open_download();
  add_fault({{"path_prefix", "/v2/download/chunk/0"}, {"action", "truncate"}, {"after_bytes", 10}});
  // The client library reports a short body as a failed read, so a plain socket is used to see
  // exactly which bytes went out.
  const std::string received = raw_exchange(
      server_.server().port(),
      "GET /v2/download/chunk/0 HTTP/1.1\r\nHost: x\r\nX-Session-Id: " + session + "\r\n\r\n");
  const auto head_end = received.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << received;
  const std::string head = received.substr(0, head_end);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  // The header announces the full envelope, 1000 + 28 = 1028 bytes, although only 10 follow.
  EXPECT_NE(head.find("Content-Length: 1028"), std::string::npos) << head;
  // Adding 4 skips the blank line that ends the head. What remains must be exactly the first 10
  // bytes, so one byte more would fail too.
  EXPECT_EQ(received.substr(head_end + 4), drop.chunks[0].substr(0, 10));

  // Without after_bytes, half the body goes out; a client sees the read fail.
  add_fault({{"path_prefix", "/v2/download/chunk/0"}, {"action", "truncate"}});
  auto reply = get_chunk(client_, session, "0");
  EXPECT_FALSE(reply);
  EXPECT_EQ(reply.error(), httplib::Error::Read);
  EXPECT_EQ(requests().back()["fault"], "truncate");
}

TEST_F(TestControlsTest, EveryActionWaitsItsDelayFirst) {
  const struct {
    Json rule;
    int status;
    std::string error;
  } cases[] = {
      {{{"action", "delay"}}, 404, "drop not found"},  // the route's own answer
      {{{"action", "status"}, {"status", 503}}, 503, "injected fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    // The row stays as written and a copy gets the path and the delay, so the two actions run
    // under the same conditions.
    Json rule = c.rule;
    rule["path_prefix"] = "/v2/";
    rule["delay_ms"] = 300;
    add_fault(rule);
    // The rule is already in place when timing starts, so only the request itself is measured. The
    // delay is real time and does not follow the test's ManualClock.
    const auto start = std::chrono::steady_clock::now();
    auto reply = post_json(client_, "/v2/download/challenge", {{"drop_key", "k"}});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // With "delay" the route still runs after the wait and answers 404 for the unknown key; with
    // "status" the rule's own reply goes out instead.
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(body_json(reply)["error"], c.error);
    EXPECT_EQ(requests().back()["fault"], c.rule["action"]);
  }
}

// A request held by a rule's wait whose client hangs up is dropped there: the route never
// runs, and the log shows it unanswered long before the wait would have ended.
TEST_F(TestControlsTest, ClientThatHangsUpDuringTheWaitIsDroppedUnhandled) {
  // The wait of 30 seconds is three times the limit checked at the end, so finishing in time shows
  // that the wait was cut short.
  add_fault({{"path_prefix", "/v2/upload/init"}, {"action", "delay"}, {"delay_ms", 30000}});
  // This is a valid init body, so the route would create a drop if it ran. The empty drop list at
  // the end then proves that it did not.
  const std::string body = init_request(make_drop(1, 10), clock_.now()).dump();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_.server().port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request =
      "POST /v2/upload/init HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The entry is logged before the wait begins. Polling for it, for about 5 seconds at most, makes
  // sure the hang-up falls into the wait and not before it.
  for (int i = 0; i < 250 && requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(requests().size(), 1u);
  // The time is taken before the close, so the measured span includes all of the server's
  // reaction.
  const auto hung_up = std::chrono::steady_clock::now();
  ::close(fd);

  Json log = requests();
  for (int i = 0; i < 500 && log[0]["fault"].is_null(); ++i) {  // null until recorded
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = requests();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - hung_up, std::chrono::seconds(10));
  EXPECT_EQ(log[0]["fault"], "delay");
  // No status is recorded because no reply was sent, even though the fault is named.
  EXPECT_TRUE(log[0]["status"].is_null());
  EXPECT_TRUE(body_json(client_.Get("/_test/drops")).empty());
}

TEST_F(TestControlsTest, RedirectSendsTheLocation) {
  add_fault({{"path_prefix", "/v2/upload/init"},
             {"action", "redirect"},
             {"status", 307},
             {"location", "/v2/upload/init?again"}});
  // This client does not follow redirects unless told to, so the 307 itself can be examined.
  auto reply = client_.Post("/v2/upload/init", "{}", "application/json");
  EXPECT_EQ(reply->status, 307);
  EXPECT_EQ(reply->get_header_value("Location"), "/v2/upload/init?again");
  // The redirected request is served normally.
  EXPECT_EQ(client_.Post("/v2/upload/init?again", "{}", "application/json")->status, 400);
}

TEST_F(TestControlsTest, PatchJsonChangesMembersOfTheRoutesOwnReply) {
  TestDrop drop = make_drop(2, 100);
  const std::string key = upload(client_, drop, clock_.now());
  // One member exists in the reply and one does not: chunk_count changes from 2 to 1, and "added"
  // is new.
  add_fault({{"path_prefix", "/v2/download/start"},
             {"action", "patch_json"},
             {"members", {{"chunk_count", 1}, {"added", {1, 2}}}}});
  auto start = start_download(client_, key, drop.check);
  ASSERT_EQ(start->status, 200);
  EXPECT_EQ(start->get_header_value("Content-Type"), "application/json");
  const Json reply = body_json(start);
  EXPECT_EQ(reply["chunk_count"], 1);
  EXPECT_EQ(reply["added"], Json({1, 2}));
  // A member that the rule does not name keeps the value the route gave it.
  EXPECT_EQ(reply["multi_use"], false);
  // The route itself ran: its session is open and serves the real second chunk.
  EXPECT_EQ(get_chunk(client_, reply["session_id"], "1")->body, drop.chunks[1]);
  const Json log = requests();
  // The chunk request came last, so the start request is the entry before it.
  EXPECT_EQ(log[log.size() - 2]["fault"], "patch_json");

  // A failing route's ApiError is patched the same way; a body that is not a JSON object is not.
  add_fault({{"action", "patch_json"}, {"members", {{"error", "patched"}}}, {"times", 2}});
  auto refused = post_json(client_, "/v2/download/challenge", {{"drop_key", "unknown"}});
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(body_json(refused), Json({{"error", "patched"}}));
  EXPECT_EQ(get_chunk(client_, reply["session_id"], "0")->body, drop.chunks[0]);
}

TEST_F(TestControlsTest, BigBodyIsStreamedWithOrWithoutItsLength) {
  const struct {
    bool content_length;
    std::uint64_t size;
  } cases[] = {{true, 200001}, {false, 200001}, {true, 0}, {false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.content_length ? " with length" : " chunked"));
    add_fault({{"method", "GET"},
               {"path_prefix", "/v2/download/chunk/"},
               {"action", "big_body"},
               {"status", 206},
               {"body_size", c.size},
               {"content_length", c.content_length},
               {"fill", "z"}});
    // The request has no session header, so the 206 shows that the rule answers in place of the
    // route.
    auto reply = client_.Get("/v2/download/chunk/0");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 206);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(reply->body, std::string(c.size, 'z'));
    // Exactly one of the two framing headers may be present. A client that finds no length has to
    // read the chunks up to the end mark.
    if (c.content_length) {
      EXPECT_EQ(reply->get_header_value("Content-Length"), std::to_string(c.size));
      EXPECT_FALSE(reply->has_header("Transfer-Encoding"));
    } else {
      EXPECT_EQ(reply->get_header_value("Transfer-Encoding"), "chunked");
      EXPECT_FALSE(reply->has_header("Content-Length"));
    }
    EXPECT_EQ(requests().back()["fault"], "big_body");
    EXPECT_EQ(requests().back()["status"], 206);
  }
}

// Peak resident memory of this process (the server runs in it), in bytes.
std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      // Skipping the 6 characters of "VmHWM:" leaves the number, and the parse stops at the unit.
      // The kernel reports kilobytes, so "VmHWM: 2048 kB" gives 2048 * 1024 = 2097152.
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

TEST_F(TestControlsTest, BigBodyOfSixHundredMebibytesIsNeverHeldWhole) {
  // 600 << 20 is 629145600 bytes. The memory limit at the end is half of that, 300 MiB, so a
  // single full copy of the body would exceed it.
  constexpr std::uint64_t SIZE = 600ull << 20;
  // The rule relies on defaults: the fill byte is 'x' and the length is announced, both of which
  // are checked below.
  add_fault({{"action", "big_body"}, {"body_size", SIZE}});
  // The transfer is far larger than in the other tests, so the helper's limit of 10 seconds is
  // raised.
  client_.set_read_timeout(120, 0);
  std::uint64_t received = 0;
  bool all_fill = true;
  // Client and server share one process, so the client must not collect the body either. The
  // receiver counts and checks each piece, then returns true to go on.
  auto reply = client_.Get("/v2/upload/init", [&](const char* data, std::size_t length) {
    received += length;
    all_fill = all_fill && std::all_of(data, data + length, [](char c) { return c == 'x'; });
    return true;
  });
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->get_header_value("Content-Length"), std::to_string(SIZE));
  EXPECT_EQ(received, SIZE);
  EXPECT_TRUE(all_fill);
  EXPECT_LT(peak_rss(), SIZE / 2);
}

TEST_F(TestControlsTest, RedirectToAnotherServerIsFollowedThere) {
  // The second server has its own port, storage and log, and shares only the clock.
  RunningServer other(test_config(clock_));
  const std::string other_url = "http://127.0.0.1:" + std::to_string(other.server().port());
  add_fault({{"path_prefix", "/v2/download/challenge"},
             {"action", "redirect"},
             {"status", 307},
             {"location", other_url + "/v2/download/challenge?moved"}});
  // Following is still off, so this request uses up the first rule and shows the bare redirect.
  auto raw = post_json(client_, "/v2/download/challenge", {{"drop_key", "k"}});
  EXPECT_EQ(raw->status, 307);
  EXPECT_EQ(raw->get_header_value("Location"), other_url + "/v2/download/challenge?moved");

  // A rule without "times" fires once, so the same redirect has to be added again for the client
  // that follows it.
  add_fault({{"path_prefix", "/v2/download/challenge"},
             {"action", "redirect"},
             {"status", 307},
             {"location", other_url + "/v2/download/challenge?moved"}});
  client_.set_follow_location(true);
  // Status 307 obliges the client to repeat the same method and body at the new address, which the
  // second server's log confirms.
  auto followed = post_json(client_, "/v2/download/challenge", {{"drop_key", "k"}});
  EXPECT_EQ(followed->status, 404);
  EXPECT_EQ(body_json(followed)["error"], "drop not found");

  // The other server answered the redirected request, method and body kept.
  auto other_client = other.client();
  const Json there = body_json(other_client.Get("/_test/requests"));
  // Two requests were redirected but one was followed, so the second server must have seen just
  // one.
  ASSERT_EQ(there.size(), 1u) << there.dump();
  EXPECT_EQ(there[0]["method"], "POST");
  EXPECT_EQ(there[0]["target"], "/v2/download/challenge?moved");
  EXPECT_EQ(there[0]["json"], Json({{"drop_key", "k"}}));
  const Json here = requests();
  ASSERT_EQ(here.size(), 2u);
  EXPECT_EQ(here[1]["fault"], "redirect");
  EXPECT_EQ(here[1]["status"], 307);
}

TEST_F(TestControlsTest, BadRulesAreRefused) {
  const struct {
    Json rule;
    std::string error;
  } cases[] = {
      {Json::object(), "missing field `action`"},
      {{{"action", "explode"}},
       "unknown action \"explode\" (status, close, truncate, delay, redirect, patch_json, "
       "big_body)"},
      {{{"action", "status"}, {"status", 600}}, "`status` must be between 100 and 599"},
      {{{"action", "redirect"}, {"location", "/x"}, {"status", 200}},
       "a redirect needs a 3xx `status`"},
      {{{"action", "redirect"}}, "a redirect needs a `location`"},
      {{{"action", "close"}, {"times", 0}}, "`times` must be at least 1"},
      {{{"action", "close"}, {"path_regex", "("}}, ""},
      {{{"action", "close"}, {"path_regex", "a"}, {"path_prefix", "b"}},
       "give `path_prefix` or `path_regex`, not both"},
      {{{"action", "delay"}, {"delay_ms", "5"}}, "`delay_ms` must be an integer"},
      // Types are checked whatever the action; values only where they apply.
      {{{"action", "close"}, {"delay_ms", "5"}}, "`delay_ms` must be an integer"},
      {{{"action", "delay"}, {"delay_ms", -1}}, "`delay_ms` must be between 0 and 600000"},
      {{{"action", "truncate"}, {"after_bytes", -1}}, "`after_bytes` must not be negative"},
      {{{"action", "patch_json"}}, "a patch_json needs a non-empty `members` object"},
      {{{"action", "patch_json"}, {"members", Json::object()}},
       "a patch_json needs a non-empty `members` object"},
      {{{"action", "patch_json"}, {"members", Json::array({1})}}, "`members` must be an object"},
      {{{"action", "big_body"}}, "a big_body needs a `body_size` of 0 or more"},
      {{{"action", "big_body"}, {"body_size", -1}}, "a big_body needs a `body_size` of 0 or more"},
      {{{"action", "big_body"}, {"body_size", 1}, {"fill", "ab"}}, "`fill` must be one byte"},
      {{{"action", "big_body"}, {"body_size", 1}, {"content_length", "no"}},
       "`content_length` must be true or false"},
      {{{"action", "big_body"}, {"body_size", 1}, {"status", 99}},
       "`status` must be between 100 and 599"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    auto reply = post_json(client_, "/_test/faults", c.rule);
    EXPECT_EQ(reply->status, 400);
    // An empty error marks a row where only the status is checked, such as the broken regular
    // expression.
    if (!c.error.empty()) {
      EXPECT_EQ(body_json(reply)["error"], c.error);
    }
  }
  // After all the refused rules the list must be empty, so a rule with one bad member is not kept
  // in part.
  EXPECT_TRUE(body_json(client_.Get("/_test/faults")).empty());
}

TEST_F(TestControlsTest, AdminRoutesShowStoredDropsAndChunks) {
  TestDrop drop = make_drop(2, 50);
  drop.multi_use = true;
  // The request is kept in a variable because its random fields are compared with the stored ones
  // below.
  const Json init = init_request(drop, clock_.now());
  auto reply = post_json(client_, "/v2/upload/init", init);
  const std::string key = body_json(reply)["drop_key"];
  const std::string session = body_json(reply)["session_id"];
  // Only the second chunk is uploaded and nothing is finalized, so the admin routes are tested on
  // an unfinished drop: chunk 1 is served and chunk 0 gives 404.
  ASSERT_EQ(put_chunk(client_, session, "1", drop.chunks[1])->status, 200);

  auto stored = client_.Get(("/_test/drops/" + key + "/chunks/1").c_str());
  ASSERT_EQ(stored->status, 200);
  EXPECT_EQ(stored->body, drop.chunks[1]);
  EXPECT_EQ(client_.Get(("/_test/drops/" + key + "/chunks/0").c_str())->status, 404);
  // %2F is an encoded slash, so the key spells a path that climbs out of the drop directory. It
  // must be answered like an unknown drop.
  EXPECT_EQ(client_.Get("/_test/drops/..%2F..%2Fetc/chunks/0")->status, 404);

  const Json drops = body_json(client_.Get("/_test/drops"));
  ASSERT_EQ(drops.size(), 1u);
  for (const char* field :
       {"encrypted_metadata_b64", "encrypted_check_b64", "salt_b64", "argon2_params_str",
        "chunk_size", "chunk_count", "expires_at_unix", "multi_use"}) {
    EXPECT_EQ(drops[0][field], init[field]) << field;
  }
  EXPECT_EQ(drops[0]["drop_key"], key);
  EXPECT_EQ(drops[0]["finalized"], false);
  // The plain check was part of the init request, but the listing must not give it back.
  EXPECT_FALSE(drops[0].contains("plaintext_check_b64"));
}

TEST(WithoutTestControls, AdminRoutesDoNotExistAndNothingIsLogged) {
  ManualClock clock;
  DevServerConfig config = test_config(clock);
  // The controls are switched off before the server is opened, since the configuration is handed
  // over at construction.
  config.test_controls = false;
  RunningServer server(config);
  auto client = server.client();
  for (const char* path : {"/_test/requests", "/_test/drops", "/_test/faults"}) {
    auto reply = client.Get(path);
    EXPECT_EQ(reply->status, 404) << path;
    // The message is the general one for a path without a route, so the reply does not hint that
    // such controls exist.
    EXPECT_EQ(body_json(reply)["error"], std::string("no route GET ") + path);
  }
  EXPECT_EQ(post_json(client, "/_test/faults", {{"action", "close"}})->status, 404);
}

}  // namespace
}  // namespace hushpost::devserver::testing
