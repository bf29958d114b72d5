// Connections as the server's workers see them: idle ones must not keep the next request
// waiting, and large chunk bodies (read past cpp-httplib) leave a connection in step, or
// closed when the client stops midway.
#include <arpa/inet.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "running_server.hpp"

namespace hushpost::devserver::testing {
namespace {

// A TCP connection to the server on loopback, closed when it goes. With a receive limit, a
// test that would wait forever for a reply fails instead.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(std::uint16_t port, std::optional<timeval> receive_limit = std::nullopt)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 &&
                 (!receive_limit || ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &*receive_limit,
                                                 sizeof *receive_limit) == 0) &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
  bool connected_ = false;
};

// A TCP connection that is opened and then says nothing.
using IdleConnection = LoopbackSocket;

// HTTP/1.1 spoken by hand on one connection, so a test knows every request shares it.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : socket_(port, timeval{10, 0}) {}
  [[nodiscard]] bool connected() const { return socket_.connected(); }

  // Sends a request; the body goes out whole unless `sent` says how much of it.
  bool send(const std::string& method, const std::string& path, const std::string& session,
            const std::string& body, std::optional<std::size_t> sent = std::nullopt) {
    const std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                             "X-Session-Id: " + session + "\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    return send_all(head) && send_all(body.substr(0, sent.value_or(body.size())));
  }

  void stop_sending() { ::shutdown(socket_.fd(), SHUT_WR); }

  // The status and body of the next reply, or none when the server closed the connection.
  std::optional<std::pair<int, std::string>> reply() {
    std::size_t end = 0;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) {
        return std::nullopt;
      }
    }
    const std::string head = buffer_.substr(0, end);
    std::size_t length = 0;
    if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    while (buffer_.size() < end + 4 + length) {
      if (!receive()) {
        return std::nullopt;
      }
    }
    std::pair<int, std::string> result{std::stoi(head.substr(9, 3)),
                                       buffer_.substr(end + 4, length)};
    buffer_.erase(0, end + 4 + length);
    return result;
  }

 private:
  bool send_all(const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t n = ::send(socket_.fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool receive() {
    char piece[65536];
    const ssize_t n = ::recv(socket_.fd(), piece, sizeof piece, 0);
    if (n <= 0) {
      return false;
    }
    buffer_.append(piece, static_cast<std::size_t>(n));
    return true;
  }

  LoopbackSocket socket_;
  std::string buffer_;  // received, not yet taken as a reply
};

// A drop of three chunks large enough to be read past cpp-httplib, and its upload session.
struct LargeUpload {
  TestDrop drop;
  std::string drop_key;
  std::string session;
};

LargeUpload init_large_upload(httplib::Client& client, const ManualClock& clock) {
  LargeUpload upload;
  upload.drop.chunk_size = 1 << 20;
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{300000}, std::size_t{70000}}) {
    upload.drop.chunks.push_back(random_text(size + 28));
  }
  const Json ids = body_json(post_json(client, "/v2/upload/init",
                                       init_request(upload.drop, clock.now())));
  upload.drop_key = ids.value("drop_key", "");
  upload.session = ids.value("session_id", "");
  return upload;
}

TEST(Connections, LargeChunkBodiesLeaveTheConnectionInStep) {
  ManualClock clock;
  RunningServer server(test_config(clock));
  auto client = server.client();
  const LargeUpload upload = init_large_upload(client, clock);
  RawConnection connection(server.server().port());
  ASSERT_TRUE(connection.connected());
  for (std::size_t i = 0; i < upload.drop.chunks.size(); ++i) {
    ASSERT_TRUE(connection.send("PUT", "/v2/upload/chunk/" + std::to_string(i), upload.session,
                                upload.drop.chunks[i]));
    const auto put = connection.reply();
    ASSERT_TRUE(put) << "chunk " << i;
    EXPECT_EQ(put->first, 200) << put->second;
  }
  // The next request on the same connection is read from where the last body ended.
  ASSERT_TRUE(connection.send("POST", "/v2/upload/finalize", "",
                              Json{{"session_id", upload.session}}.dump()));
  const auto finalized = connection.reply();
  ASSERT_TRUE(finalized);
  EXPECT_EQ(finalized->first, 200) << finalized->second;

  const std::string download = open_session(client, upload.drop_key, upload.drop.check);
  for (std::size_t i = 0; i < upload.drop.chunks.size(); ++i) {
    const auto chunk = get_chunk(client, download, std::to_string(i));
    ASSERT_TRUE(chunk);
    EXPECT_TRUE(chunk->body == upload.drop.chunks[i]) << "chunk " << i;
  }
}

TEST(Connections, ChunkBodyCutShortStoresNothingAndEndsTheConnection) {
  ManualClock clock;
  RunningServer server(test_config(clock));
  auto client = server.client();
  const LargeUpload upload = init_large_upload(client, clock);
  {
    RawConnection connection(server.server().port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send("PUT", "/v2/upload/chunk/0", upload.session,
                                upload.drop.chunks[0], 400000));
    connection.stop_sending();
    const auto reply = connection.reply();  // none, or a refusal
    EXPECT_TRUE(!reply || reply->first == 400) << reply->second;
  }
  auto stored = client.Get(("/_test/drops/" + upload.drop_key + "/chunks/0").c_str());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 404);
  EXPECT_EQ(body_json(stored)["error"], "chunk not uploaded yet");
  // The session goes on: the chunk sent again lands.
  auto again = put_chunk(client, upload.session, "0", upload.drop.chunks[0]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
}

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
