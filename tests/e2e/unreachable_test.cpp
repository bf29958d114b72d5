// An upload to a service that cannot be reached (nothing listens, or its certificate is
// not trusted) ends while its first pass is still reading, with the report the first
// request would have given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "hushpost_fixture.hpp"
#include "support/test_certificate.hpp"

namespace hushpost::e2e {
namespace {

class Unreachable : public HushpostTest {};

// curl's own text says how long the attempt took ("after 2 ms"): that part varies.
std::string without_timings(const std::string& report) {
  static const std::regex TIMING(R"(after [0-9]+ ms)");
  return std::regex_replace(report, TIMING, "after N ms");
}

TEST_F(Unreachable, EndsDuringTheFirstPassWithTheInitReport) {
  const TestCertificate certificate = write_test_certificate(work.path());
  DevServerOptions options;
  options.tls_cert = certificate.cert;
  options.tls_key = certificate.key;
  const DevServer untrusted(options);

  struct Case {
    std::string name;
    std::string server;
  };
  const Case cases[] = {
      {"nothing listens", "http://127.0.0.1:1"},
      {"self-signed certificate", untrusted.url()},
  };
  const auto file = write_file("whole.txt", "read to its end");
  const auto fifo = work.path() / "endless";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult whole = hushpost_raw({"--server", c.server, "upload", file.string(), "-p", "pw"});
    ASSERT_EQ(whole.exit_status, 1);
    ASSERT_TRUE(whole.stderr_text.starts_with("Error: POST /v2/upload/init\n"))
        << whole.stderr_text;

    // A FIFO that this test keeps open and never ends: the pass cannot finish, so only the
    // connection attempt can end the upload (run() would give up after its timeout).
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "a beginning", 11), 11);
    const RunResult cut =
        hushpost_raw({"--server", c.server, "upload", fifo.string(), "-p", "pw"});
    ::close(writer);
    EXPECT_FALSE(cut.timed_out);
    EXPECT_EQ(cut.exit_status, 1);
    EXPECT_EQ(cut.stdout_text, "");
    EXPECT_EQ(without_timings(cut.stderr_text), without_timings(whole.stderr_text));
  }
  EXPECT_TRUE(untrusted.requests().empty());
}

}  // namespace
}  // namespace hushpost::e2e
