// The local service under load from many real hushpost processes at once: concurrent distinct
// drops, racing downloads of one drop, and idle connections held open beside working clients.
// Loopback only, bounded in count and time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "hushpost_fixture.hpp"
#include "support/drop_sealer.hpp"

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int CLIENTS = 20;
constexpr auto CHILD_LIMIT = std::chrono::seconds(30);

class Load : public HushpostTest {
 protected:
  RunResult run_bounded(const std::vector<std::string>& args, const fs::path& cwd) const {
    std::vector<std::string> full{"--server", server.url()};
    full.insert(full.end(), args.begin(), args.end());
    RunOptions options;
    options.cwd = cwd;
    options.timeout = CHILD_LIMIT;
    return run(hushpost_path(), full, options);
  }

  fs::path dir_of(const std::string& name) const {
    const fs::path dir = work.path() / name;
    fs::create_directories(dir);
    return dir;
  }

  std::uint16_t port() const {
    const std::string& url = server.url();
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
};

// Each client uploads its own file and downloads it back, all at once.
TEST_F(Load, ConcurrentClientsGetTheirOwnDropsBack) {
  const auto started = Clock::now();
  struct Outcome {
    std::string drop_key;
    RunResult upload;
    RunResult download;
    std::string received;
  };
  std::vector<Outcome> outcomes(CLIENTS);
  std::vector<std::string> contents(CLIENTS);
  std::vector<std::thread> threads;
  for (int i = 0; i < CLIENTS; ++i) {
    // Distinct sizes and bytes, so a mixed-up drop cannot pass for the right one.
    contents[i] = random_bytes_of(100 + 37 * i, 1000 + i);
    threads.emplace_back([&, i] {
      const fs::path dir = dir_of("client-" + std::to_string(i));
      std::ofstream(dir / "mine.bin", std::ios::binary) << contents[i];
      Outcome& o = outcomes[i];
      o.upload = run_bounded({"upload", (dir / "mine.bin").string(), "-p", PASSWORD}, dir);
      if (o.upload.exit_status != 0 || o.upload.stdout_text.empty()) return;
      o.drop_key = o.upload.stdout_text.substr(0, o.upload.stdout_text.size() - 1);
      o.download = run_bounded({"download", o.drop_key, "-p", PASSWORD, "-o", "back.bin"}, dir);
      o.received = read_file(dir / "back.bin");
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::string> keys;
  for (int i = 0; i < CLIENTS; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const Outcome& o = outcomes[i];
    EXPECT_EQ(o.upload.exit_status, 0) << o.upload.stderr_text;
    EXPECT_EQ(o.download.exit_status, 0) << o.download.stderr_text;
    EXPECT_EQ(o.download.stderr_text, "saved " + std::to_string(contents[i].size()) +
                                          " bytes to back.bin\nthis drop has been consumed\n");
    EXPECT_TRUE(o.received == contents[i]);
    keys.insert(o.drop_key);
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(CLIENTS));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
}

// While one download holds its session open (its chunk request delayed), a second download of
// the same drop is refused as locked; the first still completes.
TEST_F(Load, RacingDownloadsOfOneDrop) {
  const DropSealer sealer(PASSWORD);
  DropInit init = sealer.init_fields(R"({"file_size":5,"filename":"race.txt"})");
  init.chunk_count = 1;
  init.multi_use = true;
  const std::string drop_key = server.put_drop(init, [&](const std::string& key) {
    return std::vector<std::string>{sealer.seal_chunk(key, 0, "raced")};
  });
  server.clear_requests();
  server.add_fault({{"method", "GET"}, {"path_prefix", "/v2/download/chunk/0"},
                    {"action", "delay"}, {"delay_ms", 3000}});

  RunResult winner;
  std::thread first([&] {
    winner = run_bounded({"download", drop_key, "-p", PASSWORD}, dir_of("winner"));
  });
  // Wait until the winner's chunk request is being held, so its session is open.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  bool held = false;
  while (!held && Clock::now() < deadline) {
    held = !requests_to("/v2/download/chunk/0").empty();
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(held);
  const RunResult loser = run_bounded({"download", drop_key, "-p", PASSWORD}, dir_of("loser"));
  first.join();

  EXPECT_EQ(loser.exit_status, 1);
  EXPECT_TRUE(loser.stderr_text.starts_with(
      "Error: another download is in progress for this drop; try again in "))
      << loser.stderr_text;
  EXPECT_FALSE(fs::exists(work.path() / "loser" / "race.txt"));
  ASSERT_EQ(winner.exit_status, 0) << winner.stderr_text;
  EXPECT_EQ(read_file(work.path() / "winner" / "race.txt"), "raced");
  EXPECT_EQ(requests_to("/v2/download/chunk/").size(), 1u);  // the loser fetched nothing
}

// Raw connections that send nothing do not keep the service from answering real clients.
TEST_F(Load, IdleConnectionsDoNotStarveClients) {
  constexpr int IDLE = 8;
  std::vector<int> sockets;
  for (int i = 0; i < IDLE; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockets.push_back(fd);
  }
  // A whole round trip, with fast derivation parameters so it fits well inside the service's
  // 5-second idle limit.
  const DropSealer sealer(PASSWORD);
  DropInit init = sealer.init_fields(R"({"file_size":4,"filename":"busy.txt"})");
  init.chunk_count = 1;
  const std::string drop_key = server.put_drop(init, [&](const std::string& key) {
    return std::vector<std::string>{sealer.seal_chunk(key, 0, "busy")};
  });
  const auto started = Clock::now();
  const RunResult r = run_bounded({"download", drop_key, "-p", PASSWORD}, dir_of("busy"));
  const auto took = Clock::now() - started;
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(read_file(work.path() / "busy" / "busy.txt"), "busy");
  EXPECT_LT(took, std::chrono::seconds(4));

  // The idle connections were still open all along: nothing to read, and no end of stream.
  for (const int fd : sockets) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    ::close(fd);
  }
}

}  // namespace
}  // namespace hushpost::e2e
