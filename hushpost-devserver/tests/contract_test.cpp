// The /v2 contract, spoken by hand: proof, 404 and 423 rules, single use and the multi-use
// cap, expiry, restarts, parallel uploads and malformed requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "drop_service.hpp"
#include "hushpost/base64.hpp"
#include "hushpost/proof.hpp"
#include "running_server.hpp"
#include "service/protocol.hpp"
#include "support/temp_dir.hpp"

namespace hushpost::devserver::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a server, a clock and a client of its own, so no drop carries over from one test
// to the next. Members are built in the order they are declared and destroyed in reverse: server_
// is configured from clock_ and client_ comes from server_, so moving one above what it needs
// would use an object not yet built.
class ContractTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  RunningServer server_{test_config(clock_)};
  httplib::Client client_ = server_.client();

  [[nodiscard]] std::int64_t now() const { return clock_.now(); }
  // Asks the service object directly instead of going over HTTP. The list holds uploads not yet
  // finalized as well as finished drops, so an empty result shows that a refused init left nothing
  // behind.
  [[nodiscard]] Json drops() { return server_.server().service().describe_drops(); }
};

// Checks a refusal in full: status, exact content type and the `error` text. The ASSERTs return
// from this helper and not from the calling test, which goes on to its next line after a failure
// here. Parsing runs without exceptions, so a body that is not JSON comes back as a discarded
// value and fails the is_object check with the body printed.
void expect_api_error(const httplib::Result& result, int status, const std::string& error) {
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, status) << result->body;
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  const Json body = Json::parse(result->body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << result->body;
  EXPECT_EQ(body.value("error", ""), error) << result->body;
}

// Walks one single-use drop through the whole contract: init, chunks, finalize, challenge, start,
// chunks, complete. Values sent in init are compared with what the later replies give back, so a
// field that is changed or re-encoded on the way shows up.
TEST_F(ContractTest, UploadedDropDownloadsExactlyAndOnlyOnce) {
  TestDrop drop = make_drop(3);
  drop.chunks[2] = random_text(28 + 7);  // a short last chunk
  const Json init = init_request(drop, now());
  auto init_reply = post_json(client_, "/v2/upload/init", init);
  ASSERT_EQ(init_reply->status, 200) << init_reply->body;
  const std::string drop_key = body_json(init_reply)["drop_key"];
  const std::string session = body_json(init_reply)["session_id"];
  // The two ids have separate uses: session_id goes with the chunk and finalize requests, drop_key
  // with the later challenge and start. One value for both would let a holder of the drop key
  // write to the upload.
  EXPECT_NE(drop_key, session);

  // Any order is fine.
  for (const char* index : {"2", "0", "1"}) {
    // The index picks both the route and the body, so chunk 2, the short one, arrives first. The
    // download below reads 0, 1, 2 and compares each one, which fails if chunks are kept by
    // arrival instead of by index.
    auto put = put_chunk(client_, session, index, drop.chunks[std::stoul(index)]);
    ASSERT_EQ(put->status, 200) << put->body;
  }
  auto fin = post_json(client_, "/v2/upload/finalize", {{"session_id", session}});
  ASSERT_EQ(fin->status, 200);
  // Comparing the whole object means an extra member in the reply fails too, not just a wrong
  // drop_key.
  EXPECT_EQ(body_json(fin), Json({{"drop_key", drop_key}}));

  auto challenge = post_json(client_, "/v2/download/challenge", {{"drop_key", drop_key}});
  ASSERT_EQ(challenge->status, 200);
  const Json c = body_json(challenge);
  EXPECT_EQ(c["encrypted_check_b64"], init["encrypted_check_b64"]);
  EXPECT_EQ(c["salt_b64"], init["salt_b64"]);
  EXPECT_EQ(c["argon2_params_str"], init["argon2_params_str"]);
  EXPECT_EQ(crypto::base64_decode(c["challenge_nonce_b64"].get<std::string>())->size(), 32u);

  auto start = start_download(client_, drop_key, drop.check);
  ASSERT_EQ(start->status, 200) << start->body;
  const Json s = body_json(start);
  EXPECT_EQ(s["encrypted_metadata_b64"], init["encrypted_metadata_b64"]);
  EXPECT_EQ(s["chunk_count"], 3);
  EXPECT_EQ(s["multi_use"], false);
  EXPECT_EQ(s["expires_at_unix"], init["expires_at_unix"]);
  const std::string download = s["session_id"];

  for (std::size_t i = 0; i < 3; ++i) {
    auto chunk = get_chunk(client_, download, std::to_string(i));
    ASSERT_EQ(chunk->status, 200);
    EXPECT_EQ(chunk->body, drop.chunks[i]) << "chunk " << i;
    EXPECT_EQ(chunk->get_header_value("Content-Type"), "application/octet-stream");
  }
  // Reading the last chunk does not end the download; this request does. For a single-use drop it
  // also removes the drop, which the checks below rely on.
  ASSERT_EQ(post_json(client_, "/v2/download/complete", {{"session_id", download}})->status, 200);

  // Single use: the drop is gone, and so is the session.
  expect_api_error(post_json(client_, "/v2/download/challenge", {{"drop_key", drop_key}}), 404,
                   "drop not found");
  expect_api_error(get_chunk(client_, download, "0"), 404, "download session not found");
  EXPECT_TRUE(drops().empty());
}

// With a chunk_count of 0 there is nothing to put before finalize, and the drop must still open
// with the right proof.
TEST_F(ContractTest, EmptyDropHasNoChunks) {
  const TestDrop drop = make_drop(0);
  const std::string key = upload(client_, drop, now());
  auto start = start_download(client_, key, drop.check);
  ASSERT_EQ(start->status, 200);
  EXPECT_EQ(body_json(start)["chunk_count"], 0);
}

TEST_F(ContractTest, WrongProofIs404AndEveryTokenAnswersOnce) {
  const TestDrop drop = make_drop(1);
  const std::string key = upload(client_, drop, now());

  // A proof made from another check value, as from a wrong password.
  expect_api_error(start_download(client_, key, random_text(32)), 404, "wrong proof");

  // The challenge is fetched by hand here so that one token can be sent twice. Both requests carry
  // the very same body, so the change from 404 to 403 comes from the token having been spent and
  // not from the proof.
  auto challenge = post_json(client_, "/v2/download/challenge", {{"drop_key", key}});
  const Json c = body_json(challenge);
  // The proof is valid Base64 of 32 random bytes. It therefore gets past the format check, which
  // would answer 400, and is refused as a proof.
  const Json bad_start = {{"drop_key", key},
                          {"challenge_token", c["challenge_token"]},
                          {"proof_b64", crypto::base64_encode(crypto::as_bytes(random_text(32)))}};
  expect_api_error(post_json(client_, "/v2/download/start", bad_start), 404, "wrong proof");
  // The token was used up by the wrong proof.
  expect_api_error(post_json(client_, "/v2/download/start", bad_start), 403,
                   "challenge token is unknown, expired or already used");

  // A wrong proof costs nothing else: the right one still opens the drop.
  auto start = start_download(client_, key, drop.check);
  EXPECT_EQ(start->status, 200) << start->body;
}

TEST_F(ContractTest, StartRefusesWhatCannotBeDownloaded) {
  const TestDrop drop = make_drop(1);
  const std::string key = upload(client_, drop, now());
  const TestDrop other = make_drop(1);
  const std::string other_key = upload(client_, other, now());

  auto pending = post_json(client_, "/v2/upload/init", init_request(make_drop(1), now()));
  // This upload is never finalized. Its key must get the same answer as a key that was never given
  // out, so a challenge does not tell the two apart.
  const std::string unfinalized = body_json(pending)["drop_key"];

  expect_api_error(post_json(client_, "/v2/download/challenge", {{"drop_key", unfinalized}}), 404,
                   "drop not found");
  expect_api_error(post_json(client_, "/v2/download/challenge", {{"drop_key", "nope"}}), 404,
                   "drop not found");
  // A drop's directory is named after its key, as the restart tests show, so a key with path parts
  // in it has to end as an unknown drop like any other.
  expect_api_error(post_json(client_, "/v2/download/challenge", {{"drop_key", "../../etc"}}), 404,
                   "drop not found");

  // A token belongs to its own drop.
  auto challenge = post_json(client_, "/v2/download/challenge", {{"drop_key", other_key}});
  const Json c = body_json(challenge);
  const auto nonce = crypto::base64_decode(c["challenge_nonce_b64"].get<std::string>());
  // The proof joins the check value of `drop` with the nonce issued for `other_key`, so it is the
  // right answer for `key` to that nonce. What is left to refuse is the token, which was issued
  // for the other drop; hence 403 and not the 404 of a wrong proof.
  const auto proof = crypto::compute_download_proof(crypto::as_bytes(drop.check), *nonce);
  expect_api_error(post_json(client_, "/v2/download/start",
                             {{"drop_key", key},
                              {"challenge_token", c["challenge_token"]},
                              {"proof_b64", crypto::base64_encode(proof)}}),
                   403, "challenge token is unknown, expired or already used");

  // Tokens expire after five minutes.
  challenge = post_json(client_, "/v2/download/challenge", {{"drop_key", key}});
  const Json late = body_json(challenge);
  // One second past the 300 the token lives. The proof sent below is correct for its nonce, so age
  // alone accounts for the 403.
  clock_.advance(301);
  const auto late_nonce = crypto::base64_decode(late["challenge_nonce_b64"].get<std::string>());
  expect_api_error(
      post_json(client_, "/v2/download/start",
                {{"drop_key", key},
                 {"challenge_token", late["challenge_token"]},
                 {"proof_b64", crypto::base64_encode(crypto::compute_download_proof(
                                   crypto::as_bytes(drop.check), *late_nonce))}}),
      403, "challenge token is unknown, expired or already used");
}

// The drop is multi-use because this test completes a download and then starts another; a
// single-use drop would be gone by then. The clock moves only where the test advances it, so the
// waits can be compared to the second.
TEST_F(ContractTest, SecondDownloadIsLockedUntilTheFirstEndsOrGoesIdle) {
  TestDrop drop = make_drop(2);
  drop.multi_use = true;
  const std::string key = upload(client_, drop, now());
  const std::string first = open_session(client_, key, drop.check);

  auto locked = start_download(client_, key, drop.check);
  expect_api_error(locked, 423, "another download of this drop is in progress");
  EXPECT_EQ(body_json(locked)["retry_after_secs"], 1800);

  // The wait shrinks with time and starts over with every request of the open session.
  clock_.advance(1000);
  // The session was opened 1000 seconds ago and has made no request since: 1800 - 1000 = 800. The
  // chunk read on the next line renews it, and the wait is back at the full 1800.
  EXPECT_EQ(body_json(start_download(client_, key, drop.check))["retry_after_secs"], 800);
  ASSERT_EQ(get_chunk(client_, first, "0")->status, 200);
  EXPECT_EQ(body_json(start_download(client_, key, drop.check))["retry_after_secs"], 1800);

  // A client that went away without completing frees the drop after 30 idle minutes.
  clock_.advance(1800);
  // Exactly 1800 seconds after the last chunk read the lock is already free, so the limit itself
  // counts as idle. The test does not call purge first: starting a download is enough to take over
  // the lock.
  const std::string second = open_session(client_, key, drop.check);
  // The old session must end when the new one takes over, even though its drop still exists.
  // Otherwise two downloads of one drop would be open at the same time.
  expect_api_error(get_chunk(client_, first, "0"), 404, "download session not found");
  EXPECT_EQ(get_chunk(client_, second, "1")->body, drop.chunks[1]);

  // Completing ends the lock at once.
  ASSERT_EQ(post_json(client_, "/v2/download/complete", {{"session_id", second}})->status, 200);
  EXPECT_EQ(start_download(client_, key, drop.check)->status, 200);
}

// Two downloads on the first server and one on the second reach the cap of 3. If the count were
// kept in memory alone, the third download would count as the first and the challenge after it
// would still find the drop.
TEST(MultiUseCap, DropGoesAfterTheCapAndTheCountSurvivesRestarts) {
  ManualClock clock;
  const e2e::TempDir temp;
  const fs::path dir = temp.path() / "data";
  DevServerConfig config = test_config(clock);
  config.data_dir = dir;
  config.limits.multi_use_cap = 3;
  TestDrop drop = make_drop(1);
  drop.multi_use = true;

  // Opens, reads and completes. Without the complete request the session would stay open and the
  // next call would be answered 423 instead of getting a session.
  auto download_once = [&](httplib::Client& client, const std::string& key) {
    const std::string session = open_session(client, key, drop.check);
    EXPECT_EQ(get_chunk(client, session, "0")->body, drop.chunks[0]);
    EXPECT_EQ(post_json(client, "/v2/download/complete", {{"session_id", session}})->status, 200);
  };

  std::string key;
  {
    // The inner block destroys the first server before the second one opens the same data
    // directory; two at once are refused, as a test further down shows.
    RunningServer server(config);
    auto client = server.client();
    key = upload(client, drop, clock.now());
    download_once(client, key);
    download_once(client, key);
    EXPECT_EQ(server.server().service().describe_drops()[0]["download_count"], 2);
  }
  RunningServer server(config);
  auto client = server.client();
  download_once(client, key);
  expect_api_error(post_json(client, "/v2/download/challenge", {{"drop_key", key}}), 404,
                   "drop not found");
  // Reaching the cap must clear the disk as well, not just stop the service from answering for the
  // key.
  EXPECT_FALSE(fs::exists(dir / "drops" / key));
}

TEST_F(ContractTest, ExpiredDropsAndAbandonedUploadsArePurged) {
  TestDrop drop = make_drop(1);
  drop.expires_in = 100;
  const std::string key = upload(client_, drop, now());
  TestDrop slow = make_drop(2);
  // A day of lifetime keeps expiry out of the picture for this upload, so when it goes below, it
  // goes for being idle.
  slow.expires_in = 86400;
  auto pending = post_json(client_, "/v2/upload/init", init_request(slow, now()));
  const std::string pending_session = body_json(pending)["session_id"];
  ASSERT_EQ(drops().size(), 2u);

  // The clock now stands exactly at expires_at_unix, and that second already counts as expired.
  // The challenge refuses the drop before any purge has run here; purge then still finds it to
  // remove and returns 1, leaving the pending upload alone.
  clock_.advance(100);
  expect_api_error(post_json(client_, "/v2/download/challenge", {{"drop_key", key}}), 404,
                   "drop not found");
  EXPECT_EQ(server_.server().service().purge(), 1u);

  // An upload that makes progress stays; one left alone for an hour goes.
  clock_.advance(3000);
  // The upload has been idle for 3100 seconds, under the hour, and this chunk starts the count
  // again. After 3000 more it is 6100 seconds old but idle for 3000, so purge returns 0. Another
  // 600 make it exactly 3600, and purge takes it.
  ASSERT_EQ(put_chunk(client_, pending_session, "0", random_text(100))->status, 200);
  clock_.advance(3000);
  EXPECT_EQ(server_.server().service().purge(), 0u);
  clock_.advance(600);
  EXPECT_EQ(server_.server().service().purge(), 1u);
  EXPECT_TRUE(drops().empty());
  expect_api_error(put_chunk(client_, pending_session, "1", random_text(100)), 404,
                   "upload session not found");
}

// The drop expires after 10 seconds and the clock moves 20, yet purge must leave it while a
// download session is open, or a slow download would lose its remaining chunks halfway.
TEST_F(ContractTest, OpenDownloadOutlivesExpiry) {
  TestDrop drop = make_drop(1);
  drop.expires_in = 10;
  const std::string key = upload(client_, drop, now());
  const std::string session = open_session(client_, key, drop.check);
  clock_.advance(20);
  EXPECT_EQ(server_.server().service().purge(), 0u);
  EXPECT_EQ(get_chunk(client_, session, "0")->body, drop.chunks[0]);
}

TEST(Restart, FinalizedDropsSurviveAndUnfinishedUploadsDoNot) {
  ManualClock clock;
  const e2e::TempDir temp;
  const fs::path dir = temp.path() / "data";
  DevServerConfig config = test_config(clock);
  config.data_dir = dir;
  const TestDrop drop = make_drop(3, 5000);
  std::string key;
  std::string pending_key;
  {
    RunningServer server(config);
    auto client = server.client();
    key = upload(client, drop, clock.now());
    auto pending = post_json(client, "/v2/upload/init", init_request(make_drop(2), clock.now()));
    pending_key = body_json(pending)["drop_key"];
    const std::string session = body_json(pending)["session_id"];
    ASSERT_EQ(put_chunk(client, session, "0", random_text(128))->status, 200);
    // Shows that the unfinished upload did reach the disk. Without this, the check after the
    // restart that its directory is gone would pass even if it had never been created.
    ASSERT_TRUE(fs::exists(dir / "drops" / pending_key));
  }
  RunningServer server(config);
  auto client = server.client();
  EXPECT_FALSE(fs::exists(dir / "drops" / pending_key));
  const std::string session = open_session(client, key, drop.check);
  for (std::size_t i = 0; i < drop.chunks.size(); ++i) {
    EXPECT_EQ(get_chunk(client, session, std::to_string(i))->body, drop.chunks[i]);
  }
}

TEST(Restart, SecondServerOnTheSameDataDirectoryIsRefused) {
  ManualClock clock;
  const e2e::TempDir temp;
  const fs::path dir = temp.path() / "data";
  DevServerConfig config = test_config(clock);
  config.data_dir = dir;
  RunningServer first(config);
  // Opened directly, not through RunningServer, so the error can be read. `first` has to stay
  // alive until then, since it is what holds the directory. The check searches for part of the
  // text, which leaves room for details around it.
  auto second = DevServer::open(config);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("in use by another hushpost-devserver"), std::string::npos);
}

// Four workers share one upload session and split the 16 chunks by stride: worker 1 sends 1, 5, 9
// and 13. No index is sent twice, so a chunk that differs on download points to uploads disturbing
// each other.
TEST_F(ContractTest, FourParallelChunkUploadsAllLand) {
  const TestDrop drop = make_drop(16, 256 * 1024);
  auto init = post_json(client_, "/v2/upload/init", init_request(drop, now()));
  const std::string session = body_json(init)["session_id"];
  const std::string key = body_json(init)["drop_key"];

  std::vector<std::future<void>> workers;
  for (std::size_t w = 0; w < 4; ++w) {
    // `w` is captured by value because the loop changes it while the workers run. The rest is
    // captured by reference, which holds because the test waits for every worker before those
    // variables go.
    workers.push_back(std::async(std::launch::async, [&, w] {
      // Each worker needs its own client: a single httplib client sends one request at a time over
      // its connection, which would put the uploads in a row.
      auto client = server_.client();
      for (std::size_t i = w; i < drop.chunks.size(); i += 4) {
        auto put = put_chunk(client, session, std::to_string(i), drop.chunks[i]);
        EXPECT_TRUE(put && put->status == 200) << "chunk " << i;
      }
    }));
  }
  for (auto& w : workers) {
    // Waits for the worker and rethrows what it threw. Finalize has to come after all four, as it
    // answers 409 while chunks are outstanding.
    w.get();
  }
  ASSERT_EQ(post_json(client_, "/v2/upload/finalize", {{"session_id", session}})->status, 200);
  const std::string download = open_session(client_, key, drop.check);
  for (std::size_t i = 0; i < drop.chunks.size(); ++i) {
    EXPECT_EQ(get_chunk(client_, download, std::to_string(i))->body, drop.chunks[i]);
  }
}

// The service reads the protocol on its own, but the largest chunk it holds is the largest a
// client's download takes in: neither may refuse a drop that the other handles.
static_assert(MAX_CHUNK_SIZE == static_cast<std::int64_t>(hushpost::LARGEST_CHUNK),
              "the local service's largest chunk differs from the client's LARGEST_CHUNK");

TEST_F(ContractTest, MalformedInitIsRefusedAndStoresNothing) {
  const Json valid = init_request(make_drop(1), now());
  // Returns the valid request with one member replaced, as text. It works on a copy, so each case
  // has a single fault and the expected error can name that field.
  auto with = [&valid](const char* name, Json value) {
    Json j = valid;
    j[name] = std::move(value);
    return j.dump();
  };
  auto without = [&valid](const char* name) {
    Json j = valid;
    j.erase(name);
    return j.dump();
  };
  const std::string dumped = valid.dump();
  // Bodies are text because some cases cannot be held in a Json object: the duplicate case puts a
  // second `chunk_size` in front of the dumped request with its opening brace cut off. An empty
  // `error` asks just for a 400 with some `error` member. Several values sit one step past a
  // limit: 9223372036854775808 is 2^63, one above the largest int64, and 67108865 is 64 MiB plus
  // one. 100.0 is refused although it is whole, because it is written as a fraction.
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"not JSON", "{", ""},
      {"trailing text", dumped + "x", ""},
      {"two values", dumped + dumped, ""},
      {"array", "[1]", "expected a JSON object"},
      {"duplicate member",
       "{\"chunk_size\":1," + dumped.substr(1), "duplicate field `chunk_size`"},
      {"missing member", without("salt_b64"), "missing field `salt_b64`"},
      {"null text", with("salt_b64", nullptr), "`salt_b64` must be a string"},
      {"number in quotes", with("chunk_count", "1"), "`chunk_count` must be an integer"},
      {"fraction", with("chunk_size", 100.0), "`chunk_size` must be an integer"},
      {"beyond int64", with("expires_at_unix", 9223372036854775808ull),
       "`expires_at_unix` is out of range"},
      {"boolean as number", with("multi_use", 1), "`multi_use` must be true or false"},
      {"Base64 without padding", with("salt_b64", "AAAAAA"),
       "`salt_b64` is not valid standard Base64"},
      {"URL-safe Base64", with("plaintext_check_b64", "ab-_"),
       "`plaintext_check_b64` is not valid standard Base64"},
      {"Base64 with a blank", with("encrypted_check_b64", "AAAA AAAA"),
       "`encrypted_check_b64` is not valid standard Base64"},
      {"Base64 with stray bits", with("encrypted_metadata_b64", "AB=="),
       "`encrypted_metadata_b64` is not valid standard Base64"},
      {"params that do not parse", with("argon2_params_str", "m=1024,t=0"),
       "`argon2_params_str`: invalid argon2 params: time cost is too small"},
      {"params not a string", with("argon2_params_str", 5),
       "`argon2_params_str` must be a string"},
      {"negative chunk size", with("chunk_size", -1),
       "`chunk_size` must be between 0 and 67108864"},
      {"chunk size over 64 MiB", with("chunk_size", 67108865),
       "`chunk_size` must be between 0 and 67108864"},
      {"negative chunk count", with("chunk_count", -1),
       "`chunk_count` must be between 0 and 4294967296"},
      {"expiry now", with("expires_at_unix", now()), "`expires_at_unix` is not in the future"},
      {"expiry past seven days", with("expires_at_unix", now() + 7 * 86400 + 1),
       "`expires_at_unix` is more than 604800 seconds ahead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent as raw text and not through post_json, since some of these bodies are not JSON at all.
    auto reply = client_.Post("/v2/upload/init", c.body, "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << reply->body;
    const Json body = Json::parse(reply->body, nullptr, false);
    ASSERT_TRUE(body.contains("error")) << reply->body;
    if (!c.error.empty()) {
      EXPECT_EQ(body["error"], c.error);
    }
  }
  // Has to come before the accepted requests below, which do store drops.
  EXPECT_TRUE(drops().empty());

  // The limits themselves are accepted.
  EXPECT_EQ(post_json(client_, "/v2/upload/init", Json::parse(with("chunk_size", 67108864)))->status,
            200);
  EXPECT_EQ(post_json(client_, "/v2/upload/init",
                      Json::parse(with("expires_at_unix", now() + 7 * 86400)))
                ->status,
            200);
}

TEST_F(ContractTest, MalformedChunkUploadsAreRefusedAndStoreNothing) {
  // Two chunks with a chunk_size of 100, so a body may have from 28 to 128 bytes and the valid
  // indexes are 0 and 1. The cases below step just outside: 27 and 129 bytes, index 2.
  TestDrop drop = make_drop(2, 100);
  auto init = post_json(client_, "/v2/upload/init", init_request(drop, now()));
  const std::string session = body_json(init)["session_id"];
  const std::string key = body_json(init)["drop_key"];

  // Each row has one fault, with the other parts valid, so the order of the service's checks does
  // not matter to the result. A `session` of nullopt sends no header at all, unlike an unknown
  // one, which gets 404. Spellings such as "01" and "+1" are refused although they would parse as
  // 1, and 4294967296 is 2^32, one above the largest 32-bit index.
  const struct {
    const char* name;
    std::optional<std::string> session;
    std::string index;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"no session header", std::nullopt, "0", random_text(128), 400,
       "missing X-Session-Id header"},
      {"unknown session", "x", "0", random_text(128), 404, "upload session not found"},
      {"leading zero", session, "01", random_text(128), 400, "invalid chunk index"},
      {"sign", session, "+1", random_text(128), 400, "invalid chunk index"},
      {"negative", session, "-1", random_text(128), 400, "invalid chunk index"},
      {"not a number", session, "a", random_text(128), 400, "invalid chunk index"},
      {"empty index", session, "", random_text(128), 400, "invalid chunk index"},
      {"over 32 bits", session, "4294967296", random_text(128), 400, "invalid chunk index"},
      {"index = chunk_count", session, "2", random_text(128), 400,
       "chunk index 2 is not below chunk_count 2"},
      {"shorter than an envelope", session, "0", random_text(27), 400,
       "chunk body is shorter than 28 bytes"},
      {"longer than chunk_size + 28", session, "0", random_text(129), 413,
       "chunk body is longer than chunk_size + 28 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (c.session) {
      headers.emplace("X-Session-Id", *c.session);
    }
    // Uses Put directly because the session header has to be left out in one case.
    auto reply = client_.Put(("/v2/upload/chunk/" + c.index).c_str(), headers, c.body,
                             "application/octet-stream");
    expect_api_error(reply, c.status, c.error);
  }
  auto admin = server_.client();
  // The /_test route looks at a stored chunk while the upload is still open, when no download
  // session could be had for it.
  EXPECT_EQ(admin.Get(("/_test/drops/" + key + "/chunks/0").c_str())->status, 404);
  // A finalize that comes too early is refused but does not end the session: the same session
  // takes both chunks and finalizes below.
  expect_api_error(post_json(client_, "/v2/upload/finalize", {{"session_id", session}}), 409,
                   "upload incomplete: 0 of 2 chunks stored");

  // The bounds themselves are accepted.
  EXPECT_EQ(put_chunk(client_, session, "0", random_text(28))->status, 200);
  EXPECT_EQ(put_chunk(client_, session, "1", random_text(128))->status, 200);
  EXPECT_EQ(post_json(client_, "/v2/upload/finalize", {{"session_id", session}})->status, 200);
  expect_api_error(post_json(client_, "/v2/upload/finalize", {{"session_id", session}}), 404,
                   "upload session not found");
}

TEST_F(ContractTest, MalformedDownloadRequestsAreRefused) {
  const TestDrop drop = make_drop(2);
  const std::string key = upload(client_, drop, now());
  const std::string session = open_session(client_, key, drop.check);

  expect_api_error(client_.Get("/v2/download/chunk/0"), 400, "missing X-Session-Id header");
  // A badly spelled index is a 400, while a well-formed index past the end is a 404. Uploads
  // differ here: there an index equal to chunk_count gets 400.
  expect_api_error(get_chunk(client_, session, "00"), 400, "invalid chunk index");
  expect_api_error(get_chunk(client_, session, "2"), 404, "no chunk 2 in this drop");
  expect_api_error(get_chunk(client_, "other", "0"), 404, "download session not found");
  // The token "t" was never issued, yet the answer is about the Base64. The format of the fields
  // is checked before the token is looked up, so a malformed request does not get the 403.
  expect_api_error(post_json(client_, "/v2/download/start",
                             {{"drop_key", key}, {"challenge_token", "t"}, {"proof_b64", "*"}}),
                   400, "`proof_b64` is not valid standard Base64");
  expect_api_error(post_json(client_, "/v2/download/challenge", {{"drop_key", 5}}), 400,
                   "`drop_key` must be a string");
  expect_api_error(post_json(client_, "/v2/download/complete", Json::object()), 400,
                   "missing field `session_id`");
  expect_api_error(post_json(client_, "/v2/download/complete", {{"session_id", "x"}}), 404,
                   "download session not found");
  // None of it disturbed the open session.
  EXPECT_EQ(get_chunk(client_, session, "1")->body, drop.chunks[1]);
}

TEST(Limits, BodiesOverTheLimitGetAnApiError) {
  ManualClock clock;
  DevServerConfig config = test_config(clock);
  config.limits.max_chunk_size = 1000;
  config.limits.max_json_body = 100;
  RunningServer server(config);
  auto client = server.client();
  // The session "x" is unknown and would get 404 on its own; the 413 shows that the size is
  // refused first. 2000 bytes is well over a chunk of 1000 and its envelope.
  auto huge = client.Put("/v2/upload/chunk/0", {{"X-Session-Id", "x"}}, std::string(2000, 'x'),
                         "application/octet-stream");
  expect_api_error(huge, 413, "request body too large");
  // 200 blanks and "{}" make 202 bytes of valid JSON. Were the limit of 100 not applied before
  // parsing, the reply would be a 400 about the `drop_key` field.
  expect_api_error(client.Post("/v2/download/challenge", std::string(200, ' ') + "{}",
                               "application/json"),
                   413, "request body larger than 100 bytes");
  // The path exists for POST, but a wrong method is answered like an unknown route, with 404 and
  // the same JSON error form as the rest of the API.
  expect_api_error(client.Get("/v2/upload/init"), 404, "no route GET /v2/upload/init");
}

}  // namespace
}  // namespace hushpost::devserver::testing
