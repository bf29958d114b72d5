// Sending a JSON body: the one place that names its content type.
#include "service/json_exchange.hpp"

#include <array>

namespace hushpost {

Result<Reply> send_json_text(const HttpClient& client, std::string_view server, const Route& route,
                             std::string_view json) {
  const std::array headers{Header{"content-type", "application/json"}};
  return client.send(server, route, headers, crypto::as_bytes(json));
}

}  // namespace hushpost
