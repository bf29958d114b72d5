// `-` for standard input and output: uploads read from a pipe, downloads written to one.
#include <filesystem>

#include "hushpost_fixture.hpp"

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;

// with_input uploads from a pipe, key_of takes the key from the result, and download_into fetches
// the drop back so that a test can look at the saved name and bytes.
class Streams : public HushpostTest {
 protected:
  // Runs hushpost (with the service) feeding `input` to its standard input.
  RunResult with_input(const std::vector<std::string>& args, const std::string& input) const {
    // The option goes before the subcommand, giving for example `--server URL upload - -p ...`.
    std::vector<std::string> full{"--server", server.url()};
    full.insert(full.end(), args.begin(), args.end());
    RunOptions options;
    options.cwd = work.path();
    options.stdin_data = input;
    return run(hushpost_path(), full, options);
  }

  // Drops the final line ending: "KEY\n" becomes "KEY". Empty output is handled apart, because
  // size() - 1 would wrap around.
  static std::string key_of(const RunResult& r) {
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    return r.stdout_text.empty() ? "" : r.stdout_text.substr(0, r.stdout_text.size() - 1);
  }

  // Downloads into a fresh folder; returns the folder.
  fs::path download_into(const std::string& drop_key, const std::string& folder) const {
    // No -o is given, so the file lands in this folder under the name the drop carries. That is
    // how the tests see which name was stored.
    const fs::path dir = work.path() / folder;
    fs::create_directories(dir);
    const RunResult r = hushpost({"download", drop_key, "-p", PASSWORD}, dir);
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    return dir;
  }
};

TEST_F(Streams, UploadReadsStandardInputUnderTheGivenOrDefaultName) {
  struct Case {
    std::vector<std::string> extra;
    std::string content;
    std::string saved_as;
  };
  // No --name, then text that compresses, then 3 MiB of random bytes that do not.
  const Case cases[] = {
      {{}, "from a pipe\n", "stdin"},
      {{"--name", "notes.txt"}, text_of(200000), "notes.txt"},  // compressed on the way
      {{"--name", "noise.bin"}, random_bytes_of(3 << 20, 5), "noise.bin"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved_as);
    std::vector<std::string> args{"upload", "-", "-p", PASSWORD};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const std::string drop_key = key_of(with_input(args, c.content));
    // Folders in0, in1 and in2, so a file saved by an earlier case cannot satisfy a later one.
    const fs::path dir = download_into(drop_key, "in" + std::to_string(n++));
    EXPECT_EQ(read_file(dir / c.saved_as), c.content);
  }
}

TEST_F(Streams, NameAppliesToAFileAndDotSlashReachesAFileNamedDash) {
  // A bare "-" would mean standard input, hence the "./-" in the upload.
  write_file("-", "a file named dash\n");
  const RunResult r = hushpost({"upload", "./-", "-p", PASSWORD, "--name", "renamed.txt"});
  const fs::path dir = download_into(key_of(r), "named");
  EXPECT_EQ(read_file(dir / "renamed.txt"), "a file named dash\n");
  // Exactly one entry: nothing may be left beside the renamed file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(Streams, DownloadWritesStandardOutputAndReportsOnStandardError) {
  // 1 << 20 is 1048576, the count expected in the report below.
  const std::string content = random_bytes_of(1 << 20, 9);
  const std::string drop_key = upload("payload.bin", content);
  const RunResult r = hushpost({"download", drop_key, "-p", PASSWORD, "-o", "-"});
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  // Not EXPECT_EQ, which would print a megabyte of binary data on a mismatch.
  EXPECT_TRUE(r.stdout_text == content);
  EXPECT_NE(r.stderr_text.find("saved 1048576 bytes to standard output\n"), std::string::npos)
      << r.stderr_text;
  EXPECT_FALSE(fs::exists(work.path() / "-"));
}

TEST_F(Streams, StandardInputCannotCarryTwoThings) {
  // The first two want standard input twice, the third gives an empty name, and the last wants
  // both the content and the JSON on standard output.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"upload", "-", "--password-file", "-"},
           {"upload", "-", "-", "-p", "x"},
           {"upload", "-", "-p", "x", "--name", ""},
           {"download", "k", "-p", "x", "-o", "-", "--json"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult r = with_input(args, "secret\n");
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(r.stderr_text.starts_with("error: ")) << r.stderr_text;
    // Inside the loop, so the trace names the case that sent something.
    EXPECT_TRUE(server.requests().empty());
  }
}

}  // namespace
}  // namespace hushpost::e2e
