// The paths a user takes through a download, as one table: every kind of drop, saved in
// every form the command offers, and each run either completing, stopped by Ctrl-C and run
// again, or cut by the service and run again. Every row checks what the user sees and
// keeps: the exit status, the last lines, what is under the real name and beside it,
// whether the service was told the download completed, and that what arrived is what was
// sent. Rows that make no sense (unpacking a drop that is no archive, continuing what went
// to a pipe) are left out by a rule. The rows are shared out between two test programs:
// the ones every build runs (sanitizers included), and the rest, for the plain builds.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "hushpost_fixture.hpp"
#include "service/protocol.hpp"
#include "support/drop_sealer.hpp"

#ifndef USER_PATHS_SHARE
#error "USER_PATHS_SHARE says which rows this program runs"
#endif
// Each program's tests have names of their own.
#if USER_PATHS_SHARE == 0
#define USER_PATHS UserPaths
#else
#define USER_PATHS UserPathsInPlainBuilds
#endif

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;

const std::string COMPLETE = "/v2/download/complete";

enum class Kind { small_file, random_chunks, text_chunks, folder, standard_input };
enum class Output { none, file, folder, stream, extract, extract_into };
enum class Event { completes, interrupted, cut };

constexpr Output OUTPUTS[] = {Output::none,   Output::file,    Output::folder,
                              Output::stream, Output::extract, Output::extract_into};
constexpr Event EVENTS[] = {Event::completes, Event::interrupted, Event::cut};

std::string name_of(Output o) {
  switch (o) {
    case Output::none:
      return "no -o";
    case Output::file:
      return "-o file";
    case Output::folder:
      return "-o folder";
    case Output::stream:
      return "-o -";
    case Output::extract:
      return "-x";
    case Output::extract_into:
      return "-x -o dir";
  }
  return {};
}

std::string name_of(Event e) {
  switch (e) {
    case Event::completes:
      return "completes";
    case Event::interrupted:
      return "Ctrl-C, then the same command";
    case Event::cut:
      return "a chunk cut, then the same command";
  }
  return {};
}

bool extracting(Output o) { return o == Output::extract || o == Output::extract_into; }

// Unpacking is for archives, which folders become.
bool applies(Kind k, Output o) { return !extracting(o) || k == Kind::folder; }

// The rows every build runs: every form and event for a small file, and every kind stopped
// or cut on its way to the working directory (a compressed drop among them). Program 0 runs
// these, program 1 the rest.
bool in_every_build(Kind k, Output o, Event e) {
  return k == Kind::small_file || (o == Output::none && e != Event::completes) ||
         (k == Kind::folder && o == Output::extract && e == Event::completes);
}

// A folder's files, or a file's bytes under "": path -> content ("/" for a folder).
using Tree = std::map<std::string, std::string>;

Tree tree_of(const fs::path& root) {
  Tree out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "/" : read_file(e.path());
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Regular files whose names say they are unfinished: partial files and private folders.
std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".part") || name.starts_with(".hushpost-")) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

struct Drop {
  std::string key;
  std::uint32_t chunk_count = 0;
  std::string saved_name;  // the sender's name, as the download saves it
  Tree source;             // what the receiver must end up with: a file under "", or a tree
};

class USER_PATHS : public HushpostTest {
 protected:
  // Uploads as the user would, multi-use so that every row can fetch it; reads the key and
  // the chunk count from the --json result.
  Drop upload_as_user(std::vector<std::string> args, std::optional<std::string> stdin_data = {}) {
    args.insert(args.end(), {"--multi-use", "--json", "-p", PASSWORD});
    RunOptions options;
    options.cwd = work.path();
    options.stdin_data = std::move(stdin_data);
    std::vector<std::string> full{"--server", server.url(), "upload"};
    full.insert(full.end(), args.begin(), args.end());
    const RunResult r = run(hushpost_path(), full, options);
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    const auto result = nlohmann::json::parse(r.stdout_text);
    Drop drop;
    drop.key = result.at("drop_key").get<std::string>();
    drop.chunk_count = result.at("chunk_count").get<std::uint32_t>();
    return drop;
  }

  Drop make_drop(Kind kind) {
    Drop drop;
    switch (kind) {
      case Kind::small_file: {
        const std::string content = text_of(20);
        write_file("note.txt", content);
        drop = upload_as_user({"note.txt"});
        drop.saved_name = "note.txt";
        drop.source[""] = content;
        break;
      }
      case Kind::random_chunks: {
        const std::string content = random_bytes_of(CHUNK_SIZE + 4096, 31);
        write_file("photo.raw", content);
        drop = upload_as_user({"photo.raw"});
        drop.saved_name = "photo.raw";
        drop.source[""] = content;
        break;
      }
      case Kind::text_chunks: {
        // A compressed payload of several chunks of CHUNK_SIZE needs far more text than a test
        // should move, so this drop is cut into smaller chunks, as another uploader may.
        const std::string content = text_of(60000);
        drop.key = put_drop_in_pieces(server, PASSWORD, "log.txt", content, 3, true, true);
        drop.chunk_count = 3;
        drop.saved_name = "log.txt";
        drop.source[""] = content;
        break;
      }
      case Kind::folder: {
        fs::create_directories(work.path() / "project" / "src");
        write_file("project/README", text_of(50));
        write_file("project/src/main.c", "int main(void) { return 0; }\n");
        write_file("project/src/blob.bin", random_bytes_of(70000, 7));
        drop = upload_as_user({"project"});
        drop.saved_name = "project.tar";
        drop.source = tree_of(work.path() / "project");
        for (auto& [path, content] : Tree(drop.source)) {
          drop.source.erase(path);
          drop.source["project/" + path] = content;
        }
        drop.source["project"] = "/";
        break;
      }
      case Kind::standard_input: {
        const std::string content = text_of(3000);
        drop = upload_as_user({"-", "--name", "piped.txt"}, content);
        drop.saved_name = "piped.txt";
        drop.source[""] = content;
        break;
      }
    }
    EXPECT_GE(drop.chunk_count, 1U);
    if (kind == Kind::random_chunks || kind == Kind::text_chunks) {
      EXPECT_GE(drop.chunk_count, 2U);
    }
    return drop;
  }

  // The row's own folders: the working directory and HOME, fresh.
  void fresh_row() {
    fs::remove_all(row);
    fs::create_directories(here);
    fs::create_directories(here / "into");
    fs::create_directories(home);
    server.clear_requests();
    server.clear_faults();
  }

  std::vector<std::string> download_args(const Drop& drop, Output o) const {
    std::vector<std::string> args{"download", drop.key, "-p", PASSWORD};
    switch (o) {
      case Output::none:
        break;
      case Output::file:
        args.insert(args.end(), {"-o", "out.bin"});
        break;
      case Output::folder:
        args.insert(args.end(), {"-o", "into"});
        break;
      case Output::stream:
        args.insert(args.end(), {"-o", "-"});
        break;
      case Output::extract:
        args.insert(args.end(), {"-x"});
        break;
      case Output::extract_into:
        args.insert(args.end(), {"-x", "-o", "unpacked"});
        break;
    }
    return args;
  }

  RunOptions row_options() const {
    RunOptions options;
    options.cwd = here;
    options.home = home;
    return options;
  }

  // Where the file lands (none for a pipe or an extraction).
  std::optional<fs::path> real_name(const Drop& drop, Output o) const {
    switch (o) {
      case Output::none:
        return here / drop.saved_name;
      case Output::file:
        return here / "out.bin";
      case Output::folder:
        return here / "into" / drop.saved_name;
      default:
        return std::nullopt;
    }
  }

  // What the user ended up with, in the form of Drop::source: the file's bytes (a saved
  // archive unpacked by tar), or the unpacked tree.
  Tree received(const Drop& drop, Output o, const RunResult& r) const {
    const bool archive = drop.saved_name.ends_with(".tar");
    std::string bytes;
    if (o == Output::extract) {
      Tree t = tree_of(here);
      t.erase("into");  // made by the row, empty
      return t;
    }
    if (o == Output::extract_into) return tree_of(here / "unpacked");
    bytes = o == Output::stream ? r.stdout_text : read_file(*real_name(drop, o));
    if (!archive) return Tree{{"", bytes}};
    const fs::path tar_file = row / "received.tar";
    const fs::path unpacked = row / "by-tar";
    std::ofstream(tar_file, std::ios::binary) << bytes;
    fs::create_directories(unpacked);
    EXPECT_EQ(run("tar", {"-xf", tar_file.string(), "-C", unpacked.string()}).exit_status, 0);
    return tree_of(unpacked);
  }

  RunResult run_download(const Drop& drop, Output o) const {
    std::vector<std::string> args{"--server", server.url()};
    const auto rest = download_args(drop, o);
    args.insert(args.end(), rest.begin(), rest.end());
    return run(hushpost_path(), args, row_options());
  }

  void wait_for_request(const std::string& path) const {
    for (int i = 0; i < 3000 && requests_to(path).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(requests_to(path).empty()) << "no request to " << path;
  }

  void expect_success(const Drop& drop, Output o, const RunResult& r) const {
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    const auto lines = lines_of(r.stderr_text);
    ASSERT_GE(lines.size(), 2U) << r.stderr_text;
    EXPECT_TRUE(lines.back().starts_with(
        "this drop remains available to anyone with the link and password until "))
        << r.stderr_text;
    const std::string& report = lines[lines.size() - 2];
    EXPECT_TRUE(report.starts_with(extracting(o) ? "extracted " : "saved ")) << r.stderr_text;
    EXPECT_EQ(requests_to(COMPLETE).size(), 1U);
    EXPECT_EQ(received(drop, o, r), drop.source);
    EXPECT_EQ(leftovers(here), std::vector<std::string>{});
    if (extracting(o)) {
      EXPECT_FALSE(fs::exists(here / drop.saved_name));
      EXPECT_FALSE(fs::exists(here / "unpacked" / drop.saved_name));
    }
    const fs::path states = download_states(home);
    EXPECT_TRUE(!fs::exists(states) || fs::is_empty(states));
  }

  // A run stopped by a signal or a cut chunk: what it says and what it leaves.
  void expect_kept(const Drop& drop, Output o, Event e, const RunResult& r) const {
    EXPECT_EQ(r.exit_status, e == Event::interrupted ? 128 + SIGINT : 1) << r.stderr_text;
    EXPECT_EQ(r.term_signal, 0);
    const auto lines = lines_of(r.stderr_text);
    ASSERT_FALSE(lines.empty());
    // A failure's report ends with the line as its last numbered cause ("    2: ...").
    std::string last = lines.back();
    if (const auto colon = last.find(": "); e == Event::cut && colon != std::string::npos) {
      last = last.substr(colon + 2);
    }
    if (e == Event::interrupted) {
      EXPECT_EQ(lines.size(), 1U) << "an interrupt prints its one line alone:\n" << r.stderr_text;
    } else {
      EXPECT_TRUE(r.stderr_text.starts_with("Error: ")) << r.stderr_text;
    }
    EXPECT_EQ(r.stderr_text.find("saved "), std::string::npos) << r.stderr_text;
    EXPECT_EQ(r.stderr_text.find("consumed"), std::string::npos) << r.stderr_text;
    EXPECT_TRUE(requests_to(COMPLETE).empty());
    if (const auto target = real_name(drop, o)) {
      EXPECT_FALSE(fs::exists(*target));
    }
    EXPECT_FALSE(fs::exists(here / "unpacked" / "project"));
    EXPECT_FALSE(fs::exists(here / "project"));
    if (o == Output::stream) {
      EXPECT_EQ(last, "output to a pipe or terminal may hold part of the content");
      EXPECT_EQ(leftovers(here), std::vector<std::string>{});
      return;
    }
    const std::string before = "partial download kept in ";
    const std::string after = "; run the same command again to resume";
    ASSERT_TRUE(last.starts_with(before) && last.ends_with(after)) << r.stderr_text;
    const fs::path partial = last.substr(before.size(), last.size() - before.size() - after.size());
    EXPECT_TRUE(fs::is_regular_file(here / partial)) << partial;
    EXPECT_FALSE(fs::is_empty(download_states(home)));
  }

  // A session that nothing can continue (its output went to a pipe) ends, so that the
  // next row can open one of the same drop.
  void end_session() const {
    for (const auto& request : requests_to("/v2/download/chunk/")) {
      if (const auto session = request.header("x-session-id")) {
        (void)server.complete_download(*session);
        return;
      }
    }
  }

  void walk(const Drop& drop, Output o, Event e) {
    fresh_row();
    if (e == Event::completes) {
      expect_success(drop, o, run_download(drop, o));
      return;
    }
    // The last chunk is held back (a delay) or its connection closed (twice: libcurl tries
    // a reused connection once more); the chunks before it are on disk by then.
    const std::string last_chunk = "/v2/download/chunk/" + std::to_string(drop.chunk_count - 1);
    RunResult first;
    if (e == Event::interrupted) {
      server.add_fault({{"method", "GET"},
                        {"path_prefix", last_chunk},
                        {"action", "delay"},
                        {"delay_ms", 10000}});
      const auto args = download_args(drop, o);
      first = hushpost_acting(args, row_options(), [&](pid_t pid) {
        wait_for_request(last_chunk);
        ::kill(pid, SIGINT);
      });
    } else {
      server.add_fault(
          {{"method", "GET"}, {"path_prefix", last_chunk}, {"action", "close"}, {"times", 2}});
      first = run_download(drop, o);
    }
    server.clear_faults();
    expect_kept(drop, o, e, first);
    if (o == Output::stream) {
      end_session();
      return;
    }
    server.clear_requests();
    expect_success(drop, o, run_download(drop, o));
  }

  void walk_every_row(Kind kind) {
    const Drop drop = make_drop(kind);
    for (const Output o : OUTPUTS) {
      if (!applies(kind, o)) continue;
      for (const Event e : EVENTS) {
        if (in_every_build(kind, o, e) != (USER_PATHS_SHARE == 0)) continue;
        SCOPED_TRACE(name_of(o) + ", " + name_of(e));
        walk(drop, o, e);
      }
    }
  }

  fs::path row = work.path() / "row";
  fs::path here = row / "here";
  fs::path home = row / "home";
};

#if USER_PATHS_SHARE == 0
// Every row of the small file is in every build.
TEST_F(USER_PATHS, SmallFile) { walk_every_row(Kind::small_file); }
#endif
TEST_F(USER_PATHS, RandomFileOfSeveralChunks) { walk_every_row(Kind::random_chunks); }
TEST_F(USER_PATHS, CompressedDropOfSeveralChunks) { walk_every_row(Kind::text_chunks); }
TEST_F(USER_PATHS, Folder) { walk_every_row(Kind::folder); }
TEST_F(USER_PATHS, StandardInput) { walk_every_row(Kind::standard_input); }

#if USER_PATHS_SHARE == 0
// A single-use drop is gone after its first complete download, and says so.
TEST_F(USER_PATHS, ASingleUseDropIsConsumed) {
  const std::string key = upload("once.txt", text_of(10));
  fresh_row();
  RunOptions options = row_options();
  const RunResult r =
      run(hushpost_path(), {"--server", server.url(), "download", key, "-p", PASSWORD}, options);
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_TRUE(r.stderr_text.ends_with("this drop has been consumed\n")) << r.stderr_text;
  EXPECT_EQ(read_file(here / "once.txt"), text_of(10));
  const RunResult again =
      run(hushpost_path(), {"--server", server.url(), "download", key, "-p", PASSWORD}, options);
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_FALSE(fs::exists(here / "once (1).txt"));
  EXPECT_EQ(leftovers(here), std::vector<std::string>{});
}

// Odd arguments end with a report or a usage error, never with a signal, and send nothing
// before they fail.
TEST_F(USER_PATHS, OddArgumentsFailWithoutACrash) {
  write_file("a.txt", "first\n");
  const std::string long_path = (work.path() / std::string(5000, 'x')).string();
  // A folder that the user who runs hushpost cannot write (rows run as that user).
  const fs::path locked = work.path() / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms(0555));
  fs::permissions(work.path(), fs::perms(0755));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool cwd_removed = false;
    bool as_other_user = false;  // in `locked`
  };
  const std::vector<Case> cases = {
      {"upload of an empty path", {"upload", "a.txt", "", "-p", PASSWORD}},
      {"upload of a 5000-byte path", {"upload", long_path, "-p", PASSWORD}},
      {"upload from a removed working directory", {"upload", "a.txt", "-p", PASSWORD}, true},
      {"upload of . from a removed working directory", {"upload", ".", "-p", PASSWORD}, true},
      {"download to an empty -o", {"download", "some-key", "-o", "", "-p", PASSWORD}},
      {"download to a 5000-byte -o", {"download", "some-key", "-o", long_path, "-p", PASSWORD}},
      {"download -x to an empty -o", {"download", "some-key", "-x", "-o", "", "-p", PASSWORD}},
      {"download into a removed working directory", {"download", "some-key", "-p", PASSWORD}, true},
      {"download -x into a removed working directory",
       {"download", "some-key", "-x", "-p", PASSWORD},
       true},
      {"download into a folder that cannot be written",
       {"download", "some-key", "-p", PASSWORD},
       false,
       true},
      {"download -o into a folder that cannot be written",
       {"download", "some-key", "-o", "out.bin", "-p", PASSWORD},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_other_user && !can_switch_user()) continue;  // root writes anywhere
    server.clear_requests();
    RunResult r;
    if (c.cwd_removed) {
      const fs::path gone = work.path() / "gone";
      fs::create_directories(gone);
      std::vector<std::string> sh{"-c",
                                  "cd \"$1\" && rmdir \"$1\" && shift && exec \"$@\"",
                                  "sh",
                                  gone.string(),
                                  hushpost_path().string(),
                                  "--server",
                                  server.url()};
      sh.insert(sh.end(), c.args.begin(), c.args.end());
      r = run("/bin/sh", sh);
    } else if (c.as_other_user) {
      RunOptions options;
      options.cwd = locked;
      options.user = VICTIM;
      std::vector<std::string> full{"--server", server.url()};
      full.insert(full.end(), c.args.begin(), c.args.end());
      r = run(hushpost_path(), full, options);
      EXPECT_TRUE(r.stderr_text.starts_with("Error: creating output file ")) << r.stderr_text;
    } else {
      r = hushpost(c.args);
    }
    EXPECT_EQ(r.term_signal, 0) << r.stderr_text;
    EXPECT_TRUE(r.exit_status == 1 || r.exit_status == 2) << r.exit_status << r.stderr_text;
    EXPECT_TRUE(r.stderr_text.starts_with("Error: ") || r.stderr_text.starts_with("error: "))
        << r.stderr_text;
    EXPECT_EQ(r.stderr_text.find("terminate called"), std::string::npos) << r.stderr_text;
    EXPECT_TRUE(server.requests().empty());
  }
}

// A name longer than any file system allows is the sender's to give; the receiver saves
// the drop under it shortened, keeping its extension.
TEST_F(USER_PATHS, ALongNameIsShortenedByTheReceiver) {
  const std::string long_name = std::string(300, 'n') + ".txt";
  const std::string key = upload("a.txt", text_of(10), {"--name", long_name});
  fresh_row();
  const RunResult r = run(
      hushpost_path(), {"--server", server.url(), "download", key, "-p", PASSWORD}, row_options());
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  std::vector<fs::path> saved;
  for (const auto& e : fs::directory_iterator(here)) {
    if (e.is_regular_file()) saved.push_back(e.path().filename());
  }
  ASSERT_EQ(saved.size(), 1U);
  EXPECT_LE(saved.front().string().size(), 255U);
  EXPECT_TRUE(saved.front().string().ends_with("nnn.txt")) << saved.front();
  EXPECT_EQ(read_file(here / saved.front()), text_of(10));
}
#endif

}  // namespace
}  // namespace hushpost::e2e
