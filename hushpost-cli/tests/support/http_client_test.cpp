// Helpers of the HTTP client's tests.
#include "support/http_client_test.hpp"

#include <utility>

namespace hushpost::testing {

// Turns error chains into one comparable line and builds the bodies, routes and clients the tests
// send with; a client that cannot be built fails the test with its whole error chain.
std::string joined(const Error& error) {
  std::string out;
  for (const auto& message : error.chain()) out += (out.empty() ? "" : " | ") + message;
  return out;
}

std::string binary(std::size_t size) {
  std::string bytes(size, '\0');
  // Keeps the low byte of i * 7919 / 8: i = 1 gives 989, stored as 221, and i = 2 gives 1979,
  // stored as 187.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919u) >> 3);
  return bytes;
}

Route test_route(std::string path, ReplyBody body, std::size_t limit) {
  return Route{"GET", std::move(path), "GET test", "test", "", body, limit};
}

HttpClient HttpClientTest::client(bool insecure, std::chrono::seconds limit) {
  auto built = build_client(insecure, limit);
  EXPECT_TRUE(built.has_value()) << joined(built.error());
  return std::move(*built);
}

}  // namespace hushpost::testing
