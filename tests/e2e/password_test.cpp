// Where the password comes from: -p (hidden from the process list once read), a file, or
// the terminal, asked for without echo.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hushpost_fixture.hpp"
#include "pseudo_terminal.hpp"

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The upload's first question says what Enter alone does.
const std::string UPLOAD_PROMPT = "Password (Enter to generate a strong one): ";
// One text serves both outcomes: alone on a line before another round of prompts, and after
// "Error: " when the last round fails.
const std::string MISMATCH = "the passwords do not match";

// Adds a compact view of the service's requests, for tests where an early failure must leave the
// service uncontacted.
class Password : public HushpostTest {
 protected:
  // Builds "METHOD path" entries in the order the service lists its requests. Tests compare it
  // with empty, so it covers the time since the service started or since the last
  // clear_requests().
  std::vector<std::string> service_log() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

// Downloads the last drop on the service with `password` into a fresh folder; its content.
std::string download_only_drop(const DevServer& server, const fs::path& work,
                               const std::string& password) {
  const fs::path received = work / "received";
  // Starting from an empty folder means an "out" left by an earlier call cannot pass for this
  // download's result.
  fs::remove_all(received);
  fs::create_directories(received);
  RunOptions options;
  options.cwd = received;
  // Needs at least one drop on the service, since back() on an empty list is undefined; callers
  // assert the drop count first.
  const RunResult r = run(hushpost_path(),
                          {"--server", server.url(), "download", server.drops().back().drop_key,
                           "-p", password, "-o", "out"},
                          options);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  return read_file(received / "out");
}

TEST_F(Password, AskedOnTheTerminalWithoutEcho) {
  const auto file = write_file("asked.txt", "typed, not shown");
  // Entries that differ are asked for again, three times in all.
  {
    // The block ends this terminal's life before the next upload starts, so each run has a screen
    // of its own.
    Terminal upload({"--server", server.url(), "upload", file.string()}, work.path());
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(round);
      // The screen keeps the text of earlier rounds, so the awaited count rises with the round;
      // without it, rounds 2 and 3 would match the first prompt and type too early.
      ASSERT_TRUE(upload.wait_for(UPLOAD_PROMPT, round));
      upload.type("first secret\n");
      ASSERT_TRUE(upload.wait_for("Password again: ", round));
      upload.type("other secret\n");
    }
    EXPECT_EQ(upload.finish(), 1);
    const std::string& screen = upload.screen();
    // The line break directly follows the prompt, so even one echoed character of the entry would
    // break this match.
    const std::string asked_again = "Password again: \r\n" + MISMATCH + "\r\n" + UPLOAD_PROMPT;
    EXPECT_NE(screen.find(asked_again), std::string::npos) << screen;
    // After the third mismatch the same words come as the final error, with no further prompt
    // behind them.
    EXPECT_TRUE(screen.ends_with("Password again: \r\nError: " + MISMATCH + "\r\n")) << screen;
    // Both entries contain "secret", so a single search covers the two of them.
    EXPECT_EQ(screen.find("secret"), std::string::npos) << screen;
    // The password is settled before the service is contacted: three failed rounds leave no
    // request at all.
    EXPECT_TRUE(service_log().empty());
  }
  // Once they match, the upload goes on.
  {
    Terminal upload({"--server", server.url(), "upload", file.string()}, work.path());
    ASSERT_TRUE(upload.wait_for(UPLOAD_PROMPT));
    upload.type("typed violet lantern seventeen\n");
    ASSERT_TRUE(upload.wait_for("Password again: "));
    // Differs from the first entry in its last letter only, so a comparison that stopped short of
    // the end would accept it.
    upload.type("typed violet lantern seventeem\n");
    // Waiting for the prompt alone would succeed at once on the first round's text; the mismatch
    // line in front ties it to the second round.
    ASSERT_TRUE(upload.wait_for(MISMATCH + "\r\n" + UPLOAD_PROMPT));
    upload.type("typed violet lantern seventeen\n");
    ASSERT_TRUE(upload.wait_for("Password again: ", 2));
    upload.type("typed violet lantern seventeen\n");
    ASSERT_EQ(upload.finish(), 0) << upload.screen();
    // One drop, from this upload; the run that gave up above stored nothing.
    EXPECT_EQ(server.drops().size(), 1u);
  }

  Terminal upload({"--server", server.url(), "upload", file.string()}, work.path());
  ASSERT_TRUE(upload.wait_for(UPLOAD_PROMPT));
  upload.type("typed violet lantern seventeen\n");
  ASSERT_TRUE(upload.wait_for("Password again: "));
  // Ends in a carriage return and line feed where the first entry had a line feed alone. The
  // carriage return must not become part of the password, or the two entries would differ.
  upload.type("typed violet lantern seventeen\r\n");
  ASSERT_EQ(upload.finish(), 0) << upload.screen();
  EXPECT_EQ(upload.screen().find("violet"), std::string::npos) << upload.screen();
  // This longer phrase must not raise the weak-password question, which would leave the upload
  // waiting for an answer.
  EXPECT_EQ(upload.screen().find("weak"), std::string::npos) << upload.screen();
  // Both drops have the same password and content: either will do.
  ASSERT_EQ(server.drops().size(), 2u);
  const std::string drop_key = server.drops().back().drop_key;

  const fs::path received = work.path() / "received";
  fs::create_directories(received);
  Terminal download({"--server", server.url(), "download", drop_key}, received);
  ASSERT_TRUE(download.wait_for("Password: "));
  download.type("typed violet lantern seventeen\n");
  EXPECT_EQ(download.finish(), 0) << download.screen();
  // Only an upload asks twice; a mistyped download password shows itself by failing to open the
  // drop.
  EXPECT_EQ(download.screen().find("Password again"), std::string::npos);
  // No -o was given, so the file takes the name it was uploaded under.
  EXPECT_EQ(read_file(received / "asked.txt"), "typed, not shown");
}

TEST_F(Password, EnterAloneGeneratesOneThatOpensTheDrop) {
  const auto file = write_file("generated.txt", "sealed with a made-up password");
  Terminal upload({"--server", server.url(), "upload", file.string()}, work.path());
  ASSERT_TRUE(upload.wait_for(UPLOAD_PROMPT));
  upload.type("\n");
  // Waits for the end of the notice, so the generated password printed with it can be cut out of
  // the screen below.
  ASSERT_TRUE(upload.wait_for("it is shown only this once.\r\n"));
  ASSERT_EQ(upload.finish(), 0) << upload.screen();
  const std::string& screen = upload.screen();
  EXPECT_EQ(screen.find("Password again"), std::string::npos) << screen;
  const std::string label = "Generated password: ";
  const std::size_t at = screen.find(label);
  ASSERT_NE(at, std::string::npos) << screen;
  // A generated password is 23 characters long. The check below wants a line break right after
  // them, so a longer or shorter one fails there instead of being cut wrongly.
  const std::string password = screen.substr(at + label.size(), 23);
  EXPECT_EQ(screen.substr(at + label.size() + 23, 2), "\r\n") << screen;
  // The search begins just past the first showing, so any match would be a second one.
  EXPECT_EQ(screen.find(password, at + label.size() + 23), std::string::npos)
      << "shown once: " << screen;
  ASSERT_EQ(server.drops().size(), 1u);
  // Opening the drop with the text from the screen proves that the password shown is the one that
  // sealed the file.
  EXPECT_EQ(download_only_drop(server, work.path(), password), "sealed with a made-up password");
}

TEST_F(Password, WeakPasswordNeedsAYes) {
  const auto file = write_file("weak.txt", "guarded by little");
  Terminal upload({"--server", server.url(), "upload", file.string()}, work.path());
  const std::string question =
      "this password is weak: a well-equipped attacker could guess it in less than a second\r\n"
      "Use it anyway? [y/N] ";
  // One round: both entries, each typed once its prompt shows after `before` (what
  // makes this round's screen unique), then the question.
  const auto round = [&](const std::string& before, const std::string& password) {
    // A failed ASSERT in this lambda leaves the lambda, not the test; the steps after it still
    // run.
    ASSERT_TRUE(upload.wait_for(before + UPLOAD_PROMPT));
    upload.type(password + "\n");
    // The line break after the prompt appears once the first entry is taken, so the second is not
    // typed ahead of its own prompt.
    ASSERT_TRUE(upload.wait_for(before + UPLOAD_PROMPT + "\r\nPassword again: "));
    upload.type(password + "\n");
    ASSERT_TRUE(upload.wait_for(before + UPLOAD_PROMPT + "\r\nPassword again: \r\n" + question));
  };
  round("", "tiny");
  // Anything but yes asks for both entries again; Enter alone is a no as well.
  upload.type("no\n");
  // The answer to the question is echoed, unlike the passwords, so "no" stands on the screen. That
  // makes this text different from the first round's, where nothing comes before the prompt.
  round("[y/N] no\r\n", "pw");
  upload.type("\n");
  // Enter alone leaves nothing after "[y/N] ", which tells this round from the one that followed
  // "no" although both use the same password.
  round("[y/N] \r\n", "pw");
  upload.type("yes\n");
  ASSERT_EQ(upload.finish(), 0) << upload.screen();
  ASSERT_EQ(server.drops().size(), 1u);
  // The drop opens with "pw", the entry of the round that was accepted; "tiny" from the refused
  // first round is forgotten.
  EXPECT_EQ(download_only_drop(server, work.path(), "pw"), "guarded by little");
}

// A wrong password typed at the prompt is found on this machine and asked for again: no
// start request for it, and the right one answers the same challenge.
TEST_F(Password, AWrongPasswordAtThePromptIsAskedForAgain) {
  const std::string drop_key = upload("again.txt", "second try");
  const fs::path received = work.path() / "received";
  fs::create_directories(received);
  // Drops the upload's own requests from the record, so the counts below belong to the download.
  server.clear_requests();
  Terminal download({"--server", server.url(), "download", drop_key}, received);
  ASSERT_TRUE(download.wait_for("Password: "));
  download.type("not the password\n");
  // Matches the whole sequence: the hidden entry, the verdict and a fresh prompt. The second entry
  // is therefore typed only once the program is ready for it.
  ASSERT_TRUE(download.wait_for("Password: \r\nwrong password\r\nPassword: "));
  download.type(std::string(PASSWORD) + "\n");
  ASSERT_EQ(download.finish(), 0) << download.screen();
  EXPECT_EQ(read_file(received / "again.txt"), "second try");
  EXPECT_EQ(requests_to("/v2/download/challenge").size(), 1u);
  EXPECT_EQ(requests_to("/v2/download/start").size(), 1u);
}

TEST_F(Password, ThreeWrongPasswordsEndTheDownload) {
  const std::string drop_key = upload("guarded.txt", "kept");
  server.clear_requests();
  Terminal download({"--server", server.url(), "download", drop_key}, work.path());
  for (int entry = 1; entry <= 3; ++entry) {
    SCOPED_TRACE(entry);
    // The count covers prompts only: the "wrong password" lines between them have a small p and no
    // colon.
    ASSERT_TRUE(download.wait_for("Password: ", entry));
    download.type("wrong " + std::to_string(entry) + "\n");
  }
  EXPECT_EQ(download.finish(), 1);
  const std::string& screen = download.screen();
  // The third failure gives the general message in place of another prompt, and that message does
  // not say which of its causes applies.
  EXPECT_TRUE(
      screen.ends_with("Password: \r\nError: drop not found, wrong password, or already "
                       "downloaded\r\n"))
      << screen;
  EXPECT_EQ(requests_to("/v2/download/challenge").size(), 1u);
  // Three wrong entries cost one challenge and no start request, so checking them happens on this
  // side.
  EXPECT_TRUE(requests_to("/v2/download/start").empty());
  // Given with -p, a wrong password is not asked again.
  Terminal given({"--server", server.url(), "download", drop_key, "-p", "wrong"}, work.path());
  EXPECT_EQ(given.finish(), 1);
  // The search is case-sensitive: it finds a prompt, but not an error text that says "password" in
  // lower case.
  EXPECT_EQ(given.screen().find("Password"), std::string::npos) << given.screen();
}

TEST_F(Password, EchoComesBackWhenThePromptIsInterrupted) {
  // The key need not exist, because the prompt comes before any request.
  Terminal download({"--server", server.url(), "download", "some-key"}, work.path());
  ASSERT_TRUE(download.wait_for("Password: "));
  EXPECT_FALSE(download.echoes());
  download.type("half typed\x03");  // Ctrl-C
  // 130 is 128 plus 2, the number of SIGINT, as shells report a program ended by Ctrl-C.
  EXPECT_EQ(download.finish(), 130);
  // Echo is a setting of the terminal, not of the process. Left off, it would stay off for
  // whatever uses the terminal next.
  EXPECT_TRUE(download.echoes());
  EXPECT_TRUE(service_log().empty());
}

TEST_F(Password, StoppedAtThePromptItAsksAgainWithoutEchoOnceContinued) {
  const std::string drop_key = upload("stopped.txt", "asked again");
  // Stopping and continuing a program needs a shell with job control around it, so this terminal
  // runs a shell instead of hushpost directly.
  Terminal shell(Terminal::Shell{}, work.path());
  ASSERT_TRUE(shell.wait_for(SHELL_PROMPT));
  shell.type(hushpost_path().string() + " --server " + server.url() + " download " + drop_key +
             " -o received.txt\n");
  ASSERT_TRUE(shell.wait_for("Password: "));
  shell.type("\x1a");  // Ctrl-Z: the shell takes the terminal back, in its own mode
  // The second shell prompt shows that the download is stopped and the shell is reading again;
  // "fg" typed earlier could go to the password prompt.
  ASSERT_TRUE(shell.wait_for(SHELL_PROMPT, 2)) << shell.screen();
  EXPECT_NE(shell.screen().find("Stopped"), std::string::npos) << shell.screen();
  shell.type("fg\n");
  ASSERT_TRUE(shell.wait_for("Password: ", 2)) << shell.screen();
  // The shell has used the terminal in between, so echo must be turned off anew on continuing, not
  // just once at the start.
  EXPECT_FALSE(shell.echoes());
  shell.type(std::string(PASSWORD) + "\n");
  // Third shell prompt: one at the start, one after the stop, one after the download ends.
  ASSERT_TRUE(shell.wait_for(SHELL_PROMPT, 3)) << shell.screen();
  shell.type("exit\n");  // with the status of the download
  EXPECT_EQ(shell.finish(), 0) << shell.screen();
  EXPECT_EQ(shell.screen().find(PASSWORD), std::string::npos) << shell.screen();
  EXPECT_EQ(read_file(work.path() / "received.txt"), "asked again");
}

TEST_F(Password, ALineLongerThanTheRoomFails) {
  // 1023 bytes is the longest password accepted. The line ending is not counted, so the file below
  // holds 1025 bytes and still works.
  const std::string longest(1023, 'a');
  const auto file = write_file("payload.txt", "x");
  const auto secret = write_file("secret.txt", longest + "\r\n");
  EXPECT_EQ(hushpost({"upload", file.string(), "--password-file", secret.string()}).exit_status, 0);
  server.clear_requests();

  // One byte over the limit, 1024 in all. It must be refused, not cut to 1023, which would
  // silently use a different password.
  const auto too_long = write_file("secret.txt", longest + "b\n");
  RunResult r = hushpost({"upload", file.string(), "--password-file", too_long.string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.stderr_text, "Error: reading password file " + too_long.string() +
                               "\n\nCaused by:\n    password longer than 1023 bytes\n");

  Terminal download({"--server", server.url(), "download", "some-key"}, work.path());
  ASSERT_TRUE(download.wait_for("Password: "));
  download.type(longest + "b\n");
  EXPECT_EQ(download.finish(), 1);
  EXPECT_NE(download.screen().find("Error: password longer than 1023 bytes"), std::string::npos)
      << download.screen();
  // The failing path has to restore echo as well, just as the interrupted one does.
  EXPECT_TRUE(download.echoes());
  // Covers both refusals, from the file and from the terminal, since the record was cleared after
  // the accepted upload.
  EXPECT_TRUE(service_log().empty());
}

TEST_F(Password, ReadFromTheFirstLineOfAFile) {
  struct Case {
    std::string name;
    std::string file_text;
  };
  const Case cases[] = {
      {"line feed", "from a file\nsecond line\n"},
      {"carriage return and line feed", "from a file\r\n"},
      {"no line ending", "from a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto secret = write_file("secret.txt", c.file_text);
    // The content is the row's own name, so an "out" file left by the previous row cannot pass for
    // this one.
    const auto file = write_file("payload.txt", c.name);
    RunResult r = hushpost({"upload", file.string(), "--password-file", secret.string()});
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    // Standard output is the drop key and a line feed; the last character is cut off.
    const std::string drop_key = r.stdout_text.substr(0, r.stdout_text.size() - 1);
    // Standard input, given as "-", holds the same line.
    RunOptions options;
    options.cwd = work.path();
    options.stdin_data = c.file_text;
    r = run(hushpost_path(),
            {"--server", server.url(), "download", drop_key, "--password-file", "-", "-o", "out"},
            options);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(read_file(work.path() / "out"), c.name);
  }

  server.clear_requests();
  const auto file = write_file("payload.txt", "x");
  const fs::path missing = work.path() / "no-such-file";
  const RunResult r = hushpost({"upload", file.string(), "--password-file", missing.string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.stderr_text, "Error: reading password file " + missing.string() +
                               "\n\nCaused by:\n    No such file or directory\n");
  // The password file is read before the service is contacted, so a missing one costs no request.
  EXPECT_TRUE(service_log().empty());
}

TEST_F(Password, GivenWithDashPIsGoneFromTheProcessList) {
  const std::string password = PASSWORD;
  const auto file = write_file("listed.txt", "content");
  // Multi-use, because each of the four spellings downloads this same drop.
  const std::string drop_key = upload("shared.txt", "content", {"--multi-use"});
  ASSERT_FALSE(drop_key.empty());
  struct Spelling {
    std::string name;
    std::vector<std::string> args;
  };
  const Spelling spellings[] = {
      {"-p V", {"-p", password}},
      {"-pV", {"-p" + password}},
      {"--password V", {"--password", password}},
      {"--password=V", {"--password=" + password}},
  };
  struct Command {
    std::string name;
    std::vector<std::string> args;
    std::string first_request;  // held back, so the command is still running meanwhile
  };
  const Command commands[] = {
      {"upload", {"upload", file.string()}, "/v2/upload/init"},
      {"download", {"download", drop_key, "-o", "saved.txt"}, "/v2/download/challenge"},
  };
  for (const Command& command : commands) {
    for (const Spelling& spelling : spellings) {
      SCOPED_TRACE(command.name + " " + spelling.name);
      server.clear_requests();
      // The delayed answer keeps the process alive for about a second after its request arrives,
      // which is the window for reading its command line.
      server.add_fault({{"method", "POST"},
                        {"path_prefix", command.first_request},
                        {"action", "delay"},
                        {"delay_ms", 1000}});
      std::vector<std::string> args{"--server", server.url()};
      args.insert(args.end(), command.args.begin(), command.args.end());
      args.insert(args.end(), spelling.args.begin(), spelling.args.end());
      // Started without waiting for its end, because the process id is needed while the program
      // runs.
      const pid_t pid =
          spawn_process({hushpost_path(), args, clean_environment(work.path()), work.path()});
      // Once the first request is in, the arguments have been read and hidden. The wait is bounded
      // at 500 rounds of 10 ms, about 5 seconds.
      for (int i = 0; i < 500 && requests_to(command.first_request).empty(); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      std::string cmdline;
      {
        // Arguments in this file are separated by zero bytes, so it is read whole as binary. It
        // has to be read before wait_process, because a finished process no longer has its
        // arguments there.
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      const auto status = wait_process(pid, 60s);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
      // Asserted only after the process was waited for, so a failure here leaves no child running.
      ASSERT_FALSE(requests_to(command.first_request).empty());
      // Guards the next check: an empty or unreadable command line would also be without the
      // password.
      EXPECT_NE(cmdline.find(command.name), std::string::npos) << cmdline;
      EXPECT_EQ(cmdline.find(password), std::string::npos) << cmdline;
      // The password is overwritten in place by as many x characters, so "-pV" keeps its option
      // letters and its length.
      EXPECT_NE(cmdline.find(std::string(password.size(), 'x')), std::string::npos) << cmdline;
    }
  }
  // The password that was taken is the one that was given: the download opened the drop.
  EXPECT_EQ(read_file(work.path() / "saved.txt"), "content");
}

}  // namespace
}  // namespace hushpost::e2e
