// The download handshake: challenge, key, local password check, proof, session, metadata;
// or the same drop opened again from a saved state.
#include "download/download_open.hpp"

#include <chrono>
#include <utility>

#include "download/saved_name.hpp"
#include "hushpost/base64.hpp"
#include "hushpost/proof.hpp"
#include "service/json_exchange.hpp"
#include "service/routes.hpp"
#include "shared/checked_key.hpp"
#include "wire/records.hpp"

namespace hushpost {
namespace {

// A Base64 member of a reply, decoded; a bad one is wrapped in "decode <member>".
Result<crypto::Bytes> decode_member(std::string_view member, std::string_view text) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes) {
    return fail(
        Error::msg("invalid standard Base64 text").context("decode " + std::string(member)));
  }
  return std::move(*bytes);
}

// The start reply: 404 and 423 have messages of their own.
Result<DownloadStartResp> read_start_reply(Reply reply, const Route& route) {
  if (reply.status == 404) return fail(std::string(NOT_FOUND_MESSAGE));
  if (reply.status == 423) {
    if (reply.body_error) return fail(std::move(*reply.body_error).context("parse 423 body"));
    auto body = read_json<ApiError>(reply.body);
    if (!body) return fail(Error::msg(body.error()).context("parse 423 body"));
    return fail(
        Error::msg(locked_message(body->retry_after_secs)).of_kind(FailureKind::drop_locked));
  }
  if (!reply.success()) return fail(read_error(std::move(reply), route.failure_label));
  return parse_reply<DownloadStartResp>(std::move(reply), route);
}

// The check value that the challenge's sealed check holds under `key`; none when the key
// does not open it (a wrong password).
Result<std::optional<crypto::SecretBytes>> open_check(const DownloadChallengeResp& challenge,
                                                      const crypto::PasswordKey& key) {
  auto sealed_check = decode_member("encrypted_check_b64", challenge.encrypted_check_b64);
  if (!sealed_check) return fail(std::move(sealed_check.error()));
  auto check = key.decrypt_auth_check(*sealed_check);
  if (!check) return std::optional<crypto::SecretBytes>();
  return std::optional<crypto::SecretBytes>(std::move(*check));
}

// The proof made with the check value, and the start request that opens a session.
Result<DownloadStartResp> send_start(const RemoteDrop& remote,
                                     const DownloadChallengeResp& challenge,
                                     const crypto::SecretBytes& check) {
  auto nonce = decode_member("challenge_nonce_b64", challenge.challenge_nonce_b64);
  if (!nonce) return fail(std::move(nonce.error()));
  const crypto::Bytes proof = crypto::compute_download_proof(check.view(), *nonce);

  const Route start_route = routes::download_start();
  auto reply = send_json(
      remote.client, remote.server, start_route,
      DownloadStartReq{remote.drop_key, challenge.challenge_token, crypto::base64_encode(proof)});
  if (!reply) return fail(std::move(reply.error()));
  return read_start_reply(std::move(*reply), start_route);
}

// The check opened under the key (a wrong password fails here, before anything more is
// sent), the proof, and the start request that opens a session.
Result<DownloadStartResp> start_session(const RemoteDrop& remote,
                                        const DownloadChallengeResp& challenge,
                                        const crypto::PasswordKey& key) {
  auto check = open_check(challenge, key);
  if (!check) return fail(std::move(check.error()));
  if (!*check) return fail(std::string(NOT_FOUND_MESSAGE));
  return send_start(remote, challenge, **check);
}

// A 404 here means the service does not know the drop key.
Result<DownloadChallengeResp> ask_challenge(const RemoteDrop& remote) {
  auto challenge =
      post_json<DownloadChallengeResp>(remote.client, remote.server, routes::download_challenge(),
                                       DownloadChallengeReq{remote.drop_key});
  if (!challenge && challenge.error().kind() == FailureKind::not_found) {
    return fail(std::move(challenge.error()).of_kind(FailureKind::drop_not_found));
  }
  return challenge;
}

// The metadata opened and read, with the rule that a compressed drop declares its size.
Result<MetadataPlaintext> open_metadata(const crypto::PasswordKey& key,
                                        const std::string& encrypted_metadata_b64) {
  auto sealed_metadata = decode_member("encrypted_metadata_b64", encrypted_metadata_b64);
  if (!sealed_metadata) return fail(std::move(sealed_metadata.error()));
  auto metadata_json = key.decrypt_metadata(*sealed_metadata);
  if (!metadata_json) return step_failed("decrypt metadata", metadata_json.error());
  auto metadata = read_json<MetadataPlaintext>(crypto::as_text(*metadata_json));
  if (!metadata) return fail(Error::msg(metadata.error()).context("parse metadata JSON"));
  if (metadata->compression == "br" && !metadata->file_size) {
    return fail(
        "metadata declares compression but is missing file_size \u2014 cannot bound "
        "decompression");
  }
  return std::move(*metadata);
}

// The session the start reply opened, under `key`.
Result<OpenedDrop> opened_session(crypto::PasswordKey key, const DownloadChallengeResp& challenge,
                                  const DownloadStartResp& start) {
  auto metadata = open_metadata(key, start.encrypted_metadata_b64);
  if (!metadata) return fail(std::move(metadata.error()));
  return OpenedDrop{
      .key = std::move(key),
      .session_id = start.session_id,
      .chunk_count = static_cast<std::uint32_t>(start.chunk_count),
      .multi_use = start.multi_use,
      .expires_at_unix = start.expires_at_unix,
      .file_size = metadata->file_size,
      .compressed = metadata->compression == "br",
      .name = default_output_path(metadata->filename).string(),
      .opening = DropOpening{challenge.salt_b64, challenge.argon2_params_str,
                             start.encrypted_metadata_b64, start.chunk_count},
      .resume = {},
  };
}

}  // namespace

std::string locked_message(std::optional<std::int64_t> retry_after_secs) {
  const std::string prefix = "another download is in progress for this drop; try again in ";
  if (retry_after_secs && *retry_after_secs >= 1) {
    // Rounded up to whole minutes, without overflow near the top of the range.
    const std::int64_t minutes = *retry_after_secs / 60 + (*retry_after_secs % 60 != 0 ? 1 : 0);
    return prefix + "~" + std::to_string(minutes) + " minute(s)";
  }
  return prefix + "a few minutes";
}

Result<OpenedDrop> open_drop(const RemoteDrop& remote, SecretText password,
                             const PasswordRetry& retry) {
  auto challenge = ask_challenge(remote);
  if (!challenge) return fail(std::move(challenge.error()));
  auto asked_at = std::chrono::steady_clock::now();
  for (;;) {
    auto key = derive_key(std::move(password), challenge->salt_b64, challenge->argon2_params_str);
    if (!key) return fail(std::move(key.error()));
    auto check = open_check(*challenge, *key);
    if (!check) return fail(std::move(check.error()));
    if (*check) {
      auto start = send_start(remote, *challenge, **check);
      if (!start) return fail(std::move(start.error()));
      return opened_session(std::move(*key), *challenge, *start);
    }
    // A wrong password: nothing was sent for it, and the next entry answers the same
    // challenge while its token is still good.
    auto next = next_entry(retry.ask_again, NOT_FOUND_MESSAGE);
    if (!next) return fail(std::move(next.error()));
    password = std::move(*next);
    if (std::chrono::steady_clock::now() - asked_at >= retry.challenge_reuse) {
      challenge = ask_challenge(remote);
      if (!challenge) return fail(std::move(challenge.error()));
      asked_at = std::chrono::steady_clock::now();
    }
  }
}

Result<OpenedDrop> reopen_drop(const RemoteDrop& remote, const crypto::PasswordKey& key) {
  auto challenge = ask_challenge(remote);
  if (!challenge) return fail(std::move(challenge.error()));
  auto start = start_session(remote, *challenge, key);
  if (!start) return fail(std::move(start.error()));
  return opened_session(key, *challenge, *start);
}

Result<OpenedDrop> open_saved_drop(SecretText password, const ResumeState& saved,
                                   const PasswordRetry& retry) {
  auto sealed = crypto::base64_decode(saved.encrypted_metadata_b64);
  if (!sealed) return fail(std::string(NOT_FOUND_MESSAGE));
  // The saved metadata opens only under the right key: a wrong password is caught here,
  // before anything is sent.
  auto key = derive_checked_key(
      std::move(password), saved.salt_b64, saved.argon2_params_str,
      [&](const crypto::PasswordKey& k) { return k.decrypt_metadata(*sealed).has_value(); },
      retry.ask_again, NOT_FOUND_MESSAGE);
  if (!key) return fail(std::move(key.error()));
  auto metadata = open_metadata(*key, saved.encrypted_metadata_b64);
  if (!metadata) return fail(std::move(metadata.error()));
  const bool compressed = metadata->compression == "br";
  return OpenedDrop{
      .key = std::move(*key),
      .session_id = saved.session_id,
      .chunk_count = static_cast<std::uint32_t>(saved.chunk_count),
      .multi_use = saved.multi_use,
      .expires_at_unix = saved.expires_at_unix,
      .file_size = metadata->file_size,
      .compressed = compressed,
      .name = default_output_path(metadata->filename).string(),
      .opening = DropOpening{saved.salt_b64, saved.argon2_params_str, saved.encrypted_metadata_b64,
                             saved.chunk_count},
      .resume = compressed
                    ? ResumePoint{}
                    : ResumePoint{saved.chunks_saved, saved.synced_length, saved.chunk_length},
  };
}

}  // namespace hushpost
