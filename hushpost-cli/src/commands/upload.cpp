// The upload command, step by step: validate, read and prepare (no network), register,
// transfer, finalize, report.
#include "commands/upload.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>

#include "commands/key_derivation.hpp"
#include "commands/upload_transfer.hpp"
#include "common/expiry.hpp"
#include "common/local_file.hpp"
#include "common/printable.hpp"
#include "hushpost/base64.hpp"
#include "hushpost/kdf.hpp"
#include "hushpost/random.hpp"
#include "service/json_exchange.hpp"
#include "service/routes.hpp"
#include "terminal/progress.hpp"
#include "wire/records.hpp"

namespace hushpost {
namespace {

// Library texts become a step prefix, a colon, a space and the text.
tl::unexpected<Error> step_failed(std::string_view step, const std::string& text) {
  return fail(std::string(step) + ": " + text);
}

struct Prepared {
  std::shared_ptr<UploadSource> source;
  std::shared_ptr<const crypto::PasswordKey> key;
  UploadInitReq init;
};

// The first pass over the file, under a "compressing" bar on a terminal; the bar is
// erased when the pass succeeds, so the next display starts on its line.
Result<UploadSource> scan_with_display(const std::filesystem::path& file) {
  std::optional<Progress> bar;
  const ScanProgress show = [&](std::uint64_t done, std::uint64_t size) {
    if (!bar) bar.emplace(size, render_compressing_bar, std::nullopt, terminal_stderr());
    bar->inc(done - bar->position());
  };
  auto source = UploadSource::scan(file, {}, show);
  if (source && bar) bar->clear();
  return source;
}

// The derivation's key; a "deriving key" spinner on a terminal while it is still running.
Result<crypto::PasswordKey> join_with_display(KeyDerivation& derivation) {
  if (derivation.done()) return derivation.join();
  Progress spinner(std::nullopt, render_deriving_spinner, SPINNER_TICK, terminal_stderr());
  auto key = derivation.join();
  if (key) spinner.clear();
  return key;
}

// Everything before the first request: file pass, compression choice, salt, check, key,
// seals. The derivation runs alongside the file pass.
Result<Prepared> prepare(const std::filesystem::path& file, SecretText password,
                         std::uint64_t expiry_secs, bool multi_use) {
  auto salt = crypto::random_bytes(SALT_LEN);
  std::optional<KeyDerivation> derivation;
  if (salt) {
    derivation.emplace(std::move(password), crypto::base64_encode(*salt),
                       std::string(UPLOAD_ARGON2_PARAMS));
  }

  auto source = scan_with_display(file);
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

  auto key = join_with_display(*derivation);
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

  return Prepared{std::make_shared<UploadSource>(std::move(*source)),
                  std::make_shared<const crypto::PasswordKey>(std::move(*key)), std::move(init)};
}

}  // namespace

Result<void> cmd_upload(const HttpClient& client, std::string server, std::filesystem::path file,
                        PasswordSource password_source, std::string expiry, bool multi_use) {
  const auto expiry_secs = parse_capped_expiry(expiry);
  if (!expiry_secs) return fail(expiry_secs.error());
  auto password = obtain_password(std::move(password_source), true);
  if (!password) return fail(std::move(password.error()));

  // The derivation takes the password: the key is all that is needed from here on.
  auto prepared = prepare(file, std::move(*password), *expiry_secs, multi_use);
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
