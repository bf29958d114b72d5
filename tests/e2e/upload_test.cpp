// `hushpost upload` against the local service: what goes on the wire, what the service
// stores, and every way the command can fail.
#include <algorithm>
#include <set>

#include "hushpost/base64.hpp"
#include "hushpost/compress.hpp"
#include "hushpost/password_key.hpp"
#include "hushpost_fixture.hpp"

namespace hushpost::e2e {
namespace {

constexpr std::size_t CHUNK = 33554432;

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
  EXPECT_EQ(init.at("chunk_size"), CHUNK);
  EXPECT_EQ(init.at("chunk_count"), 1);
  EXPECT_EQ(init.at("argon2_params_str"), "m=65536,t=3,p=4");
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

TEST_F(Upload, ChunksAreCutAtThirtyTwoMebibytes) {
  const std::pair<std::size_t, std::vector<std::uint64_t>> cases[] = {
      {CHUNK, {CHUNK + 28}},
      {CHUNK + 10, {CHUNK + 28, 38}},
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

TEST_F(Upload, FailedChunkStopsFinalizeButNotTheOtherWorkers) {
  const std::string content = random_bytes_of(4 * CHUNK + 100, 7);  // five chunks
  const auto file = write_file("five.bin", content);
  server.reply_with("PUT", "/v2/upload/chunk/2", 503, {{"error", "try later"}});
  const RunResult r = hushpost({"upload", file.string(), "-p", "pw"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "Error: upload chunk 2: try later (503 Service Unavailable)\n");

  std::set<std::string> chunks;
  for (const auto& req : requests_to("/v2/upload/chunk/")) chunks.insert(req.path);
  EXPECT_EQ(chunks.size(), 5u);  // 0, 1, 3 and 4 were still sent after 2 failed
  EXPECT_TRUE(requests_to("/v2/upload/finalize").empty());
}

TEST_F(Upload, WhenEveryWorkerFailsTheProducerStopsEarly) {
  // Nine chunks: four taken by the workers, four queued, one more the producer waits to send.
  const auto file = write_file("nine.bin", random_bytes_of(8 * CHUNK + 1, 9));
  server.reply_with("PUT", "/v2/upload/chunk/", 500, {{"error", "no space"}}, 100);
  const RunResult r = hushpost({"upload", file.string(), "-p", "pw"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.stderr_text.starts_with("Error: upload chunk ")) << r.stderr_text;
  EXPECT_TRUE(r.stderr_text.ends_with(": no space (500 Internal Server Error)\n")) << r.stderr_text;
  EXPECT_EQ(requests_to("/v2/upload/chunk/").size(), 4u);  // one per worker, then nothing
  EXPECT_TRUE(requests_to("/v2/upload/finalize").empty());
}

TEST_F(Upload, FinalizeFailureAndTheDropKeyPrinted) {
  const auto file = write_file("small.bin", "payload");
  server.reply_with("POST", "/v2/upload/finalize", 409, {{"error", "missing chunks"}});
  RunResult r = hushpost({"upload", file.string(), "-p", "pw"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.stderr_text, "Error: finalize: missing chunks (409 Conflict)\n");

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
