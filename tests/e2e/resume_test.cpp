// A download that fails or is interrupted after its session opened, run again: it goes on
// from the first chunk it lacks (in the same session, or in a new one when the old one has
// ended), and the file it saves is the drop's, byte for byte.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "hushpost/compress.hpp"
#include "hushpost_fixture.hpp"
#include "pseudo_terminal.hpp"
#include "service/protocol.hpp"
#include "support/drop_sealer.hpp"

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;

// Uncompressed drops are cut as the upload cuts them: chunks of CHUNK_SIZE but the last.
constexpr std::size_t PIECE = 1024;  // the last chunk
constexpr int CUT = 1;               // the chunk at which a first run fails
const std::string CHALLENGE = "POST /v2/download/challenge";
const std::string START = "POST /v2/download/start";
const std::string COMPLETE = "POST /v2/download/complete";
std::string get(int index) { return "GET /v2/download/chunk/" + std::to_string(index); }

// A size of a MiB or more as the program's lines write it.
std::string in_mib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}
// What a run that goes on from the cut in an uncompressed three-chunk drop says.
const std::string RESUMING_AT_THE_CUT =
    "resuming at " + in_mib(CUT * CHUNK_SIZE) + " of " + in_mib(2 * CHUNK_SIZE + PIECE) + "\n";

class Resume : public HushpostTest {
 protected:
  // A drop of three chunks saved as three.bin; `content` is what it holds.
  std::string three_chunk_drop(bool compressed, bool multi_use, std::string& content) const {
    const DropSealer sealer(PASSWORD);
    content = compressed ? text_of(400) : random_bytes_of(2 * CHUNK_SIZE + PIECE, 21);
    std::string payload = content;
    std::string metadata =
        R"({"file_size":)" + std::to_string(content.size()) + R"(,"filename":"three.bin"})";
    if (compressed) {
      const auto packed = crypto::brotli_compress(crypto::as_bytes(content));
      EXPECT_TRUE(packed);
      payload = std::string(crypto::as_text(*packed));
      metadata = R"({"compression":"br","file_size":)" + std::to_string(content.size()) +
                 R"(,"filename":"three.bin"})";
    }
    DropInit init = sealer.init_fields(metadata);
    init.chunk_count = 3;
    init.multi_use = multi_use;
    const std::size_t piece = compressed ? (payload.size() + 2) / 3 : CHUNK_SIZE;
    return server.put_drop(init, [&](const std::string& drop_key) {
      std::vector<std::string> sealed;
      for (std::uint32_t i = 0; i < 3; ++i) {
        sealed.push_back(sealer.seal_chunk(drop_key, i, payload.substr(i * piece, piece)));
      }
      return sealed;
    });
  }

  // hushpost download in `received`, with a HOME kept from run to run.
  RunResult download(const std::string& drop_key, const std::vector<std::string>& extra = {},
                     const std::string& password = PASSWORD) const {
    std::vector<std::string> args{"--server", server.url(), "download", drop_key, "-p", password};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.cwd = received;
    options.home = home;
    return run(hushpost_path(), args, options);
  }

  // A download whose connection is closed at chunk CUT (twice: libcurl tries a reused
  // connection once more).
  RunResult download_cut(const std::string& drop_key,
                         const std::vector<std::string>& extra = {}) const {
    server.add_fault({{"method", "GET"},
                      {"path_prefix", "/v2/download/chunk/" + std::to_string(CUT)},
                      {"action", "close"},
                      {"times", 2}});
    RunResult r = download(drop_key, extra);
    server.clear_faults();
    return r;
  }

  // Started, then stopped with Ctrl-C's signal while it waits for chunk CUT.
  int interrupted_download(const std::string& drop_key) const {
    server.add_fault({{"method", "GET"},
                      {"path_prefix", "/v2/download/chunk/" + std::to_string(CUT)},
                      {"action", "delay"},
                      {"delay_ms", 10000}});
    const pid_t pid =
        spawn_process({hushpost_path(),
                       {"--server", server.url(), "download", drop_key, "-p", PASSWORD},
                       clean_environment(home),
                       received});
    // Chunk CUT asked for, and the ones before it on disk.
    const auto saved_before_cut = [&] {
      for (const auto& e : fs::directory_iterator(state_folder())) {
        if (read_file(e.path()).find(R"("chunks_saved":)" + std::to_string(CUT)) !=
            std::string::npos) {
          return true;
        }
      }
      return false;
    };
    for (int i = 0; i < 1000; ++i) {
      if (!requests_to("/v2/download/chunk/" + std::to_string(CUT)).empty() &&
          fs::exists(state_folder()) && saved_before_cut()) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGINT);
    const auto status = wait_process(pid, std::chrono::seconds(30));
    server.clear_faults();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  std::vector<std::string> download_log() const {
    std::vector<std::string> out;
    for (const auto& r : requests_to("/v2/download/")) out.push_back(r.method + " " + r.path);
    return out;
  }

  fs::path state_folder() const { return download_states(home); }

  fs::path received = work.path() / "received";
  fs::path home = work.path() / "home";
};

// The first run fails at chunk CUT in one of these ways, something happens, and the second
// run goes on.
enum class Between { nothing, session_ended, garbage_appended };

TEST_F(Resume, AFailedDownloadGoesOnWhereItStopped) {
  struct Case {
    std::string name;
    bool compressed;
    bool interrupt;  // Ctrl-C in the first run, else a connection closed at chunk 2
    Between between;
    std::vector<std::string> output;  // -o and its value, or nothing
    std::string resuming;
    std::vector<std::string> second_log;
  };
  const std::string& at_cut = RESUMING_AT_THE_CUT;
  const Case cases[] = {
      {"cut after two chunks",
       false,
       false,
       Between::nothing,
       {},
       at_cut,
       {get(1), get(2), COMPLETE}},
      {"into an existing -o file",
       false,
       false,
       Between::nothing,
       {"-o", "mine.bin"},
       at_cut,
       {get(1), get(2), COMPLETE}},
      {"compressed",
       true,
       false,
       Between::nothing,
       {},
       "resuming: a compressed drop is fetched again from the start\n",
       {get(0), get(1), get(2), COMPLETE}},
      {"session ended",
       false,
       false,
       Between::session_ended,
       {},
       at_cut,
       {get(1), CHALLENGE, START, get(1), get(2), COMPLETE}},
      {"garbage past the synced length",
       false,
       false,
       Between::garbage_appended,
       {},
       at_cut,
       {get(1), get(2), COMPLETE}},
      {"ctrl-c", false, true, Between::nothing, {}, at_cut, {get(1), get(2), COMPLETE}},
  };
  // Multi-use drops, shared by the rows: each row's second run completes its session.
  std::string plain;
  std::string packed;
  const std::string plain_key = three_chunk_drop(false, true, plain);
  const std::string packed_key = three_chunk_drop(true, true, packed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(received);
    fs::remove_all(home);
    fs::create_directories(received);
    const std::string saved_name = c.output.empty() ? "three.bin" : c.output.back();
    if (!c.output.empty()) std::ofstream(received / saved_name) << "what was there";
    const std::string& content = c.compressed ? packed : plain;
    const std::string& drop_key = c.compressed ? packed_key : plain_key;

    server.clear_requests();
    if (c.interrupt) {
      EXPECT_EQ(interrupted_download(drop_key), 130);
    } else {
      const RunResult first = download_cut(drop_key, c.output);
      EXPECT_EQ(first.exit_status, 1);
      EXPECT_TRUE(first.stderr_text.starts_with("Error: GET chunk 1\n")) << first.stderr_text;
      EXPECT_TRUE(first.stderr_text.ends_with("partial download kept in " + saved_name +
                                              ".part; run the same command again to resume\n"))
          << first.stderr_text;
    }
    // What was there is untouched; the partial file holds the chunks saved.
    if (c.output.empty()) {
      EXPECT_FALSE(fs::exists(received / saved_name));
    } else {
      EXPECT_EQ(read_file(received / saved_name), "what was there");
    }
    const fs::path partial = received / (saved_name + ".part");
    if (!c.compressed) {
      EXPECT_TRUE(read_file(partial) == content.substr(0, CUT * CHUNK_SIZE));
    }

    // The state is private and holds neither the password nor the drop key.
    std::vector<fs::path> states;
    for (const auto& e : fs::directory_iterator(state_folder())) states.push_back(e.path());
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(fs::status(state_folder()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(states[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    const std::string state_text = read_file(states[0]);
    EXPECT_EQ(state_text.find(PASSWORD), std::string::npos);
    EXPECT_EQ(state_text.find(drop_key), std::string::npos);

    const auto first_requests = requests_to("/v2/download/chunk/0");
    ASSERT_FALSE(first_requests.empty());
    const std::string session = first_requests.back().header("x-session-id").value_or("");
    if (c.between == Between::session_ended) {
      EXPECT_EQ(server.complete_download(session), 200);
    } else if (c.between == Between::garbage_appended) {
      std::ofstream(partial, std::ios::app) << "garbage that was never synced";
    }

    server.clear_requests();
    const RunResult second = download(drop_key, c.output);
    ASSERT_EQ(second.exit_status, 0) << second.stderr_text;
    EXPECT_TRUE(second.stderr_text.starts_with(
        c.resuming + "saved " + std::to_string(content.size()) + " bytes to " + saved_name + "\n"))
        << second.stderr_text;
    EXPECT_EQ(download_log(), c.second_log);
    EXPECT_TRUE(read_file(received / saved_name) == content);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_TRUE(fs::is_empty(state_folder()));
    // The chunks came in the session of the first run, unless it had ended: then only the
    // request that found it gone.
    const auto chunk_requests = requests_to("/v2/download/chunk/");
    for (std::size_t i = 0; i < chunk_requests.size(); ++i) {
      EXPECT_EQ(chunk_requests[i].header("x-session-id") == session,
                c.between != Between::session_ended || i == 0);
    }
  }
}

TEST_F(Resume, AWrongPasswordFetchesNothing) {
  fs::create_directories(received);
  std::string content;
  const std::string drop_key = three_chunk_drop(false, false, content);
  EXPECT_EQ(download_cut(drop_key).exit_status, 1);

  server.clear_requests();
  const RunResult wrong = download(drop_key, {}, "not the password");
  EXPECT_EQ(wrong.exit_status, 1);
  EXPECT_EQ(wrong.stderr_text, "Error: drop not found, wrong password, or already downloaded\n");
  EXPECT_EQ(server.requests().size(), 0u);

  const RunResult right = download(drop_key);
  ASSERT_EQ(right.exit_status, 0) << right.stderr_text;
  EXPECT_TRUE(read_file(received / "three.bin") == content);
}

// Another output for the same drop goes on from the kept partial file, moved beside the new
// target (copied when it is on another file system), or writes the saved session from its
// start to standard output.
TEST_F(Resume, AnotherOutputContinuesTheKeptPartial) {
  struct Case {
    std::string name;
    std::vector<std::string> output;  // -o and its value, or nothing
    std::string cwd;                  // of the second run, within the work folder
    std::string new_partial;          // as the line shows it; empty: written to stdout
    std::string saved_as;             // as the saved line shows it
    bool mount = false;               // `elsewhere` is a file system of its own (root only)
  };
  const Case cases[] = {
      {"another -o", {"-o", "other.bin"}, "received", "other.bin.part", "other.bin"},
      {"an existing folder", {"-o", "sub"}, "received", "sub/three.bin.part", "sub/three.bin"},
      {"another working directory", {}, "elsewhere", "three.bin.part", "three.bin"},
      {"another file system",
       {"-o", "../elsewhere/copy.bin"},
       "received",
       "../elsewhere/copy.bin.part",
       "../elsewhere/copy.bin",
       true},
      {"standard output", {"-o", "-"}, "received", "", "standard output"},
  };
  // One multi-use drop for every row: each second run completes its session.
  std::string content;
  const std::string drop_key = three_chunk_drop(false, true, content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mount && ::geteuid() != 0) continue;
    fs::remove_all(received);
    fs::remove_all(home);
    const fs::path elsewhere = work.path() / "elsewhere";
    fs::create_directories(received / "sub");
    fs::create_directories(elsewhere);
    if (c.mount) {
      ASSERT_EQ(std::system(("mount -t tmpfs -o size=80m tmpfs " + elsewhere.string()).c_str()), 0);
    }
    ASSERT_EQ(download_cut(drop_key).exit_status, 1);
    const fs::path old_partial = fs::canonical(received) / "three.bin.part";
    ASSERT_TRUE(fs::exists(old_partial));

    server.clear_requests();
    std::vector<std::string> args{"--server", server.url(), "download", drop_key, "-p", PASSWORD};
    args.insert(args.end(), c.output.begin(), c.output.end());
    RunOptions options;
    options.cwd = work.path() / c.cwd;
    options.home = home;
    const RunResult r = run(hushpost_path(), args, options);
    if (c.mount) {
      // Kept aside, so that the file system goes whatever the checks below find.
      const std::string keep_and_unmount = "cp " + (elsewhere / "copy.bin").string() + " " +
                                           (received / "copy.bin").string() + "; umount " +
                                           elsewhere.string();
      EXPECT_EQ(std::system(keep_and_unmount.c_str()), 0);
    }
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    const std::string saved_line =
        "saved " + std::to_string(content.size()) + " bytes to " + c.saved_as + "\n";
    if (c.new_partial.empty()) {
      EXPECT_TRUE(
          r.stderr_text.starts_with("resuming: the saved session is written from its "
                                    "start\n" +
                                    saved_line))
          << r.stderr_text;
      EXPECT_TRUE(r.stdout_text == content);
      EXPECT_EQ(download_log(), (std::vector<std::string>{get(0), get(1), get(2), COMPLETE}));
    } else {
      EXPECT_TRUE(r.stderr_text.starts_with("the partial download kept in " + old_partial.string() +
                                            " goes on in " + c.new_partial + "\n" +
                                            RESUMING_AT_THE_CUT + saved_line))
          << r.stderr_text;
      const fs::path saved = c.mount ? received / "copy.bin" : options.cwd / c.saved_as;
      EXPECT_TRUE(read_file(saved) == content);
      EXPECT_EQ(download_log(), (std::vector<std::string>{get(1), get(2), COMPLETE}));
    }
    EXPECT_FALSE(fs::exists(old_partial));
    EXPECT_TRUE(fs::is_empty(state_folder()));
  }
}

// Typed at the prompt, a wrong password for a saved download is found against the saved
// state and asked for again, before anything is sent.
TEST_F(Resume, AWrongPasswordAtThePromptIsAskedForAgain) {
  fs::create_directories(received);
  std::string content;
  const std::string drop_key = three_chunk_drop(false, false, content);
  EXPECT_EQ(download_cut(drop_key).exit_status, 1);

  server.clear_requests();
  Terminal terminal({"--server", server.url(), "download", drop_key}, received,
                    {"HOME=" + home.string()});
  ASSERT_TRUE(terminal.wait_for("Password: "));
  terminal.type("not the password\n");
  ASSERT_TRUE(terminal.wait_for("wrong password\r\nPassword: "));
  EXPECT_TRUE(server.requests().empty());
  terminal.type(std::string(PASSWORD) + "\n");
  ASSERT_EQ(terminal.finish(), 0) << terminal.screen();
  EXPECT_NE(terminal.screen().find("resuming at "), std::string::npos) << terminal.screen();
  EXPECT_TRUE(read_file(received / "three.bin") == content);
  EXPECT_EQ(requests_to("/v2/download/challenge").size(), 0u);
  EXPECT_EQ(requests_to("/v2/download/chunk/0").size(), 0u);
}

TEST_F(Resume, StateOfAnotherServerOrAnExpiredDropIsNotUsed) {
  fs::create_directories(received);
  std::string content;
  const std::string drop_key = three_chunk_drop(false, true, content);
  EXPECT_EQ(download_cut(drop_key).exit_status, 1);
  const std::string session =
      requests_to("/v2/download/chunk/0").back().header("x-session-id").value_or("");

  // Another server's text for the same service: a line names the partial download, and
  // this run starts afresh (here the first session still holds the drop).
  const fs::path partial = fs::canonical(received) / "three.bin.part";
  std::vector<std::string> args{
      "--server", "http://localhost:" + server.url().substr(server.url().rfind(':') + 1),
      "download", drop_key,
      "-p",       PASSWORD};
  RunOptions options;
  options.cwd = received;
  options.home = home;
  RunResult r = run(hushpost_path(), args, options);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.stderr_text.starts_with("a partial download of this drop is kept in " +
                                        partial.string() +
                                        "\nError: another download is in "
                                        "progress for this drop"))
      << r.stderr_text;
  EXPECT_TRUE(fs::exists(partial));

  // Once the drop has expired by the state's account, the state and its partial file go.
  std::vector<fs::path> states;
  for (const auto& e : fs::directory_iterator(state_folder())) states.push_back(e.path());
  ASSERT_EQ(states.size(), 1u);
  auto state = nlohmann::json::parse(read_file(states[0]));
  state["expires_at_unix"] = 1;
  std::ofstream(states[0], std::ios::trunc) << state.dump();
  EXPECT_EQ(server.complete_download(session), 200);
  server.clear_requests();
  r = download(drop_key);
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_FALSE(r.stderr_text.starts_with("resuming")) << r.stderr_text;
  EXPECT_EQ(download_log(),
            (std::vector<std::string>{CHALLENGE, START, get(0), get(1), get(2), COMPLETE}));
  EXPECT_TRUE(read_file(received / "three.bin") == content);
  EXPECT_FALSE(fs::exists(partial));
}

}  // namespace
}  // namespace hushpost::e2e
