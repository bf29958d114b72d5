// An upload that fails or is interrupted after its init request, run again: it goes on in
// the same session with only the chunks the service lacks and one finalize request, and
// the drop opens to the source; a source or session that cannot be continued starts a
// fresh upload, and standard input keeps nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "hushpost_fixture.hpp"
#include "pseudo_terminal.hpp"
#include "service/protocol.hpp"

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string INIT = "/v2/upload/init";
const std::string FINALIZE = "/v2/upload/finalize";
const std::string CHUNKS = "/v2/upload/chunk/";
std::string chunk(int index) { return CHUNKS + std::to_string(index); }

// Hex text of random bytes: it compresses to about half, so a few chunks of payload.
std::string hex_text_of(std::size_t n, std::uint64_t seed) {
  static constexpr char HEX[] = "0123456789abcdef";
  const std::string bytes = random_bytes_of(n / 2, seed);
  std::string out;
  out.reserve(n);
  for (const char c : bytes) {
    out.push_back(HEX[(static_cast<unsigned char>(c) >> 4) & 15]);
    out.push_back(HEX[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

class UploadResume : public HushpostTest {
 protected:
  // hushpost upload with a HOME kept from run to run.
  RunResult upload_run(const std::vector<std::string>& sources,
                       const std::vector<std::string>& extra = {},
                       std::optional<std::string> stdin_data = std::nullopt) const {
    RunOptions options;
    options.cwd = work.path();
    options.home = home;
    options.stdin_data = std::move(stdin_data);
    std::vector<std::string> args{"--server", server.url()};
    const auto upload = upload_args(sources, extra);
    args.insert(args.end(), upload.begin(), upload.end());
    return run(hushpost_path(), args, options);
  }

  static std::vector<std::string> upload_args(const std::vector<std::string>& sources,
                                              const std::vector<std::string>& extra) {
    std::vector<std::string> args{"upload"};
    args.insert(args.end(), sources.begin(), sources.end());
    args.insert(args.end(), {"-p", PASSWORD});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The saved state's flags of the chunks acknowledged; empty when there is no state.
  std::string saved_flags() const {
    for (const fs::path& file : state_files()) {
      try {
        return nlohmann::json::parse(read_file(file)).at("acknowledged").get<std::string>();
      } catch (const std::exception&) {
        return {};  // caught while it is replaced
      }
    }
    return {};
  }

  // Stopped with Ctrl-C's signal once a chunk is acknowledged and saved in the state,
  // while chunk `held` waits.
  RunResult interrupted_upload(const std::vector<std::string>& sources, int held) const {
    server.add_fault({{"method", "PUT"},
                      {"path_prefix", chunk(held)},
                      {"action", "delay"},
                      {"delay_ms", 20000}});
    RunOptions options;
    options.cwd = work.path();
    options.home = home;
    return hushpost_acting(upload_args(sources, {}), options, [&](pid_t pid) {
      for (int i = 0; i < 1500 && saved_flags().find('1') == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      ::kill(pid, SIGINT);
    });
  }

  // The chunks the service answered with 200 so far.
  std::set<std::string> answered_chunks() const {
    std::set<std::string> out;
    for (const auto& r : requests_to(CHUNKS)) {
      if (r.status == 200) out.insert(r.path);
    }
    return out;
  }

  std::vector<fs::path> state_files() const {
    std::vector<fs::path> out;
    if (!fs::exists(upload_states(home))) return out;
    for (const auto& e : fs::directory_iterator(upload_states(home))) {
      if (e.path().extension() == ".json") out.push_back(e.path());
    }
    return out;
  }

  // The drop downloaded into a fresh folder (unpacked with `extract`).
  fs::path fetched(const std::string& drop_key, bool extract) const {
    const fs::path folder = work.path() / ("got-" + drop_key.substr(0, 8));
    fs::create_directories(folder);
    std::vector<std::string> args{"download", drop_key, "-p", PASSWORD};
    if (extract) args.push_back("-x");
    const RunResult r = hushpost(args, folder);
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    return folder;
  }

  fs::path home = work.path() / "home";
};

// How the first run ends.
// How the first run ends: a fault, Ctrl-C, or a finalize request that the service carried
// out but whose reply did not arrive whole.
enum class First { fault, interrupt, finalize_reply_lost };
// What happens between the runs.
enum class Between { nothing, file_changed, session_refused, other_options, fresh };

TEST_F(UploadResume, TheSameCommandContinuesAnUploadThatFailed) {
  const std::string seven = random_bytes_of(6 * CHUNK_SIZE + 1000, 71);  // seven chunks
  const std::string three = random_bytes_of(2 * CHUNK_SIZE + 1000, 72);  // three chunks
  const std::string packed = hex_text_of(3 * CHUNK_SIZE, 73);            // about two, compressed
  const fs::path folder = work.path() / "folder";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "a.bin", std::ios::binary) << random_bytes_of(CHUNK_SIZE, 74);
  std::ofstream(folder / "sub" / "b.bin", std::ios::binary) << random_bytes_of(CHUNK_SIZE / 2, 75);

  // A fault that strikes once the other chunks had time to be acknowledged.
  const auto late = [](const std::string& path, const nlohmann::json& action) {
    nlohmann::json rule{{"method", "PUT"}, {"path_prefix", path}, {"delay_ms", 1500}};
    rule.update(action);
    return rule;
  };
  // Twice: libcurl sends a request once more when a reused connection closes unanswered.
  const nlohmann::json cut{{"action", "close"}, {"times", 2}};
  struct Row {
    std::string name;
    std::string content;  // of the file uploaded; empty: the folder
    std::vector<nlohmann::json> faults;
    First first;
    Between between;
    std::string first_error;  // the report's first line
    std::string second_says;  // a line of the second run, besides "continuing ..."
    bool fresh;               // the second run makes a new drop
  };
  const std::string continuing = "continuing the upload: ";
  const Row rows[] = {
      {"500 on chunk 1 of seven",
       seven,
       {late(chunk(1), {{"action", "status"}, {"status", 500}})},
       First::fault,
       Between::nothing,
       "Error: upload chunk 1: injected fault (500 Internal Server Error)",
       "",
       false},
      {"connection cut on chunk 2",
       three,
       {late(chunk(2), cut)},
       First::fault,
       Between::nothing,
       "Error: PUT chunk 2",
       "",
       false},
      {"compressed source",
       packed,
       {late(chunk(1), cut)},
       First::fault,
       Between::nothing,
       "Error: PUT chunk 1",
       "",
       false},
      {"folder",
       "",
       {late(chunk(1), cut)},
       First::fault,
       Between::nothing,
       "Error: PUT chunk 1",
       "",
       false},
      {"finalize failing once",
       three,
       {{{"method", "POST"}, {"path_prefix", FINALIZE}, {"action", "status"}, {"status", 503}}},
       First::fault,
       Between::nothing,
       "Error: finalize: injected fault (503 Service Unavailable)",
       continuing + "3 of 3 chunks already sent",
       false},
      {"finalize reply lost",
       three,
       {{{"method", "POST"}, {"path_prefix", FINALIZE}, {"action", "truncate"}}},
       First::finalize_reply_lost,
       Between::nothing,
       "Error: parse finalize response",
       continuing + "3 of 3 chunks already sent",
       false},
      {"ctrl-c", three, {}, First::interrupt, Between::nothing, "", "", false},
      {"file changed in between",
       three,
       {late(chunk(1), cut)},
       First::fault,
       Between::file_changed,
       "Error: PUT chunk 1",
       "the source changed since the interrupted upload; starting afresh",
       true},
      {"saved session refused",
       three,
       {late(chunk(1), cut)},
       First::fault,
       Between::session_refused,
       "Error: PUT chunk 1",
       "the service no longer has the interrupted upload; starting afresh",
       true},
      {"other options",
       three,
       {late(chunk(1), cut)},
       First::fault,
       Between::other_options,
       "Error: PUT chunk 1",
       "the options differ from the interrupted upload's; starting afresh",
       true},
      {"--fresh",
       three,
       {late(chunk(1), cut)},
       First::fault,
       Between::fresh,
       "Error: PUT chunk 1",
       "the interrupted upload's state is dropped (--fresh)",
       true},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home);
    server.clear_faults();
    server.clear_requests();
    const bool is_folder = row.content.empty();
    const fs::path source = is_folder ? folder : write_file("source.bin", row.content);
    const std::vector<std::string> sources{source.string()};

    RunResult first;
    if (row.first == First::interrupt) {
      first = interrupted_upload(sources, 1);
      EXPECT_EQ(first.exit_status, 130);
    } else {
      for (const auto& fault : row.faults) server.add_fault(fault);
      first = upload_run(sources, {"--json"});
      EXPECT_EQ(first.exit_status, 1);
      EXPECT_TRUE(first.stderr_text.starts_with(row.first_error + "\n")) << first.stderr_text;
    }
    server.clear_faults();
    // What the state says the service acknowledged, each answered with 200.
    const std::string flags = saved_flags();
    std::set<std::string> sent_first;
    for (std::size_t i = 0; i < flags.size(); ++i) {
      if (flags[i] == '1') sent_first.insert(chunk(static_cast<int>(i)));
    }
    const std::set<std::string> answered = answered_chunks();
    EXPECT_TRUE(
        std::includes(answered.begin(), answered.end(), sent_first.begin(), sent_first.end()));
    const auto inits = requests_to(INIT);
    ASSERT_EQ(inits.size(), 1u);
    const auto first_chunks = requests_to(CHUNKS);
    ASSERT_FALSE(first_chunks.empty());
    const std::string session = first_chunks.front().header("x-session-id").value_or("");
    const std::size_t chunk_count = inits.front().json->at("chunk_count").get<std::size_t>();
    EXPECT_EQ(flags.size(), chunk_count);

    // The report ends with what was kept, and --json carries it.
    const std::string kept = "upload state kept (" + std::to_string(sent_first.size()) + " of " +
                             std::to_string(chunk_count) +
                             " chunks sent); run the same command again to continue\n";
    EXPECT_TRUE(first.stderr_text.ends_with(kept)) << first.stderr_text;
    if (row.first != First::interrupt) {
      const auto json = nlohmann::json::parse(first.stdout_text);
      EXPECT_EQ(json.at("upload_state"),
                (nlohmann::json{{"chunks_sent", sent_first.size()}, {"chunk_count", chunk_count}}));
    }
    // The state is private and holds neither the password nor the plain check.
    const auto states = state_files();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(fs::status(upload_states(home)).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(states[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    const std::string state_text = read_file(states[0]);
    EXPECT_EQ(state_text.find(PASSWORD), std::string::npos);
    EXPECT_EQ(state_text.find(inits.front().json->at("plaintext_check_b64").get<std::string>()),
              std::string::npos);

    if (row.between == Between::file_changed) {
      write_file("source.bin", row.content + "more");
    } else if (row.between == Between::session_refused) {
      server.reply_with("PUT", CHUNKS, 404, {{"error", "upload session not found"}});
    }
    server.clear_requests();
    const std::size_t drops_before = server.drops().size();
    const std::vector<std::string> second_extra =
        row.between == Between::other_options ? std::vector<std::string>{"-e", "1h"}
        : row.between == Between::fresh       ? std::vector<std::string>{"--fresh"}
                                              : std::vector<std::string>{};
    const RunResult second = upload_run(sources, second_extra);
    server.clear_faults();
    ASSERT_EQ(second.exit_status, 0) << second.stderr_text;
    if (!row.second_says.empty()) {
      EXPECT_NE(second.stderr_text.find(row.second_says + "\n"), std::string::npos)
          << second.stderr_text;
    }
    const std::string drop_key = second.stdout_text.substr(0, second.stdout_text.size() - 1);
    // A drop that answers the challenge is complete: no second finalize request.
    EXPECT_EQ(requests_to(FINALIZE).size(), row.first == First::finalize_reply_lost ? 0u : 1u);
    EXPECT_TRUE(state_files().empty());
    // One drop for both runs, unless the second made a new one.
    EXPECT_EQ(server.drops().size(), drops_before + (row.fresh ? 1 : 0));

    if (row.fresh) {
      EXPECT_EQ(requests_to(INIT).size(), 1u);
    } else {
      EXPECT_EQ(second.stderr_text.substr(0, second.stderr_text.find('\n') + 1),
                continuing + std::to_string(sent_first.size()) + " of " +
                    std::to_string(chunk_count) + " chunks already sent\n");
      EXPECT_TRUE(requests_to(INIT).empty());
      // Only what the service lacked, once each, in the first run's session.
      std::multiset<std::string> sent_again;
      for (const auto& r : requests_to(CHUNKS)) {
        sent_again.insert(r.path);
        EXPECT_EQ(r.header("x-session-id").value_or(""), session);
      }
      std::multiset<std::string> lacking;
      for (std::size_t i = 0; i < chunk_count; ++i) {
        if (!sent_first.contains(chunk(static_cast<int>(i)))) {
          lacking.insert(chunk(static_cast<int>(i)));
        }
      }
      EXPECT_EQ(sent_again, lacking);
    }

    const fs::path got = fetched(drop_key, is_folder);
    if (is_folder) {
      EXPECT_TRUE(read_file(got / "folder" / "a.bin") == read_file(folder / "a.bin"));
      EXPECT_TRUE(read_file(got / "folder" / "sub" / "b.bin") ==
                  read_file(folder / "sub" / "b.bin"));
    } else {
      EXPECT_TRUE(read_file(got / "source.bin") == read_file(source));
    }
    fs::remove_all(got);
  }
}

// The password of the interrupted upload is proved locally: a wrong one sends nothing, on
// a terminal it is asked for again (Enter alone is a wrong one, not a request for a new
// one), and the right one continues the upload.
TEST_F(UploadResume, ThePasswordOfTheInterruptedUploadIsCheckedBeforeAnythingIsSent) {
  const std::string content = random_bytes_of(CHUNK_SIZE + 1000, 77);  // two chunks
  const fs::path file = write_file("two.bin", content);
  server.add_fault({{"method", "PUT"},
                    {"path_prefix", chunk(1)},
                    {"delay_ms", 1500},
                    {"action", "close"},
                    {"times", 2}});
  ASSERT_EQ(upload_run({file.string()}).exit_status, 1);
  server.clear_faults();
  ASSERT_EQ(state_files().size(), 1u);
  const std::string kept = read_file(state_files().front());

  server.clear_requests();
  RunOptions options;
  options.cwd = work.path();
  options.home = home;
  const RunResult wrong =
      run(hushpost_path(), {"--server", server.url(), "upload", file.string(), "-p", "not it"},
          options);
  EXPECT_EQ(wrong.exit_status, 1);
  EXPECT_EQ(wrong.stderr_text, "Error: wrong password for the interrupted upload\n");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(read_file(state_files().front()), kept);

  const std::string prompt = "Password of the interrupted upload: ";
  Terminal terminal({"--server", server.url(), "upload", file.string()}, home);
  ASSERT_TRUE(terminal.wait_for(prompt));
  terminal.type("\n");
  ASSERT_TRUE(terminal.wait_for("wrong password\r\n" + prompt));
  terminal.type("not it either\n");
  ASSERT_TRUE(terminal.wait_for(prompt, 3));
  terminal.type(std::string(PASSWORD) + "\n");
  ASSERT_EQ(terminal.finish(), 0) << terminal.screen();
  const std::string& screen = terminal.screen();
  EXPECT_NE(screen.find("continuing the upload: "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Password again"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("shown only this once"), std::string::npos) << screen;
  EXPECT_TRUE(requests_to(INIT).empty());
  EXPECT_EQ(requests_to(FINALIZE).size(), 1u);
  EXPECT_TRUE(state_files().empty());
}

TEST_F(UploadResume, StandardInputKeepsNoStateAndSaysSo) {
  server.add_fault({{"method", "PUT"},
                    {"path_prefix", chunk(1)},
                    {"delay_ms", 1500},
                    {"action", "close"},
                    {"times", 2}});
  const RunResult r = upload_run({"-"}, {}, random_bytes_of(CHUNK_SIZE + 1000, 76));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.stderr_text.starts_with("Error: PUT chunk 1\n")) << r.stderr_text;
  EXPECT_TRUE(r.stderr_text.ends_with("standard input cannot be continued; upload it again\n"))
      << r.stderr_text;
  EXPECT_TRUE(state_files().empty());
}

}  // namespace
}  // namespace hushpost::e2e
