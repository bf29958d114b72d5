// The hint after a failure that the user can act on: one line after the report when standard
// error is a terminal, and nothing more for scripts (no terminal, or --json).
#include "hushpost_fixture.hpp"
#include "pseudo_terminal.hpp"
#include "support/test_certificate.hpp"

namespace hushpost::e2e {
namespace {

class Hints : public HushpostTest {};

// What standard error ends with after the report: the hint's line.
bool ends_with_hint(const std::string& screen, const std::string& hint) {
  return screen.ends_with("\r\nhint: " + hint + "\r\n");
}

TEST_F(Hints, FollowTheReportOnATerminalOnly) {
  const std::string unreachable = "http://127.0.0.1:1";
  TempDir dir("hushpost-e2e-hints");
  const TestCertificate certificate = write_test_certificate(dir.path());
  DevServerOptions tls;
  tls.tls_cert = certificate.cert;
  tls.tls_key = certificate.key;
  const DevServer self_signed(tls);
  // The service answers each of the three runs of the last case as it does while another
  // download of the drop is open.
  const std::string held = upload("held.bin", "held");
  server.reply_with("POST", "/v2/download/start", 423,
                    {{"error", "download in progress"}, {"retry_after_secs", 600}}, 3);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string report;  // the report's first line
    std::string hint;
  };
  const Case cases[] = {
      {"a drop key the service does not know",
       {"--server", server.url(), "download", "no-such-drop", "-p", PASSWORD},
       "Error: challenge: ",
       "check the drop key; a single-use drop is gone once it has been downloaded, and every "
       "drop once it expires"},
      {"a server that cannot be reached",
       {"--server", unreachable, "download", "some-key", "-p", PASSWORD},
       "Error: POST /v2/download/challenge",
       "is the server right? --server URL or HUSHPOST_SERVER; now " + unreachable},
      {"a certificate that is not trusted",
       {"--server", self_signed.url(), "download", "some-key", "-p", PASSWORD},
       "Error: POST /v2/download/challenge",
       "for a self-hosted service with its own certificate, --insecure"},
      {"a drop whose download is in progress",
       {"--server", server.url(), "download", held, "-p", PASSWORD},
       "Error: another download is in progress for this drop; try again in ~10 minute(s)",
       "another download of this drop is in progress; if it was yours and it stopped, the same "
       "command continues it, from any folder, else wait for it to end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal terminal(c.args, work.path());
    EXPECT_EQ(terminal.finish(), 1);
    EXPECT_TRUE(terminal.screen().starts_with(c.report)) << terminal.screen();
    EXPECT_TRUE(ends_with_hint(terminal.screen(), c.hint)) << terminal.screen();

    // A script sees the report alone.
    const RunResult piped = hushpost_raw(c.args);
    EXPECT_EQ(piped.exit_status, 1);
    EXPECT_TRUE(piped.stderr_text.starts_with(c.report)) << piped.stderr_text;
    EXPECT_EQ(piped.stderr_text.find("hint:"), std::string::npos) << piped.stderr_text;
    // And so does --json on a terminal.
    std::vector<std::string> json = c.args;
    json.push_back("--json");
    Terminal with_json(json, work.path());
    EXPECT_EQ(with_json.finish(), 1);
    EXPECT_EQ(with_json.screen().find("hint:"), std::string::npos) << with_json.screen();
  }
}

}  // namespace
}  // namespace hushpost::e2e
