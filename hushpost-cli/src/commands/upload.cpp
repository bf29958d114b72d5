// The upload command, step by step: validate, read and prepare (no network), register,
// transfer, finalize, report.
#include "commands/upload.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>

#include "commands/upload_transfer.hpp"
#include "common/expiry.hpp"
#include "common/local_file.hpp"
#include "common/printable.hpp"
#include "common/task.hpp"
#include "hushpost/base64.hpp"
#include "hushpost/kdf.hpp"
#include "hushpost/random.hpp"
#include "service/json_exchange.hpp"
#include "service/routes.hpp"
#include "wire/records.hpp"

namespace hushpost {
namespace {

// Library texts become a step prefix, a colon, a space and the text.
tl::unexpected<Error> step_failed(std::string_view step, const std::string& text) {
  return fail(std::string(step) + ": " + text);
}

struct Prepared {
  std::shared_ptr<const UploadSource> source;
  std::shared_ptr<const crypto::PasswordKey> key;
  UploadInitReq init;
};

// The key, derived on a thread of its own while the file is read and compressed: the
// two are the preparation's long steps and need nothing of each other.
class KeyDerivation {
 public:
  KeyDerivation(std::string_view password, std::string salt_b64)
      : salt_b64_(std::move(salt_b64)), task_([this, password] {
          key_ = crypto::PasswordKey::derive_from_b64(crypto::as_bytes(password), salt_b64_,
                                                      UPLOAD_ARGON2_PARAMS);
          return Result<void>();
        }) {}

  // Waits for the derivation; its errors read as the command reports them.
  Result<crypto::PasswordKey> join() {
    auto joined = task_.join();
    if (!joined) return fail(std::move(joined.error()).context("argon2 derive"));
    if (!key_) return step_failed("argon2 derive", key_.error());
    return std::move(*key_);
  }

 private:
  std::string salt_b64_;
  crypto::Result<crypto::PasswordKey> key_ = tl::unexpected(std::string("not derived"));
  Task task_;  // last: it starts once everything it uses is in place
};

// Everything before the first request: file pass, compression choice, salt, check, key,
// seals. The derivation runs alongside the file pass.
Result<Prepared> prepare(const std::filesystem::path& file, std::string_view password,
                         std::uint64_t expiry_secs, bool multi_use) {
  auto salt = crypto::random_bytes(SALT_LEN);
  std::optional<KeyDerivation> derivation;
  if (salt) derivation.emplace(password, crypto::base64_encode(*salt));

  auto source = UploadSource::scan(file);
  if (!source) {
    // The encoder's texts come alone; reading errors come under their context.
    const auto& chain = source.error().chain();
    if (chain.size() == 1) return step_failed("brotli compress", chain.front());
    return fail(std::move(source.error()));
  }
  if (source->file_size() == 0) return fail("refusing to upload an empty file");
  const std::string file_name = file_name_utf8(file);
  if (file_name.empty()) return fail("file path has no filename component");

  if (!salt) return step_failed("rng", salt.error());
  auto check_bytes = crypto::random_bytes(AUTH_CHECK_LEN);
  if (!check_bytes) return step_failed("rng", check_bytes.error());
  const crypto::SecretBytes check(*check_bytes);
  OPENSSL_cleanse(check_bytes->data(), check_bytes->size());

  auto key = derivation->join();
  if (!key) return fail(std::move(key.error()));

  UploadMetadata metadata;
  if (source->compressed()) metadata.compression = "br";
  metadata.content_type = std::string(METADATA_CONTENT_TYPE);
  metadata.file_size = source->file_size();
  metadata.filename = file_name;
  const std::string metadata_json = to_json(metadata);

  auto sealed_metadata = key->encrypt_metadata(crypto::as_bytes(metadata_json));
  if (!sealed_metadata) return step_failed("encrypt metadata", sealed_metadata.error());
  auto sealed_check = key->encrypt_auth_check(check.view());
  if (!sealed_check) return step_failed("encrypt auth-check", sealed_check.error());

  UploadInitReq init;
  init.encrypted_metadata_b64 = crypto::base64_encode(*sealed_metadata);
  init.encrypted_check_b64 = crypto::base64_encode(*sealed_check);
  init.plaintext_check_b64 = crypto::base64_encode(check.view());
  init.salt_b64 = crypto::base64_encode(*salt);
  init.argon2_params_str = std::string(UPLOAD_ARGON2_PARAMS);
  init.chunk_size = static_cast<std::int64_t>(CHUNK_SIZE);
  init.chunk_count = static_cast<std::int64_t>(chunk_count_for(source->payload_size()));
  init.expires_at_unix =
      static_cast<std::int64_t>(now_unix()) + static_cast<std::int64_t>(expiry_secs);
  init.multi_use = multi_use;

  return Prepared{std::make_shared<const UploadSource>(std::move(*source)),
                  std::make_shared<const crypto::PasswordKey>(std::move(*key)), std::move(init)};
}

}  // namespace

Result<void> cmd_upload(const HttpClient& client, std::string server, std::filesystem::path file,
                        PasswordSource password_source, std::string expiry, bool multi_use) {
  const auto expiry_secs = parse_capped_expiry(expiry);
  if (!expiry_secs) return fail(expiry_secs.error());
  auto password = obtain_password(std::move(password_source), true);
  if (!password) return fail(std::move(password.error()));

  auto prepared = prepare(file, password->view(), *expiry_secs, multi_use);
  *password = SecretText();  // the key is all that is needed from here on
  if (!prepared) return fail(std::move(prepared.error()));

  auto init = post_json<UploadInitResp>(client, server, routes::upload_init(), prepared->init);
  if (!init) return fail(std::move(init.error()));

  auto transferred = upload_chunks(UploadTransfer{std::move(prepared->source), init->drop_key,
                                                  init->session_id, std::move(prepared->key),
                                                  client, server});
  if (!transferred) return fail(std::move(transferred.error()));

  auto finalized = post_json<UploadFinalizeResp>(client, server, routes::upload_finalize(),
                                                 UploadFinalizeReq{init->session_id});
  if (!finalized) return fail(std::move(finalized.error()));

  // The chunks were sealed for the init reply's key; any other key opens nothing.
  if (finalized->drop_key != init->drop_key) {
    return fail("finalize returned drop key " + printable(finalized->drop_key) +
                ", but the chunks were sealed for " + printable(init->drop_key));
  }
  const std::string line = printable(finalized->drop_key) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return fail(Error::msg(std::strerror(errno)).context("printing the drop key"));
  }
  return {};
}

}  // namespace hushpost
