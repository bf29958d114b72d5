// The archive of several files and folders: laid out from the listing, read from any
// offset, read back by GNU tar, libarchive and Python's tarfile as it was listed, and a
// tree that changes after it was listed caught, naming what changed.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "shared/tar_archive.hpp"
#include "shared/tar_reader.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

// Hex keeps a name or content free of spaces and newlines, so a Seen line can be split and
// compared as text. The casts stop a byte such as 0xc3 from turning into a negative index where
// char is signed: it gives 12 and 3, hence "c3". Lower case matches Python's bytes.hex().
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// A path that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Standard output of a shell command, and whether it exited with 0.
std::pair<std::string, bool> shell(const std::string& command) {
  // Only standard output comes through the pipe; a command whose errors matter must add 2>&1
  // itself. The loop below reads to end of file before pclose, so the command is never cut off
  // while still writing.
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return {out, ::pclose(pipe) == 0};
}

// One line per entry: hex name (without a folder's "/"), type, mode, size, time, link
// target and hex content, as each reader sees them.
using Seen = std::vector<std::string>;

std::string seen_line(std::string_view name, char type, unsigned mode, std::uint64_t size,
                      long long modified, std::string_view link, std::string_view content) {
  std::ostringstream line;
  // std::oct sticks to the stream, so std::dec must follow the mode or the size and time would
  // come out in octal. Mode 0644 is written as 644, just as the Python script prints it after
  // dropping "0o".
  line << hex(name) << ' ' << type << ' ' << std::oct << mode << std::dec << ' ' << size << ' '
       << modified << ' ' << hex(link) << ' ' << hex(content);
  return line.str();
}

// Each test gets a fresh folder holding a small tree; tree.tar and the unpacked copy go beside
// that tree, never inside it, so they do not alter what was listed. The usual path is list_tar,
// saved, then the readers, whose lines are compared with those of expected.
class TarArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; remove_all clears what
    // an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("hushpost-tar-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tree" / "inner");
    write("tree/a.txt", "first file\n");
    // 100000 bytes fill 195 blocks of 512 and 160 bytes of another, which leaves 352 bytes of
    // padding for the offset tests to land in.
    write("tree/inner/b.txt", std::string(100000, 'b'));
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& content) const {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the next step. The parent folder must exist already, and an existing file is truncated.
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  // Names that need a pax header, the edges of blocks and of the ustar fields.
  void odd_tree() const {
    const std::string folder(60, 'f');
    fs::create_directories(dir_ / "tree" / folder / "empty");
    // The name is 5 + 60 + 1 + 60 = 126 bytes, over the 100 of the ustar name field, but it can be
    // cut at the last slash into a prefix of 65 and a name of 60.
    write("tree/" + folder + "/" + std::string(60, 'g'), "split between prefix and name\n");
    // With 150 bytes after the only slash, no split makes this fit the 100-byte name field.
    write("tree/" + std::string(150, 'n'), "too long for ustar\n");
    write("tree/caf\xc3\xa9.txt", "not ASCII\n");
    write("tree/bad\xff.bin", "not UTF-8\n");
    write("tree/empty", "");
    // Exactly one block, so no padding follows the content.
    write("tree/block", std::string(512, 'x'));
    // The target exceeds the 100-byte link field and names nothing that exists, so the link has to
    // be stored without being followed.
    fs::create_symlink(std::string(150, 't'), dir_ / "tree" / "long-link");
    fs::create_symlink("a.txt", dir_ / "tree" / "short-link");
    fs::permissions(dir_ / "tree" / "inner", fs::perms(0750));
    // Times are set after all the writes, since writing to a file would move its time back to now.
    // The ustar field holds 11 octal digits, at most 8589934591.
    set_time("tree/a.txt", 077777777777LL + 1000);  // past the ustar field
    set_time("tree/empty", -1000000);               // before 1970
  }

  void set_time(const std::string& name, long long seconds) const {
    // The first element is the access time, the second the modification time.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  // The whole archive, as the upload reads it.
  static std::pair<std::string, Result<void>> archive_of(const TarListing& listing) {
    // The 10 spare bytes let a reader that yields more than archive_size be noticed; a buffer of
    // the exact size would hide it.
    std::string bytes(listing.archive_size + 10, '\0');
    TarReader reader(listing);
    auto n = reader.read(0, {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
    if (!n) return {"", fail(std::move(n.error()))};
    bytes.resize(*n);
    // A change can be reported by read or by finish, so callers check the result even when they
    // got bytes.
    auto finished = reader.finish();
    return {bytes, finished};
  }

  // Must run before by_libarchive, by_python or the tar command, which all read the tree.tar
  // written here.
  std::string saved(const TarListing& listing) const {
    auto [bytes, ok] = archive_of(listing);
    EXPECT_TRUE(ok);
    EXPECT_EQ(bytes.size(), listing.archive_size);
    std::ofstream(dir_ / "tree.tar", std::ios::binary) << bytes;
    return bytes;
  }

  // File contents are read from disk now, so the tree must still be as it was listed. For
  // tree/short-link the type is 2 and the link field is 612e747874, the hex of "a.txt".
  static Seen expected(const TarListing& listing) {
    Seen lines;
    for (const TarEntry& e : listing.entries) {
      const char type = e.kind == TarKind::file ? '0' : e.kind == TarKind::folder ? '5' : '2';
      lines.push_back(seen_line(e.name, type, e.mode, e.size, e.modified, e.link_target,
                                e.kind == TarKind::file ? slurp(e.path) : ""));
    }
    return lines;
  }

  Seen by_libarchive() const {
    Seen lines;
    struct archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    EXPECT_EQ(archive_read_open_filename(a, (dir_ / "tree.tar").c_str(), 10240), ARCHIVE_OK);
    struct archive_entry* e = nullptr;
    // A warning: a UTF-8 name that the test's locale cannot show, taken as it is.
    for (int r; (r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN;) {
      std::string name = archive_entry_pathname(e);
      // libarchive keeps the slash at the end of a folder's name, while the listing's names have
      // none.
      if (name.ends_with('/')) name.pop_back();
      std::string content(static_cast<std::size_t>(archive_entry_size(e)), '\0');
      // Folders, links and empty files have nothing to read, so only entries with a size go
      // through archive_read_data, which must fill the whole buffer.
      if (!content.empty()) {
        EXPECT_EQ(archive_read_data(a, content.data(), content.size()),
                  static_cast<la_ssize_t>(content.size()));
      }
      // Null for an entry that is not a symbolic link; it is replaced by "" below because a
      // string_view cannot be built from null.
      const char* link = archive_entry_symlink(e);
      const auto type = archive_entry_filetype(e);
      lines.push_back(seen_line(name,
                                type == AE_IFREG   ? '0'
                                : type == AE_IFDIR ? '5'
                                                   : '2',
                                archive_entry_perm(e),
                                static_cast<std::uint64_t>(archive_entry_size(e)),
                                archive_entry_mtime(e), link != nullptr ? link : "", content));
    }
    archive_read_free(a);
    return lines;
  }

  Seen by_python() const {
    // The fields are printed in the order of seen_line, separated by single spaces.
    // surrogateescape turns undecodable bytes such as 0xff back into themselves, so the hex shows
    // the stored name. int() is needed because a time from a pax record is read as a float.
    std::ofstream(dir_ / "read.py")
        << "import sys, tarfile\n"
           "t = tarfile.open(sys.argv[1])\n"
           "for m in t:\n"
           "    data = t.extractfile(m).read() if m.isfile() else b''\n"
           "    print(m.name.encode('utf-8', 'surrogateescape').hex(), m.type.decode(),\n"
           "          oct(m.mode)[2:], m.size, int(m.mtime),\n"
           "          m.linkname.encode('utf-8', 'surrogateescape').hex(), data.hex())\n";
    auto [out, ok] =
        shell("python3 " + (dir_ / "read.py").string() + " " + (dir_ / "tree.tar").string());
    EXPECT_TRUE(ok);
    Seen lines;
    std::istringstream in(out);
    // An empty link target or content leaves an empty field, as seen_line writes it.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
};

TEST_F(TarArchiveTest, SizeComesFromTheListingAndTheBytesRepeat) {
  auto listing = list_tar({dir_ / "tree"});
  ASSERT_TRUE(listing) << listing.error().chain().front();
  EXPECT_EQ(listing->drop_name, "tree.tar");
  auto [first, ok] = archive_of(*listing);
  ASSERT_TRUE(ok);
  EXPECT_EQ(first.size(), listing->archive_size);
  // The archive must end in TAR_END zero bytes, the end marker of the format.
  EXPECT_EQ(first.substr(first.size() - TAR_END), std::string(TAR_END, '\0'));
  // The magic sits at byte 257 of a ustar header block.
  EXPECT_EQ(first.substr(257, 5), "ustar");
  auto again = list_tar({dir_ / "tree"});
  ASSERT_TRUE(again);
  // Compared inside EXPECT_TRUE so that a failure does not print over 100000 bytes.
  EXPECT_TRUE(archive_of(*again).first == first);
}

TEST_F(TarArchiveTest, GnuTarLibarchiveAndPythonReadWhatWasListed) {
  odd_tree();
  auto listing = list_tar({dir_ / "tree"});
  ASSERT_TRUE(listing);
  saved(*listing);
  const Seen want = expected(*listing);
  // The folder tree itself, three entries from SetUp and ten from odd_tree.
  ASSERT_EQ(want.size(), 14U);
  for (const auto& [reader, seen] :
       {std::pair{"libarchive", by_libarchive()}, std::pair{"Python's tarfile", by_python()}}) {
    SCOPED_TRACE(reader);
    // Has to stop the test on a mismatch, because the loop indexes both lists by the same i.
    ASSERT_EQ(seen.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      // Lines shortened so that a failure stays readable.
      EXPECT_TRUE(seen[i] == want[i]) << seen[i].substr(0, 300) << "\n" << want[i].substr(0, 300);
    }
  }

  // GNU tar unpacks the same tree.
  fs::create_directories(dir_ / "by-tar");
  // With -p tar restores the stored modes instead of applying the umask, and 2>&1 brings its
  // warnings into out, where the loop below checks them.
  auto [out, ok] = shell("tar -xpf " + (dir_ / "tree.tar").string() + " -C " +
                         (dir_ / "by-tar").string() + " 2>&1");
  EXPECT_TRUE(ok) << out;
  // It only remarks on the odd times, on purpose here.
  std::istringstream remarks(out);
  for (std::string line; std::getline(remarks, line);) {
    EXPECT_NE(line.find("time stamp"), std::string::npos) << line;
  }
  for (const TarEntry& e : listing->entries) {
    SCOPED_TRACE(e.name);
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ / "by-tar" / e.name).c_str(), &st), 0);
    // A link's mode is compared with itself, which leaves links out of this check.
    EXPECT_EQ(st.st_mode & 0777, e.kind == TarKind::link ? st.st_mode & 0777 : e.mode);
    if (e.kind == TarKind::file) {
      EXPECT_EQ(st.st_mtim.tv_sec, e.modified);
      EXPECT_EQ(slurp(dir_ / "by-tar" / e.name), slurp(e.path));
    }
    if (e.kind == TarKind::link) {
      EXPECT_EQ(fs::read_symlink(dir_ / "by-tar" / e.name).string(), e.link_target);
    }
  }
}

TEST_F(TarArchiveTest, HeadersBeyondUstarFieldsGoInPaxRecords) {
  struct Case {
    const char* what;
    std::uint64_t size;
    std::time_t modified;
    bool pax;
  };
  // The cases sit on both sides of the 11-digit octal limit: 077777777777 still fits, one more
  // does not, and a negative number has no plain octal form.
  const Case cases[] = {
      {"the largest ustar size", 077777777777ULL, 0, false},
      {"8 GiB", 077777777777ULL + 1, 0, true},
      {"a time past the ustar field", 1, 077777777777LL + 1, true},
      {"a time before 1970", 1, -5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string headers = tar_headers({"big", TarKind::file, 0644, c.size, c.modified, ""});
    // Three blocks when pax is needed: the extended header, one block of its records, then the
    // ordinary header.
    EXPECT_EQ(headers.size(), c.pax ? 3 * TAR_BLOCK : TAR_BLOCK);
    std::ofstream(dir_ / "head.tar", std::ios::binary) << headers;
    // The "r|" mode reads the file as a forward-only stream and only the first member is asked
    // for, so the announced content, up to 8 GiB, need not follow the headers.
    auto [out, ok] = shell(
        "python3 -c 'import sys, tarfile; m = tarfile.open(sys.argv[1], \"r|\").next(); "
        "print(m.name, m.size, int(m.mtime))' " +
        (dir_ / "head.tar").string());
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "big " + std::to_string(c.size) + " " + std::to_string(c.modified) + "\n");
  }
}

TEST_F(TarArchiveTest, AnyOffsetReadsWhatTheWholeArchiveHoldsThere) {
  odd_tree();
  auto listing = list_tar({dir_ / "tree"});
  ASSERT_TRUE(listing);
  const std::string whole = archive_of(*listing).first;
  // Returns a reference into listing->entries, not a copy: the cases below subtract the address of
  // the first entry to get an index, which only works within the same vector.
  const auto at = [&](const std::string& name) -> const TarEntry& {
    for (const TarEntry& e : listing->entries) {
      if (e.name == name) return e;
    }
    throw std::runtime_error("no entry " + name);
  };
  const TarEntry& big = at("tree/inner/b.txt");
  const TarEntry& paxed = at("tree/" + std::string(150, 'n'));
  // Guards the case at paxed.offset + 600, which is past the first 512-byte block and would
  // otherwise lie outside the headers.
  ASSERT_GT(paxed.header_size, TAR_BLOCK);
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::size_t entry;  // entry_at's answer
  };
  // One past the last entry is the answer for offsets that belong to no entry, such as the closing
  // zeros.
  const std::size_t end = listing->entries.size();
  const Case cases[] = {
      {"the start", 0, 0},
      {"inside a header", big.offset + 100, static_cast<std::size_t>(&big - &listing->entries[0])},
      {"inside a pax header", paxed.offset + 600,
       static_cast<std::size_t>(&paxed - &listing->entries[0])},
      {"inside a file", big.content_offset() + 77777,
       static_cast<std::size_t>(&big - &listing->entries[0])},
      {"inside padding", big.content_offset() + big.size + 3,
       static_cast<std::size_t>(&big - &listing->entries[0])},
      {"the zeros at the end", listing->archive_size - 100, end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(listing->entry_at(c.offset), c.entry);
    // A new reader for each case, so nothing read earlier can help it find its place.
    TarReader reader(*listing);
    std::string part(3000, '\0');
    auto n = reader.read(c.offset, {reinterpret_cast<std::uint8_t*>(part.data()), part.size()});
    ASSERT_TRUE(n);
    // Normally the full 3000 bytes; 100 bytes before the end of the archive, only those 100.
    EXPECT_EQ(*n, std::min<std::uint64_t>(part.size(), whole.size() - c.offset));
    EXPECT_TRUE(part.substr(0, *n) == whole.substr(c.offset, *n));
    // Finishing after a partial read is not an error as long as the tree is unchanged.
    EXPECT_TRUE(reader.finish());
  }
  // A segment that starts in a header names the file whose content follows it.
  EXPECT_EQ(listing->first_file_in(big.offset + 10, big.content_offset() + 10),
            static_cast<std::size_t>(&big - &listing->entries[0]));
  // A range with only closing zeros holds no file, so the answer is again the number of entries.
  EXPECT_EQ(listing->first_file_in(listing->archive_size - 100, listing->archive_size), end);
}

TEST_F(TarArchiveTest, WhatChangesAfterTheListingIsNamed) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string named;
  };
  // The changes are stored as functions because each must run after its own listing. The "same
  // size" case writes 100000 other bytes, which a check of the size alone would miss.
  const Case cases[] = {
      {"appended", [&] { std::ofstream(dir_ / "tree/a.txt", std::ios::app) << "more"; },
       "tree/a.txt"},
      {"same size", [&] { write("tree/inner/b.txt", std::string(100000, 'c')); },
       "tree/inner/b.txt"},
      {"replaced by a link",
       [&] {
         fs::remove(dir_ / "tree/a.txt");
         fs::create_symlink("inner/b.txt", dir_ / "tree/a.txt");
       },
       "tree"},
      // The folder that held it is the first entry found changed.
      {"removed", [&] { fs::remove(dir_ / "tree/a.txt"); }, "tree"},
      {"added to a folder", [&] { write("tree/inner/new.txt", "new"); }, "tree/inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Called by hand to rebuild the tree that the previous case changed; the first call repeats
    // what the framework has just done.
    SetUp();
    auto listing = list_tar({dir_ / "tree"});
    ASSERT_TRUE(listing);
    c.change();
    auto [bytes, result] = archive_of(*listing);
    ASSERT_FALSE(result);
    const auto& chain = result.error().chain();
    ASSERT_EQ(chain.size(), 2U);
    // The outer line names the path on disk, not the name in the archive, and the cause comes
    // after it.
    EXPECT_EQ(chain[0], "reading " + (dir_ / c.named).string());
    EXPECT_EQ(chain[1], "the file changed while it was being uploaded");
    // The framework calls this once more after the test; remove_all does nothing when the folder
    // is already gone.
    TearDown();
  }
}

TEST_F(TarArchiveTest, ArgumentsThatAreLinksAreFollowed) {
  fs::create_symlink(dir_ / "tree" / "a.txt", dir_ / "link-to-file");
  fs::create_symlink(dir_ / "tree", dir_ / "link-to-folder");
  auto listing = list_tar({dir_ / "link-to-file", dir_ / "link-to-folder"});
  ASSERT_TRUE(listing);
  // One entry for the linked file, then the linked folder with a.txt, inner and inner/b.txt. Each
  // argument keeps the link's own name but takes the kind of its target.
  ASSERT_EQ(listing->entries.size(), 5U);
  EXPECT_EQ(listing->entries[0].name, "link-to-file");
  EXPECT_EQ(listing->entries[0].kind, TarKind::file);
  EXPECT_EQ(listing->entries[1].name, "link-to-folder");
  EXPECT_EQ(listing->entries[1].kind, TarKind::folder);
  auto [bytes, ok] = archive_of(*listing);
  EXPECT_TRUE(ok);
  EXPECT_NE(bytes.find("first file\n"), std::string::npos);
}

TEST_F(TarArchiveTest, ArgumentsWithoutANameFailClearly) {
  const auto failure = [](const std::vector<fs::path>& arguments) {
    auto listing = list_tar(arguments);
    EXPECT_FALSE(listing);
    // When a listing succeeds there is no error to read, so an empty list is returned, which fails
    // the comparison as well.
    return listing ? std::vector<std::string>() : listing.error().chain();
  };
  // One bad argument fails the whole call, whether it comes last, as here, or first, as below. The
  // empty path leaves nothing after "reading ".
  EXPECT_EQ(failure({dir_ / "tree", ""}),
            (std::vector<std::string>{"reading ", "No such file or directory"}));
  // The root folder exists but has no last component to name its entry by, so the cause is not a
  // system error.
  EXPECT_EQ(failure({"/", dir_ / "tree"}),
            (std::vector<std::string>{"reading /", "it has no name to store"}));
}

}  // namespace
}  // namespace hushpost
