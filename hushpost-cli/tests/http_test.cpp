// The HTTP client, url, read_error and the JSON exchange, against a real local server.
#include "service/http.hpp"

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/json_exchange.hpp"
#include "support/http_client_test.hpp"
#include "support/test_http_server.hpp"

namespace hushpost {
namespace {

using testing::binary;
using testing::HeaderPairs;
using testing::HttpClientTest;
using testing::joined;
using testing::no_body;
using testing::respond;
using testing::test_route;
using testing::TestAction;
using testing::TestHttpServer;
using testing::TestRequest;

TEST(Url, StripsEveryTrailingSlashAndKeepsThePrefix) {
  struct Case {
    const char* server;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {"https://drop.example", "https://drop.example/v2/upload/init"},
           {"https://drop.example/", "https://drop.example/v2/upload/init"},
           {"https://drop.example//", "https://drop.example/v2/upload/init"},
           {"https://drop.example:8443/api/", "https://drop.example:8443/api/v2/upload/init"},
           {"https://drop.example/a//b///", "https://drop.example/a//b/v2/upload/init"},
           {"", "/v2/upload/init"},
       }) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(url(c.server, "/v2/upload/init"), c.expected);
  }
}

// Replies are built by hand here, so no server is involved. A whole body that is a JSON object
// with a string "error" gives "init: <error> (<status>)"; other bodies give "init failed: HTTP
// <status>". A status without a known reason phrase, such as 599, gets a placeholder in its place.
TEST(ReadError, ApiErrorBodyOrGenericMessage) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    bool body_cut;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {"ApiError with extra members", 500, R"({"error":"disk full","code":7})", false,
            "init: disk full (500 Internal Server Error)"},
           {"ApiError with retry", 423, R"({"error":"busy","retry_after_secs":3})", false,
            "init: busy (423 Locked)"},
           {"HTML", 502, "<html><body>Bad Gateway</body></html>", false,
            "init failed: HTTP 502 Bad Gateway"},
           {"empty", 502, "", false, "init failed: HTTP 502 Bad Gateway"},
           {"JSON without error", 502, R"({"message":"x"})", false,
            "init failed: HTTP 502 Bad Gateway"},
           {"error not a string", 500, R"({"error":5})", false,
            "init failed: HTTP 500 Internal Server Error"},
           {"unknown status", 599, R"({"error":"odd"})", false,
            "init: odd (599 <unknown status code>)"},
           {"body cut short", 500, R"({"error":"disk full"})", true,
            "init failed: HTTP 500 Internal Server Error"},
       }) {
    SCOPED_TRACE(c.name);
    Reply reply{c.status, c.body, std::nullopt};
    // The cut row carries a complete, readable error object, so this flag alone must push
    // read_error to the generic message. A body known to be incomplete is not quoted, even when it
    // happens to parse.
    if (c.body_cut) reply.body_error = Error::msg("cut");
    const Error error = read_error(std::move(reply), "init");
    EXPECT_EQ(joined(error), c.expected);
  }
}

TEST(Reply, SuccessIsTwoHundredToTwoNinetyNine) {
  // The values sit on both sides of each boundary: 199/200 and 299/300. The L suffix makes the
  // loop variable a long, the type the status is compared as.
  for (const long status : {199L, 200L, 204L, 299L, 300L, 404L}) {
    SCOPED_TRACE(status);
    Reply reply;
    reply.status = status;
    EXPECT_EQ(reply.success(), status >= 200 && status <= 299);
  }
}

TEST_F(HttpClientTest, JsonRequestCarriesTheAgreedHeadersAndNothingElse) {
  TestHttpServer server([](const TestRequest&) {
    return respond(200, "OK", R"({"drop_key":"k","session_id":"s"})");
  });
  // Fields left unset keep their defaults. The expected body below is to_json of this same object,
  // so the check is on what travels, not on how the record is written as JSON.
  UploadInitReq req;
  req.argon2_params_str = "m=65536,t=3,p=4";
  req.chunk_count = 1;
  // The slash added to the base URL checks that post_json joins through the same stripping as url:
  // the target seen by the server must be "/v2/upload/init" with a single leading slash.
  const auto resp =
      post_json<UploadInitResp>(client(), server.base_url() + "/", routes::upload_init(), req);
  // The ASSERT form leaves the test on failure. With EXPECT the lines below would dereference a
  // result that holds an error.
  ASSERT_TRUE(resp.has_value()) << joined(resp.error());
  EXPECT_EQ(resp->drop_key, "k");
  EXPECT_EQ(resp->session_id, "s");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const TestRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v2/upload/init");
  EXPECT_EQ(r.body, to_json(req));
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The count catches a header sent twice, which a look at its value alone might not show.
  EXPECT_EQ(r.count("accept"), 1u);
  EXPECT_EQ(r.header("accept"), "*/*");
  // libcurl can add some of these by itself depending on options and body size, so their absence
  // has to be checked on the wire rather than assumed from the headers the caller passed.
  for (const char* absent :
       {"user-agent", "accept-encoding", "expect", "cookie", "transfer-encoding", "upgrade"}) {
    EXPECT_EQ(r.count(absent), 0u) << absent;
  }
}

TEST_F(HttpClientTest, ChunkPutSendsTheBytesUnchanged) {
  TestHttpServer server([](const TestRequest&) { return respond(200, "OK"); });
  // 1,048,604 bytes, just over one mebibyte. That is enough for libcurl to add "Expect:
  // 100-continue" to an HTTP/1.1 upload by default, which gives the check for that header below
  // something to catch.
  const std::string chunk = binary((1u << 20) + 28);
  const HttpClient http = client();
  // The empty session is a case of its own: libcurl takes a custom header line with nothing after
  // the colon as an order to leave that header out, so an empty value needs different handling
  // from "sess-1".
  for (const char* session : {"sess-1", ""}) {
    SCOPED_TRACE(session);
    const std::vector<Header> headers = {{"X-Session-Id", session},
                                         {"Content-Type", "application/octet-stream"}};
    const auto reply =
        http.send(server.base_url(), routes::upload_chunk(3), headers, crypto::as_bytes(chunk));
    ASSERT_TRUE(reply.has_value()) << joined(reply.error());
    EXPECT_EQ(reply->status, 200);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The two sends ran one after the other, so index 0 belongs to "sess-1" and index 1 to the empty
  // session.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const TestRequest& r = requests[i];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, "/v2/upload/chunk/3");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(r.body == chunk);
    EXPECT_EQ(r.header("x-session-id"), i == 0 ? "sess-1" : "");
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.count("expect"), 0u);
  }
}

TEST_F(HttpClientTest, ReplyBodyIsReadWholeUnderThePathPrefix) {
  // 3,145,728 bytes, three times the 1,048,576 at which post_json rejects a record. A plain send
  // must therefore deliver bodies that the JSON exchange would turn down.
  const std::string payload = binary(3u << 20);
  TestHttpServer server([&](const TestRequest&) { return respond(200, "OK", payload); });
  const std::vector<Header> headers = {{"X-Session-Id", "s"}};
  const auto reply =
      client().send(server.base_url() + "/prefix//", routes::download_chunk(1), headers, no_body());
  ASSERT_TRUE(reply.has_value()) << joined(reply.error());
  EXPECT_TRUE(reply->success());
  // A successful status does not prove the body whole; body_error is the separate sign that
  // reading stopped early, so callers have to look at both.
  EXPECT_FALSE(reply->body_error);
  EXPECT_TRUE(reply->body == payload);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/prefix/v2/download/chunk/1");
  EXPECT_EQ(requests[0].header("x-session-id"), "s");
}

// The standard exchange: the status decides between read_error and the record.
TEST_F(HttpClientTest, PostJsonMapsEveryKindOfReply) {
  struct Case {
    const char* name;
    // What the server does for this case: a complete reply made by respond, or raw bytes followed
    // by what happens to the connection.
    TestAction action;
    std::string expected;  // the error chain, or "ok"
  };
  // The head promises 100 body bytes, but 11 follow before the close, so the transfer ends as a
  // partial file. The added CRLF is the blank line that ends the head.
  const std::string partial =
      testing::response_head(200, "OK", {{"Content-Length", "100"}}) + "\r\n" + R"({"drop_key")";
  // A JSON object grown with an extra member to exactly `size` bytes.
  const auto padded = [](std::string_view object, std::size_t size) {
    // The closing brace comes off so that one more member can be appended. With the 21-byte
    // api_error and a size of 100, 20 bytes remain, the pad member's opening makes 28, 70 x's make
    // 98, and the closing quote and brace make 100. The size must be at least 9 more than the
    // object's length, or the unsigned subtraction wraps around.
    std::string text(object.substr(0, object.size() - 1));
    text += R"(,"pad":")";
    text.append(size - text.size() - 2, 'x');
    return text + "\"}";
  };
  const std::string record = R"({"drop_key":"k","session_id":"s"})";
  const std::string api_error = R"({"error":"disk full"})";
  // The reason phrase in expected errors comes from the status number, not from the server's line:
  // 599 "Whatever" reads as unknown. The missing field is reported at column 16, the closing brace
  // of the 16-byte record. Each size limit is tested at the exact limit and one byte above; past
  // it, a record fails to parse, while an error body merely loses its text and falls back to the
  // generic message.
  const std::vector<Case> cases = {
      {"200", respond(200, "OK", R"({"drop_key":"k","session_id":"s"})"), "ok"},
      {"299", respond(299, "Fine", R"({"drop_key":"k","session_id":"s","extra":1})"), "ok"},
      {"500 ApiError", respond(500, "Internal Server Error", R"({"error":"disk full","x":[]})"),
       "init: disk full (500 Internal Server Error)"},
      {"502 HTML", respond(502, "Bad Gateway", "<html></html>"),
       "init failed: HTTP 502 Bad Gateway"},
      {"599", respond(599, "Whatever", ""), "init failed: HTTP 599 <unknown status code>"},
      {"3xx without Location", respond(302, "Found", ""), "init failed: HTTP 302 Found"},
      {"record does not read", respond(200, "OK", R"({"drop_key":"k"})"),
       "parse init response | missing field `session_id` at line 1 column 16"},
      {"body cut short", TestAction{partial, TestAction::Then::close},
       std::string("parse init response | ") + curl_easy_strerror(CURLE_PARTIAL_FILE)},
      {"record over the limit", respond(200, "OK", padded(record, JSON_REPLY_LIMIT + 1)),
       "parse init response | reply body larger than 1048576 bytes"},
      {"record at the limit", respond(200, "OK", padded(record, JSON_REPLY_LIMIT)), "ok"},
      {"ApiError over the limit",
       respond(500, "Internal Server Error", padded(api_error, ERROR_REPLY_LIMIT + 1)),
       "init failed: HTTP 500 Internal Server Error"},
      {"ApiError at the limit",
       respond(500, "Internal Server Error", padded(api_error, ERROR_REPLY_LIMIT)),
       "init: disk full (500 Internal Server Error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case. The handler refers to the current case, which outlives the server
    // because the server is destroyed at the end of the loop body.
    TestHttpServer server([&](const TestRequest&) { return c.action; });
    const auto resp = post_json<UploadInitResp>(client(), server.base_url(), routes::upload_init(),
                                                UploadInitReq{});
    if (c.expected == "ok") {
      ASSERT_TRUE(resp.has_value()) << joined(resp.error());
      EXPECT_EQ(resp->drop_key, "k");
    } else {
      ASSERT_FALSE(resp.has_value());
      // curl's own detail line (its error buffer) may follow; its wording is curl's.
      EXPECT_EQ(joined(resp.error()).substr(0, c.expected.size()), c.expected);
    }
  }
}

// Once the head has arrived, send returns a reply even if the body fails: the status and the bytes
// received so far are kept, and the cause goes into body_error. A failure before the head is a
// send error instead, as the tests further down check.
TEST_F(HttpClientTest, BodyCutShortIsAReplyWithABodyError) {
  const std::string head = testing::response_head(200, "OK", {{"Content-Length", "100"}}) + "\r\n";
  struct Case {
    const char* name;
    TestAction::Then then;
    // The stall limit given to the client. The dropped connection gets a generous 10 seconds so
    // that the close ends the transfer first; the hanging one gets 1 second so that the limit
    // does.
    std::chrono::seconds limit;
    CURLcode expected;
  };
  for (const auto& c : std::vector<Case>{
           {"connection dropped", TestAction::Then::close, std::chrono::seconds(10),
            CURLE_PARTIAL_FILE},
           {"time limit passed", TestAction::Then::hang, std::chrono::seconds(1),
            CURLE_OPERATION_TIMEDOUT},
       }) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const TestRequest&) {
      // Ten of the 100 promised bytes are sent, and then the connection closes or stays open
      // without another byte.
      return TestAction{head + "0123456789", c.then};
    });
    const auto reply =
        client(false, c.limit).send(server.base_url(), routes::download_chunk(3), {}, no_body());
    ASSERT_TRUE(reply.has_value()) << joined(reply.error());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "0123456789");
    ASSERT_TRUE(reply->body_error.has_value());
    // message() gives the first link of the error chain. Comparing it alone leaves room for the
    // detail links that may follow, such as how long the transfer stood still.
    EXPECT_EQ(reply->body_error->message(), curl_easy_strerror(c.expected));
  }
}

TEST_F(HttpClientTest, RequestFailuresCarryTheSendContext) {
  TestHttpServer server([](const TestRequest&) { return respond(200, "OK"); });
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string server;
    CURLcode expected;
  };
  for (const auto& c : std::vector<Case>{
           {"not a url", CURLE_URL_MALFORMAT},
           {"", CURLE_URL_MALFORMAT},
           {"127.0.0.1:" + port, CURLE_URL_MALFORMAT},
           {"http://exa mple.com", CURLE_URL_MALFORMAT},
           // The test server answers HTTP; were ftp allowed, this would hang instead.
           {"ftp://127.0.0.1:" + port, CURLE_UNSUPPORTED_PROTOCOL},
           {"file:///etc/passwd#", CURLE_UNSUPPORTED_PROTOCOL},
           {"http://127.0.0.1:1", CURLE_COULDNT_CONNECT},
       }) {
    SCOPED_TRACE(c.server);
    const auto reply = client().send(c.server, routes::upload_init(), {}, crypto::as_bytes("{}"));
    ASSERT_FALSE(reply.has_value());
    const auto& chain = reply.error().chain();
    ASSERT_GE(chain.size(), 2u);
    // The first link names the request by method and route, without the server text; the second is
    // libcurl's text for the failure.
    EXPECT_EQ(chain[0], "POST /v2/upload/init");
    EXPECT_EQ(chain[1], curl_easy_strerror(c.expected));
  }
  // Two rows contain this server's own port, so an empty list proves they were refused before a
  // request went out.
  EXPECT_TRUE(server.requests().empty());
}

// Without a status there is nothing to put in a reply, so this has to be an error, unlike a close
// in the middle of the body. The label is the route's own: "GET chunk 0", not the full request
// path.
TEST_F(HttpClientTest, ConnectionDroppedBeforeTheHeadIsASendError) {
  TestHttpServer server([](const TestRequest&) { return testing::drop_connection(); });
  const auto reply = client().send(server.base_url(), routes::download_chunk(0), {}, no_body());
  ASSERT_FALSE(reply.has_value());
  ASSERT_GE(reply.error().chain().size(), 2u);
  EXPECT_EQ(reply.error().chain()[0], "GET chunk 0");
  EXPECT_EQ(reply.error().chain()[1], curl_easy_strerror(CURLE_GOT_NOTHING));
}

TEST_F(HttpClientTest, ServerThatNeverAnswersFailsAtTheLimit) {
  TestHttpServer server([](const TestRequest&) { return testing::never_answer(); });
  const auto start = std::chrono::steady_clock::now();
  const auto reply =
      client(false, std::chrono::seconds(2))
          .send(server.base_url(), routes::upload_init(), {}, crypto::as_bytes("{}"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.has_value());
  ASSERT_GE(reply.error().chain().size(), 2u);
  EXPECT_EQ(reply.error().chain()[0], "POST /v2/upload/init");
  EXPECT_EQ(reply.error().chain()[1], curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  // The lower bound shows that the client really waited, with 100 ms of slack below the 2 second
  // limit for timer differences.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
}

// The limit is on standing still, not on the whole request: a reply that trickles in, a
// head line or a body byte every 0.3 s for more than twice the limit, arrives whole; one
// that then goes silent for longer than the limit fails with the time limit's text.
TEST_F(HttpClientTest, OnlyAStandstillReachesTheLimit) {
  using namespace std::chrono_literals;
  // Eight bytes at 0.3 s apart take about 2.4 s, against a limit of 1 s. The same size also sets
  // the number of slow head lines.
  const std::string body = binary(8);
  struct Case {
    const char* name;
    bool head_trickles;
    bool then_silent;
  };
  for (const auto& c : std::vector<Case>{
           {"body trickles", false, false},
           {"head trickles", true, false},
           {"body trickles, then stops", false, true},
       }) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const TestRequest&) {
      TestAction action;
      // The script leaves the handler inside the returned action, so what it captures by reference
      // must outlive the handler. It uses body and the current case, which belong to the test; a
      // local of the handler would dangle.
      action.script = [&](const testing::TestConnection& connection) {
        // The silent case announces 9 bytes and sends 8. The missing byte keeps the client
        // waiting; with a matching length the reply would be complete and the silence would go
        // unnoticed.
        const std::string length = std::to_string(body.size() + (c.then_silent ? 1 : 0));
        if (c.head_trickles) {
          // The status line goes out at once, then one extra header line per 0.3 s. The length,
          // the blank line and the whole body follow in a single write, so the slow part is purely
          // the head.
          bool sent = connection.write("HTTP/1.1 200 OK\r\n");
          for (std::size_t i = 0; sent && i < body.size(); ++i) {
            std::this_thread::sleep_for(300ms);
            sent = connection.write("X-Slow-" + std::to_string(i) + ": 1\r\n");
          }
          return sent && connection.write("Content-Length: " + length + "\r\n\r\n" + body);
        }
        if (!connection.write(testing::response_head(200, "OK", {{"Content-Length", length}}) +
                              "\r\n")) {
          return false;
        }
        for (const char byte : body) {
          std::this_thread::sleep_for(300ms);
          if (!connection.write(std::string(1, byte))) return false;
        }
        // The silent case keeps the connection open for up to 10 s, far beyond the client's 1 s
        // limit, so that the limit and not a close by the server ends the transfer.
        return !c.then_silent || !connection.closed_within(10s);
      };
      return action;
    });
    const auto reply =
        client(false, 1s).send(server.base_url(), routes::download_chunk(0), {}, no_body());
    ASSERT_TRUE(reply.has_value()) << joined(reply.error());
    EXPECT_TRUE(reply->body == body);
    // The eight bytes that arrived are kept in both outcomes; the standstill shows up in
    // body_error alone.
    if (c.then_silent) {
      ASSERT_TRUE(reply->body_error.has_value());
      EXPECT_EQ(joined(*reply->body_error),
                std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                    " | nothing sent or received for 1 second");
    } else {
      EXPECT_FALSE(reply->body_error.has_value()) << joined(*reply->body_error);
    }
  }
}

// /hop/<last>/<n> redirects to /hop/<last>/<n + 1> until n reaches last.
TestAction hop(const TestRequest& request) {
  // For "/hop/10/3" the last slash is at index 7. The text from index 5, just after "/hop/", up to
  // it gives last = 10, and the rest gives n = 3, so the reply points to "/hop/10/4".
  const std::size_t slash = request.target.rfind('/');
  const int last = std::stoi(request.target.substr(5, slash - 5));
  const int n = std::stoi(request.target.substr(slash + 1));
  if (n == last) return respond(200, "OK", "arrived after " + std::to_string(n));
  // The Location has no scheme or host, so the client must resolve it against the URL it has just
  // requested.
  return respond(302, "Found", "",
                 {{"Location", "/hop/" + std::to_string(last) + "/" + std::to_string(n + 1)}});
}

TEST_F(HttpClientTest, TenRedirectsAreFollowedAndAnEleventhFails) {
  TestHttpServer server(hop);
  const HttpClient http = client();
  // Starting at 0 with last = 10 takes exactly ten redirects, and the eleventh request gets the
  // 200. With last = 11 the same walk needs one redirect more than the client follows. Both use
  // one client, so the count has to start afresh for each send.
  const auto ten = http.send(server.base_url(), test_route("/hop/10/0"), {}, no_body());
  ASSERT_TRUE(ten.has_value()) << joined(ten.error());
  EXPECT_EQ(ten->body, "arrived after 10");

  const auto eleven = http.send(server.base_url(), test_route("/hop/11/0"), {}, no_body());
  ASSERT_FALSE(eleven.has_value());
  ASSERT_GE(eleven.error().chain().size(), 2u);
  EXPECT_EQ(eleven.error().chain()[0], "GET test");
  EXPECT_EQ(eleven.error().chain()[1], curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
}

TEST_F(HttpClientTest, RedirectThatKeepsTheMethodSendsTheBodyAgain) {
  TestHttpServer server([](const TestRequest& r) {
    if (r.target == "/moved") return respond(200, "OK");
    // 307 obliges the client to repeat the method and body, whereas a 302 commonly turns a POST
    // into a GET. The client must therefore be able to read the body again from its first byte.
    return respond(307, "Temporary Redirect", "", {{"Location", "/moved"}});
  });
  const std::string chunk = binary(200000);
  const HttpClient http = client();
  const auto put =
      http.send(server.base_url(), routes::upload_chunk(0), {}, crypto::as_bytes(chunk));
  ASSERT_TRUE(put.has_value()) << joined(put.error());
  const auto post = http.send(server.base_url(), routes::upload_finalize(), {},
                              crypto::as_bytes(R"({"session_id":"s"})"));
  ASSERT_TRUE(post.has_value()) << joined(post.error());

  const auto requests = server.requests();
  // Two sends with one redirect each make four requests. Indexes 0 and 2 are the first attempts, 1
  // and 3 the repeats at "/moved".
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, "/moved");
  EXPECT_TRUE(requests[1].body == chunk);
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].body, R"({"session_id":"s"})");
}

TEST_F(HttpClientTest, RedirectToAnotherSchemeIsRefused) {
  for (const char* location : {"file:///etc/passwd", "ftp://127.0.0.1:1/x"}) {
    SCOPED_TRACE(location);
    TestHttpServer server([&](const TestRequest&) {
      return respond(302, "Found", "", {{"Location", location}});
    });
    const auto reply = client().send(server.base_url(), test_route("/"), {}, no_body());
    ASSERT_FALSE(reply.has_value());
    ASSERT_GE(reply.error().chain().size(), 2u);
    EXPECT_EQ(reply.error().chain()[0], "GET test");
    // The ftp target names port 1. Getting the protocol error rather than a connection failure
    // shows that the redirect was refused before connecting.
    EXPECT_EQ(reply.error().chain()[1], curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
  }
}

// A redirect may move a request from clear text to TLS, never from TLS to clear text.
TEST_F(HttpClientTest, RedirectNeverLeavesTls) {
  // Both handlers need the other server's address, which is known once both servers run. They
  // therefore refer to these strings, which are filled in before the first request is sent.
  std::string plain_url;
  std::string tls_url;
  // "/to-plain" and "/to-tls" redirect to "/end" on that server, which names its server.
  const auto handler = [&](const char* name) {
    // name is copied because it is a parameter of the outer lambda, which has returned by the time
    // a request comes in. The two URLs stay references so that the values assigned later are seen.
    return [&, name](const TestRequest& r) {
      if (r.target == "/to-plain")
        return respond(302, "Found", "", {{"Location", plain_url + "/end"}});
      if (r.target == "/to-tls") return respond(302, "Found", "", {{"Location", tls_url + "/end"}});
      return respond(200, "OK", name);
    };
  };
  TestHttpServer plain(handler("plain"));
  TestHttpServer tls(handler("tls"), "IP:127.0.0.1");
  plain_url = plain.base_url();
  tls_url = tls.base_url();
  // Cuts the 5 letters of "https" and puts them back in capitals. Schemes ignore case, so the rule
  // against leaving TLS must hold for this spelling too.
  const std::string tls_upper = "HTTPS" + tls_url.substr(5);
  struct Case {
    std::string from;
    const char* route;
    const char* arrived;  // the server that answers, or nullptr when refused
  };
  for (const auto& c : std::vector<Case>{
           {plain_url, "/to-plain", "plain"},
           {plain_url, "/to-tls", "tls"},
           {tls_url, "/to-tls", "tls"},
           {tls_url, "/to-plain", nullptr},
           {tls_upper, "/to-plain", nullptr},
       }) {
    SCOPED_TRACE(c.from + c.route);
    // The servers are shared by all rows, and earlier rows have already reached the plain one.
    // Comparing with a count taken just before the send isolates this row.
    const std::size_t plain_before = plain.requests().size();
    // Certificate checks are off because the client does not accept the test server's certificate
    // otherwise; the redirect rule has to hold regardless of that setting.
    const auto reply = client(true).send(c.from, test_route(c.route), {}, no_body());
    if (c.arrived != nullptr) {
      ASSERT_TRUE(reply.has_value()) << joined(reply.error());
      EXPECT_EQ(reply->body, c.arrived);
    } else {
      ASSERT_FALSE(reply.has_value());
      ASSERT_GE(reply.error().chain().size(), 2u);
      EXPECT_EQ(reply.error().chain()[0], "GET test");
      EXPECT_EQ(reply.error().chain()[1], curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
      EXPECT_EQ(plain.requests().size(), plain_before);
    }
  }
}

TEST_F(HttpClientTest, HeaderValuesCannotAddHeaders) {
  TestHttpServer server([](const TestRequest&) { return respond(200, "OK"); });
  using namespace std::string_literals;
  // The values cover CRLF, a lone LF, a lone CR and a NUL byte. The s suffix matters for the last
  // one: a plain C string would end at the NUL and arrive as the valid value "s".
  for (const std::string& value : {"s\r\nX-Evil: 1"s, "s\nX-Evil: 1"s, "s\rX"s, "s\0x"s}) {
    const std::vector<Header> headers = {{"X-Session-Id", value}};
    const auto reply =
        client().send(server.base_url(), routes::download_chunk(0), headers, no_body());
    ASSERT_FALSE(reply.has_value());
    // The message names the header but leaves out its value, so control characters do not end up
    // in the error text.
    EXPECT_EQ(joined(reply.error()), "GET chunk 0 | invalid header `X-Session-Id`");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, CertificatesAreCheckedUnlessInsecure) {
  struct Case {
    const char* certificate_for;
    bool insecure;
    bool accepted;
  };
  // The certificate naming the right address is also refused in the checking mode, so a matching
  // name alone is not enough. Insecure mode accepts the wrong name as well, which means it turns
  // off both the trust and the name check.
  for (const auto& c : std::vector<Case>{
           {"IP:127.0.0.1", false, false},
           {"IP:127.0.0.1", true, true},
           {"wrong.example", false, false},
           {"wrong.example", true, true},
       }) {
    SCOPED_TRACE(std::string(c.certificate_for) + (c.insecure ? " insecure" : ""));
    TestHttpServer server([](const TestRequest&) { return respond(200, "OK", "hello"); },
                          c.certificate_for);
    const auto reply =
        client(c.insecure).send(server.base_url(), routes::download_chunk(0), {}, no_body());
    if (c.accepted) {
      ASSERT_TRUE(reply.has_value()) << joined(reply.error());
      EXPECT_EQ(reply->body, "hello");
      // HTTP/2 is never offered.
      EXPECT_EQ(server.offered_protocols(), std::vector<std::string>{"http/1.1"});
    } else {
      ASSERT_FALSE(reply.has_value());
      ASSERT_GE(reply.error().chain().size(), 2u);
      EXPECT_EQ(reply.error().chain()[0], "GET chunk 0");
      EXPECT_EQ(reply.error().chain()[1], curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
      // The handshake fails first, so the server must not have seen a request at all.
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

// A request sent with an AbortFlag ends once the flag is raised, whether it waits for the
// reply's head or for the rest of its body, long before the stall limit; with the flag up
// nothing more is sent. Requests without the flag go on.
TEST_F(HttpClientTest, AbortFlagCutsItsOwnRequestsOnly) {
  using namespace std::chrono_literals;
  const std::string head = testing::response_head(200, "OK", {{"Content-Length", "100"}});
  TestHttpServer server([&](const TestRequest& request) {
    if (request.target == "/head") return testing::never_answer();
    if (request.target == "/body")
      return TestAction{head + "\r\n0123456789", TestAction::Then::hang};
    return respond(200, "OK", "pong");
  });
  // The 30 s stall limit is far above the 10 s bound checked below, so a request that ends in time
  // was ended by the flag and not by the limit.
  const HttpClient http = client(false, 30s);
  for (const std::string path : {"/head", "/body"}) {
    SCOPED_TRACE(path);
    // One flag per pass, since a flag already raised would refuse the second request before it was
    // sent.
    AbortFlag abort;
    std::thread raiser([&abort] {
      std::this_thread::sleep_for(300ms);
      abort.raise();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto reply = http.send(server.base_url(), test_route(path), {}, no_body(), {}, &abort);
    // Join before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the program. The thread also refers to abort, which must
    // outlive it.
    raiser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The abort follows the same split as other failures: before the head it is a send error,
    // after it a reply that keeps its 10 bytes and carries a body_error.
    if (path == "/head") {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(joined(reply.error()), "GET test | request cut short");
    } else {
      ASSERT_TRUE(reply.has_value()) << joined(reply.error());
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, "0123456789");
      ASSERT_TRUE(reply->body_error.has_value());
      EXPECT_EQ(joined(*reply->body_error), "request cut short");
    }
  }

  AbortFlag raised;
  raised.raise();
  // The server has already recorded requests from the loop, so the check is that the count does
  // not grow.
  const std::size_t before = server.requests().size();
  const auto refused =
      http.send(server.base_url(), test_route("/ping"), {}, no_body(), {}, &raised);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(joined(refused.error()), "GET test | request cut short");
  EXPECT_EQ(server.requests().size(), before);
  // The same client without a flag still works, so neither the aborted requests nor the raised
  // flag leave it unusable.
  const auto other = http.send(server.base_url(), test_route("/ping"), {}, no_body());
  ASSERT_TRUE(other.has_value()) << joined(other.error());
  EXPECT_EQ(other->body, "pong");
}

TEST_F(HttpClientTest, CopiesAndThreadsShareOnePoolOfConnections) {
  TestHttpServer server([](const TestRequest&) { return respond(200, "OK", "pong"); });
  const HttpClient http = client();
  for (int i = 0; i < 5; ++i) {
    const auto reply = http.send(server.base_url(), test_route("/ping"), {}, no_body());
    ASSERT_TRUE(reply.has_value()) << joined(reply.error());
  }
  // Five sends in a row over one connection show that it is kept open and reused between calls.
  EXPECT_EQ(server.connections(), 1);

  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns a copy of the client, while the server and the counter are shared by
    // reference; the joins below keep both alive long enough. Successes are counted atomically and
    // checked once at the end.
    threads.emplace_back([copy = http, &server, &succeeded] {
      for (int i = 0; i < 10; ++i) {
        const auto reply = copy.send(server.base_url(), test_route("/ping"), {}, no_body());
        if (reply && reply->body == "pong") ++succeeded;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), 40);
  // At most four requests run at once, so a shared pool needs no more than four connections, the
  // first one included. If each copy had a pool of its own, the four threads would open four more
  // and the total would be five.
  EXPECT_LE(server.connections(), 4);
  // 5 sends in a row plus 4 threads with 10 each make 45, so no request was lost or sent twice.
  EXPECT_EQ(server.requests().size(), 45u);
}

}  // namespace
}  // namespace hushpost
