// An upload to a service that cannot be reached ends while its first pass is still reading,
// with the report the first request would have given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hushpost_fixture.hpp"

namespace hushpost::e2e {
namespace {

class Unreachable : public HushpostTest {};

TEST_F(Unreachable, EndsDuringTheFirstPassWithTheInitReport) {
  // Nothing listens on port 1.
  const std::string closed = "http://127.0.0.1:1";
  const auto file = write_file("whole.txt", "read to its end");
  const RunResult whole = hushpost_raw({"--server", closed, "upload", file.string(), "-p", "pw"});
  ASSERT_EQ(whole.exit_status, 1);
  ASSERT_TRUE(whole.stderr_text.starts_with("Error: POST /v2/upload/init\n")) << whole.stderr_text;

  // A FIFO that this test keeps open and never ends: the pass cannot finish, so only the
  // probe can end the upload (run() gives up after its timeout otherwise).
  const auto fifo = work.path() / "endless";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "a beginning", 11), 11);
  const RunResult cut = hushpost_raw({"--server", closed, "upload", fifo.string(), "-p", "pw"});
  ::close(writer);
  EXPECT_FALSE(cut.timed_out);
  EXPECT_EQ(cut.exit_status, 1);
  EXPECT_EQ(cut.stdout_text, "");
  EXPECT_EQ(cut.stderr_text, whole.stderr_text);
}

}  // namespace
}  // namespace hushpost::e2e
