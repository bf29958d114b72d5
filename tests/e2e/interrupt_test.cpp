// Ending signals end the program at any moment: with its writer blocked on a pipe that
// nobody reads and the main thread waiting for the writer to hand a buffer back; while a
// chunk is on its way; and once the last chunk has arrived, while the writer still writes
// it. A download that stops keeps its partial file and says so in one line, and the same
// command then finishes it.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "hushpost/compress.hpp"
#include "hushpost_fixture.hpp"
#include "support/drop_sealer.hpp"
#include "support/loop_disk.hpp"

namespace hushpost::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t DROP_CHUNKS = 4;
constexpr std::size_t PIECE = 4096;  // an uncompressed drop's chunk

class Interrupt : public HushpostTest {
 protected:
  // A single-use drop of four chunks saved as four.bin; `content` is what it holds.
  std::string four_chunk_drop(bool compressed, std::string& content) const {
    const DropSealer sealer(PASSWORD);
    content = compressed ? text_of(3000) : random_bytes_of(DROP_CHUNKS * PIECE, 5);
    std::string payload = content;
    if (compressed) {
      const auto packed = crypto::brotli_compress(crypto::as_bytes(content));
      EXPECT_TRUE(packed);
      payload = std::string(crypto::as_text(*packed));
    }
    const DropInit init = [&] {
      DropInit i = sealer.init_fields(metadata_json("four.bin", content.size(), compressed));
      i.chunk_count = DROP_CHUNKS;
      return i;
    }();
    const std::size_t quarter = (payload.size() + DROP_CHUNKS - 1) / DROP_CHUNKS;
    return server.put_drop(init, [&](const std::string& drop_key) {
      std::vector<std::string> sealed;
      for (std::uint32_t i = 0; i < DROP_CHUNKS; ++i) {
        sealed.push_back(sealer.seal_chunk(drop_key, i, payload.substr(i * quarter, quarter)));
      }
      return sealed;
    });
  }

  // Waits until the service has seen a request for chunk `index`, and with `answered` until it
  // has answered it too.
  bool wait_for_chunk(std::uint32_t index, bool answered) const {
    const std::string path = "/v2/download/chunk/" + std::to_string(index);
    for (int i = 0; i < 3000; ++i) {
      for (const auto& r : requests_to(path)) {
        if (!answered || r.status) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits until the saved state says that `chunks` chunks are on disk.
  bool wait_for_saved_chunks(std::uint32_t chunks) const {
    const std::string wanted = R"("chunks_saved":)" + std::to_string(chunks);
    for (int i = 0; i < 3000; ++i) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(state_folder(), ec)) {
        if (read_file(e.path()).find(wanted) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  RunOptions options() const {
    RunOptions o;
    o.home = home;
    return o;
  }

  fs::path state_folder() const { return download_states(home); }

  // What an interrupted download must leave: its status, one line and nothing after it, no
  // file under the real name, the partial file and its state, and no completion request.
  void expect_kept(const RunResult& r, int signal_number, const fs::path& output) const {
    EXPECT_EQ(r.exit_status, 128 + signal_number) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "partial download kept in " + output.string() +
                                 ".part; run the same command again to resume\n");
    EXPECT_FALSE(fs::exists(output));
    EXPECT_TRUE(fs::exists(output.string() + ".part"));
    EXPECT_FALSE(fs::is_empty(state_folder()));
    EXPECT_TRUE(requests_to("/v2/download/complete").empty());
  }

  // The same command again finishes the download.
  void expect_resumed(const std::string& drop_key, const fs::path& output,
                      const std::string& content) const {
    const RunResult again = hushpost_acting(
        {"download", drop_key, "-p", PASSWORD, "-o", output.string()}, options(), [](pid_t) {});
    ASSERT_EQ(again.exit_status, 0) << again.stderr_text;
    EXPECT_TRUE(again.stderr_text.starts_with("resuming")) << again.stderr_text;
    EXPECT_TRUE(again.stderr_text.ends_with("this drop has been consumed\n")) << again.stderr_text;
    EXPECT_TRUE(read_file(output) == content);
    EXPECT_FALSE(fs::exists(output.string() + ".part"));
    EXPECT_EQ(requests_to("/v2/download/complete").size(), 1U);
  }

  fs::path home = work.path() / "home";
};

struct Stop {
  bool compressed;
  int signal_number;
};
constexpr Stop STOPS[] = {{true, SIGINT}, {true, SIGTERM}, {false, SIGINT}, {false, SIGTERM}};

std::string trace(const Stop& s) {
  return std::string(s.compressed ? "compressed, " : "uncompressed, ") +
         ::strsignal(s.signal_number);
}

TEST_F(Interrupt, DuringTheTransferKeepsThePartialFile) {
  for (const Stop& s : STOPS) {
    SCOPED_TRACE(trace(s));
    fs::remove_all(home);
    std::string content;
    const std::string drop_key = four_chunk_drop(s.compressed, content);
    const fs::path output = work.path() / "four.bin";
    fs::remove(output);
    server.clear_requests();
    // Chunk 2 is held back until the signal has done its work.
    server.add_fault({{"method", "GET"},
                      {"path_prefix", "/v2/download/chunk/2"},
                      {"action", "delay"},
                      {"delay_ms", 4000}});
    std::chrono::steady_clock::time_point sent;
    const RunResult r = hushpost_acting(
        {"download", drop_key, "-p", PASSWORD, "-o", output.string()}, options(), [&](pid_t pid) {
          ASSERT_TRUE(wait_for_chunk(2, false));
          sent = std::chrono::steady_clock::now();
          ::kill(pid, s.signal_number);
        });
    // A guard against a program that ignores the signal until the chunk comes.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
    server.clear_faults();
    expect_kept(r, s.signal_number, output);
    expect_resumed(drop_key, output, content);
  }
}

// Once the last chunk has come, the writer may still be writing it (or, for a compressed
// drop, what it decompresses to). The file system it writes to is frozen meanwhile, so the
// signal lands there for sure; nothing may then reach the file's real name.
TEST_F(Interrupt, AfterTheLastChunkNothingIsRenamed) {
  auto disk = LoopDisk::make(64);
  if (!disk) GTEST_SKIP() << "needs root and a loop device";
  for (const Stop& s : STOPS) {
    SCOPED_TRACE(trace(s));
    fs::remove_all(home);
    std::string content;
    const std::string drop_key = four_chunk_drop(s.compressed, content);
    const fs::path output = disk->path() / "four.bin";
    fs::remove(output);
    server.clear_requests();
    server.add_fault({{"method", "GET"},
                      {"path_prefix", "/v2/download/chunk/3"},
                      {"action", "delay"},
                      {"delay_ms", 3000}});
    const RunResult r = hushpost_acting(
        {"download", drop_key, "-p", PASSWORD, "-o", output.string()}, options(), [&](pid_t pid) {
          // The chunks before the last are on their way to the disk (for an uncompressed
          // drop, synced), and the last one has been asked for.
          if (!s.compressed) {
            ASSERT_TRUE(wait_for_saved_chunks(DROP_CHUNKS - 1));
          }
          ASSERT_TRUE(wait_for_chunk(DROP_CHUNKS - 1, false));
          ASSERT_TRUE(disk->freeze());
          // Whatever happens here, the disk thaws: a program waiting on it cannot be killed.
          struct Thaw {
            LoopDisk& disk;
            ~Thaw() { disk.thaw(); }
          } thaw{*disk};
          // The last chunk is sent; the client takes it and hands it to the writer, which
          // waits on the frozen disk.
          ASSERT_TRUE(wait_for_chunk(DROP_CHUNKS - 1, true));
          std::this_thread::sleep_for(300ms);
          ::kill(pid, s.signal_number);
          std::this_thread::sleep_for(300ms);
        });
    disk->thaw();
    server.clear_faults();
    expect_kept(r, s.signal_number, output);
    expect_resumed(drop_key, output, content);
  }
}

TEST_F(Interrupt, ToAPipeTheLineWarnsOfPartContent) {
  std::string content;
  const std::string drop_key = four_chunk_drop(false, content);
  server.add_fault({{"method", "GET"},
                    {"path_prefix", "/v2/download/chunk/2"},
                    {"action", "delay"},
                    {"delay_ms", 4000}});
  const RunResult r =
      hushpost_acting({"download", drop_key, "-p", PASSWORD, "-o", "-"}, options(), [&](pid_t pid) {
        ASSERT_TRUE(wait_for_chunk(2, false));
        ::kill(pid, SIGINT);
      });
  EXPECT_EQ(r.exit_status, 130);
  EXPECT_EQ(r.stderr_text, "output to a pipe or terminal may hold part of the content\n");
  // What came before the signal, and nothing more.
  EXPECT_TRUE(content.starts_with(r.stdout_text));
  EXPECT_LE(r.stdout_text.size(), 2 * PIECE);
  EXPECT_TRUE(requests_to("/v2/download/complete").empty());
}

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
