// Every request of both commands against every way a reply can fail: what the command reports,
// what it sends afterwards, and what it leaves in the output file.
#include <filesystem>
#include <optional>

#include "hushpost/compress.hpp"
#include "hushpost_fixture.hpp"
#include "support/drop_sealer.hpp"

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;

enum class Fault { refused, close, truncate, api_error, html, broken_json };

const char* fault_name(Fault f) {
  switch (f) {
    case Fault::refused: return "refused";
    case Fault::close: return "close";
    case Fault::truncate: return "truncate";
    case Fault::api_error: return "api error";
    case Fault::html: return "html";
    case Fault::broken_json: return "broken json";
  }
  return "?";
}

// One request of a command, as the request log names it.
struct Step {
  std::string method;
  std::string path;
};

const std::vector<Step> UPLOAD_STEPS{{"POST", "/v2/upload/init"},
                                     {"PUT", "/v2/upload/chunk/0"},
                                     {"POST", "/v2/upload/finalize"}};
// The drops downloaded here have two chunks; the faults hit the second, after the first was
// written.
const std::vector<Step> DOWNLOAD_STEPS{{"POST", "/v2/download/challenge"},
                                       {"POST", "/v2/download/start"},
                                       {"GET", "/v2/download/chunk/0"},
                                       {"GET", "/v2/download/chunk/1"},
                                       {"POST", "/v2/download/complete"}};

const std::string UNCOMPRESSED_TEXT = "first-second";
const std::string SAVED_LINES = "saved 12 bytes to matrix.txt\nthis drop has been consumed\n";

struct Case {
  bool upload;             // else download
  std::size_t step;        // index into the command's steps
  Fault fault;
  int exit_status;
  std::string first_line;  // of stderr; for exit 0 the whole stderr of a download
  // After a download that succeeded, the saved file; after one that failed once its session
  // opened, the partial file kept for resuming. Nothing: no file at all.
  std::optional<std::string> file{};
  bool compressed = false;  // download a Brotli drop instead of the plain one
  // The last step sent when the command failed at a later one than the faulted step.
  std::optional<std::size_t> last_sent{};
};

class FaultMatrix : public HushpostTest {
 protected:
  // A fresh drop per case, so an open download session from an earlier case cannot answer 423.
  std::string download_drop(bool compressed) const {
    const DropSealer sealer(PASSWORD);
    std::string metadata = R"({"file_size":12,"filename":"matrix.txt"})";
    std::vector<std::string> chunks{"first-", "second"};
    if (compressed) {
      const auto packed = crypto::brotli_compress(crypto::as_bytes(UNCOMPRESSED_TEXT));
      EXPECT_TRUE(packed);
      const std::string stream(crypto::as_text(*packed));
      metadata = R"({"compression":"br","file_size":12,"filename":"matrix.txt"})";
      chunks = {stream.substr(0, stream.size() / 2), stream.substr(stream.size() / 2)};
    }
    DropInit init = sealer.init_fields(metadata);
    init.chunk_count = 2;
    return server.put_drop(init, [&](const std::string& drop_key) {
      return std::vector<std::string>{sealer.seal_chunk(drop_key, 0, chunks[0]),
                                      sealer.seal_chunk(drop_key, 1, chunks[1])};
    });
  }

  // Installs the fault on the step's route.
  //
  // A `close` fires twice: when a connection that libcurl reuses from an earlier request is
  // closed before any byte of the reply arrived, libcurl cannot tell a stale keep-alive
  // connection from a failed request and sends the request once more on a new connection. Only
  // the second close fails it. A command's first request has no connection to reuse, so only
  // one close is seen there.
  void install(const Step& step, Fault fault) const {
    const nlohmann::json rule{{"method", step.method}, {"path_prefix", step.path}};
    switch (fault) {
      case Fault::refused: break;
      case Fault::close: {
        nlohmann::json r = rule;
        r["action"] = "close";
        r["times"] = 2;
        server.add_fault(r);
        break;
      }
      case Fault::truncate: {
        nlohmann::json r = rule;
        r["action"] = "truncate";
        server.add_fault(r);
        break;
      }
      case Fault::api_error:
        server.reply_with(step.method, step.path, 500, {{"error", "boom"}, {"extra", 1}});
        break;
      case Fault::html:
        server.reply_with_text(step.method, step.path, 502, "<html>bad gateway</html>",
                               "text/html");
        break;
      case Fault::broken_json:
        server.reply_with_text(step.method, step.path, 200, R"({"drop_key": "k",)",
                               "application/json");
        break;
    }
  }

  // What the log should hold: the command's requests up to the faulted one, which shows as
  // often as it was tried; after a success, the rest as well.
  static std::vector<std::string> expected_log(const std::vector<Step>& steps, const Case& c) {
    std::vector<std::string> out;
    if (c.fault == Fault::refused) return out;
    const std::size_t last = c.last_sent.value_or(c.exit_status == 0 ? steps.size() - 1 : c.step);
    for (std::size_t i = 0; i <= last; ++i) {
      const int tries = i == c.step && c.fault == Fault::close && c.step != 0 ? 2 : 1;
      for (int t = 0; t < tries; ++t) out.push_back(steps[i].method + " " + steps[i].path);
    }
    return out;
  }
};

TEST_F(FaultMatrix, EveryRequestAgainstEveryFailure) {
  const std::string boom = " boom (500 Internal Server Error)";
  const std::string bad_gateway = " failed: HTTP 502 Bad Gateway";
  const std::string consumed = SAVED_LINES;
  const Case cases[] = {
      // upload: init
      {true, 0, Fault::refused, 1, "Error: POST /v2/upload/init"},
      {true, 0, Fault::close, 1, "Error: POST /v2/upload/init"},
      {true, 0, Fault::truncate, 1, "Error: parse init response"},
      {true, 0, Fault::api_error, 1, "Error: init:" + boom},
      {true, 0, Fault::html, 1, "Error: init" + bad_gateway},
      {true, 0, Fault::broken_json, 1, "Error: parse init response"},
      // upload: a chunk PUT, whose reply body is not read
      {true, 1, Fault::close, 1, "Error: PUT chunk 0"},
      // A reply cut short is not noticed: the service stored the chunk, so the upload ends well.
      {true, 1, Fault::truncate, 0, ""},
      {true, 1, Fault::api_error, 1, "Error: upload chunk 0:" + boom},
      {true, 1, Fault::html, 1, "Error: upload chunk 0" + bad_gateway},
      // Any 2xx counts, whatever its body; here the service did not store the chunk (the fault
      // answered in place of the route), so finalize is sent and refused.
      {true, 1, Fault::broken_json, 1,
       "Error: finalize: upload incomplete: 0 of 1 chunks stored (409 Conflict)", std::nullopt,
       false, 2},
      // upload: finalize
      {true, 2, Fault::close, 1, "Error: POST /v2/upload/finalize"},
      {true, 2, Fault::truncate, 1, "Error: parse finalize response"},
      {true, 2, Fault::api_error, 1, "Error: finalize:" + boom},
      {true, 2, Fault::html, 1, "Error: finalize" + bad_gateway},
      {true, 2, Fault::broken_json, 1, "Error: parse finalize response"},
      // download: challenge
      {false, 0, Fault::refused, 1, "Error: POST /v2/download/challenge"},
      {false, 0, Fault::close, 1, "Error: POST /v2/download/challenge"},
      {false, 0, Fault::truncate, 1, "Error: parse challenge response"},
      {false, 0, Fault::api_error, 1, "Error: challenge:" + boom},
      {false, 0, Fault::html, 1, "Error: challenge" + bad_gateway},
      {false, 0, Fault::broken_json, 1, "Error: parse challenge response"},
      // download: start
      {false, 1, Fault::close, 1, "Error: POST /v2/download/start"},
      {false, 1, Fault::truncate, 1, "Error: parse start response"},
      {false, 1, Fault::api_error, 1, "Error: start:" + boom},
      {false, 1, Fault::html, 1, "Error: start" + bad_gateway},
      {false, 1, Fault::broken_json, 1, "Error: parse start response"},
      // download: the second chunk GET, of a plain drop (the first chunk stays in the partial
      // file) and of a compressed one (what was decompressed goes: it is fetched again from
      // the start)
      {false, 3, Fault::close, 1, "Error: GET chunk 1", "first-"},
      {false, 3, Fault::truncate, 1, "Error: reading chunk 1 body", "first-"},
      {false, 3, Fault::api_error, 1, "Error: download chunk 1:" + boom, "first-"},
      {false, 3, Fault::html, 1, "Error: download chunk 1" + bad_gateway, "first-"},
      {false, 3, Fault::broken_json, 1, "Error: decrypt chunk 1: ciphertext too small", "first-"},
      {false, 3, Fault::close, 1, "Error: GET chunk 1", "", true},
      {false, 3, Fault::truncate, 1, "Error: reading chunk 1 body", "", true},
      {false, 3, Fault::api_error, 1, "Error: download chunk 1:" + boom, "", true},
      {false, 3, Fault::html, 1, "Error: download chunk 1" + bad_gateway, "", true},
      {false, 3, Fault::broken_json, 1, "Error: decrypt chunk 1: ciphertext too small", "", true},
      // download: completion, whose outcome is ignored
      {false, 4, Fault::close, 0, consumed, UNCOMPRESSED_TEXT},
      {false, 4, Fault::truncate, 0, consumed, UNCOMPRESSED_TEXT},
      {false, 4, Fault::api_error, 0, consumed, UNCOMPRESSED_TEXT},
      {false, 4, Fault::html, 0, consumed, UNCOMPRESSED_TEXT},
      {false, 4, Fault::broken_json, 0, consumed, UNCOMPRESSED_TEXT},
  };
  const auto file = write_file("small.bin", "tiny");
  const fs::path received = work.path() / "received";
  for (const Case& c : cases) {
    const auto& steps = c.upload ? UPLOAD_STEPS : DOWNLOAD_STEPS;
    SCOPED_TRACE(steps.at(c.step).method + " " + steps.at(c.step).path + " / " +
                 fault_name(c.fault) + (c.compressed ? " / compressed" : ""));
    server.clear_faults();
    const std::string drop_key = c.upload ? "" : download_drop(c.compressed);
    fs::remove_all(received);
    fs::create_directories(received);
    server.clear_requests();
    install(steps.at(c.step), c.fault);

    const std::string base = c.fault == Fault::refused ? "http://127.0.0.1:1" : server.url();
    const std::vector<std::string> args =
        c.upload ? std::vector<std::string>{"--server", base, "upload", file.string(), "-p", "pw"}
                 : std::vector<std::string>{"--server", base, "download", drop_key, "-p",
                                            PASSWORD};
    const RunResult r = hushpost_raw(args, received);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.stderr_text;
    if (c.exit_status != 0) {
      EXPECT_EQ(r.stdout_text, "");
      EXPECT_EQ(r.stderr_text.substr(0, r.stderr_text.find('\n')), c.first_line)
          << r.stderr_text;
      if (!c.upload && c.file) {
        EXPECT_TRUE(
            r.stderr_text.ends_with("partial download kept in matrix.txt.part; run the "
                                    "same command again to resume\n"))
            << r.stderr_text;
      }
    } else if (c.upload) {
      EXPECT_EQ(r.stderr_text, "");
      EXPECT_TRUE(r.stdout_text.size() > 1 && r.stdout_text.back() == '\n') << r.stdout_text;
    } else {
      EXPECT_EQ(r.stderr_text, c.first_line);
    }

    std::vector<std::string> log;
    for (const auto& req : server.requests()) log.push_back(req.method + " " + req.path);
    EXPECT_EQ(log, expected_log(steps, c));

    if (!c.upload) {
      // Never a file under the final name but a whole one.
      const fs::path saved = received / (c.exit_status == 0 ? "matrix.txt" : "matrix.txt.part");
      EXPECT_EQ(fs::exists(saved), c.file.has_value());
      if (c.file) {
        EXPECT_EQ(read_file(saved), *c.file);
      }
      const auto entries =
          std::distance(fs::directory_iterator(received), fs::directory_iterator());
      EXPECT_EQ(entries, c.file ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace hushpost::e2e
