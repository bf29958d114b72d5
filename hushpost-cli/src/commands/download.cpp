// The download handshake: challenge, key, local password check, proof, session, metadata;
// and the choice between a fresh download and one that goes on from a saved state.
#include "commands/download.hpp"

#include <unistd.h>

#include <ctime>
#include <iostream>

#include "commands/derive_limits.hpp"
#include "commands/key_derivation.hpp"
#include "common/printable.hpp"
#include "hushpost/base64.hpp"
#include "hushpost/proof.hpp"
#include "service/json_exchange.hpp"
#include "service/routes.hpp"
#include "wire/records.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

// A Base64 member of a reply, decoded; a bad one is wrapped in "decode <member>".
Result<crypto::Bytes> decode_member(std::string_view member, std::string_view text) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes) {
    return fail(Error::msg("invalid standard Base64 text").context("decode " + std::string(member)));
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
    return fail(locked_message(body->retry_after_secs));
  }
  if (!reply.success()) return fail(read_error(std::move(reply), route.failure_label));
  return parse_reply<DownloadStartResp>(std::move(reply), route);
}

Result<crypto::PasswordKey> derive_key(SecretText password, const std::string& salt_b64,
                                       const std::string& params) {
  if (auto affordable = check_derive_cost(salt_b64, params); !affordable) {
    return fail("argon2 derive: " + affordable.error().message());
  }
  // On a thread of its own, so that an interruption need not wait for it.
  KeyDerivation derivation(std::move(password), salt_b64, params);
  return derivation.join();
}

// The check opened under the key (a wrong password fails here, before anything more is
// sent), the proof, and the start request that opens a session.
Result<DownloadStartResp> start_session(const HttpClient& client, const std::string& server,
                                        const std::string& drop_key,
                                        const DownloadChallengeResp& challenge,
                                        const crypto::PasswordKey& key) {
  auto sealed_check = decode_member("encrypted_check_b64", challenge.encrypted_check_b64);
  if (!sealed_check) return fail(std::move(sealed_check.error()));
  auto check = key.decrypt_auth_check(*sealed_check);
  if (!check) return fail(std::string(NOT_FOUND_MESSAGE));

  auto nonce = decode_member("challenge_nonce_b64", challenge.challenge_nonce_b64);
  if (!nonce) return fail(std::move(nonce.error()));
  const crypto::Bytes proof = crypto::compute_download_proof(check->view(), *nonce);

  const Route start_route = routes::download_start();
  auto reply = send_json(
      client, server, start_route,
      DownloadStartReq{drop_key, challenge.challenge_token, crypto::base64_encode(proof)});
  if (!reply) return fail(std::move(reply.error()));
  return read_start_reply(std::move(*reply), start_route);
}

Result<DownloadChallengeResp> ask_challenge(const HttpClient& client, const std::string& server,
                                            const std::string& drop_key) {
  return post_json<DownloadChallengeResp>(client, server, routes::download_challenge(),
                                          DownloadChallengeReq{drop_key});
}

// The metadata opened and read, with the rule that a compressed drop declares its size.
Result<MetadataPlaintext> open_metadata(const crypto::PasswordKey& key,
                                        const std::string& encrypted_metadata_b64) {
  auto sealed_metadata = decode_member("encrypted_metadata_b64", encrypted_metadata_b64);
  if (!sealed_metadata) return fail(std::move(sealed_metadata.error()));
  auto metadata_json = key.decrypt_metadata(*sealed_metadata);
  if (!metadata_json) return fail("decrypt metadata: " + metadata_json.error());
  auto metadata = read_json<MetadataPlaintext>(crypto::as_text(*metadata_json));
  if (!metadata) return fail(Error::msg(metadata.error()).context("parse metadata JSON"));
  if (metadata->compression == "br" && !metadata->file_size) {
    return fail(
        "metadata declares compression but is missing file_size \u2014 cannot bound "
        "decompression");
  }
  return std::move(*metadata);
}

OpenDownload open_download(crypto::PasswordKey key, const ResumeState& state,
                           const MetadataPlaintext& metadata) {
  return OpenDownload{std::move(key),
                      state.session_id,
                      static_cast<std::uint32_t>(state.chunk_count),
                      state.multi_use,
                      state.expires_at_unix,
                      metadata.file_size,
                      metadata.compression == "br",
                      default_output_path(metadata.filename).string()};
}

// The state of a session that has just opened, before any chunk.
ResumeState new_state(const std::string& server, const std::string& drop_key,
                      const DownloadTarget& target, const DownloadChallengeResp& challenge,
                      const DownloadStartResp& start, const MetadataPlaintext& metadata) {
  ResumeState s;
  s.server = state_server(server);
  s.drop_key_hash = drop_key_hash(drop_key);
  if (target.kind != TargetKind::sender_name) s.output = fs::absolute(target.target);
  s.folder = fs::absolute(target.folder.empty() ? fs::path(".") : target.folder).lexically_normal();
  s.partial = fs::absolute(target.partial);
  s.session_id = start.session_id;
  s.salt_b64 = challenge.salt_b64;
  s.argon2_params_str = challenge.argon2_params_str;
  s.encrypted_metadata_b64 = start.encrypted_metadata_b64;
  s.chunk_count = start.chunk_count;
  s.multi_use = start.multi_use;
  s.expires_at_unix = start.expires_at_unix;
  s.file_size = metadata.file_size;
  s.compressed = metadata.compression == "br";
  s.saved_at_unix = static_cast<std::int64_t>(std::time(nullptr));
  return s;
}

// A saved state continues this run when it was saved for the same target: the same -o
// file, or the sender's name in the same working directory.
bool same_target(const ResumeState& state, const DownloadTarget& target) {
  if (!has_partial(target)) return false;
  if (target.kind == TargetKind::sender_name) {
    return !state.output &&
           state.folder ==
               fs::absolute(target.folder.empty() ? fs::path(".") : target.folder).lexically_normal();
  }
  return state.output && *state.output == fs::absolute(target.target);
}

Result<void> fresh_download(const HttpClient& client, const std::string& server,
                            const std::string& drop_key, SecretText password, DownloadTarget target,
                            std::optional<fs::path> state_path, bool json) {
  auto created = create_partial(target);
  if (!created) return fail(std::move(created.error()));
  // Until the session is open and its state saved, a failure leaves no partial file.
  const auto failed = [&](Error error) {
    if (has_partial(target)) ::unlink(target.partial.c_str());
    return fail(std::move(error));
  };

  auto challenge = ask_challenge(client, server, drop_key);
  if (!challenge) return failed(std::move(challenge.error()));
  auto key = derive_key(std::move(password), challenge->salt_b64, challenge->argon2_params_str);
  if (!key) return failed(std::move(key.error()));
  auto start = start_session(client, server, drop_key, *challenge, *key);
  if (!start) return failed(std::move(start.error()));
  auto metadata = open_metadata(*key, start->encrypted_metadata_b64);
  if (!metadata) return failed(std::move(metadata.error()));

  std::optional<OutputFile> file = std::move(*created);
  if (target.kind == TargetKind::stream) {
    auto opened = is_standard_stream(target.target) ? OutputFile::standard_output()
                                                    : OutputFile::create(target.target);
    if (!opened) {
      return fail(std::move(opened.error())
                      .context("creating output file " + printable(target.output.string())));
    }
    file.emplace(std::move(*opened));
  } else if (target.kind == TargetKind::in_place) {
    file->discard();
  }
  const std::string name = default_output_path(metadata->filename).string();
  name_partial(target, name);

  std::optional<KeptState> kept;
  ResumeState state = new_state(server, drop_key, target, *challenge, *start, *metadata);
  if (state_path && has_partial(target) && save_state(*state_path, state)) {
    kept = KeptState{*state_path, state};
  }
  OpenDownload drop = open_download(std::move(*key), state, *metadata);
  return save_drop(client, server, drop_key, std::move(drop), target, std::move(*file),
                   std::move(kept), nullptr, json);
}

Result<void> resume_download(const HttpClient& client, const std::string& server,
                             const std::string& drop_key, SecretText password,
                             DownloadTarget target, KeptState kept, bool json) {
  const ResumeState& saved = kept.state;
  auto file = OutputFile::open_existing(saved.partial);
  if (!file) {
    // The partial file is gone (or was replaced by something else): nothing to go on from.
    remove_state(kept.file);
    return fresh_download(client, server, drop_key, std::move(password), std::move(target),
                          kept.file, json);
  }
  target.partial = saved.partial;

  auto key = derive_key(std::move(password), saved.salt_b64, saved.argon2_params_str);
  if (!key) return fail(std::move(key.error()));
  // The saved metadata opens only under the right key: a wrong password is caught here,
  // before anything is sent.
  auto sealed = crypto::base64_decode(saved.encrypted_metadata_b64);
  if (!sealed || !key->decrypt_metadata(*sealed)) return fail(std::string(NOT_FOUND_MESSAGE));
  auto metadata = open_metadata(*key, saved.encrypted_metadata_b64);
  if (!metadata) return fail(std::move(metadata.error()));

  OpenDownload drop = open_download(std::move(*key), saved, *metadata);
  // A compressed drop is decoded from its first byte: the decoder's state is not kept.
  if (!drop.compressed) {
    drop.first_chunk = saved.chunks_saved;
    drop.resumed_length = saved.synced_length;
  }
  if (auto cut = file->resume_at(drop.resumed_length); !cut) {
    return fail(std::move(cut.error()).context("opening " + printable(saved.partial.string())));
  }
  std::cerr << resuming_line(drop) << "\n";

  // Copied: the state itself goes to save_drop, which keeps it up to date.
  const std::string saved_metadata = saved.encrypted_metadata_b64;
  const std::int64_t saved_chunk_count = saved.chunk_count;
  const Reopen reopen = [&, saved_metadata, saved_chunk_count](
                            const OpenDownload& refused,
                            ResumeState& state) -> Result<OpenDownload> {
    auto challenge = ask_challenge(client, server, drop_key);
    if (!challenge) return fail(std::move(challenge.error()));
    auto start = start_session(client, server, drop_key, *challenge, refused.key);
    if (!start) return fail(std::move(start.error()));
    const bool same_drop =
        start->encrypted_metadata_b64 == saved_metadata && start->chunk_count == saved_chunk_count;
    auto fresh_metadata = open_metadata(refused.key, start->encrypted_metadata_b64);
    if (!fresh_metadata) return fail(std::move(fresh_metadata.error()));
    state = new_state(server, drop_key, target, *challenge, *start, *fresh_metadata);
    OpenDownload reopened = open_download(refused.key, state, *fresh_metadata);
    if (same_drop) {
      reopened.first_chunk = refused.first_chunk;
      reopened.resumed_length = refused.resumed_length;
    }
    state.chunks_saved = reopened.first_chunk;
    state.synced_length = reopened.resumed_length;
    return reopened;
  };
  return save_drop(client, server, drop_key, std::move(drop), target, std::move(*file),
                   std::move(kept), reopen, json);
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

Result<void> cmd_download(const HttpClient& client, std::string server, std::string drop_key,
                          PasswordSource password_source,
                          std::optional<std::filesystem::path> output, bool extract, bool json) {
  auto password = obtain_password(std::move(password_source), false);
  if (!password) return fail(std::move(password.error()));
  auto target = extract ? extract_target(output) : resolve_target(output);
  if (!target) return fail(std::move(target.error()));

  std::optional<fs::path> state_path;
  if (const auto folder = state_folder()) {
    remove_expired_states(*folder, static_cast<std::int64_t>(std::time(nullptr)));
    state_path = state_file(*folder, server, drop_key);
    auto saved = load_state(*state_path);
    if (saved && same_target(*saved, *target)) {
      return resume_download(client, server, drop_key, std::move(*password), std::move(*target),
                             KeptState{*state_path, std::move(*saved)}, json);
    }
    // Another target's (or server's) partial download stays as it is, for a run that
    // names it; this one keeps no state in its place.
    if (saved) state_path.reset();
    if (!saved) saved = state_of_drop(*folder, drop_key);
    if (saved) {
      std::cerr << "a partial download of this drop is kept in "
                << printable(saved->partial.string()) << "\n";
    }
  }
  return fresh_download(client, server, drop_key, std::move(*password), std::move(*target),
                        std::move(state_path), json);
}

}  // namespace hushpost
