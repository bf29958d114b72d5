// What the HTTP client's tests share: a fixture with a clean proxy environment, a client
// with a short time limit, a test route, and small helpers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "service/http.hpp"
#include "service/routes.hpp"
#include "support/scoped_env.hpp"

namespace hushpost::testing {

// The messages of an error, outermost first, joined by " | ".
[[nodiscard]] std::string joined(const Error& error);

// `size` bytes that are not all alike, so a reordered or cut body shows.
[[nodiscard]] std::string binary(std::size_t size);

// A GET route of the tests; its success body is read (or dropped) up to `limit` bytes.
[[nodiscard]] Route test_route(std::string path, ReplyBody body = ReplyBody::read,
                               std::size_t limit = JSON_REPLY_LIMIT);

[[nodiscard]] inline crypto::ByteView no_body() { return {}; }

// The proxy variables of the machine running the tests (and a CGI marker) would otherwise
// route loopback requests elsewhere; each test starts without them.
class HttpClientTest : public ::testing::Test {
 protected:
  static HttpClient client(bool insecure = false,
                           std::chrono::seconds limit = std::chrono::seconds(10));

 private:
  std::array<ScopedEnv, 9> env_{{{"http_proxy", nullptr},
                                 {"HTTP_PROXY", nullptr},
                                 {"https_proxy", nullptr},
                                 {"HTTPS_PROXY", nullptr},
                                 {"all_proxy", nullptr},
                                 {"ALL_PROXY", nullptr},
                                 {"no_proxy", nullptr},
                                 {"NO_PROXY", nullptr},
                                 {"REQUEST_METHOD", nullptr}}};
};

}  // namespace hushpost::testing
