// The --listen argument: ADDR:PORT (IPv6 in brackets) and whether it stays on this machine.
// Thread-safe, stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace hushpost::devserver {

struct ListenAddress {
  std::string host;  // as given to bind(); "localhost" becomes 127.0.0.1
  std::uint16_t port = 0;
  bool ipv6 = false;

  // "host:port", with the host in brackets for IPv6: the authority of the base URL.
  [[nodiscard]] std::string authority(std::uint16_t actual_port) const;
};

[[nodiscard]] tl::expected<ListenAddress, std::string> parse_listen_address(std::string_view text);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback. Host names other than localhost
// count as remote: what they resolve to is not ours to trust.
[[nodiscard]] bool is_loopback(const ListenAddress& address);

}  // namespace hushpost::devserver
