// What scripts read: standard output holds the drop key alone, or with --json one JSON
// object (read here by Python's json module, independent of the program's writer); a
// failure adds its object to the usual report. Also the drop key as people paste it.
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>

#include "hushpost_fixture.hpp"

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;

// One member as Python reads it: its type name and its value written back as JSON.
struct Member {
  // Python's name for the type, such as "int" or "list". It tells a JSON number from a string of
  // digits.
  std::string type;
  std::string value;
};

// Filled by read_with_python. The map sorts its keys, so the order of the document is kept apart
// in `names`, which lets a test compare names and order in one step.
struct JsonObject {
  std::vector<std::string> names;  // in document order
  std::map<std::string, Member> members;
};

// Reads `text` with python3's json module: exactly one object, nothing after it.
JsonObject read_with_python(const std::string& text) {
  // Python prints each member on one line as name, type and value, so {"multi_use": true} arrives
  // as `multi_use bool true`. json.loads rejects anything but whitespace after the object, and the
  // assert rejects a list or a bare value; both end Python with a nonzero status.
  RunOptions options;
  options.stdin_data = text;
  const RunResult r = run("python3",
                          {"-c",
                           "import json, sys\n"
                           "o = json.loads(sys.stdin.read())\n"
                           "assert isinstance(o, dict)\n"
                           "for k, v in o.items(): print(k, type(v).__name__, json.dumps(v))\n"},
                          options);
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. After a failure the caller gets whatever was printed, perhaps an empty object.
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text << "\nfor: " << text;
  JsonObject object;
  std::istringstream lines(r.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name;
    Member member;
    // >> stops at whitespace, so this reading relies on member names without blanks. json.dumps
    // escapes line breaks, which keeps each value on its line.
    fields >> name >> member.type;
    // The value is the rest of the line, since a list or a string may contain blanks. std::ws
    // drops the one that print put before it.
    std::getline(fields >> std::ws, member.value);
    object.names.push_back(name);
    object.members[name] = member;
  }
  return object;
}

class ScriptOutput : public HushpostTest {};

TEST_F(ScriptOutput, StandardOutputIsTheKeyAloneWithoutATerminal) {
  const auto file = write_file("plain.txt", text_of(100));
  const RunResult r = hushpost({"upload", file.string(), "-p", "pw"});
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  ASSERT_EQ(server.drops().size(), 1u);
  EXPECT_EQ(r.stdout_text, server.drops().front().drop_key + "\n");
  EXPECT_EQ(r.stderr_text, "");  // no weak-password warning, no closing lines
}

TEST_F(ScriptOutput, ResultsAsJsonWithTheWireNames) {
  const std::string content = text_of(20000);
  const auto file = write_file("report.txt", content);
  // Read before the upload starts, so that it can serve as the lower bound of the expiry time
  // below.
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  RunResult r = hushpost({"upload", file.string(), "-p", PASSWORD, "-e", "30m", "--multi-use",
                          "--json"});
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text, "");
  ASSERT_TRUE(r.stdout_text.ends_with("}\n")) << r.stdout_text;
  // Not const, because operator[] on the map is used below. A missing member then reads as an
  // empty Member and fails its comparison.
  JsonObject up = read_with_python(r.stdout_text);
  EXPECT_EQ(up.names, (std::vector<std::string>{"drop_key", "expires_at_unix", "multi_use",
                                                "file_size", "payload_size", "compressed",
                                                "chunk_count"}));
  ASSERT_EQ(server.drops().size(), 1u);
  const std::string drop_key = server.drops().front().drop_key;
  EXPECT_EQ(up.members["drop_key"].value, "\"" + drop_key + "\"");
  EXPECT_EQ(up.members["expires_at_unix"].type, "int");
  // 30m is 1800 seconds. The upper bound leaves another 60 for a slow run or a clock read later
  // than `before`.
  const std::int64_t expires = std::stoll(up.members["expires_at_unix"].value);
  EXPECT_GE(expires, before + 1800);
  EXPECT_LE(expires, before + 1800 + 60);
  EXPECT_EQ(up.members["multi_use"].value, "true");
  EXPECT_EQ(up.members["file_size"].value, std::to_string(content.size()));
  EXPECT_EQ(up.members["compressed"].value, "true");
  // The 20000 bytes of text must have shrunk, which ties the sizes to the "compressed" flag
  // checked above.
  EXPECT_LT(std::stoull(up.members["payload_size"].value), content.size());
  EXPECT_EQ(up.members["chunk_count"].value, "1");

  // The output name is relative. It is reported as given, not as a full path, while the file
  // itself is looked for in the work folder.
  r = hushpost({"download", drop_key, "-p", PASSWORD, "-o", "saved.txt", "--json"});
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text, "");
  JsonObject down = read_with_python(r.stdout_text);
  EXPECT_EQ(down.names,
            (std::vector<std::string>{"path", "bytes", "multi_use", "still_available"}));
  EXPECT_EQ(down.members["path"].value, "\"saved.txt\"");
  EXPECT_EQ(down.members["bytes"].value, std::to_string(content.size()));
  EXPECT_EQ(down.members["multi_use"].value, "true");
  EXPECT_EQ(down.members["still_available"].value, "true");
  EXPECT_EQ(read_file(work.path() / "saved.txt"), content);
}

// Without a terminal the generated password goes into the result, and nowhere else.
TEST_F(ScriptOutput, GeneratedPasswordIsInTheResultOnly) {
  const auto file = write_file("generated.txt", "made-up password");
  RunResult r = hushpost({"upload", file.string(), "--generate-password", "--json"});
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text, "");
  JsonObject up = read_with_python(r.stdout_text);
  ASSERT_EQ(up.names.back(), "password");
  const std::string quoted = up.members["password"].value;
  // 25 is the password's 23 characters and the two JSON quotes around them. substr(1, 23) takes
  // off the quotes; it does not undo escapes, so it relies on a password without characters that
  // JSON escapes.
  ASSERT_EQ(quoted.size(), 25u) << quoted;
  const std::string password = quoted.substr(1, 23);

  // Downloading with the reported password proves that it is the one the drop was made with, not
  // merely a string of the right length.
  r = hushpost({"download", server.drops().front().drop_key, "-p", password, "-o", "out"});
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(read_file(work.path() / "out"), "made-up password");
}

// A failure: its object on standard output, the usual report on standard error, status 1.
TEST_F(ScriptOutput, FailuresAsJsonBesidesTheReport) {
  const auto file = write_file("unsent.txt", "never sent");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
    std::vector<std::string> causes;
  };
  const Case cases[] = {
      {"unreachable service",
       {"--server", "http://127.0.0.1:1", "upload", file.string(), "-p", "pw", "--json"},
       "POST /v2/upload/init",
       {"Couldn't connect to server"}},
      {"unknown drop",
       {"--server", server.url(), "download", "no-such-drop", "-p", "pw", "--json"},
       "challenge: drop not found (404 Not Found)",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw form, because each case brings its own --server: one where nothing listens, and the
    // running one for a key it does not know.
    const RunResult r = hushpost_raw(c.args);
    EXPECT_EQ(r.exit_status, 1);
    // Only the start is compared, as the causes may follow on later lines.
    EXPECT_TRUE(r.stderr_text.starts_with("Error: " + c.error + "\n")) << r.stderr_text;
    JsonObject failure = read_with_python(r.stdout_text);
    EXPECT_EQ(failure.names, (std::vector<std::string>{"error", "causes"}));
    EXPECT_EQ(failure.members["error"].value, "\"" + c.error + "\"");
    EXPECT_EQ(failure.members["causes"].type, "list");
    const std::string& causes = failure.members["causes"].value;
    // With no cause expected the list must be exactly empty. Otherwise the expected cause is only
    // searched for, so further causes beside it do not fail the test.
    if (c.causes.empty()) {
      EXPECT_EQ(causes, "[]");
    }
    for (const std::string& cause : c.causes) {
      // The quotes make the match a whole JSON string, not a part of a longer cause. On standard
      // error the text may stand anywhere.
      EXPECT_NE(causes.find("\"" + cause + "\""), std::string::npos) << causes;
      EXPECT_NE(r.stderr_text.find(cause), std::string::npos) << r.stderr_text;
    }
  }
}

TEST_F(ScriptOutput, UsageErrorsStayPlainText) {
  const auto file = write_file("f.txt", "x");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"download", "key", "-p", "pw", "-o", "-", "--json"},
       "error: --json cannot be used with --output -\n"},
      // No terminal to show it on and no result to carry it.
      {{"upload", file.string(), "--generate-password"},
       "error: --generate-password needs standard error on a terminal to show the password, "
       "or --json to return it\n"},
      {{"upload", file.string(), "--generate-password", "-p", "pw", "--json"},
       "error: --password excludes --generate-password\n"},
      {{"download", "Ab C", "-p", "pw", "--json"},
       "error: the drop key contains whitespace; give it as one word, as upload printed it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = hushpost(c.args);
    // 2 marks a command line that was refused, as against 1 for an operation that failed. Even
    // with --json nothing goes to standard output here.
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_TRUE(r.stderr_text.starts_with(c.message)) << r.stderr_text;
  }
  // Checked once for all the cases together: each command line must be refused before anything is
  // sent.
  EXPECT_TRUE(server.requests().empty());
}

// A key pasted with blanks or a line ending around it is the key.
TEST_F(ScriptOutput, PastedKeyIsTrimmed) {
  // The loop downloads the same drop twice, so it must outlive its first download.
  const std::string drop_key = upload("pasted.txt", "pasted key", {"--multi-use"});
  for (const std::string& pasted : {" " + drop_key + "\n", "\t" + drop_key + "\r\n"}) {
    SCOPED_TRACE(pasted);
    const RunResult r = hushpost({"download", pasted, "-p", PASSWORD, "-o", "out"});
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(read_file(work.path() / "out"), "pasted key");
  }
  const auto challenges = requests_to("/v2/download/challenge");
  // One challenge for each of the two downloads. The count also keeps the loop below from passing
  // on an empty list.
  ASSERT_EQ(challenges.size(), 2u);
  for (const LoggedRequest& request : challenges) {
    ASSERT_TRUE(request.json.has_value());
    // The request itself must carry the bare key. A successful download alone would not show
    // whether the client or the server did the trimming.
    EXPECT_EQ(request.json->at("drop_key"), drop_key);
  }
}

}  // namespace
}  // namespace hushpost::e2e
