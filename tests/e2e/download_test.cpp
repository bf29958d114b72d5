// `hushpost download` against the local service: round trips with the real upload, the
// handshake's refusals, and hostile drops built directly on the service.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "hushpost/base64.hpp"
#include "hushpost/compress.hpp"
#include "hushpost_fixture.hpp"
#include "service/protocol.hpp"
#include "support/drop_sealer.hpp"

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;
// Compared as the whole of standard error, newline included. A wrong password and a 404 from the
// start route both have to produce this same text. An unknown drop key is refused earlier, at the
// challenge, with a different message.
const std::string NOT_FOUND = "Error: drop not found, wrong password, or already downloaded\n";

// The last cause of a failed download into a regular file.
std::string kept(const std::string& partial) {
  // The path appears as the user spelled it: "-o cut.txt" gives "cut.txt.part", an absolute output
  // gives an absolute path. The final newline is part of the text because this cause ends the
  // report, so callers can append it to a full expected text or match it with ends_with.
  return "partial download kept in " + partial + "; run the same command again to resume\n";
}

// Each test gets a drop onto the service, either through the real upload or through put_drop, then
// runs the real binary in received(). It is judged by exit status, exact error text, the files
// left behind and the requests the service logged. The service and its faults are shared by all
// steps of a test, so tests clear the log, the faults or the folder where an earlier step would
// show in a later check.
class Download : public HushpostTest {
 protected:
  // The extra arguments go after the password, and the working directory is received(), so a
  // relative -o and the sender's own file name both resolve there.
  RunResult download(const std::string& drop_key, std::vector<std::string> extra = {},
                     const std::string& password = PASSWORD) const {
    std::vector<std::string> args{"download", drop_key, "-p", password};
    args.insert(args.end(), extra.begin(), extra.end());
    return hushpost(args, received());
  }

  // The folder is made again on each call. Tests rely on this: after fs::remove_all(received())
  // the next call hands back an existing, empty folder, so is_empty and directory_iterator have
  // something to open.
  fs::path received() const {
    const fs::path dir = work.path() / "received";
    fs::create_directories(dir);
    return dir;
  }

  // A drop made directly on the service: metadata text and chunk plaintexts as given.
  std::string hostile_drop(const std::string& metadata, const std::vector<std::string>& chunks,
                           bool multi_use = false) const {
    // Sealed under PASSWORD, which is also the default of download(), so such a drop opens
    // normally and the test reaches the metadata and chunk handling behind the password check.
    const DropSealer sealer(PASSWORD);
    DropInit init = sealer.init_fields(metadata);
    // The count agrees with the chunks given here. A test that needs the service to report a
    // different one patches the start reply instead.
    init.chunk_count = static_cast<std::int64_t>(chunks.size());
    init.multi_use = multi_use;
    // Sealing a chunk takes the drop key, which is known only once put_drop calls back, so the
    // chunks cannot be prepared beforehand.
    return server.put_drop(init, [&](const std::string& drop_key) {
      std::vector<std::string> sealed;
      // Chunks are sealed under their own position. A test for misplaced chunks has to call
      // put_drop itself.
      for (std::uint32_t i = 0; i < chunks.size(); ++i) {
        sealed.push_back(sealer.seal_chunk(drop_key, i, chunks[i]));
      }
      return sealed;
    });
  }

  // Method and path of the download requests in the order they arrived; upload requests are
  // filtered out by the path. Everything since the last clear_requests() counts, including earlier
  // downloads of the same test.
  std::vector<std::string> download_log() const {
    std::vector<std::string> out;
    for (const auto& r : requests_to("/v2/download/")) out.push_back(r.method + " " + r.path);
    return out;
  }
};

TEST_F(Download, RoundTripsWithTheUpload) {
  struct Case {
    std::string name;
    std::string content;
    // Expected between the start and the completion request, in this order.
    std::vector<std::string> chunks_fetched;
  };
  // The last case is 10 bytes over CHUNK_SIZE and made of random bytes, which do not compress, so
  // it needs a second chunk. The 300000 bytes of text are expected to fit in one.
  const Case cases[] = {
      {"small.txt", "a small file\n", {"GET /v2/download/chunk/0"}},
      {"notes.txt", text_of(300000), {"GET /v2/download/chunk/0"}},
      {"two-chunks.bin",
       random_bytes_of(CHUNK_SIZE + 10, 3),
       {"GET /v2/download/chunk/0", "GET /v2/download/chunk/1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string drop_key = upload(c.name, c.content);
    // The previous case ended with a refused second download, whose requests would otherwise be
    // counted here.
    server.clear_requests();
    const RunResult r = download(drop_key);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "saved " + std::to_string(c.content.size()) + " bytes to " + c.name +
                                 "\nthis drop has been consumed\n");
    // Compared inside EXPECT_TRUE so that a mismatch in the large case does not print both
    // contents.
    EXPECT_TRUE(read_file(received() / c.name) == c.content);

    // The whole sequence is compared, so an extra, repeated or reordered request fails the test as
    // well as a missing one.
    std::vector<std::string> expected{"POST /v2/download/challenge", "POST /v2/download/start"};
    expected.insert(expected.end(), c.chunks_fetched.begin(), c.chunks_fetched.end());
    expected.push_back("POST /v2/download/complete");
    EXPECT_EQ(download_log(), expected);
    // Single use: the drop is gone.
    EXPECT_EQ(download(drop_key).exit_status, 1);
  }
}

TEST_F(Download, MultiUseDropReportsItsExpiryAndStaysAvailable) {
  const std::string drop_key = upload("multi.txt", "again and again", {"--multi-use", "-e", "1h"});
  // The expiry is read from what the client itself sent at upload, so the test does not depend on
  // the clock at download time. The value is copied, because the vector that requests_to returns
  // is gone at the end of the statement.
  const auto init = *requests_to("/v2/upload/init").at(0).json;
  const std::time_t expires = init.at("expires_at_unix").get<std::int64_t>();
  std::tm utc{};
  // The report gives the time in UTC and to the minute, so the seconds of the expiry are dropped
  // here too and the machine's time zone plays no part.
  gmtime_r(&expires, &utc);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &utc);
  // The second round shows that the first did not use up the drop. It also replaces the copy.txt
  // of the first round, since a name given with -o is reused and gets no number.
  for (int round = 0; round < 2; ++round) {
    const RunResult r = download(drop_key, {"-o", "copy.txt"});
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text,
              std::string("saved 15 bytes to copy.txt\n") +
                  "this drop remains available to anyone with the link and password until " + when +
                  "\n");
  }
}

TEST_F(Download, WrongPasswordIsFoundBeforeTheStartRequest) {
  const std::string drop_key = upload("secret.txt", "secret");
  server.clear_requests();
  const RunResult r = download(drop_key, {}, "not the password");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.stderr_text, NOT_FOUND);
  // One challenge and no start: the client finds out from the challenge reply that the password
  // does not fit, and the drop is not opened.
  EXPECT_EQ(download_log(), std::vector<std::string>{"POST /v2/download/challenge"});
  EXPECT_FALSE(fs::exists(received() / "secret.txt"));
}

TEST_F(Download, ChallengeAndStartRefusals) {
  // An unknown drop is refused at the challenge, through the generic error form.
  RunResult r = download("no-such-drop");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.stderr_text.starts_with("Error: challenge: ")) << r.stderr_text;
  EXPECT_TRUE(r.stderr_text.ends_with(" (404 Not Found)\n")) << r.stderr_text;

  // One drop serves all the cases below: the start reply is replaced each time, so no download
  // gets as far as the chunks.
  const std::string drop_key = upload("locked.txt", "locked", {"--multi-use"});
  struct Case {
    int status;
    std::string body;
    // Only the beginning is compared, because some reports end in the JSON parser's own words.
    std::string stderr_start;
  };
  const std::string busy = "Error: another download is in progress for this drop; try again in ";
  // Waiting times are rounded up to whole minutes: 61 seconds gives 2, 60 gives 1. A null or
  // negative time gives "a few minutes". A 423 body that is not JSON, or lacks the error field, is
  // reported as a parse failure and not as a busy drop.
  const Case cases[] = {
      {404, R"({"error":"gone"})", NOT_FOUND},
      {423, R"({"error":"busy","retry_after_secs":61})", busy + "~2 minute(s)\n"},
      {423, R"({"error":"busy","retry_after_secs":60})", busy + "~1 minute(s)\n"},
      {423, R"({"error":"busy","retry_after_secs":null})", busy + "a few minutes\n"},
      {423, R"({"error":"busy","retry_after_secs":-3})", busy + "a few minutes\n"},
      {423, "<html>locked</html>", "Error: parse 423 body\n\nCaused by:\n    "},
      {423, R"({"retry_after_secs":5})",
       "Error: parse 423 body\n\nCaused by:\n    missing field `error`"},
      {500, R"({"error":"boom"})", "Error: start: boom (500 Internal Server Error)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Takes away the reply set for the case before, so that each start request meets only its own.
    server.clear_faults();
    server.reply_with_text("POST", "/v2/download/start", c.status, c.body, "application/json");
    r = download(drop_key);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.stderr_text.starts_with(c.stderr_start)) << r.stderr_text;
  }
}

TEST_F(Download, RedirectToAnotherServerIsFollowedWithTheSameRequest) {
  // A second service with drops and challenge tokens of its own; neither service knows what the
  // other has issued.
  DevServer other;
  const auto file = write_file("moved.txt", "moved");
  // Uploaded with the server named explicitly, so the drop exists only on the other service. A
  // challenge answered with 200 therefore proves that the redirect was followed.
  const RunResult up =
      hushpost_raw({"--server", other.url(), "upload", file.string(), "-p", PASSWORD});
  ASSERT_EQ(up.exit_status, 0) << up.stderr_text;
  // The upload prints the drop key and a newline; the newline is cut off.
  const std::string drop_key = up.stdout_text.substr(0, up.stdout_text.size() - 1);

  // The other server answers the challenge; the start then comes back here with its token.
  server.redirect_to("POST", "/v2/download/challenge", other.url() + "/v2/download/challenge");
  const RunResult r = download(drop_key);
  EXPECT_EQ(r.exit_status, 1);
  // The start request goes to the configured server and not to the one the redirect led to. The
  // token came from the other service, so it is unknown here and refused with 403.
  EXPECT_EQ(r.stderr_text,
            "Error: start: challenge token is unknown, expired or already used (403 Forbidden)\n");
  const auto there = other.requests();
  ASSERT_EQ(there.back().path, "/v2/download/challenge");
  // The redirected request must still carry its JSON body. A client that turned the POST into a
  // GET would arrive without the drop key.
  EXPECT_EQ(there.back().json, nlohmann::json({{"drop_key", drop_key}}));
  EXPECT_EQ(there.back().status, 200);
  const auto here = requests_to("/v2/download/");
  // Asserted, not just expected, because the next lines index into the vector.
  ASSERT_EQ(here.size(), 2u);
  EXPECT_EQ(here[0].fault, "redirect");
  EXPECT_EQ(here[1].path, "/v2/download/start");
}

TEST_F(Download, HostileDropsAreRefusedOrContained) {
  // A valid stream that unpacks to 5000 bytes. The cases vary what the metadata says about it, or
  // cut it short.
  const std::string big = text_of(5000);
  const auto bomb = crypto::brotli_compress(crypto::as_bytes(big));
  ASSERT_TRUE(bomb);
  const std::string bomb_stream(crypto::as_text(*bomb));

  struct Case {
    std::string name;
    std::string metadata;
    std::vector<std::string> chunks;
    std::string stderr_text;
    // Tells how far the download got: true when the session was opened and a .part file made,
    // false when the metadata was refused before that.
    bool file_created;
  };
  // In the first case 5000 unpacked bytes meet a declared 100. The corrupt stream lacks its last
  // byte and declares 1000000, well above 5000, so the size limit cannot trigger before the damage
  // is noticed.
  const Case cases[] = {
      {"over the declared size",
       R"({"compression":"br","file_size":100,"filename":"bomb.txt"})",
       {bomb_stream},
       "Error: brotli decompress: decompressed size exceeds declared file_size\n",
       true},
      {"br without file_size",
       R"({"compression":"br","filename":"nosize.txt"})",
       {bomb_stream},
       "Error: metadata declares compression but is missing file_size \u2014 cannot bound "
       "decompression\n",
       false},
      {"corrupt stream",
       R"({"compression":"br","file_size":1000000,"filename":"cut.txt"})",
       {bomb_stream.substr(0, bomb_stream.size() - 1)},
       "Error: brotli decompress: brotli decompress: Invalid Data\n",
       true},
      {"metadata not json",
       "not json at all",
       {"x"},
       "Error: parse metadata JSON\n\nCaused by:\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A .part left by the case before would be taken for one made by this case.
    fs::remove_all(received());
    const std::string drop_key = hostile_drop(c.metadata, c.chunks);
    const RunResult r = download(drop_key);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.stderr_text.starts_with(c.stderr_text)) << r.stderr_text;
    // Nothing under a final name; after the session opened, an empty partial file (what
    // was decompressed so far goes).
    const bool created = !fs::is_empty(received());
    EXPECT_EQ(created, c.file_created);
    // The loop has no entries when no file was made. Otherwise whatever is there must be an
    // emptied .part file, so neither a final name nor unpacked bytes remain.
    for (const auto& entry : fs::directory_iterator(received())) {
      EXPECT_EQ(entry.path().extension(), ".part");
      EXPECT_EQ(fs::file_size(entry.path()), 0u);
    }
  }
}

TEST_F(Download, ChunksMustBeTheOnesSealedForThisDropAndIndex) {
  const DropSealer sealer(PASSWORD);
  // Used for both drops below. The declared size does not matter here, since both downloads end at
  // chunk 0 before anything is counted.
  DropInit init = sealer.init_fields(R"({"file_size":6,"filename":"swap.txt"})");
  init.chunk_count = 2;
  // Chunk 1 is stored at index 0 and the reverse: each opens only at its own index.
  const std::string drop_key = server.put_drop(init, [&](const std::string& key) {
    return std::vector<std::string>{sealer.seal_chunk(key, 1, "second"),
                                    sealer.seal_chunk(key, 0, "first!")};
  });
  RunResult r = download(drop_key);
  EXPECT_EQ(r.exit_status, 1);
  // Both chunks are sealed with the right password and for this very drop; the index alone is
  // wrong, and that is enough for decryption to fail.
  EXPECT_EQ(r.stderr_text, "Error: decrypt chunk 0: decryption failed\n\nCaused by:\n    " +
                               kept("swap.txt.part"));

  // A damaged envelope.
  const std::string damaged_key = server.put_drop(init, [&](const std::string& key) {
    std::string first = sealer.seal_chunk(key, 0, "first!");
    // Flips one bit and keeps the length, so the body arrives complete and the failure has to come
    // from decryption.
    first[20] = static_cast<char>(first[20] ^ 1);
    return std::vector<std::string>{first, sealer.seal_chunk(key, 1, "second")};
  });
  r = download(damaged_key, {"-o", "damaged.txt"});
  EXPECT_EQ(r.stderr_text, "Error: decrypt chunk 0: decryption failed\n\nCaused by:\n    " +
                               kept("damaged.txt.part"));
  EXPECT_FALSE(fs::exists(received() / "damaged.txt"));
}

TEST_F(Download, SavingRulesForNamesAndCompressionMarks) {
  struct Case {
    std::string metadata;
    std::string saved_as;
  };
  // The last component of the name is used, with both "/" and "\" as separators. ".." or a missing
  // name becomes "download". The compression mark has to be exactly "br": "BR" and "gzip" are
  // saved as they come.
  const Case cases[] = {
      {R"({"file_size":4,"filename":"reports/q1.pdf"})", "q1.pdf"},
      {R"({"filename":"/tmp/evil/abs.txt"})", "abs.txt"},
      {R"({"filename":"..\\..\\win.ini"})", "win.ini"},
      {R"({"filename":".."})", "download"},
      {R"({})", "download"},
      {R"({"compression":"BR","file_size":4,"filename":"upper.bin"})", "upper.bin"},
      {R"({"compression":"gzip","filename":"gz.bin"})", "gz.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    fs::remove_all(received());
    // The four bytes "data" in two chunks, so that the chunks are also seen to be joined in order.
    // Where a case declares file_size it is 4, to pass the size check.
    const std::string drop_key = hostile_drop(c.metadata, {"da", "ta"});
    const RunResult r = download(drop_key);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "saved 4 bytes to " + c.saved_as + "\nthis drop has been consumed\n");
    EXPECT_EQ(read_file(received() / c.saved_as), "data");  // stored as is, never decompressed
    // Exactly one entry: the .part file has become the saved file and nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(received()), fs::directory_iterator()), 1);
  }
  EXPECT_FALSE(fs::exists("/tmp/evil/abs.txt"));
}

TEST_F(Download, CompletionOutcomeIsIgnored) {
  const std::string drop_key = upload("done.txt", "done");
  // Completion is sent after the last chunk, when the content is already here, so a refusal
  // changes neither the exit status nor the report.
  server.reply_with("POST", "/v2/download/complete", 500, {{"error", "x"}});
  const RunResult r = download(drop_key);
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text, "saved 4 bytes to done.txt\nthis drop has been consumed\n");

  const std::string closed_key = upload("closed.txt", "done");
  // The same with no reply at all: the connection is closed on the completion request.
  server.add_fault(
      {{"method", "POST"}, {"path_prefix", "/v2/download/complete"}, {"action", "close"}});
  EXPECT_EQ(download(closed_key).exit_status, 0);
}

TEST_F(Download, OutputThatCannotBeWrittenFailsBeforeAnyRequest) {
  const std::string drop_key = upload("out.txt", "contents");
  const fs::path locked = work.path() / "locked";
  fs::create_directories(locked);
  // Without the write bit no file can be created in the folder, while entering and listing it
  // still work.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  const bool as_root = ::geteuid() == 0;  // root writes anywhere
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    // The folder the command runs in, which decides where a relative -o points.
    fs::path cwd;
    std::string stderr_text;
  };
  const std::string missing = (work.path() / "no-such-dir" / "out.txt").string();
  std::vector<Case> cases{
      {"missing folder",
       {"-o", missing},
       received(),
       "Error: creating output file " + missing +
           "\n\nCaused by:\n    No such file or directory\n"},
      {"a missing folder named as one",
       {"-o", "no-such-dir/"},
       received(),
       "Error: creating output file no-such-dir/\n\nCaused by:\n    No such file or directory\n"},
      {"a file named as a folder",
       {"-o", "file.txt/"},
       received(),
       "Error: creating output file file.txt/\n\nCaused by:\n    Not a directory\n"},
      {"empty",
       {"-o", ""},
       received(),
       "Error: creating output file \"\"\n\nCaused by:\n    No such file or directory\n"},
  };
  // Must exist before the loop: the "file.txt/" case expects "Not a directory", and with no such
  // file the system would report a missing one.
  std::ofstream(received() / "file.txt") << "a file";
  // A partial file that no saved state claims is left alone.
  std::ofstream(received() / "left.bin.part") << "someone's";
  // The message names the .part file and not left.bin, because that is the file that could not be
  // created. The content check after the loop shows it was not touched.
  cases.push_back({"partial file in the way",
                   {"-o", "left.bin"},
                   received(),
                   "Error: creating output file left.bin.part\n\nCaused by:\n    File exists\n"});
  if (!as_root) {
    cases.push_back({"read-only folder",
                     {"-o", (locked / "out.txt").string()},
                     received(),
                     "Error: creating output file " + (locked / "out.txt").string() +
                         "\n\nCaused by:\n    Permission denied\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    std::vector<std::string> args{"download", drop_key, "-p", PASSWORD};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = hushpost(args, c.cwd);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.stderr_text, c.stderr_text);
    // The log has to be empty, so even the challenge comes after the output check. That matters
    // for a single-use drop, which a failed run must not use up.
    EXPECT_EQ(download_log(), std::vector<std::string>{});
  }
  // Without -o the final name is known only from the metadata, yet the folder is still checked
  // before any request. The file in the message therefore has a name beginning with "hushpost-"
  // and not the sender's; its middle part is left unchecked.
  if (!as_root) {  // the sender's name, in a working directory that takes no file
    server.clear_requests();
    const RunResult r = hushpost({"download", drop_key, "-p", PASSWORD}, locked);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.stderr_text.starts_with("Error: creating output file hushpost-"))
        << r.stderr_text;
    EXPECT_TRUE(r.stderr_text.ends_with(".part\n\nCaused by:\n    Permission denied\n"))
        << r.stderr_text;
    EXPECT_EQ(download_log(), std::vector<std::string>{});
  }
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(read_file(received() / "left.bin.part"), "someone's");
  // The drop was never opened, so it is still there.
  const RunResult r = download(drop_key);
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
}

TEST_F(Download, OutputFileProblems) {
  // An existing file keeps its content when the download fails, and the partial file
  // beside it is what is kept.
  const fs::path existing = received() / "existing.txt";
  std::ofstream(existing) << "old contents that stay";
  // The failure comes at the first chunk, after the .part file is made and before any content is
  // written, which is why that file is empty below.
  server.reply_with("GET", "/v2/download/chunk/0", 500, {{"error", "lost"}});
  RunResult r = download(upload("out.txt", "contents"), {"-o", existing.string()});
  EXPECT_EQ(r.stderr_text,
            "Error: download chunk 0: lost (500 Internal Server Error)\n\n"
            "Caused by:\n    " +
                kept(existing.string() + ".part"));
  EXPECT_EQ(read_file(existing), "old contents that stay");
  EXPECT_EQ(read_file(existing.string() + ".part"), "");

  // A body cut short is a reading error of that chunk.
  server.add_fault(
      {{"method", "GET"}, {"path_prefix", "/v2/download/chunk/0"}, {"action", "truncate"}});
  r = download(upload("out.txt", "contents"), {"-o", "cut.txt"});
  // The reason in the middle comes from the HTTP layer, so only the fixed beginning and end are
  // compared.
  EXPECT_TRUE(r.stderr_text.starts_with("Error: reading chunk 0 body\n\nCaused by:\n"))
      << r.stderr_text;
  EXPECT_TRUE(r.stderr_text.ends_with(kept("cut.txt.part"))) << r.stderr_text;
}

TEST_F(Download, OutputIsReplacedOnlyAtTheEnd) {
  // A replaced file's permission bits stay; a link's target is the file replaced.
  const fs::path existing = received() / "mode.txt";
  std::ofstream(existing) << "old";
  // Read and write for the owner alone, which differs from what a new file gets under the usual
  // umask of 022. If the new file did not take over the old one's bits, the check below would show
  // it.
  fs::permissions(existing, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path pointed = received() / "pointed.txt";
  std::ofstream(pointed) << "old";
  // The link target is relative, so it has to be resolved against the folder of the link.
  fs::create_symlink("pointed.txt", received() / "link.txt");
  const fs::path dangling = received() / "dangling.txt";
  // Points to a file that does not exist yet. The download has to create fresh.txt and leave the
  // link a link.
  fs::create_symlink("fresh.txt", dangling);

  for (const std::string name : {"mode.txt", "link.txt", "dangling.txt"}) {
    SCOPED_TRACE(name);
    const RunResult r = download(upload("new.txt", "new contents"), {"-o", name});
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    // The report shows the name given with -o, not the file the link leads to.
    EXPECT_EQ(r.stderr_text, "saved 12 bytes to " + name + "\nthis drop has been consumed\n");
    EXPECT_EQ(read_file(received() / name), "new contents");
  }
  EXPECT_EQ(fs::status(existing).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_symlink(received() / "link.txt"));
  EXPECT_EQ(read_file(pointed), "new contents");
  EXPECT_TRUE(fs::is_symlink(dangling));
  // Created by the download. With mode.txt, pointed.txt and the two links it makes the five
  // entries counted next.
  EXPECT_EQ(read_file(received() / "fresh.txt"), "new contents");
  // Nothing left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(received()), fs::directory_iterator()), 5);

  // A folder that takes no new file, holding a file that can be written: written in place.
  if (::geteuid() != 0) {
    const fs::path locked = work.path() / "locked";
    fs::create_directories(locked);
    std::ofstream(locked / "in-place.txt") << "old";
    // Set after in-place.txt is created. From here on the folder takes neither a .part file nor a
    // rename, while the file inside can still be opened for writing.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    const RunResult r =
        download(upload("new.txt", "new contents"), {"-o", (locked / "in-place.txt").string()});
    // Given back before the assertion, which leaves the test on failure and would keep the folder
    // locked against removal of its contents.
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(read_file(locked / "in-place.txt"), "new contents");
  }
}

TEST_F(Download, SavedSizeMustBeTheDeclaredFileSize) {
  const std::string text = text_of(50);
  const auto packed = crypto::brotli_compress(crypto::as_bytes(text));
  ASSERT_TRUE(packed);
  const std::string stream(crypto::as_text(*packed));
  // One byte more than the stream unpacks to, for the case that decompresses short.
  const std::string declared = std::to_string(text.size() + 1);

  struct Case {
    std::string name;
    std::string metadata;
    std::vector<std::string> chunks;
    std::string stderr_text;
    std::vector<std::string> chunks_fetched;
  };
  // Shared by two cases for different reasons: one drop has just two chunks, the other has three
  // and is given up after the second.
  const std::vector<std::string> first_two{"GET /v2/download/chunk/0", "GET /v2/download/chunk/1"};
  const std::string then = "\n\nCaused by:\n    ";
  // In the "longer" case 2 bytes are within the declared 3 after chunk 0, and 4 are over it after
  // chunk 1, so chunk 2 is not requested. Each case has its own file name: the folder is not
  // emptied in between, and a .part left under the same name would be in the way of the next case.
  const Case cases[] = {
      // A service that withholds the last chunk (or reports fewer) hands out a shorter file.
      {"chunk missing",
       R"({"file_size":6,"filename":"short.txt"})",
       {"da", "ta"},
       "Error: size mismatch: the drop holds 4 bytes, its metadata declares 6" + then +
           kept("short.txt.part"),
       first_two},
      {"no chunk at all",
       R"({"file_size":6,"filename":"none.txt"})",
       {},
       "Error: size mismatch: the drop holds 0 bytes, its metadata declares 6" + then +
           kept("none.txt.part"),
       {}},
      // Stops at the chunk that passes the size, without fetching the rest.
      {"longer than declared",
       R"({"file_size":3,"filename":"long.txt"})",
       {"da", "ta", "!!"},
       "Error: size mismatch: the drop holds more than the 3 bytes its metadata declares" + then +
           kept("long.txt.part"),
       first_two},
      {"decompresses short",
       R"({"compression":"br","file_size":)" + declared + R"(,"filename":"packed.txt"})",
       {stream},
       "Error: size mismatch: the drop holds " + std::to_string(text.size()) +
           " bytes, its metadata declares " + declared + then + kept("packed.txt.part"),
       {"GET /v2/download/chunk/0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string drop_key = hostile_drop(c.metadata, c.chunks);
    server.clear_requests();
    const RunResult r = download(drop_key);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.stderr_text, c.stderr_text);
    std::vector<std::string> expected{"POST /v2/download/challenge", "POST /v2/download/start"};
    expected.insert(expected.end(), c.chunks_fetched.begin(), c.chunks_fetched.end());
    EXPECT_EQ(download_log(), expected);  // no completion request
  }
}

TEST_F(Download, TheSendersNameNeverReplacesAFile) {
  const fs::path outside = work.path() / "outside.txt";
  std::ofstream(outside) << "keep me";
  struct Case {
    std::string filename;
    // A small notation: "name -> outside" is a link to an existing file, "name -> nowhere" a link
    // to a missing one, "name/" a folder, and anything else a file holding "old " and its name.
    std::vector<std::string> taken;  // names present in the working directory
    std::string saved_as;
  };
  // The number goes before the last extension, so archive.tar.gz becomes "archive.tar (1).gz", and
  // it counts up to the first free name. Links and folders occupy a name just as files do.
  const Case cases[] = {
      {"report.pdf", {"report.pdf"}, "report (1).pdf"},
      {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"bashrc", {"bashrc"}, "bashrc (1)"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"link.txt", {"link.txt -> outside"}, "link (1).txt"},
      {"dangling.txt", {"dangling.txt -> nowhere"}, "dangling (1).txt"},
      {"dir", {"dir/"}, "dir (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    fs::remove_all(received());
    for (const std::string& name : c.taken) {
      if (name.ends_with(" -> outside")) {
        fs::create_symlink(outside, received() / name.substr(0, name.find(' ')));
      } else if (name.ends_with(" -> nowhere")) {
        // A dangling link counts as missing for a check that follows links, such as fs::exists.
        // The name must still be treated as taken, or the download would create the file the link
        // points to.
        fs::create_symlink(work.path() / "nowhere", received() / name.substr(0, name.find(' ')));
      } else if (name.ends_with('/')) {
        fs::create_directory(received() / name.substr(0, name.size() - 1));
      } else {
        std::ofstream(received() / name) << "old " << name;
      }
    }
    // The metadata declares no file_size, so the three bytes of "new" are saved without a size to
    // compare them with.
    const std::string drop_key = hostile_drop(R"({"filename":")" + c.filename + R"("})", {"new"});
    const RunResult r = download(drop_key);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "saved 3 bytes to " + c.saved_as + "\nthis drop has been consumed\n");
    EXPECT_EQ(read_file(received() / c.saved_as), "new");
    for (const std::string& name : c.taken) {
      if (name.find(' ') == std::string::npos && !name.ends_with('/')) {
        EXPECT_EQ(read_file(received() / name), "old " + name);
      }
    }
    // Content written through one of the links would show up here, as a changed outside.txt or a
    // new file called nowhere.
    EXPECT_EQ(read_file(outside), "keep me");
    EXPECT_FALSE(fs::exists(work.path() / "nowhere"));
  }
}

// -o naming an existing folder saves inside it under the sender's name, by the same rules
// as the working directory.
TEST_F(Download, AnExistingFolderAsOutputTakesTheSendersName) {
  const fs::path sub = received() / "inbox";
  fs::create_directories(sub);
  std::ofstream(sub / "taken.txt") << "old";
  struct Case {
    std::string output;
    std::string filename;
    std::string saved_as;  // as the saved line shows it
    fs::path saved;
  };
  // The saved line keeps the spelling of -o: "inbox" and "inbox/" both give "inbox/" and the name
  // without a doubled slash, and "." gives "./up.txt". The sender's "../up.txt" is cut to its last
  // component first, so it stays inside the folder.
  const Case cases[] = {
      {"inbox", "report.pdf", "inbox/report.pdf", sub / "report.pdf"},
      {"inbox/", "notes.txt", "inbox/notes.txt", sub / "notes.txt"},
      {sub.string(), "taken.txt", (sub / "taken (1).txt").string(), sub / "taken (1).txt"},
      {".", "../up.txt", "./up.txt", received() / "up.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string drop_key = hostile_drop(R"({"filename":")" + c.filename + R"("})", {"new"});
    const RunResult r = download(drop_key, {"-o", c.output});
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "saved 3 bytes to " + c.saved_as + "\nthis drop has been consumed\n");
    EXPECT_EQ(read_file(c.saved), "new");
  }
  // The file that was there keeps its content, as the new one went to "taken (1).txt". With the
  // two other saved files that makes the four entries counted next.
  EXPECT_EQ(read_file(sub / "taken.txt"), "old");
  // Nothing but the saved files is left in the folders.
  EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator()), 4);
}

// --extract without -o unpacks into the working directory.
TEST_F(Download, ExtractWithoutOutputUnpacksInTheWorkingDirectory) {
  // A folder with a file at the top and one in a subfolder, so that unpacking has to restore both
  // levels.
  const fs::path project = work.path() / "project";
  fs::create_directories(project / "sub");
  std::ofstream(project / "a.txt") << "a";
  std::ofstream(project / "sub" / "b.txt") << "b";
  const RunResult up = hushpost({"upload", project.string(), "-p", PASSWORD});
  ASSERT_EQ(up.exit_status, 0) << up.stderr_text;
  const std::string drop_key = up.stdout_text.substr(0, up.stdout_text.size() - 1);

  const RunResult r = download(drop_key, {"-x"});
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("into the working directory\n"), std::string::npos) << r.stderr_text;
  EXPECT_EQ(read_file(received() / "project" / "a.txt"), "a");
  EXPECT_EQ(read_file(received() / "project" / "sub" / "b.txt"), "b");
  // The archive is only a means to the files and must not stay behind once it is unpacked.
  EXPECT_FALSE(fs::exists(received() / "project.tar"));
}

// Too little room on the target's file system is found before the first chunk, with the
// session kept open; the same command continues once space is freed.
TEST_F(Download, NotEnoughSpaceIsFoundBeforeTheTransfer) {
  // The opposite of the permission tests above, which leave steps out when run as root.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path small = work.path() / "small";
  fs::create_directories(small);
  // The mount leaves 8 MiB at most, less than the 10 MiB drop needs.
  ASSERT_EQ(std::system(("mount -t tmpfs -o size=8m tmpfs " + small.string()).c_str()), 0);
  // The destructor also runs when a failed assertion leaves the test early. It is declared after
  // the mount has succeeded, and it runs before the fixture can remove the work folder that holds
  // the mount point.
  struct Unmount {
    fs::path path;
    ~Unmount() { (void)std::system(("umount " + path.string()).c_str()); }
  } unmount{small};
  // The same home for all runs below, so that what the first run keeps there can be found by the
  // last one.
  const fs::path home = work.path() / "home";
  const auto download_into = [&](const std::string& drop_key, std::vector<std::string> output) {
    std::vector<std::string> args{"--server", server.url(), "download", drop_key, "-p", PASSWORD};
    args.insert(args.end(), output.begin(), output.end());
    RunOptions options;
    options.cwd = received();
    options.home = home;
    return run(hushpost_path(), args, options);
  };
  // 10 << 20 is 10485760 bytes, the "10.00 MiB" of the refusal and the count in the final report.
  // Random bytes keep the transfer from shrinking through compression.
  const std::string content = random_bytes_of(10 << 20, 3);
  const std::string drop_key = upload("big.bin", content);
  const std::string target = (small / "big.bin").string();

  server.clear_requests();
  RunResult r = download_into(drop_key, {"-o", target});
  EXPECT_EQ(r.exit_status, 1);
  // The amount of free space depends on the mount, so the text is compared only up to it and after
  // it.
  EXPECT_TRUE(r.stderr_text.starts_with("Error: not enough space in " + small.string() +
                                        ": 10.00 MiB needed, "))
      << r.stderr_text;
  EXPECT_TRUE(r.stderr_text.ends_with(" free\n\nCaused by:\n    partial download kept in " +
                                      target +
                                      ".part; run the same command again once space is freed "
                                      "to continue\n"))
      << r.stderr_text;
  // The session was opened, as the size is known from it, but no chunk was requested.
  EXPECT_TRUE(requests_to("/v2/download/chunk/").empty());
  EXPECT_FALSE(fs::exists(target));

  // Twice the size is needed to unpack an archive beside itself.
  fs::create_directories(work.path() / "folder");
  // 5 MiB would fit into the 8 MiB by itself. Archive and unpacked file together need a little
  // over 10 MiB because of the archive's headers, hence the match on "10.0" without the last
  // digit.
  std::ofstream(work.path() / "folder" / "half.bin") << random_bytes_of(5 << 20, 4);
  const RunResult up = hushpost({"upload", (work.path() / "folder").string(), "-p", PASSWORD});
  ASSERT_EQ(up.exit_status, 0) << up.stderr_text;
  const RunResult x = download_into(up.stdout_text.substr(0, up.stdout_text.size() - 1),
                                    {"-x", "-o", (small / "unpacked").string()});
  EXPECT_EQ(x.exit_status, 1);
  EXPECT_TRUE(x.stderr_text.starts_with("Error: not enough space in " +
                                        (small / "unpacked").string() + ": 10.0"))
      << x.stderr_text;

  // A remount changes the size in place and keeps the contents, so the .part file of the first run
  // is still there.
  ASSERT_EQ(std::system(("mount -o remount,size=64m " + small.string()).c_str()), 0);
  server.clear_requests();
  r = download_into(drop_key, {"-o", target});
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  // The first run stopped before the first chunk, so it resumes at 0 B. The line shows that its
  // state was picked up and no new download begun.
  EXPECT_TRUE(r.stderr_text.starts_with("resuming at 0 B of 10.00 MiB\nsaved 10485760 bytes to " +
                                        target + "\n"))
      << r.stderr_text;
  // The session the first run opened goes on.
  EXPECT_TRUE(requests_to("/v2/download/challenge").empty());
  EXPECT_TRUE(read_file(target) == content);
}

TEST_F(Download, SendersNamesAreMadeSafeToSave) {
  const std::string long_stem(300, 'a');
  std::string accents;  // two bytes each
  // 200 characters make 400 bytes, over the limit in bytes though not in characters.
  for (int i = 0; i < 200; ++i) accents += "\u00e9";
  struct Case {
    std::string filename;  // as JSON text
    std::vector<std::string> taken;
    std::string saved_as;
  };
  // Leading dots are dropped; when nothing is left, or the name holds a NUL, it becomes
  // "download". For the long names 246 + 4 bytes of ".txt" make 250, which is 255 less the 5 of
  // ".part". With " (1)" the stem shrinks by 4 more to 242. For the accents 246 bytes are 123
  // whole characters, so none is cut in half.
  const Case cases[] = {
      {".bash_profile", {}, "bash_profile"},
      {"/home/victim/.gitconfig", {}, "gitconfig"},
      {"...", {}, "download"},
      {"a\\u0000b.txt", {}, "download"},
      // Shortened to the file system's 255 bytes less room for ".part".
      {long_stem + ".txt", {}, std::string(246, 'a') + ".txt"},
      {long_stem + ".txt", {std::string(246, 'a') + ".txt"}, std::string(242, 'a') + " (1).txt"},
      {accents + ".txt", {}, accents.substr(0, 246) + ".txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved_as.substr(0, 20));
    fs::remove_all(received());
    for (const std::string& name : c.taken) std::ofstream(received() / name) << "old";
    const std::string drop_key = hostile_drop(R"({"filename":")" + c.filename + R"("})", {"new"});
    const RunResult r = download(drop_key);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "saved 3 bytes to " + c.saved_as + "\nthis drop has been consumed\n");
    EXPECT_EQ(read_file(received() / c.saved_as), "new");
    // Just the files that were there and the saved one, with no .part left over.
    EXPECT_EQ(std::distance(fs::directory_iterator(received()), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(c.taken.size() + 1));
  }
}

TEST_F(Download, ServiceAndSenderTextIsShownEscaped) {
  // A file name with an escape sequence, a line feed and a right-to-left override: each
  // becomes "_" in the saved name, so neither a listing nor the report shows them.
  for (const auto& [filename, saved] :
       {std::pair<std::string, std::string>{"red\\u001b[31m\\nsaved 1 bytes to x.txt",
                                            "red_[31m_saved 1 bytes to x.txt"},
        {"invoice\\u202efdp.sh", "invoice_fdp.sh"}}) {
    // One "_" stands for one character, not one byte: the override U+202E takes three bytes in
    // UTF-8 and still gives a single "_".
    const std::string drop_key = hostile_drop(R"({"filename":")" + filename + R"("})", {"data"});
    const RunResult r = download(drop_key);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "saved 4 bytes to " + saved + "\nthis drop has been consumed\n");
    EXPECT_EQ(read_file(received() / saved), "data");
  }

  // An ApiError text with C0, DEL and C1 controls; the report keeps its own lines.
  server.reply_with_text("POST", "/v2/download/challenge", 500,
                         R"({"error":"\u001b[2J\r\nError: forged\u007f\u009b"})",
                         "application/json");
  RunResult r = download("any-drop");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.stderr_text,
            "Error: challenge: \\u001b[2J\\u000d\\u000aError: forged\\u007f\\u009b "
            "(500 Internal Server Error)\n");
}

TEST_F(Download, ServiceCannotAskForAnUnboundedDerivation) {
  struct Case {
    std::string params;
    std::size_t salt_len;
    std::string stderr_text;
  };
  // Each case goes over one limit and keeps the other values moderate, so the message shows which
  // limit was hit. 16777216 KiB is 16 GiB, against a limit of 2097152 KiB, which is 2 GiB.
  const Case cases[] = {
      {"m=16777216,t=3,p=4", 32,
       "Error: argon2 derive: memory cost 16777216 KiB is over the limit of 2097152 KiB\n"},
      {"m=65536,t=1000000,p=4", 32,
       "Error: argon2 derive: passes 1000000 is over the limit of 64\n"},
      {"m=65536,t=3,p=1000", 32, "Error: argon2 derive: lanes 1000 is over the limit of 64\n"},
      {"m=65536,t=3,p=4", 4096,
       "Error: argon2 derive: salt of 4096 bytes is over the limit of 1024 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // Starts from valid fields and then replaces the parameters and the salt. The metadata no
    // longer fits them, which does not matter because the refusal comes before any key is derived.
    DropInit init = DropSealer(PASSWORD).init_fields(R"({"filename":"x"})");
    init.argon2_params_str = c.params;
    init.salt_b64 = crypto::base64_encode(crypto::as_bytes(std::string(c.salt_len, 's')));
    init.chunk_count = 0;
    const std::string drop_key =
        server.put_drop(init, [](const std::string&) { return std::vector<std::string>{}; });
    server.clear_requests();
    const RunResult r = download(drop_key);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.stderr_text, c.stderr_text);
    // The parameters arrive with the challenge reply and are refused right there, so no start
    // request follows.
    EXPECT_EQ(download_log(), std::vector<std::string>{"POST /v2/download/challenge"});
  }
}

TEST_F(Download, SavedCountIsWhatWasWrittenEvenToAPipe) {
  const std::string drop_key = upload("piped.txt", "through a pipe");
  const RunResult r = download(drop_key, {"-o", "/dev/stdout"});
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  // Standard output carries the content and nothing else; the report goes to standard error, so
  // the two do not mix in a pipe.
  EXPECT_EQ(r.stdout_text, "through a pipe");
  EXPECT_EQ(r.stderr_text, "saved 14 bytes to /dev/stdout\nthis drop has been consumed\n");
}

TEST_F(Download, AFailureAfterPartWentToAPipeSaysSo) {
  // 6 + 6 bytes, the declared 12, so the failing chunk is the one reason for this download to end
  // early.
  const std::string drop_key =
      hostile_drop(R"({"file_size":12,"filename":"piped.txt"})", {"first-", "second"});
  server.reply_with("GET", "/v2/download/chunk/1", 500, {{"error", "lost"}});
  const RunResult r = download(drop_key, {"-o", "/dev/stdout"});
  EXPECT_EQ(r.exit_status, 1);
  // Chunk 0 was passed on before chunk 1 was requested and cannot be taken back from a pipe. The
  // report says so in place of the usual line about a kept partial file, and the next check finds
  // no such file in the folder.
  EXPECT_EQ(r.stdout_text, "first-");
  EXPECT_EQ(r.stderr_text,
            "Error: download chunk 1: lost (500 Internal Server Error)\n\nCaused by:\n"
            "    output to a pipe or terminal may hold part of the content\n");
  EXPECT_TRUE(fs::is_empty(received()));
}

TEST_F(Download, RepliesAreHeldToTheirRoutesLimits) {
  struct Case {
    std::string name;
    std::string path;
    std::uint64_t size;
    // With content_length the size is announced ahead of the body; with chunked it is not, so the
    // client has to count while reading. Both ways must end in the same message.
    DevServer::Framing framing;
    std::string stderr_text;
  };
  // 600 MiB, more than a chunk reply may have. The challenge cases send 2 << 20 bytes, twice their
  // limit of 1048576.
  const std::uint64_t huge = std::uint64_t{600} << 20;
  // Two causes are numbered "0:" and "1:", while a single cause, as in the challenge cases, is
  // printed without a number.
  const std::string chunk_too_long =
      "Error: reading chunk 0 body\n\nCaused by:\n    0: reply body larger than " +
      std::to_string(CHUNK_REPLY_LIMIT) + " bytes\n    1: " + kept("limited.txt.part");
  const Case cases[] = {
      {"challenge announced too long", "/v2/download/challenge", 2 << 20,
       DevServer::Framing::content_length,
       "Error: parse challenge response\n\nCaused by:\n    reply body larger than 1048576 bytes\n"},
      {"challenge growing too long", "/v2/download/challenge", 2 << 20, DevServer::Framing::chunked,
       "Error: parse challenge response\n\nCaused by:\n    reply body larger than 1048576 bytes\n"},
      {"chunk announced too long", "/v2/download/chunk/0", huge, DevServer::Framing::content_length,
       chunk_too_long},
      {"chunk growing too long", "/v2/download/chunk/0", huge, DevServer::Framing::chunked,
       chunk_too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string drop_key = upload("limited.txt", "within limits");
    fs::remove(received() / "limited.txt.part");  // kept by the case before
    server.big_reply("", c.path, c.size, c.framing);
    server.clear_requests();
    const RunResult r = download(drop_key, {"-o", "limited.txt"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.stderr_text, c.stderr_text);
    EXPECT_TRUE(requests_to("/v2/download/complete").empty());
  }
}

TEST_F(Download, AStartReplyThatHidesChunksIsCaught) {
  const std::string drop_key =
      hostile_drop(R"({"file_size":4,"filename":"hidden.txt"})", {"da", "ta"});
  // Changes just the count in the service's reply: the drop holds two chunks and the client is
  // told of one. It fetches 2 bytes, and the 4 declared in the sender's metadata reveal the gap.
  server.patch_reply("POST", "/v2/download/start", {{"chunk_count", 1}});
  const RunResult r = download(drop_key);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(
      r.stderr_text,
      "Error: size mismatch: the drop holds 2 bytes, its metadata declares 4\n\nCaused by:\n    " +
          kept("hidden.txt.part"));
  // No completion is sent for a download that came out short.
  EXPECT_TRUE(requests_to("/v2/download/complete").empty());
}

}  // namespace
}  // namespace hushpost::e2e
