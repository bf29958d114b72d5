// Parsing of ADDR:PORT and the loopback test.
#include "listen_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace hushpost::devserver {

// Turns address text into a ListenAddress and back, and tells loopback addresses from the rest.
// Parsing stores an IPv6 host without its brackets and sets ipv6; authority uses that flag to put
// them back, and is_loopback to choose the address family. A host name passes parsing unresolved
// and then counts as not loopback.
std::string ListenAddress::authority(std::uint16_t actual_port) const {
  std::string host_part = ipv6 ? "[" + host + "]" : host;
  return host_part + ":" + std::to_string(actual_port);
}

tl::expected<ListenAddress, std::string> parse_listen_address(std::string_view text) {
  // The last colon is the separator, so [::1]:8080 splits into [::1] and 8080.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return tl::unexpected("expected ADDR:PORT, got \"" + std::string(text) + "\"");
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);

  ListenAddress address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr probe{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &probe) != 1) {
      return tl::unexpected("invalid IPv6 address \"" + std::string(host) + "\"");
    }
    address.ipv6 = true;
  } else if (host.find(':') != std::string_view::npos) {
    return tl::unexpected(std::string("an IPv6 address must be written in brackets, as [::1]:8080"));
  }
  if (host.empty()) {
    return tl::unexpected(std::string("missing address before the port"));
  }
  address.host = host == "localhost" ? "127.0.0.1" : std::string(host);

  unsigned port = 0;
  const auto* end = port_text.data() + port_text.size();
  const auto [ptr, ec] = std::from_chars(port_text.data(), end, port);
  // 80x leaves ptr short of end; 70000 fits unsigned, so only the range check stops the cast from
  // truncating it.
  if (port_text.empty() || ec != std::errc{} || ptr != end || port > 65535) {
    return tl::unexpected("invalid port \"" + std::string(port_text) + "\"");
  }
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

bool is_loopback(const ListenAddress& address) {
  if (address.ipv6) {
    in6_addr a{};
    if (inet_pton(AF_INET6, address.host.c_str(), &a) != 1) {
      return false;
    }
    if (IN6_IS_ADDR_LOOPBACK(&a)) {
      return true;
    }
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  in_addr a{};
  if (inet_pton(AF_INET, address.host.c_str(), &a) != 1) {
    return false;
  }
  return (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace hushpost::devserver
