// The upload command, step by step: validate, read and prepare (no network), register,
// transfer, finalize, report.
#include "commands/upload.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>

#include <openssl/crypto.h>

#include "commands/key_derivation.hpp"
#include "commands/tar_archive.hpp"
#include "commands/upload_password.hpp"
#include "commands/upload_report.hpp"
#include "commands/upload_transfer.hpp"
#include "common/expiry.hpp"
#include "common/interrupt.hpp"
#include "common/json_output.hpp"
#include "common/local_file.hpp"
#include "common/printable.hpp"
#include "hushpost/base64.hpp"
#include "hushpost/password_key.hpp"
#include "hushpost/random.hpp"
#include "service/connect_probe.hpp"
#include "service/json_exchange.hpp"
#include "service/routes.hpp"
#include "terminal/progress.hpp"
#include "wire/records.hpp"

namespace hushpost {
namespace {

// The drop's name for standard input, unless --name gives one.
constexpr std::string_view STDIN_DROP_NAME = "stdin";

// Library texts become a step prefix, a colon, a space and the text.
tl::unexpected<Error> step_failed(std::string_view step, const std::string& text) {
  return fail(std::string(step) + ": " + text);
}

struct Prepared {
  std::shared_ptr<UploadSource> source;
  std::shared_ptr<const crypto::PasswordKey> key;
  UploadInitReq init;
  bool archive = false;  // of a folder or several files
};

// The first pass over the file, under a "compressing" bar on a terminal; the bar is
// erased when the pass succeeds, so the next display starts on its line.
// What is sent: one file (or standard input) as it is, or an archive of the listing.
struct Sent {
  std::filesystem::path file;
  std::shared_ptr<const TarListing> archive;
};

Result<Sent> what_is_sent(const std::vector<std::filesystem::path>& files) {
  struct stat st {};
  const std::filesystem::path& first = files.front();
  const bool one_file =
      files.size() == 1 &&
      (is_standard_stream(first) || ::stat(first.c_str(), &st) != 0 || !S_ISDIR(st.st_mode));
  if (one_file) return Sent{first, nullptr};
  auto listing = list_tar(files);
  if (!listing) return fail(std::move(listing.error()));
  return Sent{{}, std::make_shared<const TarListing>(std::move(*listing))};
}

Result<UploadSource> scan_with_display(const Sent& sent) {
  std::optional<Progress> bar;
  const ScanProgress show = [&](std::uint64_t done, std::uint64_t size) {
    if (!bar) bar.emplace(size, render_compressing_bar, std::nullopt, terminal_stderr());
    bar->inc(done - bar->position());
  };
  auto source = sent.archive ? UploadSource::scan_archive(sent.archive, {}, show)
                             : UploadSource::scan(sent.file, {}, show);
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
Result<Prepared> prepare(const UploadCommand& command, SecretText password,
                         std::uint64_t expiry_secs) {
  auto salt = crypto::random_bytes(SALT_LEN);
  std::optional<KeyDerivation> derivation;
  if (salt) {
    derivation.emplace(std::move(password), crypto::base64_encode(*salt),
                       std::string(UPLOAD_ARGON2_PARAMS));
  }

  auto sent = what_is_sent(command.files);
  if (!sent) return fail(std::move(sent.error()));
  auto source = scan_with_display(*sent);
  if (!source && is_interruption(source.error())) return fail(std::move(source.error()));
  if (!source) {
    // The encoder's texts come alone; reading errors come under their context.
    const auto& chain = source.error().chain();
    if (chain.size() == 1) return step_failed("brotli compress", chain.front());
    return fail(std::move(source.error()));
  }
  if (source->file_size() == 0) return fail("refusing to upload an empty file");
  const std::string file_name = command.name                     ? *command.name
                                : sent->archive                  ? sent->archive->drop_name
                                : is_standard_stream(sent->file) ? std::string(STDIN_DROP_NAME)
                                                                 : file_name_utf8(sent->file);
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
  metadata.content_type = std::string(sent->archive ? TAR_CONTENT_TYPE : METADATA_CONTENT_TYPE);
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
  init.multi_use = command.multi_use;

  return Prepared{std::make_shared<UploadSource>(std::move(*source)),
                  std::make_shared<const crypto::PasswordKey>(std::move(*key)), std::move(init),
                  sent->archive != nullptr};
}

}  // namespace

Result<void> cmd_upload(UploadCommand command, const HttpClient& client,
                        const ServiceOptions& service) {
  const auto expiry_secs = parse_capped_expiry(command.expiry);
  if (!expiry_secs) return fail(expiry_secs.error());
  auto password = obtain_upload_password(std::move(command.password), command.generate_password);
  if (!password) return fail(std::move(password.error()));

  const Route init_route = routes::upload_init();
  std::optional<Result<Prepared>> prepared;
  {
    // A service that cannot be reached ends the upload during the first pass, with the
    // error the init request would have met.
    ConnectProbe probe(client, service.server, init_route);
    // The derivation takes the password: the key is all the transfer needs. A generated
    // one is still to be reported, so the derivation gets a copy of it.
    SecretText for_key = password->generated ? SecretText::copy_of(password->password.view())
                                             : std::move(password->password);
    prepared = prepare(command, std::move(for_key), *expiry_secs);
    auto reachable = probe.join();
    // A pass that failed for a reason of its own (an unreadable file, say) reports that.
    if (!reachable && (*prepared || is_interruption(prepared->error()))) {
      return fail(std::move(reachable.error()));
    }
  }
  if (!*prepared) return fail(std::move(prepared->error()));
  Prepared& ready = **prepared;

  UploadResult result;
  result.expires_at_unix = ready.init.expires_at_unix;
  result.multi_use = command.multi_use;
  result.file_size = ready.source->file_size();
  result.payload_size = ready.source->payload_size();
  result.compressed = ready.source->compressed();
  result.chunk_count = ready.init.chunk_count;

  auto init = post_json<UploadInitResp>(client, service.server, init_route, ready.init);
  if (!init) return fail(std::move(init.error()));

  auto transferred = upload_chunks(UploadTransfer{
      std::move(ready.source), init->drop_key, init->session_id, std::move(ready.key), client,
      service.server,
      std::make_shared<AcknowledgedChunks>(static_cast<std::uint64_t>(ready.init.chunk_count))});
  if (!transferred) return fail(std::move(transferred.error()));

  auto finalized = post_json<UploadFinalizeResp>(client, service.server, routes::upload_finalize(),
                                                 UploadFinalizeReq{init->session_id});
  if (!finalized) return fail(std::move(finalized.error()));

  // The chunks were sealed for the init reply's key; any other key opens nothing.
  if (finalized->drop_key != init->drop_key) {
    return fail("finalize returned drop key " + printable(finalized->drop_key) +
                ", but the chunks were sealed for " + printable(init->drop_key));
  }
  result.drop_key = printable(finalized->drop_key);
  if (command.json) {
    std::string json =
        upload_result_json(result, password->generated ? &password->password : nullptr);
    auto printed = print_stdout(json, "printing the result");
    wipe(json);
    if (!printed) return printed;
  } else if (auto printed = print_stdout(result.drop_key + "\n", "printing the drop key");
             !printed) {
    return printed;
  }
  if (std::FILE* out = terminal_stderr()) {
    const std::string lines = handover_lines(result, service.server, service.insecure,
                                             static_cast<std::int64_t>(now_unix()), ready.archive);
    std::fputs(lines.c_str(), out);
    std::fflush(out);
  }
  return {};
}

}  // namespace hushpost
