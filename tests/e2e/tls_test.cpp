// hushpost over HTTPS: a self-signed service is refused unless --insecure is given, and then
// works end to end.
#include "hushpost_fixture.hpp"
#include "support/test_certificate.hpp"

namespace hushpost::e2e {
namespace {

// One server and one file serve both uploads; the accepted one yields the drop key that the final
// download needs.
TEST(Tls, SelfSignedServiceNeedsInsecure) {
  TempDir dir("hushpost-e2e-tls");
  const TestCertificate certificate = write_test_certificate(dir.path());
  DevServerOptions options;
  options.tls_cert = certificate.cert;
  options.tls_key = certificate.key;
  DevServer server(options);
  // Over plain HTTP no certificate would be checked, so the rest would prove nothing.
  ASSERT_TRUE(server.url().starts_with("https://127.0.0.1:")) << server.url();

  const auto file = dir.path() / "secret.txt";
  std::ofstream(file) << "over TLS";
  // Shared by both runs, so that --insecure is the only difference between them.
  const std::vector<std::string> upload{"upload", file.string(), "-p", "pw"};

  auto refused_args = std::vector<std::string>{"--server", server.url()};
  refused_args.insert(refused_args.end(), upload.begin(), upload.end());
  const RunResult refused = run(hushpost_path(), refused_args);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_TRUE(refused.stderr_text.starts_with("Error: POST /v2/upload/init\n\nCaused by:\n"))
      << refused.stderr_text;
  // The TLS handshake fails before any HTTP request is sent. This has to be checked before the
  // second run, which adds to the same log.
  EXPECT_TRUE(server.requests().empty());

  auto insecure_args = std::vector<std::string>{"--server", server.url(), "--insecure"};
  insecure_args.insert(insecure_args.end(), upload.begin(), upload.end());
  const RunResult sent = run(hushpost_path(), insecure_args);
  ASSERT_EQ(sent.exit_status, 0) << sent.stderr_text;
  // Cuts the newline printed after the key: "abc\n" gives "abc".
  const std::string drop_key = sent.stdout_text.substr(0, sent.stdout_text.size() - 1);

  // The download has the source's file name, so it gets its own folder; otherwise the last check
  // could read the original.
  RunOptions in_dir;
  in_dir.cwd = dir.path() / "received";
  std::filesystem::create_directories(in_dir.cwd);
  const RunResult got = run(hushpost_path(),
                            {"--server", server.url(), "--insecure", "download", drop_key, "-p", "pw"},
                            in_dir);
  ASSERT_EQ(got.exit_status, 0) << got.stderr_text;
  EXPECT_EQ(read_file(in_dir.cwd / "secret.txt"), "over TLS");
}

}  // namespace
}  // namespace hushpost::e2e
