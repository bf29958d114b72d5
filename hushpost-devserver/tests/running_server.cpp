// Test helpers for the in-process service.
#include "running_server.hpp"

#include <gtest/gtest.h>

#include "hushpost/base64.hpp"
#include "hushpost/proof.hpp"
#include "hushpost/random.hpp"

namespace hushpost::devserver::testing {

// Tests take this configuration as a base and change single fields before handing it to
// RunningServer, as the test without controls does.
DevServerConfig test_config(const ManualClock& clock) {
  DevServerConfig config;
  // Port 0 lets the system pick a free port, so several servers can run side by side in one
  // process. RunningServer::client() asks the server which port it got.
  config.listen = ListenAddress{"127.0.0.1", 0, false};
  config.test_controls = true;
  // The function shares its counter with the ManualClock, so an advance() made after the server
  // has started is still seen by it.
  config.clock = clock.clock();
  config.warn = [](const std::string&) {};
  return config;
}

// Opening happens on the calling thread, so a failure reaches the test as an exception before any
// thread exists.
RunningServer::RunningServer(DevServerConfig config) {
  auto server = DevServer::open(std::move(config));
  if (!server) {
    throw std::runtime_error("DevServer::open: " + server.error());
  }
  server_ = std::move(*server);
  // The thread uses server_ through this, so server_ must be set first and the object must stay
  // where it is. The deleted copy operations keep it there.
  thread_ = std::thread([this] { server_->run(); });
}

// Destroying a std::thread that is still joinable ends the process, so the destructor has to go
// through stop().
RunningServer::~RunningServer() { stop(); }

void RunningServer::stop() {
  // After the join the thread is no longer joinable. A test may therefore call stop() itself, and
  // the destructor's second call does nothing.
  if (thread_.joinable()) {
    // run() has to be told to end before the join, which would otherwise wait for it forever.
    server_->stop();
    thread_.join();
  }
}

httplib::Client RunningServer::client() const {
  httplib::Client client("127.0.0.1", server_->port());
  // The limit of 10 seconds makes a missing reply fail the request instead of hanging the test. A
  // test that expects a long transfer raises it.
  client.set_read_timeout(10, 0);
  return client;
}

std::string random_text(std::size_t n) {
  auto bytes = crypto::random_bytes(n);
  // The bytes are copied into the returned string, which must outlive the local buffer. They can
  // include zero bytes, so callers have to go by size().
  return std::string(crypto::as_text(*bytes));
}

TestDrop make_drop(std::size_t chunk_count, std::size_t chunk_len) {
  TestDrop drop;
  drop.check = random_text(32);
  drop.chunk_size = static_cast<std::int64_t>(chunk_len);
  for (std::size_t i = 0; i < chunk_count; ++i) {
    // An envelope is 28 bytes longer than its plaintext chunk, so make_drop(1, 1000) yields one
    // chunk of 1028 bytes while chunk_size stays 1000.
    drop.chunks.push_back(random_text(chunk_len + 28));
  }
  return drop;
}

// Metadata, sealed check and salt are random on every call; only the plain check comes from the
// drop, because a later proof must match it. A test that compares stored fields must keep the
// returned object instead of calling this again.
Json init_request(const TestDrop& drop, std::int64_t now) {
  return {
      {"encrypted_metadata_b64", crypto::base64_encode(crypto::as_bytes(random_text(60)))},
      {"encrypted_check_b64", crypto::base64_encode(crypto::as_bytes(random_text(60)))},
      {"plaintext_check_b64", crypto::base64_encode(crypto::as_bytes(drop.check))},
      {"salt_b64", crypto::base64_encode(crypto::as_bytes(random_text(32)))},
      {"argon2_params_str", "m=65536,t=3,p=4"},
      {"chunk_size", drop.chunk_size},
      {"chunk_count", drop.chunks.size()},
      {"expires_at_unix", now + drop.expires_in},
      {"multi_use", drop.multi_use},
  };
}

httplib::Result post_json(httplib::Client& client, const std::string& path, const Json& body) {
  return client.Post(path.c_str(), body.dump(), "application/json");
}

httplib::Result put_chunk(httplib::Client& client, const std::string& session,
                          const std::string& index, const std::string& body) {
  const httplib::Headers headers = {{"X-Session-Id", session}};
  return client.Put(("/v2/upload/chunk/" + index).c_str(), headers, body,
                    "application/octet-stream");
}

httplib::Result get_chunk(httplib::Client& client, const std::string& session,
                          const std::string& index) {
  const httplib::Headers headers = {{"X-Session-Id", session}};
  return client.Get(("/v2/download/chunk/" + index).c_str(), headers);
}

Json body_json(const httplib::Result& result) {
  if (!result) {
    ADD_FAILURE() << "request failed: " << httplib::to_string(result.error());
    return Json();
  }
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing.
  return Json::parse(result->body, nullptr, false);
}

std::string upload(httplib::Client& client, const TestDrop& drop, std::int64_t now) {
  auto init = post_json(client, "/v2/upload/init", init_request(drop, now));
  EXPECT_TRUE(init && init->status == 200) << (init ? init->body : "no reply");
  const Json ids = body_json(init);
  // Every later request of the upload is tied to init by this session id, while the drop key is
  // what the caller needs for downloads.
  const std::string session = ids.value("session_id", "");
  for (std::size_t i = 0; i < drop.chunks.size(); ++i) {
    auto put = put_chunk(client, session, std::to_string(i), drop.chunks[i]);
    EXPECT_TRUE(put && put->status == 200) << (put ? put->body : "no reply");
  }
  auto fin = post_json(client, "/v2/upload/finalize", {{"session_id", session}});
  EXPECT_TRUE(fin && fin->status == 200) << (fin ? fin->body : "no reply");
  // The two fallbacks differ on purpose: if both replies lacked the key, "" and "?" would still
  // not compare equal.
  EXPECT_EQ(body_json(fin).value("drop_key", ""), ids.value("drop_key", "?"));
  return ids.value("drop_key", "");
}

httplib::Result start_download(httplib::Client& client, const std::string& drop_key,
                               const std::string& check) {
  auto challenge = post_json(client, "/v2/download/challenge", {{"drop_key", drop_key}});
  EXPECT_TRUE(challenge && challenge->status == 200)
      << (challenge ? challenge->body : "no reply");
  const Json c = body_json(challenge);
  const auto nonce = crypto::base64_decode(c.value("challenge_nonce_b64", ""));
  // The test already knows the plain check, so the proof is made from it directly and the sealed
  // check in the reply is ignored. A wrong check goes through the same steps and shows in the
  // start reply.
  const auto proof = crypto::compute_download_proof(crypto::as_bytes(check), *nonce);
  return post_json(client, "/v2/download/start",
                   {{"drop_key", drop_key},
                    {"challenge_token", c.value("challenge_token", "")},
                    {"proof_b64", crypto::base64_encode(proof)}});
}

std::string open_session(httplib::Client& client, const std::string& drop_key,
                         const std::string& check) {
  auto start = start_download(client, drop_key, check);
  EXPECT_TRUE(start && start->status == 200) << (start ? start->body : "no reply");
  return body_json(start).value("session_id", "");
}

}  // namespace hushpost::devserver::testing
