// Connections as the server's workers see them: idle ones must not keep the next request
// waiting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "running_server.hpp"

namespace hushpost::devserver::testing {
namespace {

// A TCP connection that is opened and then says nothing.
class IdleConnection {
 public:
  explicit IdleConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  ~IdleConnection() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(Connections, IdleConnectionsDoNotStarveTheNextRequest) {
  ManualClock clock;
  DevServerConfig config = test_config(clock);
  auto warnings = std::make_shared<std::vector<std::string>>();
  config.warn = [warnings](const std::string& line) { warnings->push_back(line); };
  RunningServer server(config);
  // A burst of connections queues on the listener instead of waiting for SYN retries.
  EXPECT_TRUE(warnings->empty()) << warnings->front();
  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<IdleConnection>(server.server().port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Well under the time an idle connection is kept, so only a free worker can answer in time.
  auto client = server.client();
  client.set_read_timeout(3, 0);
  auto reply = post_json(client, "/v2/download/challenge", {{"drop_key", "k"}});
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(body_json(reply)["error"], "drop not found");
}

}  // namespace
}  // namespace hushpost::devserver::testing
