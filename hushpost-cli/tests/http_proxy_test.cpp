// Which proxy a request takes, from the environment as it is when the client is built,
// with the test server in the proxy's place.
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/http.hpp"
#include "service/routes.hpp"
#include "support/http_client_test.hpp"
#include "support/scoped_env.hpp"
#include "support/test_http_server.hpp"

namespace hushpost {
namespace {

using testing::HttpClientTest;
using testing::joined;
using testing::no_body;
using testing::respond;
using testing::ScopedEnv;
using testing::TestHttpServer;
using testing::TestRequest;

// Each server answers with its own label, so the reply's body tells which one the request reached.
TEST_F(HttpClientTest, ProxyComesFromTheEnvironment) {
  TestHttpServer upper([](const TestRequest&) { return respond(200, "OK", "via HTTP_PROXY"); });
  TestHttpServer lower([](const TestRequest&) { return respond(200, "OK", "via http_proxy"); });
  TestHttpServer all([](const TestRequest&) { return respond(200, "OK", "via ALL_PROXY"); });
  TestHttpServer direct([](const TestRequest&) { return respond(200, "OK", "direct"); });
  TestHttpServer direct_tls([](const TestRequest&) { return respond(200, "OK", "direct TLS"); },
                            "IP:127.0.0.1");
  // Reached only through a proxy: the name does not resolve.
  const std::string unreachable = "http://hushpost.invalid";
  using Env = std::vector<std::pair<const char*, std::string>>;
  // The environment to set, the server the request names, and the body that proves the route
  // taken.
  struct Case {
    const char* name;
    Env env;
    std::string server;
    const char* answer;
  };
  const std::string upper_url = upper.base_url();
  const std::string lower_url = lower.base_url();
  // Rows that expect a proxy mostly name the host that does not resolve, so a client that ignored
  // the proxy would get an error instead of an answer. Rows that expect a direct connection name a
  // running server, so a client that wrongly used the proxy would get the proxy's label.
  for (const auto& c : std::vector<Case>{
           {"HTTP_PROXY", {{"HTTP_PROXY", upper_url}}, unreachable, "via HTTP_PROXY"},
           {"http_proxy", {{"http_proxy", lower_url}}, unreachable, "via http_proxy"},
           {"http_proxy comes first",
            {{"HTTP_PROXY", upper_url}, {"http_proxy", lower_url}},
            unreachable,
            "via http_proxy"},
           {"HTTP_PROXY before ALL_PROXY",
            {{"HTTP_PROXY", upper_url}, {"ALL_PROXY", all.base_url()}},
            unreachable,
            "via HTTP_PROXY"},
           // Under CGI a web server sets HTTP_PROXY from a request's Proxy header.
           {"HTTP_PROXY in a CGI script",
            {{"HTTP_PROXY", upper_url}, {"REQUEST_METHOD", "GET"}},
            direct.base_url(),
            "direct"},
           {"http_proxy in a CGI script",
            {{"http_proxy", lower_url}, {"REQUEST_METHOD", "GET"}},
            unreachable,
            "via http_proxy"},
           {"NO_PROXY excludes the host",
            {{"HTTP_PROXY", upper_url}, {"NO_PROXY", "127.0.0.1"}},
            direct.base_url(),
            "direct"},
           {"no_proxy excludes the host",
            {{"HTTP_PROXY", upper_url}, {"no_proxy", "localhost,127.0.0.1"}},
            direct.base_url(),
            "direct"},
           {"NO_PROXY names another host",
            {{"HTTP_PROXY", upper_url}, {"NO_PROXY", "example.com"}},
            unreachable,
            "via HTTP_PROXY"},
           {"HTTP_PROXY is not for https",
            {{"HTTP_PROXY", upper_url}},
            direct_tls.base_url(),
            "direct TLS"},
       }) {
    SCOPED_TRACE(c.name);
    // A deque builds each element in place and does not move the earlier ones as it grows, so
    // ScopedEnv need not be movable. It is local to the loop body, so one case's guards are
    // destroyed before the next case creates its own.
    std::deque<ScopedEnv> env;
    for (const auto& [name, value] : c.env) env.emplace_back(name, value.c_str());
    // The upper server is shared by all the cases and its request list is compared across them, so
    // only the growth during this case counts.
    const std::size_t upper_before = upper.requests().size();
    // The client has to be created here, after the variables are set; one built before the loop
    // would not see this case's environment.
    const auto reply = client(true).send(c.server, routes::download_chunk(0), {}, no_body());
    ASSERT_TRUE(reply.has_value()) << joined(reply.error());
    EXPECT_EQ(reply->body, c.answer);
    const auto seen = upper.requests();
    // Converted to std::string because comparing two const char pointers would compare addresses,
    // not text.
    if (std::string(c.answer) == "via HTTP_PROXY") {
      // A proxy is asked for the whole URL.
      ASSERT_EQ(seen.size(), upper_before + 1);
      EXPECT_EQ(seen.back().target, unreachable + "/v2/download/chunk/0");
    } else {
      // The right body alone would not show a request that went to this proxy first and was then
      // repeated elsewhere; the unchanged count does.
      EXPECT_EQ(seen.size(), upper_before);
    }
  }
}

}  // namespace
}  // namespace hushpost
