// HUSHPOST_SERVER names the server when --server is not given; --server wins; the sender's
// lines for the receiver still name such a server, since the receiver's environment is not
// the sender's.
#include "hushpost_fixture.hpp"
#include "pseudo_terminal.hpp"

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;

class ServerVariable : public HushpostTest {
 protected:
  // hushpost without --server, with HUSHPOST_SERVER set to `value`.
  RunResult with_variable(const std::string& value, const std::vector<std::string>& args,
                          const fs::path& cwd) const {
    RunOptions options;
    options.cwd = cwd;
    options.env = {{"HUSHPOST_SERVER", value}};
    return run(hushpost_path(), args, options);
  }
};

TEST_F(ServerVariable, NamesTheServerUnlessGivenOne) {
  const auto file = write_file("by-variable.txt", "sent where the variable says");
  const RunResult up =
      with_variable(server.url(), {"upload", file.string(), "-p", PASSWORD}, work.path());
  ASSERT_EQ(up.exit_status, 0) << up.stderr_text;
  const std::string drop_key = up.stdout_text.substr(0, up.stdout_text.size() - 1);
  ASSERT_EQ(server.drops().size(), 1u);

  // --server wins over a variable that names a server where nothing listens.
  const fs::path received = work.path() / "received";
  fs::create_directories(received);
  const RunResult down = with_variable(
      "http://127.0.0.1:1",
      {"--server", server.url(), "download", drop_key, "-p", PASSWORD, "-o", "got.txt"}, received);
  ASSERT_EQ(down.exit_status, 0) << down.stderr_text;
  EXPECT_EQ(read_file(received / "got.txt"), "sent where the variable says");

  // Without --server, the variable's server is the one asked.
  const RunResult unreachable =
      with_variable("http://127.0.0.1:1/", {"download", drop_key, "-p", PASSWORD}, received);
  EXPECT_EQ(unreachable.exit_status, 1);
  EXPECT_TRUE(unreachable.stderr_text.starts_with("Error: POST /v2/download/challenge\n"))
      << unreachable.stderr_text;
}

TEST_F(ServerVariable, TheReceiversCommandNamesTheServer) {
  const auto file = write_file("handed.txt", "for the receiver");
  Terminal up({"upload", file.string(), "-p", PASSWORD}, work.path(),
              {"HUSHPOST_SERVER=" + server.url()});
  ASSERT_EQ(up.finish(), 0) << up.screen();
  ASSERT_EQ(server.drops().size(), 1u);
  EXPECT_NE(
      up.screen().find("The receiver needs the password and this command:\r\n  hushpost -s " +
                       server.url() + " download " + server.drops().front().drop_key + "\r\n"),
      std::string::npos)
      << up.screen();
}

}  // namespace
}  // namespace hushpost::e2e
