// Ending signals end the program at any moment, here with its writer blocked on a pipe
// that nobody reads and the main thread waiting for the writer to hand a buffer back.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hushpost_fixture.hpp"
#include "support/drop_sealer.hpp"

namespace hushpost::e2e {
namespace {

using namespace std::chrono_literals;

class Interrupt : public HushpostTest {};

// Whether the pipe's read end holds as much as the pipe can (so its writer waits).
bool pipe_full(int read_end) {
  int held = 0;
  const int capacity = ::fcntl(read_end, F_GETPIPE_SZ);
  return ::ioctl(read_end, FIONREAD, &held) == 0 && capacity > 0 && held >= capacity;
}

TEST_F(Interrupt, EndsADownloadWhoseReaderStalls) {
  // Chunks of 256 KiB, more than the two buffers and the pipe can take at once.
  constexpr std::size_t CHUNK = 256 << 10;
  constexpr std::uint32_t CHUNKS = 8;
  const std::string content = random_bytes_of(CHUNK * CHUNKS, 21);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal_number));
    // A drop of its own: an interrupted download leaves its drop locked for a while.
    const DropSealer sealer(PASSWORD);
    DropInit init = sealer.init_fields(metadata_json("stalled.bin", content.size(), false));
    init.chunk_size = CHUNK;
    init.chunk_count = CHUNKS;
    const std::string drop_key = server.put_drop(init, [&](const std::string& key) {
      std::vector<std::string> sealed;
      for (std::uint32_t i = 0; i < CHUNKS; ++i) {
        sealed.push_back(
            sealer.seal_chunk(key, i, std::string_view(content).substr(i * CHUNK, CHUNK)));
      }
      return sealed;
    });
    server.clear_requests();
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const pid_t pid = spawn_process(
        {hushpost_path(),
         {"--server", server.url(), "download", drop_key, "-p", PASSWORD, "-o", "/dev/stdout"},
         clean_environment(work.path()),
         work.path(),
         -1,
         pipe_ends[1]});
    ::close(pipe_ends[1]);
    for (int i = 0; i < 2000 && !pipe_full(pipe_ends[0]); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(pipe_full(pipe_ends[0]));

    ASSERT_EQ(::kill(pid, signal_number), 0);
    // Stalled for ever, the reader would keep a program that ignores the signal running
    // until it is killed at the end of this wait.
    const auto status = wait_process(pid, 10s);
    ::close(pipe_ends[0]);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 128 + signal_number);
    EXPECT_TRUE(requests_to("/v2/download/complete").empty());
  }
}

}  // namespace
}  // namespace hushpost::e2e
