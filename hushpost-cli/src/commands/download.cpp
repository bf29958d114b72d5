// The download handshake: challenge, key, local password check, proof, session, metadata.
#include "commands/download.hpp"

#include <openssl/crypto.h>

#include "commands/derive_limits.hpp"
#include "commands/key_derivation.hpp"
#include "hushpost/base64.hpp"
#include "hushpost/proof.hpp"
#include "service/json_exchange.hpp"
#include "service/routes.hpp"
#include "wire/records.hpp"

namespace hushpost {
namespace {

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

// Final component of a name, whatever its separators, without a drive prefix.
std::string final_component(std::string_view name) {
  const std::size_t separator = name.find_last_of("/\\");
  if (separator != std::string_view::npos) name.remove_prefix(separator + 1);
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name.remove_prefix(2);
  }
  return std::string(name);
}

}  // namespace

std::filesystem::path default_output_path(const std::optional<std::string>& filename) {
  const std::string name = filename && !filename->empty() ? *filename : std::string(DEFAULT_FILE_NAME);
  std::string component = final_component(name);
  if (component.empty() || component == "." || component == "..") {
    component = std::string(DEFAULT_FILE_NAME);
  }
  return component;
}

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
                          std::optional<std::filesystem::path> output, bool json) {
  auto password = obtain_password(std::move(password_source), false);
  if (!password) return fail(std::move(password.error()));
  auto challenge = post_json<DownloadChallengeResp>(client, server, routes::download_challenge(),
                                                    DownloadChallengeReq{drop_key});
  if (!challenge) return fail(std::move(challenge.error()));

  if (auto affordable = check_derive_cost(challenge->salt_b64, challenge->argon2_params_str);
      !affordable) {
    return fail("argon2 derive: " + affordable.error().message());
  }
  // On a thread of its own, so that an interruption need not wait for it.
  KeyDerivation derivation(std::move(*password), challenge->salt_b64,
                           challenge->argon2_params_str);
  auto key = derivation.join();
  if (!key) return fail(std::move(key.error()));

  auto sealed_check = decode_member("encrypted_check_b64", challenge->encrypted_check_b64);
  if (!sealed_check) return fail(std::move(sealed_check.error()));
  auto check = key->decrypt_auth_check(*sealed_check);
  if (!check) return fail(std::string(NOT_FOUND_MESSAGE));

  auto nonce = decode_member("challenge_nonce_b64", challenge->challenge_nonce_b64);
  if (!nonce) return fail(std::move(nonce.error()));
  const crypto::Bytes proof = crypto::compute_download_proof(check->view(), *nonce);

  const Route start_route = routes::download_start();
  auto reply = send_json(client, server, start_route,
                         DownloadStartReq{drop_key, challenge->challenge_token,
                                          crypto::base64_encode(proof)});
  if (!reply) return fail(std::move(reply.error()));
  auto start = read_start_reply(std::move(*reply), start_route);
  if (!start) return fail(std::move(start.error()));

  auto sealed_metadata = decode_member("encrypted_metadata_b64", start->encrypted_metadata_b64);
  if (!sealed_metadata) return fail(std::move(sealed_metadata.error()));
  auto metadata_json = key->decrypt_metadata(*sealed_metadata);
  if (!metadata_json) return fail("decrypt metadata: " + metadata_json.error());
  auto metadata = read_json<MetadataPlaintext>(crypto::as_text(*metadata_json));
  if (!metadata) return fail(Error::msg(metadata.error()).context("parse metadata JSON"));

  const bool compressed = metadata->compression == "br";
  if (compressed && !metadata->file_size) {
    return fail(
        "metadata declares compression but is missing file_size \u2014 cannot bound "
        "decompression");
  }
  const bool output_from_metadata = !output;
  std::filesystem::path path = output ? std::move(*output) : default_output_path(metadata->filename);

  return save_drop(client, server, drop_key,
                   OpenDownload{std::move(*key), std::move(start->session_id),
                                static_cast<std::uint32_t>(start->chunk_count), start->multi_use,
                                start->expires_at_unix, metadata->file_size, compressed,
                                std::move(path), output_from_metadata},
                   json);
}

}  // namespace hushpost
