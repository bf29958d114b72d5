// Folders and several files in one drop: the tar archive the upload makes, and what
// `download --extract` unpacks or refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "hushpost_fixture.hpp"
#include "pseudo_terminal.hpp"

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;

// Every path under `root` with its type, permission bits and content or link target.
std::map<std::string, std::string> walk(const fs::path& root) {
  // Keys are paths relative to `root`, so trees unpacked in different places can be compared with
  // ==. Owners and times are left out; only type, mode and content or target count.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat describes the link itself; with stat the S_ISLNK branch below could not be reached,
    // and a link would pass for what it points to.
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    // std::to_string writes the mode in decimal: 0644 gives "420", 0600 "384" and 0750 "488".
    // HostileArchivesAreRefusedWithNothingWritten builds its expected text in the same form.
    std::string what = std::to_string(st.st_mode & 07777) + " ";
    // Contents by their hash, so that a failure stays readable.
    if (S_ISREG(st.st_mode)) {
      what += "file " + std::to_string(std::hash<std::string>{}(read_file(entry.path())));
    } else if (S_ISDIR(st.st_mode)) {
      what += "folder";
    } else if (S_ISLNK(st.st_mode)) {
      what += "link " + fs::read_symlink(entry.path()).string();
    } else {
      // The FIFO of make_tree ends up here and is never opened, since opening one to read blocks
      // while it has no writer.
      what += "other";
    }
    out[fs::relative(entry.path(), root).string()] = what;
  }
  return out;
}

// Its helpers work on names relative to `work`, which is also the directory hushpost runs in, so a
// name given to write_file can be passed to an upload as it is.
class Folders : public HushpostTest {
 protected:
  // A tree with nested folders, an empty one, a link inside and a FIFO.
  fs::path make_tree(const std::string& name) const {
    const fs::path root = work.path() / name;
    fs::create_directories(root / "src" / "deep");
    fs::create_directories(root / "empty");
    write_file(name + "/src/deep/main.c", "int main(void) { return 0; }\n");
    write_file(name + "/src/data.bin", random_bytes_of(300000, 7));
    write_file(name + "/README", text_of(5000));
    // Modes set by chmod do not depend on the umask, and these two differ from the usual 0755 and
    // 0644, so an extraction that loses modes shows up in walk.
    fs::permissions(root / "src" / "deep", fs::perms(0750));
    fs::permissions(root / "README", fs::perms(0600));
    // The target is relative to the link's own folder, so it resolves in the unpacked copy as
    // well.
    fs::create_symlink("src/deep/main.c", root / "main-link");
    // A FIFO is not archived, so tests that compare an unpacked tree with this one erase "pipe"
    // from what they expect.
    EXPECT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
    return root;
  }

  // Returns the drop key, which is standard output less its final line feed. `extra` goes after
  // the paths and the password, and `report`, when given, receives standard error.
  std::string upload_paths(const std::vector<std::string>& paths, std::string* report = nullptr,
                           std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"upload"};
    args.insert(args.end(), paths.begin(), paths.end());
    args.insert(args.end(), {"-p", PASSWORD});
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = hushpost(args);
    // ASSERT_EQ returns without a value and so cannot stand in a function that returns a string;
    // after a failed upload the test goes on with whatever standard output held.
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    if (report != nullptr) *report = r.stderr_text;
    return r.stdout_text.empty() ? "" : r.stdout_text.substr(0, r.stdout_text.size() - 1);
  }

  // The exit status is left to the caller, as some tests expect a failure. Without -o the file
  // lands in `work` under the name the drop carries.
  RunResult download(const std::string& drop_key, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"download", drop_key, "-p", PASSWORD};
    args.insert(args.end(), extra.begin(), extra.end());
    return hushpost(args);
  }
};

TEST_F(Folders, AFolderRoundTripsWithExtractApartFromItsFifo) {
  const fs::path tree = make_tree("project");
  std::string report;
  const std::string drop_key = upload_paths({"project"}, &report);
  EXPECT_NE(report.find("warning: skipping project/pipe: not a file, folder or symbolic link\n"),
            std::string::npos)
      << report;

  // Neither `out` nor `out/nested` exists yet, so the download has to create both levels.
  const RunResult r = download(drop_key, {"--extract", "-o", "out/nested"});
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  // The eight are project itself, src, src/deep, empty, src/deep/main.c, src/data.bin, README and
  // main-link; the pipe is not counted.
  EXPECT_NE(r.stderr_text.find("extracted 8 entries into out/nested\n"), std::string::npos)
      << r.stderr_text;
  auto expected = walk(tree);
  expected.erase("pipe");
  EXPECT_EQ(walk(work.path() / "out" / "nested" / "project"), expected);
  // The archive itself is gone once unpacked.
  EXPECT_EQ(walk(work.path() / "out" / "nested").size(), expected.size() + 1);
}

// Uploads one tree as `project/` and as `project` and expects identical bytes, then checks the
// archive with the system's tar, independently of hushpost's own extraction.
TEST_F(Folders, ArchiveReadsWithTarAndIsTheSameForAnUnchangedFolder) {
  make_tree("project");
  // `dir/` and `.` store the folder under its real name too.
  const std::string first = upload_paths({"project/"});
  // This has to come before the downloads: they save into the working directory, which is the very
  // folder being archived here.
  const std::string second = upload_paths({"."}, nullptr, {"--multi-use"});
  const RunResult a = download(first, {"-o", "first.tar"});
  ASSERT_EQ(a.exit_status, 0) << a.stderr_text;
  const std::string third = upload_paths({"project"});
  const RunResult c = download(third);
  ASSERT_EQ(c.exit_status, 0) << c.stderr_text;
  EXPECT_NE(c.stderr_text.find("to project.tar\n"), std::string::npos) << c.stderr_text;
  // EXPECT_TRUE on a comparison rather than EXPECT_EQ, which on failure would print two binary
  // archives of more than 300000 bytes each.
  EXPECT_TRUE(read_file(work.path() / "first.tar") == read_file(work.path() / "project.tar"));

  const RunResult listed = run("tar", {"-tvf", (work.path() / "first.tar").string()});
  EXPECT_EQ(listed.exit_status, 0) << listed.stderr_text;
  EXPECT_NE(listed.stdout_text.find("project/main-link -> src/deep/main.c"), std::string::npos)
      << listed.stdout_text;
  fs::create_directories(work.path() / "by-tar");
  // -p makes tar apply the archived modes without the umask; walk compares modes, so the result
  // would otherwise depend on who runs the test.
  const RunResult unpacked = run("tar", {"-xpf", (work.path() / "first.tar").string(), "-C",
                                         (work.path() / "by-tar").string()});
  ASSERT_EQ(unpacked.exit_status, 0) << unpacked.stderr_text;
  auto expected = walk(work.path() / "project");
  expected.erase("pipe");
  EXPECT_EQ(walk(work.path() / "by-tar" / "project"), expected);

  // `.` names the working directory's own folder.
  const RunResult dot = download(second, {"-o", "dot.tar"});
  ASSERT_EQ(dot.exit_status, 0);
  const RunResult dot_listed = run("tar", {"-tf", (work.path() / "dot.tar").string()});
  EXPECT_TRUE(dot_listed.stdout_text.starts_with(work.path().filename().string() + "/\n"))
      << dot_listed.stdout_text;
}

TEST_F(Folders, SeveralFilesAtOnceAndOnePlainFileUnchanged) {
  write_file("a.txt", "first\n");
  fs::create_directories(work.path() / "sub");
  write_file("sub/b.bin", random_bytes_of(5000, 2));
  // Multi-use, because the drop is downloaded twice below: once as an archive, once unpacked.
  const std::string several = upload_paths({"sub/b.bin", "a.txt"}, nullptr, {"--multi-use"});
  const RunResult saved = download(several);
  ASSERT_EQ(saved.exit_status, 0) << saved.stderr_text;
  EXPECT_NE(saved.stderr_text.find("to hushpost-2-files.tar\n"), std::string::npos);
  const RunResult listed = run("tar", {"-tf", (work.path() / "hushpost-2-files.tar").string()});
  // The order is by name and not that of the arguments, and `sub/` is dropped: a file named on the
  // command line is stored under its last component alone.
  EXPECT_EQ(listed.stdout_text, "a.txt\nb.bin\n");

  const RunResult unpacked = download(several, {"-x", "-o", "both"});
  ASSERT_EQ(unpacked.exit_status, 0) << unpacked.stderr_text;
  EXPECT_EQ(read_file(work.path() / "both" / "a.txt"), "first\n");
  EXPECT_TRUE(read_file(work.path() / "both" / "b.bin") == random_bytes_of(5000, 2));

  // One plain file is sent as it is; --extract then saves it with a note.
  const RunResult plain = download(upload_paths({"a.txt"}), {"-x", "-o", "plain"});
  ASSERT_EQ(plain.exit_status, 0) << plain.stderr_text;
  EXPECT_NE(plain.stderr_text.find("note: the drop is not a tar archive"), std::string::npos);
  EXPECT_EQ(read_file(work.path() / "plain" / "a.txt"), "first\n");
}

TEST_F(Folders, TheReceiverIsToldToUnpack) {
  make_tree("project");
  // Terminal takes the whole command line, so --server is spelled out here, where the hushpost
  // helper would add it. The terminal turns each line feed into "\r\n", hence the text expected
  // below.
  Terminal up({"--server", server.url(), "upload", "project", "-p", PASSWORD}, work.path());
  ASSERT_EQ(up.finish(), 0) << up.screen();
  EXPECT_NE(up.screen().find("The receiver needs the password and this command:\r\n  hushpost -s " +
                             server.url() + " download -x "),
            std::string::npos)
      << up.screen();
}

// Names beyond ASCII that fit the ustar fields are stored as they are, which the
// extraction reads whatever its locale.
TEST_F(Folders, NamesBeyondAsciiComeBackWithExtract) {
  fs::create_directories(work.path() / "notes");
  write_file("notes/caf\xc3\xa9.txt", "menu\n");
  // The byte 0xff occurs in no valid UTF-8 text, so this name cannot be decoded at all, unlike the
  // one above. The dot after it ends the hex escape.
  write_file("notes/bad\xff.txt", "not UTF-8\n");
  const RunResult r = download(upload_paths({"notes"}), {"-x", "-o", "out"});
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(read_file(work.path() / "out" / "notes" / "caf\xc3\xa9.txt"), "menu\n");
  EXPECT_EQ(read_file(work.path() / "out" / "notes" / "bad\xff.txt"), "not UTF-8\n");
}

// Links named on the command line are followed; links inside folders stay links.
TEST_F(Folders, ArgumentsThatAreLinksAreWhatTheyPointTo) {
  make_tree("project");
  fs::create_symlink("project/README", work.path() / "link-to-file");
  fs::create_symlink("project", work.path() / "link-to-folder");
  const std::string drop_key =
      upload_paths({"link-to-file", "link-to-folder"}, nullptr, {"--multi-use"});
  const RunResult r = download(drop_key, {"-x", "-o", "out"});
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(read_file(work.path() / "out" / "link-to-file"), text_of(5000));
  // The folder's content is that of `project`, but it is stored under the link's name, so only the
  // top name differs.
  auto expected = walk(work.path() / "project");
  expected.erase("pipe");
  EXPECT_EQ(walk(work.path() / "out" / "link-to-folder"), expected);
}

// The second pass reads the files again (the archive does not compress): one changed
// after the first pass fails, named, and the drop is not finalized.
TEST_F(Folders, AFileChangedBetweenThePassesIsNamed) {
  fs::create_directories(work.path() / "photos");
  write_file("photos/a.jpg", random_bytes_of(2 << 20, 3));
  write_file("photos/b.jpg", random_bytes_of(2 << 20, 4));
  // The service holds the init request, sent once the first pass is over, while the test
  // changes a file.
  server.add_fault({{"method", "POST"},
                    {"path_prefix", "/v2/upload/init"},
                    {"action", "delay"},
                    {"delay_ms", 3000}});
  // Written by the upload thread and read only after join(), which is what makes the unlocked
  // access correct.
  RunResult r;
  std::thread upload([&] { r = hushpost({"upload", "photos", "-p", PASSWORD}); });
  // Bounds the wait, so that an upload that never reaches init fails the test instead of hanging
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (requests_to("/v2/upload/init").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The same 2 MiB with another seed: the size stays equal, so it cannot give the change away. The
  // write has to land within the 3 seconds that init is held.
  write_file("photos/b.jpg", random_bytes_of(2 << 20, 5));
  upload.join();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.stderr_text.find("Error: reading photos/b.jpg\n"), std::string::npos)
      << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("the file changed while it was being uploaded"), std::string::npos)
      << r.stderr_text;
  EXPECT_TRUE(requests_to("/v2/upload/finalize").empty());
}

TEST_F(Folders, OddArgumentsFailWithoutACrash) {
  write_file("a.txt", "first\n");
  const RunResult empty = hushpost({"upload", "a.txt", "", "-p", PASSWORD});
  EXPECT_EQ(empty.exit_status, 1) << empty.stderr_text;
  // The name is empty, so the report has nothing between "reading " and the line feed.
  EXPECT_TRUE(empty.stderr_text.starts_with("Error: reading \n")) << empty.stderr_text;

  // A working directory that is gone: relative names cannot be found.
  const fs::path gone = work.path() / "gone";
  fs::create_directories(gone);
  // The "sh" after the script becomes $0, and the folder, binary and URL become $1 to $3. With
  // exec hushpost replaces the shell, so the status and signal checked below are its own.
  const RunResult r = run("/bin/sh", {"-c",
                                      "cd \"$1\" && rmdir \"$1\" && exec \"$2\" --server \"$3\" "
                                      "upload a.txt . -p pw",
                                      "sh", gone.string(), hushpost_path().string(), server.url()});
  EXPECT_EQ(r.exit_status, 1) << r.stderr_text;
  EXPECT_TRUE(r.stderr_text.starts_with("Error: reading ")) << r.stderr_text;
  EXPECT_EQ(r.term_signal, 0);
  // Covers both runs: each failed before anything was sent to the service.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Folders, TwoArgumentsWithOneNameAreAUsageError) {
  fs::create_directories(work.path() / "one");
  fs::create_directories(work.path() / "two");
  write_file("one/x", "1");
  write_file("two/x", "2");
  const RunResult r = hushpost({"upload", "one/x", "two/x", "-p", PASSWORD});
  // Status 2 marks a usage error, as against 1 for the failures in the other tests.
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_TRUE(r.stderr_text.starts_with("error: two files or folders would both be stored as x"))
      << r.stderr_text;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Folders, HostileArchivesAreRefusedWithNothingWritten) {
  const fs::path maker = fs::path(HOSTILE_TAR_SCRIPT);
  for (const std::string kind :
       {"absolute", "dotdot", "through-link", "hard-link", "device", "setuid", "hidden"}) {
    SCOPED_TRACE(kind);
    const fs::path archive = work.path() / (kind + ".tar");
    ASSERT_EQ(run("python3", {maker.string(), kind, archive.string()}).exit_status, 0);
    // A single plain file is sent as it is, so the crafted archive reaches the extraction
    // unwrapped and under its own name.
    const std::string drop_key = upload_paths({archive.string()});
    const fs::path out = work.path() / ("out-" + kind);
    const RunResult r = download(drop_key, {"-x", "-o", out.string()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.stderr_text.find("refusing "), std::string::npos) << r.stderr_text;
    // Only the downloaded archive, kept for the user to look at.
    EXPECT_EQ(walk(out),
              (std::map<std::string, std::string>{
                  {kind + ".tar",
                   "420 file " + std::to_string(std::hash<std::string>{}(read_file(archive)))}}));
  }
  // walk(out) sees only what is inside the output folder; these two paths lie outside it, and are
  // checked once all kinds have run.
  EXPECT_FALSE(fs::exists("/tmp/hushpost-escape.txt"));
  EXPECT_FALSE(fs::exists(work.path() / "escape.txt"));
}

TEST_F(Folders, ExtractingNeverReplacesWhatExists) {
  make_tree("project");
  const std::string drop_key = upload_paths({"project"}, nullptr, {"--multi-use"});
  fs::create_directories(work.path() / "out" / "project");
  write_file("out/project/README", "mine\n");
  const RunResult r = download(drop_key, {"-x", "-o", "out"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.stderr_text.find("refusing project/: a path that exists already"), std::string::npos)
      << r.stderr_text;
  EXPECT_EQ(read_file(work.path() / "out" / "project" / "README"), "mine\n");
  // Only the README put there beforehand: the refusal came before any other entry of the archive
  // was written beside it.
  EXPECT_EQ(walk(work.path() / "out" / "project").size(), 1U);
}

}  // namespace
}  // namespace hushpost::e2e
