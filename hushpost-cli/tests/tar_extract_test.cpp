// Unpacking tar archives: modes under the umask, the checks on long and odd names, and
// what stays behind after a refusal or an interrupt (nothing but what was there).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/interrupt.hpp"
#include "shared/tar_extract.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

struct Entry {
  Entry(std::string n, mode_t t = AE_IFREG, unsigned p = 0644, std::string d = {})
      : name(std::move(n)), type(t), perm(p), data(std::move(d)) {}
  std::string name;
  mode_t type;
  unsigned perm;
  std::string data;  // a file's content, or a link's target
};

// A pax archive of `entries` at `path`, their names UTF-8 whatever the test's locale.
void write_archive(const fs::path& path, const std::vector<Entry>& entries) {
  const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  ASSERT_NE(utf8, locale_t{});
  const locale_t before = ::uselocale(utf8);
  struct archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.data.c_str());
    if (e.type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == AE_IFREG && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  ::uselocale(before);
  ::freelocale(utf8);
}

// Every name under `root`, relative to it.
std::set<std::string> names_under(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string repeated(std::string_view part, std::size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

class TarExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/hushpost-tar-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    archive_ = root_ / "drop.tar";
    out_ = root_ / "out";
    fs::create_directory(out_);
  }
  // rm removes what is too deep for a path.
  void TearDown() override { EXPECT_EQ(std::system(("rm -rf " + root_.string()).c_str()), 0); }

  fs::path root_, archive_, out_;
};

TEST_F(TarExtract, ModesFollowTheUmask) {
  write_archive(archive_, {{"open", AE_IFDIR, 0777},
                           {"open/file", AE_IFREG, 0666, "text\n"},
                           {"open/tool", AE_IFREG, 0755, "#!/bin/sh\n"},
                           {"open/mine", AE_IFDIR, 0700},
                           {"open/read-only", AE_IFREG, 0444, "r\n"}});
  struct Case {
    mode_t umask;
    unsigned folder, file, tool, mine, read_only;
  };
  for (const Case& c :
       {Case{022, 0755, 0644, 0755, 0700, 0444}, Case{077, 0700, 0600, 0700, 0700, 0400},
        Case{002, 0775, 0664, 0755, 0700, 0444}}) {
    SCOPED_TRACE(c.umask);
    fs::remove_all(out_ / "open");
    const mode_t before = ::umask(c.umask);
    const auto count = extract_tar(archive_, out_);
    ::umask(before);
    ASSERT_TRUE(count) << count.error().chain().back();
    EXPECT_EQ(*count, 5U);
    EXPECT_EQ(mode_of(out_ / "open"), c.folder);
    EXPECT_EQ(mode_of(out_ / "open" / "file"), c.file);
    EXPECT_EQ(mode_of(out_ / "open" / "tool"), c.tool);
    EXPECT_EQ(mode_of(out_ / "open" / "mine"), c.mine);
    EXPECT_EQ(mode_of(out_ / "open" / "read-only"), c.read_only);
    // The private folder it was written in is gone.
    EXPECT_EQ(names_under(out_), (std::set<std::string>{"open", "open/file", "open/tool",
                                                        "open/mine", "open/read-only"}));
  }
}

TEST_F(TarExtract, RefusalsLeaveTheFolderAsItWas) {
  const std::string deep = repeated("a/", 80000);
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string refusal;
  };
  const Case cases[] = {
      // Ten entries of a 160,000-byte name: refused at once, never split into prefixes.
      {"deep path", std::vector<Entry>(10, Entry{deep + "x"}),
       "refusing " + repeated("a/", 100) + "...: a name longer than PATH_MAX"},
      {"longest name plus one",
       {{repeated("b/", 2047) + "xy"}},
       "refusing " + repeated("b/", 100) + "...: a name longer than PATH_MAX"},
      {"through a link far down",
       {{"top/" + repeated("d/", 300) + "link", AE_IFLNK, 0777, "/etc"},
        {"top/" + repeated("d/", 300) + "link/passwd"}},
       "refusing top/" + repeated("d/", 98) + "...: a path through a symbolic link"},
      {"through a file",
       {{"top/file"}, {"top/file/inside"}},
       "refusing top/file/inside: a path through a file"},
      {"a file where a folder was made",
       {{"top/a/b"}, {"top/a"}},
       "refusing top/a: a name given twice"},
      {"a name given twice", {{"top/x"}, {"top/./x"}}, "refusing top/./x: a name given twice"},
      {"an existing top-level name",
       {{"fresh/x"}, {"taken/x"}},
       "refusing taken/x: a path that exists already"},
      {"a hidden top-level folder",
       {{"fine"}, {".config/x"}},
       "refusing .config/x: a hidden name at the top level"},
      {"dot-dot deep down", {{"top/a/../../x"}}, "refusing top/a/../../x: a name with \"..\""},
      {"an empty name", {{"fine"}, {"./", AE_IFDIR, 0755}}, "refusing ./: an empty name"},
  };
  fs::create_directory(out_ / "taken");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_archive(archive_, c.entries);
    const auto started = std::chrono::steady_clock::now();
    const auto count = extract_tar(archive_, out_);
    // Only a guard against the quadratic checks of old, which took minutes here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_FALSE(count);
    ASSERT_EQ(count.error().chain().size(), 2U);
    EXPECT_EQ(count.error().message(), "extracting " + archive_.string());
    EXPECT_EQ(count.error().chain().back(), c.refusal);
    EXPECT_EQ(names_under(out_), std::set<std::string>{"taken"});
  }
}

// Long names, folders named again, and names beyond ASCII (UTF-8 in a pax archive, which the
// C locale cannot convert).
TEST_F(TarExtract, NamesUpToTheLimitRepeatedFoldersAndUtf8AreAccepted) {
  // 4095 bytes in components the file system takes.
  const std::string longest = repeated(std::string(254, 'c') + "/", 16) + std::string(15, 'd');
  ASSERT_EQ(longest.size(), static_cast<std::size_t>(PATH_MAX - 1));
  write_archive(archive_, {{"b/", AE_IFDIR, 0755},
                           {"b/b/", AE_IFDIR, 0755},
                           {"b/", AE_IFDIR, 0755},
                           {"b/./b/x", AE_IFREG, 0644, "x"},
                           {longest, AE_IFREG, 0644, "deep"},
                           {"dossier/\u00e9t\u00e9.txt", AE_IFREG, 0644, "hi"}});
  const auto count = extract_tar(archive_, out_);
  ASSERT_TRUE(count) << count.error().chain().back();
  EXPECT_EQ(*count, 6U);
  EXPECT_TRUE(fs::is_regular_file(out_ / "dossier" / "\u00e9t\u00e9.txt"));
  // Reached from the folder: the name with the folder's path is longer than a path may be.
  const int folder = ::open(out_.c_str(), O_RDONLY | O_DIRECTORY);
  const int deep = ::openat(folder, longest.c_str(), O_RDONLY);
  char content[8] = {};
  EXPECT_EQ(::read(deep, content, sizeof content), 4);
  EXPECT_STREQ(content, "deep");
  ::close(deep);
  ::close(folder);
  EXPECT_TRUE(fs::is_regular_file(out_ / "b" / "b" / "x"));
}

TEST_F(TarExtract, LibarchiveTextIsEscaped) {
  // A component too long for the file system fails in libarchive, which quotes the name.
  const std::string name = "\x1b]2;owned\x07" + std::string(300, 'x');
  write_archive(archive_, {{"fine"}, {name}});
  const auto count = extract_tar(archive_, out_);
  ASSERT_FALSE(count);
  std::string report;
  for (const std::string& line : count.error().chain()) report += line + "\n";
  EXPECT_EQ(report.find('\x1b'), std::string::npos) << report;
  EXPECT_EQ(report.find('\x07'), std::string::npos) << report;
  EXPECT_NE(report.find("\\u001b]2;owned\\u0007xxx"), std::string::npos) << report;
  EXPECT_TRUE(names_under(out_).empty());
}

// Interrupted before it starts, extraction stops at the first entry it checks: nothing is
// made, not even the private folder. The flag cannot be lowered again, so this runs in a
// child process.
TEST_F(TarExtract, AnInterruptStopsTheChecks) {
  write_archive(archive_, {{"a"}, {"b"}, {"c"}});
  EXPECT_EXIT(
      {
        catch_interrupts();
        ::raise(SIGINT);
        const auto count = extract_tar(archive_, out_);
        const bool stopped = !count && is_interruption(count.error());
        std::_Exit(stopped && names_under(out_).empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hushpost
