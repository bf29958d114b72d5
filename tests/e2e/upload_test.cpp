// `hushpost upload` against the local service: what goes on the wire, what the service
// stores, and every way the command can fail.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "hushpost/base64.hpp"
#include "hushpost/compress.hpp"
#include "hushpost/kdf.hpp"
#include "hushpost/password_key.hpp"
#include "hushpost_fixture.hpp"
#include "service/protocol.hpp"

namespace hushpost::e2e {
namespace {

class Upload : public HushpostTest {
 protected:
  // The key the upload derived, from the password and the salt it sent.
  crypto::PasswordKey key_of(const nlohmann::json& init) const {
    auto key = crypto::PasswordKey::derive_from_b64(
        crypto::as_bytes(PASSWORD), init.at("salt_b64").get<std::string>(),
        init.at("argon2_params_str").get<std::string>());
    EXPECT_TRUE(key) << key.error();
    return *key;
  }

  std::string open_metadata(const crypto::PasswordKey& key, const nlohmann::json& init) const {
    const auto sealed = crypto::base64_decode(init.at("encrypted_metadata_b64").get<std::string>());
    EXPECT_TRUE(sealed);
    const auto plain = key.decrypt_metadata(*sealed);
    EXPECT_TRUE(plain) << plain.error();
    return std::string(crypto::as_text(*plain));
  }

  // The concatenated plaintext of the stored chunks, each opened under its drop key and index.
  std::string open_stored_chunks(const crypto::PasswordKey& key, const std::string& drop_key,
                                 std::int64_t count) const {
    std::string payload;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto envelope = server.stored_chunk(drop_key, i);
      EXPECT_TRUE(envelope) << "chunk " << i;
      if (!envelope) return payload;
      const auto plain = key.decrypt_chunk(drop_key, i, crypto::as_bytes(*envelope));
      EXPECT_TRUE(plain) << "chunk " << i << ": " << plain.error();
      if (plain) payload.append(crypto::as_text(*plain));
    }
    return payload;
  }
};

TEST_F(Upload, SmallFileGoesUncompressedWithThreeMetadataMembers) {
  const std::string content = "hello, hushpost\n";
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  const std::string drop_key = upload("greeting.txt", content);
  const auto after = static_cast<std::int64_t>(std::time(nullptr));

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method + " " + log[0].path, "POST /v2/upload/init");
  EXPECT_EQ(log[1].method + " " + log[1].path, "PUT /v2/upload/chunk/0");
  EXPECT_EQ(log[2].method + " " + log[2].path, "POST /v2/upload/finalize");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_EQ(log[1].header("content-type"), "application/octet-stream");
  EXPECT_EQ(log[0].header("accept"), "*/*");
  EXPECT_EQ(log[0].header("user-agent"), std::nullopt);
  EXPECT_EQ(log[1].body_len, content.size() + 28);

  const nlohmann::json& init = *log[0].json;
  EXPECT_EQ(init.at("chunk_size"), CHUNK_SIZE);
  EXPECT_EQ(init.at("chunk_count"), 1);
  EXPECT_EQ(init.at("argon2_params_str"), crypto::format_argon2_params(crypto::UPLOAD_ARGON2));
  EXPECT_EQ(init.at("multi_use"), false);
  EXPECT_EQ(init.at("salt_b64").get<std::string>().size(), 44u);
  EXPECT_EQ(init.at("plaintext_check_b64").get<std::string>().size(), 44u);
  EXPECT_EQ(init.at("encrypted_check_b64").get<std::string>().size(), 80u);
  const auto expires = init.at("expires_at_unix").get<std::int64_t>();
  EXPECT_GE(expires, before + 86400);
  EXPECT_LE(expires, after + 86400);

  const std::string session = log[1].header("x-session-id").value_or("");
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(log[2].json->at("session_id"), session);

  const auto key = key_of(init);
  EXPECT_EQ(open_metadata(key, init),
            R"({"content_type":"application/octet-stream","file_size":16,"filename":"greeting.txt"})");
  EXPECT_EQ(open_stored_chunks(key, drop_key, 1), content);
  // The check the service keeps in clear is the one sealed for the key: the service accepts
  // the proof made from the sealed one.
  const auto sealed_check = crypto::base64_decode(init.at("encrypted_check_b64").get<std::string>());
  const auto check = key.decrypt_auth_check(*sealed_check);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->size(), 32u);
  EXPECT_EQ(server.start_download(drop_key, crypto::as_text(check->view())), 200);
}

TEST_F(Upload, CompressibleFileGoesAsBrotliAndCountsCompressedChunks) {
  const std::string content = text_of(200000);  // about 6 MiB of text
  const std::string drop_key = upload("notes.txt", content, {"-e", "7d", "--multi-use"});
  const auto init = *requests_to("/v2/upload/init").at(0).json;
  EXPECT_EQ(init.at("multi_use"), true);
  EXPECT_EQ(init.at("chunk_count"), 1);

  const auto key = key_of(init);
  EXPECT_EQ(open_metadata(key, init),
            R"({"compression":"br","content_type":"application/octet-stream","file_size":)" +
                std::to_string(content.size()) + R"(,"filename":"notes.txt"})");
  const std::string stream = open_stored_chunks(key, drop_key, 1);
  EXPECT_LT(stream.size() + 1024, content.size());
  const auto inflated = crypto::brotli_decompress(crypto::as_bytes(stream), content.size());
  ASSERT_TRUE(inflated);
  EXPECT_EQ(crypto::as_text(*inflated), content);
}

TEST_F(Upload, ChunksAreCutAtTheChunkSize) {
  constexpr std::size_t SEAL = crypto::ENVELOPE_OVERHEAD;
  const std::pair<std::size_t, std::vector<std::uint64_t>> cases[] = {
      {CHUNK_SIZE, {CHUNK_SIZE + SEAL}},
      {CHUNK_SIZE + 10, {CHUNK_SIZE + SEAL, 10 + SEAL}},
  };
  for (const auto& [size, bodies] : cases) {
    SCOPED_TRACE(size);
    server.clear_requests();
    const std::string content = random_bytes_of(size, size);
    const std::string drop_key = upload("random.bin", content);

    std::map<std::string, std::uint64_t> sent;
    for (const auto& r : requests_to("/v2/upload/chunk/")) sent[r.path] = r.body_len;
    std::map<std::string, std::uint64_t> expected;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      expected["/v2/upload/chunk/" + std::to_string(i)] = bodies[i];
    }
    EXPECT_EQ(sent, expected);
    const auto init = *requests_to("/v2/upload/init").at(0).json;
    EXPECT_EQ(init.at("chunk_count"), bodies.size());
    EXPECT_EQ(open_stored_chunks(key_of(init), drop_key, init.at("chunk_count")), content);
  }
}

TEST_F(Upload, RefusalsBeforeAnyRequest) {
  const auto empty = write_file("empty.bin", "");
  const auto small = write_file("small.bin", "x");
  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;
  };
  const Case cases[] = {
      {{"upload", empty.string(), "-p", "pw"}, "Error: refusing to upload an empty file\n"},
      {{"upload", (work.path() / "missing.bin").string(), "-p", "pw"},
       "Error: reading " + (work.path() / "missing.bin").string() +
           "\n\nCaused by:\n    No such file or directory\n"},
      // Several paths are listed for the archive before anything is read or sent.
      {{"upload", small.string(), (work.path() / "missing.bin").string(), "-p", "pw"},
       "Error: reading " + (work.path() / "missing.bin").string() +
           "\n\nCaused by:\n    No such file or directory\n"},
      // The cap is checked before the file is even opened.
      {{"upload", (work.path() / "missing.bin").string(), "-p", "pw", "-e", "604801s"},
       "Error: expiry exceeds the 7-day cap the server enforces\n"},
      {{"upload", small.string(), "-p", "pw", "-e", "213503982334602d"},
       "Error: expiry exceeds the 7-day cap the server enforces\n"},
      {{"upload", small.string(), "-p", "pw", "-e", "1.5h"},
       "Error: invalid number in expiry\n\nCaused by:\n    invalid digit found in string\n"},
      {{"upload", small.string(), "-p", "pw", "-e", "5hr"},
       "Error: unknown expiry unit 'hr' \u2014 use s, m, h, or d\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.at(1) + " " + c.args.back());
    const RunResult r = hushpost(c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, c.stderr_text);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Upload, InitFailures) {
  const auto file = write_file("small.bin", "payload");
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string content_type;
    std::string first_line;
  };
  const Case cases[] = {
      {"api error", 500, R"({"error":"disk full","extra":1})", "application/json",
       "Error: init: disk full (500 Internal Server Error)\n"},
      {"html body", 502, "<html>bad gateway</html>", "text/html",
       "Error: init failed: HTTP 502 Bad Gateway\n"},
      {"empty body", 599, "", "application/json",
       "Error: init failed: HTTP 599 <unknown status code>\n"},
      {"not a record", 200, R"({"drop_key":"k"})", "application/json",
       "Error: parse init response\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_faults();
    server.reply_with_text("POST", "/v2/upload/init", c.status, c.body, c.content_type);
    const RunResult r = hushpost({"upload", file.string(), "-p", "pw"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text.substr(0, c.first_line.size()), c.first_line) << r.stderr_text;
  }
  const RunResult missing_field = [&] {
    server.reply_with("POST", "/v2/upload/init", 201, {{"drop_key", "k"}});
    return hushpost({"upload", file.string(), "-p", "pw"});
  }();
  EXPECT_NE(missing_field.stderr_text.find("missing field `session_id`"), std::string::npos)
      << missing_field.stderr_text;
  EXPECT_TRUE(requests_to("/v2/upload/chunk/").empty());
}

TEST_F(Upload, TransportFailuresCarryTheRouteContext) {
  const auto file = write_file("small.bin", "payload");
  for (const std::string base : {"http://127.0.0.1:1", "http://[not a url", "ftp://127.0.0.1/"}) {
    SCOPED_TRACE(base);
    const RunResult r = hushpost_raw({"--server", base, "upload", file.string(), "-p", "pw"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_TRUE(r.stderr_text.starts_with("Error: POST /v2/upload/init\n\nCaused by:\n"))
        << r.stderr_text;
  }
}

// The first failure stops the transfer: no chunk request reaches the service after it, the
// chunk requests under way are cut (the service, holding them, sees the client hang up), and
// the command ends with that failure long before the held chunks would be answered. Seven
// chunks, shared by the rows: the four workers take chunks 0 to 3, which the service holds;
// where chunk 1 fails, it does so after a wait, once the others are surely under way.
TEST_F(Upload, FirstFailureStopsTheTransfer) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  static constexpr int HOLD_MS = 30000;   // what a held chunk waits for a client that stays
  static constexpr int STRIKE_MS = 3000;  // chunk 1's fault, after its body arrived
  constexpr auto GUARD = 15s;             // from the trigger to the end: a hang guard only
  const std::string content = random_bytes_of(6 * CHUNK_SIZE + 1000, 34);  // seven chunks
  const auto file = write_file("seven.bin", content);
  // In chunk 1, so the producer finds it changed when it has cut chunks 0 and 1.
  constexpr std::size_t CHANGED_BYTE = CHUNK_SIZE + 4096;

  enum class Trigger { chunk_1_arrives, four_chunks_arrive, init_arrives };
  enum class Action { none, interrupt, change_file };
  struct Row {
    std::string name;
    std::vector<nlohmann::json> faults;  // added before the chunks' hold
    Trigger trigger;
    Action action;
    int exit_status;
    std::string stderr_text;  // exact, or the start of it when `stderr_prefix`
    bool stderr_prefix;
    std::set<std::string> may_reach;  // chunk paths
    std::set<std::string> must_reach;
  };
  // Every chunk was held until the stop: none is acknowledged, and the state says so.
  const std::string KEPT_NONE =
      "upload state kept (0 of 7 chunks sent); run the same command again to continue\n";
  const std::set<std::string> first_four{"/v2/upload/chunk/0", "/v2/upload/chunk/1",
                                         "/v2/upload/chunk/2", "/v2/upload/chunk/3"};
  // The fault that strikes chunk 1 once its wait is over.
  const auto on_chunk_1 = [](const nlohmann::json& action) {
    nlohmann::json rule{
        {"method", "PUT"}, {"path_prefix", "/v2/upload/chunk/1"}, {"delay_ms", STRIKE_MS}};
    rule.update(action);
    return rule;
  };
  const Row rows[] = {
      {"500 on chunk 1",
       {on_chunk_1({{"action", "status"}, {"status", 500}})},
       Trigger::chunk_1_arrives,
       Action::none,
       1,
       "Error: upload chunk 1: injected fault (500 Internal Server Error)\n\nCaused by:\n    " +
           KEPT_NONE,
       false,
       first_four,
       first_four},
      // Twice: libcurl sends a request once more when a reused connection closes unanswered.
      {"connection cut on chunk 1",
       {on_chunk_1({{"action", "close"}, {"times", 2}})},
       Trigger::chunk_1_arrives,
       Action::none,
       1,
       "Error: PUT chunk 1\n\nCaused by:\n",
       true,
       first_four,
       first_four},
      {"interrupt",
       {},
       Trigger::four_chunks_arrive,
       Action::interrupt,
       130,
       KEPT_NONE,
       false,
       first_four,
       first_four},
      // Chunks 0 and 1 are handed to workers before the producer finds the change, and may be
      // cut before or after their bodies arrive.
      {"file changed",
       {{{"method", "POST"},
         {"path_prefix", "/v2/upload/init"},
         {"action", "delay"},
         {"delay_ms", 2000}}},
       Trigger::init_arrives,
       Action::change_file,
       1,
       "Error: reading " + file.string() +
           "\n\nCaused by:\n    the file changed while it was being uploaded\n",
       false,
       {"/v2/upload/chunk/0", "/v2/upload/chunk/1"},
       {}},
  };

  const auto chunk_requests = [&] { return requests_to("/v2/upload/chunk/"); };
  const auto triggered = [&](Trigger trigger) {
    switch (trigger) {
      case Trigger::chunk_1_arrives:
        return !requests_to("/v2/upload/chunk/1").empty();
      case Trigger::four_chunks_arrive:
        return chunk_requests().size() >= 4;
      case Trigger::init_arrives:
        return !requests_to("/v2/upload/init").empty();
    }
    return false;
  };
  const auto flip_byte = [&] {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(CHANGED_BYTE));
    const char was = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(CHANGED_BYTE));
    f.put(static_cast<char>(was ^ 0x5a));
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts a fresh upload: the state an earlier row kept would continue it.
    std::filesystem::remove_all(upload_states(work.path()));
    server.clear_faults();
    server.clear_requests();
    for (const auto& fault : row.faults) server.add_fault(fault);
    server.add_fault({{"method", "PUT"},
                      {"path_prefix", "/v2/upload/chunk/"},
                      {"action", "delay"},
                      {"delay_ms", HOLD_MS},
                      {"times", 100}});

    const TempDir outputs("hushpost-e2e-stop");
    const auto out_path = outputs.path() / "stdout";
    const auto err_path = outputs.path() / "stderr";
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const pid_t pid =
        spawn_process({hushpost_path(),
                       {"--server", server.url(), "upload", file.string(), "-p", PASSWORD},
                       clean_environment(work.path()),
                       work.path(),
                       -1,
                       out_fd,
                       err_fd});
    ::close(out_fd);
    ::close(err_fd);

    std::optional<Clock::time_point> trigger_seen;
    int status = -1;
    const auto deadline = Clock::now() + 120s;
    for (;;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      if (Clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "still running after two minutes";
        break;
      }
      if (!trigger_seen && triggered(row.trigger)) {
        trigger_seen = Clock::now();
        if (row.action == Action::interrupt) ::kill(pid, SIGINT);
        if (row.action == Action::change_file) flip_byte();
      }
      std::this_thread::sleep_for(20ms);
    }
    const auto ended = Clock::now();
    if (row.action == Action::change_file) flip_byte();  // back as it was, for the next rows

    ASSERT_TRUE(trigger_seen.has_value());
    EXPECT_LT(ended - *trigger_seen, GUARD);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), row.exit_status);
    EXPECT_EQ(read_file(out_path), "");
    const std::string err = read_file(err_path);
    if (row.stderr_prefix) {
      EXPECT_TRUE(err.starts_with(row.stderr_text)) << err;
    } else {
      EXPECT_EQ(err, row.stderr_text);
    }

    // A held chunk's outcome is logged once the service has seen the client hang up.
    std::vector<LoggedRequest> chunks = chunk_requests();
    const auto recorded = [](const LoggedRequest& r) { return r.fault.has_value(); };
    for (int i = 0; i < 250 && !std::all_of(chunks.begin(), chunks.end(), recorded); ++i) {
      std::this_thread::sleep_for(20ms);
      chunks = chunk_requests();
    }
    std::set<std::string> reached;
    for (const LoggedRequest& r : chunks) {
      reached.insert(r.path);
      SCOPED_TRACE(r.path);
      EXPECT_TRUE(r.fault.has_value());
      // Held, then cut: the client hung up before any answer.
      if (r.fault == "delay") {
        EXPECT_FALSE(r.status.has_value()) << *r.status;
      }
    }
    EXPECT_TRUE(
        std::includes(row.may_reach.begin(), row.may_reach.end(), reached.begin(), reached.end()))
        << testing::PrintToString(reached);
    EXPECT_TRUE(
        std::includes(reached.begin(), reached.end(), row.must_reach.begin(), row.must_reach.end()))
        << testing::PrintToString(reached);
    EXPECT_TRUE(requests_to("/v2/upload/finalize").empty());
  }
}

TEST_F(Upload, FinalizeFailureAndTheDropKeyPrinted) {
  const auto file = write_file("small.bin", "payload");
  server.reply_with("POST", "/v2/upload/finalize", 409, {{"error", "missing chunks"}});
  RunResult r = hushpost({"upload", file.string(), "-p", "pw"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.stderr_text,
            "Error: finalize: missing chunks (409 Conflict)\n\nCaused by:\n    upload state kept "
            "(1 of 1 chunks sent); run the same command again to continue\n");

  // A finalize reply that names another drop key than init's: the chunks would not open
  // under it, so nothing is printed.
  server.patch_reply("POST", "/v2/upload/finalize", {{"drop_key", "from-finalize"}});
  // The drop that a run created on the service, found by its absence before the run.
  const auto new_drop_key = [&](const std::vector<StoredDrop>& before) {
    for (const StoredDrop& drop : server.drops()) {
      if (std::none_of(before.begin(), before.end(),
                       [&](const StoredDrop& old) { return old.drop_key == drop.drop_key; })) {
        return drop.drop_key;
      }
    }
    return std::string("<none>");
  };
  auto before = server.drops();
  r = hushpost({"upload", file.string(), "-p", "pw"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "Error: finalize returned drop key from-finalize, but the chunks were "
                           "sealed for " + new_drop_key(before) + "\n");

  // The same key as init's is printed, once.
  before = server.drops();
  r = hushpost({"upload", file.string(), "-p", "pw"});
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, new_drop_key(before) + "\n");
  EXPECT_EQ(r.stderr_text, "");  // no terminal, so no progress bar
}

}  // namespace
}  // namespace hushpost::e2e
