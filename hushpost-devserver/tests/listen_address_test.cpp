// The --listen syntax and what counts as loopback.
#include <gtest/gtest.h>

#include "listen_address.hpp"

namespace hushpost::devserver {
namespace {

TEST(ListenAddress, ParsesAndClassifies) {
  const struct {
    const char* text;
    const char* host;
    int port;
    bool loopback;
    const char* authority;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, true, "127.0.0.1:8080"},
      {"127.1.2.3:0", "127.1.2.3", 0, true, "127.1.2.3:0"},
      {"localhost:65535", "127.0.0.1", 65535, true, "127.0.0.1:65535"},
      {"[::1]:443", "::1", 443, true, "[::1]:443"},
      {"[::ffff:127.0.0.1]:1", "::ffff:127.0.0.1", 1, true, "[::ffff:127.0.0.1]:1"},
      {"0.0.0.0:80", "0.0.0.0", 80, false, "0.0.0.0:80"},
      {"192.168.1.5:80", "192.168.1.5", 80, false, "192.168.1.5:80"},
      {"[::]:80", "::", 80, false, "[::]:80"},
      {"example.org:80", "example.org", 80, false, "example.org:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_listen_address(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(is_loopback(*parsed), c.loopback);
    // The port is an argument of authority, so it can differ from the parsed one. Passing the
    // parsed port back must rebuild the address, with brackets around an IPv6 host.
    EXPECT_EQ(parsed->authority(parsed->port), c.authority);
  }
}

TEST(ListenAddress, RefusesMalformedText) {
  // 65536 is one past the highest port accepted above. "::1:80" lacks the brackets that separate
  // the colons of an IPv6 address from the one before the port.
  for (const char* text : {"", "8080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
                           "127.0.0.1:-1", "127.0.0.1:80x", ":80", "::1:80", "[::1]80",
                           "[nonsense]:80"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_listen_address(text));
  }
}

}  // namespace
}  // namespace hushpost::devserver
