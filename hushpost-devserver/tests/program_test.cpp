// The hushpost-devserver program as a user and the e2e tests start it: the URL line, signals,
// restarts with its drops, memory mode, HTTPS, refused command lines, and the fixture's view
// of the test controls.
#include <gtest/gtest.h>

#include <httplib.h>

#include <csignal>
#include <regex>

#include "hushpost/base64.hpp"
#include "hushpost/proof.hpp"
#include "support/dev_server.hpp"
#include "support/drop_sealer.hpp"
#include "support/process.hpp"
#include "support/test_certificate.hpp"

namespace hushpost::e2e {
namespace {

using Json = nlohmann::json;

// A drop of the given chunk plaintexts, sealed as the client seals them.
std::string put_sealed(const DevServer& server, const DropSealer& sealer,
                       const std::vector<std::string>& plaintexts, bool multi_use = false) {
  DropInit init = sealer.init_fields(metadata_json("notes.txt", 11, false));
  // The count goes out with init, before any chunk is sealed, so it must equal the number of
  // envelopes the callback below returns.
  init.chunk_count = static_cast<std::int64_t>(plaintexts.size());
  init.multi_use = multi_use;
  // The drop key is known only once the server has answered init, and sealing needs it. That is
  // why the envelopes are made in a callback instead of being passed in ready.
  return server.put_drop(init, [&](const std::string& drop_key) {
    std::vector<std::string> envelopes;
    for (std::uint32_t i = 0; i < plaintexts.size(); ++i) {
      // The index goes into the sealing along with the key. Opening must use the same pair, so
      // download() opens chunk i with index i.
      envelopes.push_back(sealer.seal_chunk(drop_key, i, plaintexts[i]));
    }
    return envelopes;
  });
}

// The download side of the contract by hand, opening everything with the sealer's key.
std::vector<std::string> download(httplib::Client& client, const std::string& drop_key,
                                  const DropSealer& sealer) {
  // The challenge reply carries three things the start request depends on: the sealed check, a
  // nonce and a token.
  auto challenge = client.Post("/v2/download/challenge", Json{{"drop_key", drop_key}}.dump(),
                               "application/json");
  EXPECT_EQ(challenge->status, 200) << challenge->body;
  const Json c = Json::parse(challenge->body);
  const auto sealed_check = crypto::base64_decode(c["encrypted_check_b64"].get<std::string>());
  // The check arrives sealed, so a sealer with another password could not produce the proof. The
  // proof is computed from the opened check and this challenge's nonce.
  const auto check = sealer.key().decrypt_auth_check(*sealed_check);
  EXPECT_TRUE(check);
  const auto nonce = crypto::base64_decode(c["challenge_nonce_b64"].get<std::string>());
  // The token is sent back unchanged, and the proof must come from the nonce of the same challenge
  // reply. Mixing values from two challenges would break the pair.
  const Json start_req = {{"drop_key", drop_key},
                          {"challenge_token", c["challenge_token"]},
                          {"proof_b64", crypto::base64_encode(crypto::compute_download_proof(
                                            check->view(), *nonce))}};
  auto start = client.Post("/v2/download/start", start_req.dump(), "application/json");
  EXPECT_EQ(start->status, 200) << start->body;
  const Json s = Json::parse(start->body);
  const std::string session = s["session_id"];
  const auto metadata =
      sealer.key().decrypt_metadata(*crypto::base64_decode(s["encrypted_metadata_b64"].get<std::string>()));
  EXPECT_TRUE(metadata);

  std::vector<std::string> plaintexts;
  // The loop runs to the count the server reports, not to what the test uploaded, so a wrong count
  // shows up as a vector of another length in the caller's comparison.
  for (std::int64_t i = 0; i < s["chunk_count"].get<std::int64_t>(); ++i) {
    auto chunk = client.Get(("/v2/download/chunk/" + std::to_string(i)).c_str(),
                            {{"X-Session-Id", session}});
    EXPECT_EQ(chunk->status, 200);
    auto plain = sealer.open_chunk(drop_key, static_cast<std::uint32_t>(i), chunk->body);
    EXPECT_TRUE(plain) << "chunk " << i;
    // A chunk that fails to open still takes its place as an empty string, which keeps the later
    // plaintexts at their own index.
    plaintexts.push_back(plain.value_or(""));
  }
  // The download is reported complete before returning, so callers can check right afterwards that
  // a single-use drop has gone.
  client.Post("/v2/download/complete", Json{{"session_id", session}}.dump(), "application/json");
  return plaintexts;
}

TEST(Program, PrintsItsUrlAndStopsCleanlyOnSigtermAndSigint) {
  // Each signal gets a server of its own, since the first one has exited by the time the second
  // signal is tried.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    DevServer server;
    // regex_match must cover the whole string, so a trailing slash, a path or a line break in the
    // URL would fail here. The port is left open because it differs from run to run.
    EXPECT_TRUE(std::regex_match(server.url(), std::regex(R"(http://127\.0\.0\.1:[0-9]+)")))
        << server.url();
    httplib::Client client(server.url());
    // A 404 for an unknown route shows that the server answers at the printed URL before it is
    // told to stop.
    EXPECT_EQ(client.Get("/v2/nothing")->status, 404);
    EXPECT_EQ(server.stop(signal), 0);
    EXPECT_NE(server.server_log().find("stopped"), std::string::npos) << server.server_log();
  }
}

TEST(Program, DropsSurviveARestartAndOpenWithTheDerivedKey) {
  DevServer server;
  const DropSealer sealer("correct horse");
  const std::vector<std::string> chunks = {"hello ", "world"};
  const std::string key = put_sealed(server, sealer, chunks);
  const std::string url_before = server.url();

  server.restart();
  // The size is asserted, not just expected, because the next lines index the first drop.
  ASSERT_EQ(server.drops().size(), 1u);
  EXPECT_EQ(server.drops()[0].drop_key, key);
  EXPECT_EQ(server.drops()[0].salt_b64, sealer.salt_b64());
  // The chunk is read from the server's storage and is still sealed there. It opens with a sealer
  // that was never given to the server, using index 1 for the second of two chunks.
  EXPECT_EQ(sealer.open_chunk(key, 1, *server.stored_chunk(key, 1)), "world");
  // With two chunks the valid indexes are 0 and 1, so 2 is the first that must be absent.
  EXPECT_FALSE(server.stored_chunk(key, 2));

  // The client is made after the restart so that it uses the URL the server has now.
  httplib::Client client(server.url());
  EXPECT_EQ(download(client, key, sealer), chunks);
  EXPECT_TRUE(server.drops().empty());  // single use
}

TEST(Program, MemoryModeKeepsNothingOnDisk) {
  DevServerOptions options;
  options.memory = true;
  DevServer server(options);
  EXPECT_TRUE(server.data_dir().empty());
  const DropSealer sealer("pw");
  const std::string key = put_sealed(server, sealer, {"in memory"});
  httplib::Client client(server.url());
  EXPECT_EQ(download(client, key, sealer), std::vector<std::string>{"in memory"});
  // The first drop is single-use and already downloaded, so it could not show what a restart
  // loses. This second one is left untouched, and the empty list below is then due to the restart.
  put_sealed(server, sealer, {"gone after restart"});
  server.restart();
  EXPECT_TRUE(server.drops().empty());
}

TEST(Program, ServesHttpsAndItsFaultsWorkThere) {
  TempDir dir;
  const TestCertificate cert = write_test_certificate(dir.path());
  DevServerOptions options;
  options.tls_cert = cert.cert;
  options.tls_key = cert.key;
  DevServer server(options);
  ASSERT_TRUE(server.url().starts_with("https://127.0.0.1:")) << server.url();

  const DropSealer sealer("pw");
  const std::string key = put_sealed(server, sealer, {"over TLS"});
  httplib::Client client(server.url());
  // The test certificate itself is given as the trusted one, which lets the client verify the
  // server without any installed authority.
  client.set_ca_cert_path(cert.cert.c_str());
  EXPECT_EQ(download(client, key, sealer), std::vector<std::string>{"over TLS"});

  // The rule is added only after the download, which needs a working challenge request of its own.
  server.add_fault({{"path_prefix", "/v2/download/challenge"}, {"action", "close"}});
  auto closed = client.Post("/v2/download/challenge", "{}", "application/json");
  // A false result means that no HTTP response arrived at all, unlike an error status, which would
  // still give a result.
  EXPECT_FALSE(closed);

  // Plain HTTP on the same port gets no reply it could read as HTTP.
  const std::string plain_url = "http://" + server.url().substr(std::string("https://").size());
  httplib::Client plain(plain_url);
  auto mismatch = plain.Get("/v2/nothing");
  // 404 is what this route gives when HTTP works. A failed request passes, and so does any other
  // status, but not the service's own answer.
  EXPECT_TRUE(!mismatch || mismatch->status != 404);
}

TEST(Program, RefusesUnsafeOrIncompleteCommandLines) {
  TempDir dir;
  const std::string data = (dir.path() / "data").string();
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--listen", "0.0.0.0:0", "--data-dir", data},
       "refusing to listen on 0.0.0.0:0, which is not a loopback address"},
      {{"--listen", "[::]:0", "--memory", "--allow-remote", "--test-controls"},
       "--test-controls is only available on a loopback address"},
      {{"--listen", "127.0.0.1:0"}, "give --data-dir DIR, or --memory"},
      {{"--listen", "127.0.0.1"}, "--listen: expected ADDR:PORT"},
      {{"--listen", "127.0.0.1:0", "--memory", "--data-dir", data}, "excludes"},
      {{"--listen", "127.0.0.1:0", "--memory", "--tls-cert", "/nonexistent.pem"}, ""},
  };
  for (const auto& c : cases) {
    // Every row has at least two arguments, so index 1 exists. It is the value that follows the
    // first option, or the next option.
    SCOPED_TRACE(c.args[1]);
    RunOptions options;
    // A row that was wrongly accepted would leave a server running, so the run is bounded in time.
    options.timeout = std::chrono::seconds(10);
    const RunResult r = run(devserver_path(), c.args, options);
    EXPECT_EQ(r.exit_status, 2) << r.stderr_text;
    EXPECT_TRUE(r.stdout_text.empty()) << r.stdout_text;
    // An empty message is found at position 0 of any text, so the row with the missing certificate
    // checks only the exit status and the empty standard output.
    EXPECT_NE(r.stderr_text.find(c.message), std::string::npos) << r.stderr_text;
  }
  // Two rows name this directory. Checking once after the loop shows that none of the refused
  // command lines created it.
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(Program, SecondServerOnTheSameDataDirectoryFailsToStart) {
  DevServer first;
  DevServerOptions options;
  // Both servers are pointed at one directory while the first is still running, which is the
  // conflict under test.
  options.data_dir = first.data_dir();
  try {
    // The constructor throws when the program fails to start, so the line after it is reached only
    // if the second server came up.
    DevServer second(options);
    ADD_FAILURE() << "a second server started on " << first.data_dir();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("in use by another hushpost-devserver"),
              std::string::npos)
        << e.what();
  }
}

TEST(Program, FixtureReadsTheLogAndSetsFaults) {
  DevServer server;
  const DropSealer sealer("pw");
  const std::string key = put_sealed(server, sealer, {"abc"});
  const auto log = server.requests();
  // One chunk makes three requests: init, chunk 0 and finalize. The indexes below rely on that
  // order.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/v2/upload/init");
  EXPECT_EQ((*log[0].json)["salt_b64"], sealer.salt_b64());
  // The log replaces the plain check with stars of the same length. A 32-byte check takes 11
  // groups of 3 bytes in base64, and 11 times 4 gives 44 characters.
  EXPECT_EQ((*log[0].json)["plaintext_check_b64"], std::string(44, '*'));
  EXPECT_EQ(log[1].path, "/v2/upload/chunk/0");
  // The 3 bytes of "abc" grow by 28 when sealed, so the request body is 31 bytes long.
  EXPECT_EQ(log[1].body_len, 3u + 28u);
  // The name is given in capitals on purpose: header lookup must not depend on case. The finalize
  // body carries the same session id as the chunk's header.
  EXPECT_EQ(log[1].header("X-SESSION-ID"), (*log[2].json)["session_id"].get<std::string>());
  EXPECT_EQ(log[1].header("content-type"), "application/octet-stream");
  EXPECT_EQ(log[2].status, 200);
  EXPECT_FALSE(log[2].fault);

  // Emptying the log here lets the count further down cover only the two challenge requests.
  server.clear_requests();
  // The rule may fire twice but is used once before clear_faults. The 200 that follows therefore
  // shows that the rule was removed, not that it had run out.
  server.reply_with("POST", "/v2/download/", 503, {{"error", "busy"}}, 2);
  httplib::Client client(server.url());
  const std::string body = Json{{"drop_key", key}}.dump();
  auto busy = client.Post("/v2/download/challenge", body, "application/json");
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, R"({"error":"busy"})");
  EXPECT_EQ(busy->get_header_value("Content-Type"), "application/json");
  server.clear_faults();
  EXPECT_EQ(client.Post("/v2/download/challenge", body, "application/json")->status, 200);
  const auto after = server.requests();
  // A request answered by a fault is logged like one that reached its route, so both appear, in
  // order.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].fault, "status");
  EXPECT_EQ(after[0].status, 503);
  EXPECT_FALSE(after[1].fault);
}

TEST(Program, FixtureRulesForRepliesThatLieGrowOrMove) {
  DevServer server;
  const DropSealer sealer("pw");
  const std::string key = put_sealed(server, sealer, {"abc"});
  httplib::Client client(server.url());
  const std::string challenge = Json{{"drop_key", key}}.dump();

  const std::string huge_params(100000, '9');
  server.patch_reply("POST", "/v2/download/challenge", {{"argon2_params_str", huge_params}});
  auto patched = client.Post("/v2/download/challenge", challenge, "application/json");
  ASSERT_EQ(patched->status, 200);
  EXPECT_EQ(Json::parse(patched->body)["argon2_params_str"], huge_params);
  // The salt was not in the patch, so its real value shows that the reply came from the route and
  // only the named member was replaced.
  EXPECT_EQ(Json::parse(patched->body)["salt_b64"], sealer.salt_b64());

  for (const auto framing : {DevServer::Framing::content_length, DevServer::Framing::chunked}) {
    const bool with_length = framing == DevServer::Framing::content_length;
    SCOPED_TRACE(with_length ? "with length" : "chunked");
    // 3 << 20 is 3145728 bytes. The request below carries no session header, and status 203 tells
    // the rule's reply from one the route would give.
    server.big_reply("GET", "/v2/download/chunk/", 3u << 20, framing, 203);
    auto big = client.Get("/v2/download/chunk/0");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 203);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of 3 MiB each.
    EXPECT_TRUE(big->body == std::string(3u << 20, 'x'));
    EXPECT_EQ(big->has_header("Content-Length"), with_length);
  }

  // A second server with its own storage and log makes it visible where the redirected request
  // ended up.
  DevServer other;
  server.redirect_to("POST", "/v2/download/challenge", other.url() + "/v2/download/challenge");
  client.set_follow_location(true);
  auto moved = client.Post("/v2/download/challenge", challenge, "application/json");
  EXPECT_EQ(moved->status, 404);  // the other server has no such drop
  const auto there = other.requests();
  ASSERT_EQ(there.size(), 1u);
  // The JSON body must arrive there unchanged, so the redirect has to keep the body of the
  // request.
  EXPECT_EQ(there[0].json, Json({{"drop_key", key}}));

  // The plain check the sealer made opens the drop; any other does not.
  EXPECT_EQ(server.start_download(key, std::string(32, 'c')), 404);
  // The wrong check was tried first, so this 200 also shows that a failed start does not use up a
  // single-use drop.
  EXPECT_EQ(server.start_download(key, sealer.check()), 200);
}

}  // namespace
}  // namespace hushpost::e2e
