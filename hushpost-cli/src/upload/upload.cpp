// The upload command, step by step: validate, find the kept state of the same upload,
// read and prepare (no network), register, transfer, finalize, report; or the kept
// upload continued in its session.
#include "upload/upload.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <variant>

#include <openssl/crypto.h>

#include "common/expiry.hpp"
#include "common/failure_outcome.hpp"
#include "common/interrupt.hpp"
#include "common/local_file.hpp"
#include "common/printable.hpp"
#include "front/json_output.hpp"
#include "hushpost/base64.hpp"
#include "hushpost/kdf.hpp"
#include "hushpost/password_key.hpp"
#include "hushpost/random.hpp"
#include "service/connect_probe.hpp"
#include "service/json_exchange.hpp"
#include "service/protocol.hpp"
#include "service/routes.hpp"
#include "shared/checked_key.hpp"
#include "shared/key_derivation.hpp"
#include "shared/password_entry.hpp"
#include "shared/tar_archive.hpp"
#include "terminal/progress.hpp"
#include "upload/upload_keeper.hpp"
#include "upload/upload_password.hpp"
#include "upload/upload_report.hpp"
#include "upload/upload_transfer.hpp"
#include "wire/records.hpp"

namespace hushpost {
namespace {

// The drop's name for standard input, unless --name gives one.
constexpr std::string_view STDIN_DROP_NAME = "stdin";
constexpr std::string_view CONTINUE_PROMPT = "Password of the interrupted upload: ";
constexpr std::string_view WRONG_CONTINUE_PASSWORD = "wrong password for the interrupted upload";

struct Prepared {
  std::shared_ptr<UploadSource> source;
  std::shared_ptr<const crypto::PasswordKey> key;
  UploadInitReq init;
  bool archive = false;  // of a folder or several files
};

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

// The first pass over the file, under a "compressing" bar on a terminal; the bar is
// erased when the pass succeeds, so the next display starts on its line.
Result<UploadSource> scan_with_display(const Sent& sent) {
  std::optional<Progress> bar;
  const ScanProgress show = [&](std::uint64_t done, std::uint64_t size) {
    if (!bar) bar.emplace(size, render_compressing_bar, std::nullopt, terminal_stderr());
    bar->inc(done - bar->position());
  };
  auto source = sent.archive ? UploadSource::scan_archive(sent.archive, {}, show)
                             : UploadSource::scan(sent.file, {}, show);
  if (source && bar) bar->clear();
  if (!source && is_interruption(source.error())) return fail(std::move(source.error()));
  if (!source) {
    // The encoder's texts come alone; reading errors come under their context.
    const auto& chain = source.error().chain();
    if (chain.size() == 1) return step_failed("brotli compress", chain.front());
    return fail(std::move(source.error()));
  }
  if (source->file_size() == 0) return fail("refusing to upload an empty file");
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
Result<Prepared> prepare(const UploadCommand& command, const Sent& sent, SecretText password,
                         std::uint64_t expiry_secs) {
  const std::string& params = UPLOAD_ARGON2_PARAMS;
  auto salt = crypto::random_bytes(SALT_LEN);
  std::optional<KeyDerivation> derivation;
  if (salt) derivation.emplace(std::move(password), crypto::base64_encode(*salt), params);

  auto source = scan_with_display(sent);
  if (!source) return fail(std::move(source.error()));
  const std::string file_name = command.name                    ? *command.name
                                : sent.archive                  ? sent.archive->drop_name
                                : is_standard_stream(sent.file) ? std::string(STDIN_DROP_NAME)
                                                                : file_name_utf8(sent.file);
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
  metadata.content_type = std::string(sent.archive ? TAR_CONTENT_TYPE : METADATA_CONTENT_TYPE);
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
  init.argon2_params_str = params;
  init.chunk_size = static_cast<std::int64_t>(CHUNK_SIZE);
  init.chunk_count = static_cast<std::int64_t>(chunk_count_for(source->payload_size()));
  init.expires_at_unix =
      static_cast<std::int64_t>(now_unix()) + static_cast<std::int64_t>(expiry_secs);
  init.multi_use = command.multi_use;

  return Prepared{std::make_shared<UploadSource>(std::move(*source)),
                  std::make_shared<const crypto::PasswordKey>(std::move(*key)), std::move(init),
                  sent.archive != nullptr};
}

// What one run of the command works with.
struct Run {
  const UploadCommand& command;
  const HttpClient& client;
  const ServiceOptions& service;
  const Sent& sent;
  std::optional<UploadSlot>& slot;  // none: no state is kept
  std::uint64_t expiry_secs;
};

// One upload session on the service: its chunks, then its finalize request.
struct Session {
  std::shared_ptr<UploadSource> source;
  std::shared_ptr<const crypto::PasswordKey> key;
  std::string drop_key;
  std::string session_id;
  std::shared_ptr<AcknowledgedChunks> acknowledged;
  std::shared_ptr<ChunkPrints> prints;
  std::shared_ptr<UploadKeeper> keeper;  // none: no state is kept
  bool continued = false;                // a session of an earlier run
};

// A continued session that cannot go on: why a fresh upload takes its place.
struct StartAfresh {
  std::string why;
};

// A failure after the init request, with what it leaves: the kept state (saved as it is
// now), or, for standard input, that it cannot be continued.
Error after_init(const Run& run, const Session& session, Error error) {
  if (session.keeper && !run.sent.archive && run.slot) {
    // A file that changed cannot be continued: its state would only send the rerun afresh.
    const auto now = source_identity(source_paths(run.command.files), nullptr);
    if (!now || *now != run.slot->source_hash) {
      session.keeper->remove();
      return error;
    }
  }
  if (session.keeper) {
    session.keeper->save(*session.acknowledged, *session.prints);
    const KeptUpload kept{session.keeper->chunks_sent(), session.keeper->chunk_count()};
    return with_outcome(std::move(error), kept_upload_line(kept.chunks_sent, kept.chunk_count))
        .keeping(kept);
  }
  if (run.sent.archive) return error;
  if (is_standard_stream(run.sent.file)) {
    return with_outcome(std::move(error), std::string(STDIN_NOT_KEPT));
  }
  struct stat st {};
  if (::stat(run.sent.file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return with_outcome(std::move(error), std::string(PIPE_NOT_KEPT));
  }
  return error;
}

bool refused_reply(long status) { return status >= 400 && status < 500; }

// The chunks the service does not have yet, then the finalize request: the drop key.
Result<std::variant<std::string, StartAfresh>> run_session(const Run& run, Session& session) {
  const std::uint64_t sent_before = session.acknowledged->count();
  auto refused = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> on_acknowledged;
  if (session.keeper) {
    on_acknowledged = [keeper = session.keeper, acknowledged = session.acknowledged,
                       prints = session.prints] {
      keeper->save_now_and_then(*acknowledged, *prints);
    };
  }
  auto transferred = upload_chunks(UploadTransfer{
      session.source, session.drop_key, session.session_id, session.key, run.client,
      run.service.server, session.acknowledged, session.prints, on_acknowledged, refused});
  if (!transferred) {
    if (session.continued && !interrupted()) {
      if (const auto chunk = session.prints->differing()) {
        return StartAfresh{"chunk " + std::to_string(*chunk) +
                           " differs from the interrupted upload's"};
      }
      if (refused->load() && session.acknowledged->count() == sent_before) {
        return StartAfresh{"the service no longer has the interrupted upload"};
      }
    }
    return fail(after_init(run, session, std::move(transferred.error())));
  }

  if (session.keeper) {
    session.keeper->save(*session.acknowledged, *session.prints);
    session.keeper->finalize_sent();
  }
  const Route route = routes::upload_finalize();
  auto reply =
      send_json(run.client, run.service.server, route, UploadFinalizeReq{session.session_id});
  if (!reply) return fail(after_init(run, session, std::move(reply.error())));
  if (!reply->success()) {
    if (session.continued && refused_reply(reply->status)) {
      return StartAfresh{"the service refused to finish the interrupted upload"};
    }
    return fail(after_init(run, session, read_error(std::move(*reply), route.failure_label)));
  }
  auto finalized = parse_reply<UploadFinalizeResp>(std::move(*reply), route);
  if (!finalized) return fail(after_init(run, session, std::move(finalized.error())));
  // The chunks were sealed for the init reply's key; any other key opens nothing, and a
  // service that answers so is not one to continue with.
  if (finalized->drop_key != session.drop_key) {
    if (session.keeper) session.keeper->remove();
    return fail("finalize returned drop key " + printable(finalized->drop_key) +
                ", but the chunks were sealed for " + printable(session.drop_key));
  }
  if (session.keeper) session.keeper->remove();
  return finalized->drop_key;
}

// The drop key on standard output (the JSON result with --json), and on a terminal what
// the receiver needs.
Result<void> report(const Run& run, UploadResult result, const std::string& drop_key,
                    const UploadPassword& password, bool archive) {
  result.drop_key = printable(drop_key);
  if (run.command.json) {
    std::string json =
        upload_result_json(result, password.generated ? &password.password : nullptr);
    auto printed = print_stdout(json, "printing the result");
    wipe(json);
    if (!printed) return printed;
  } else if (auto printed = print_stdout(result.drop_key + "\n", "printing the drop key");
             !printed) {
    return printed;
  }
  if (std::FILE* out = terminal_stderr()) {
    const std::string lines = handover_lines(result, run.service.server, run.service.insecure,
                                             static_cast<std::int64_t>(now_unix()), archive);
    std::fputs(lines.c_str(), out);
    std::fflush(out);
  }
  return {};
}

// A new drop: the first pass, the init request, the session.
Result<void> fresh_upload(const Run& run, const UploadPassword& password) {
  const Route init_route = routes::upload_init();
  std::optional<Result<Prepared>> prepared;
  {
    // A service that cannot be reached ends the upload during the first pass, with the
    // error the init request would have met.
    ConnectProbe probe(run.client, run.service.server, init_route);
    // The derivation takes a copy: a generated password is still to be reported, and a
    // rerun's may start another drop.
    prepared = prepare(run.command, run.sent, SecretText::copy_of(password.password.view()),
                       run.expiry_secs);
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
  result.multi_use = run.command.multi_use;
  result.file_size = ready.source->file_size();
  result.payload_size = ready.source->payload_size();
  result.compressed = ready.source->compressed();
  result.chunk_count = ready.init.chunk_count;

  auto init = post_json<UploadInitResp>(run.client, run.service.server, init_route, ready.init);
  if (!init) return fail(std::move(init.error()));

  const auto chunk_count = static_cast<std::uint64_t>(ready.init.chunk_count);
  Session session{ready.source,
                  ready.key,
                  init->drop_key,
                  init->session_id,
                  std::make_shared<AcknowledgedChunks>(chunk_count),
                  std::make_shared<ChunkPrints>(
                      std::vector<std::string>(static_cast<std::size_t>(chunk_count))),
                  nullptr,
                  false};
  // A state describes so many chunks at most; a larger upload keeps none.
  if (run.slot && chunk_count <= UPLOAD_STATE_MAX_CHUNKS) {
    UploadState state;
    state.server = run.slot->server;
    state.source_hash = run.slot->source_hash;
    state.options = UploadOptions{run.command.expiry, run.command.multi_use, run.command.name};
    state.drop_key = init->drop_key;
    state.session_id = init->session_id;
    state.salt_b64 = ready.init.salt_b64;
    state.argon2_params_str = ready.init.argon2_params_str;
    state.encrypted_metadata_b64 = ready.init.encrypted_metadata_b64;
    state.encrypted_check_b64 = ready.init.encrypted_check_b64;
    state.chunk_count = ready.init.chunk_count;
    state.expires_at_unix = ready.init.expires_at_unix;
    state.compressed = result.compressed;
    state.file_size = result.file_size;
    state.payload_size = result.payload_size;
    state.fingerprints.resize(static_cast<std::size_t>(chunk_count));
    state.acknowledged.resize(static_cast<std::size_t>(chunk_count));
    session.keeper = std::make_shared<UploadKeeper>(run.slot->file, std::move(state), ready.key);
    session.keeper->save(*session.acknowledged, *session.prints);
  }
  auto ended = run_session(run, session);
  if (!ended) return fail(std::move(ended.error()));
  return report(run, result, std::get<std::string>(*ended), password, ready.archive);
}

// The saved upload goes on: the payload made again, the chunks the service lacks sent in
// the same session, then the finalize request. A session the service no longer has, or a
// payload that came out otherwise, gives way to a fresh upload.
Result<void> continue_upload(const Run& run, const UploadPassword& password,
                             crypto::PasswordKey key, UploadState saved) {
  const auto restart = [&](std::string_view why) {
    std::cerr << why << "; starting afresh\n";
    remove_state(run.slot->file);
    return fresh_upload(run, password);
  };
  auto source = scan_with_display(run.sent);
  if (!source) return fail(std::move(source.error()));
  if (source->compressed() != saved.compressed || source->payload_size() != saved.payload_size ||
      source->file_size() != saved.file_size) {
    return restart("the payload differs from the interrupted upload's");
  }
  const auto chunk_count = static_cast<std::uint64_t>(saved.chunk_count);
  std::cerr << "continuing the upload: " << saved.chunks_sent() << " of " << chunk_count
            << " chunks already sent\n";

  UploadResult result;
  result.expires_at_unix = saved.expires_at_unix;
  result.multi_use = saved.options.multi_use;
  result.file_size = saved.file_size;
  result.payload_size = saved.payload_size;
  result.compressed = saved.compressed;
  result.chunk_count = saved.chunk_count;
  const bool archive = run.sent.archive != nullptr;

  auto acknowledged = std::make_shared<AcknowledgedChunks>(chunk_count);
  for (std::size_t i = 0; i < saved.acknowledged.size(); ++i) {
    if (saved.acknowledged[i]) acknowledged->add(static_cast<std::uint32_t>(i));
  }
  auto shared_key = std::make_shared<const crypto::PasswordKey>(std::move(key));
  const std::string drop_key = saved.drop_key;
  const bool finalize_sent = saved.finalize_sent;
  Session session{std::make_shared<UploadSource>(std::move(*source)),
                  shared_key,
                  saved.drop_key,
                  saved.session_id,
                  acknowledged,
                  std::make_shared<ChunkPrints>(saved.fingerprints),
                  std::make_shared<UploadKeeper>(run.slot->file, std::move(saved), shared_key),
                  true};

  if (finalize_sent) {
    // The finalize request was sent and its reply lost: a drop that answers a challenge
    // is complete, and a second one must not be made.
    auto challenge = post_json<DownloadChallengeResp>(run.client, run.service.server,
                                                      routes::download_challenge(),
                                                      DownloadChallengeReq{drop_key});
    if (challenge) {
      session.keeper->remove();
      return report(run, result, drop_key, password, archive);
    }
    if (challenge.error().kind() != FailureKind::not_found) {
      return fail(after_init(run, session, std::move(challenge.error())));
    }
  }
  auto ended = run_session(run, session);
  if (!ended) return fail(std::move(ended.error()));
  if (const auto* afresh = std::get_if<StartAfresh>(&*ended)) return restart(afresh->why);
  return report(run, result, std::get<std::string>(*ended), password, archive);
}

// The password of the interrupted upload, proved against its sealed check (nothing is
// sent for a wrong one), and the state's MAC under its key. None when the state is
// refused: the upload then starts afresh with the password entered.
struct Continuation {
  UploadPassword password;
  std::optional<crypto::PasswordKey> key;
};

Result<Continuation> enter_saved_password(UploadCommand& command, const UploadSlot& slot) {
  const UploadState& saved = *slot.saved;
  const AskAgain asked = ask_again_at_prompt(command.password, CONTINUE_PROMPT);
  auto entered = obtain_password(std::move(command.password), CONTINUE_PROMPT);
  if (!entered) return fail(std::move(entered.error()));
  // The entry that proves right is the one a fresh upload would use.
  SecretText last = SecretText::copy_of(entered->view());
  AskAgain retry;
  if (asked) {
    retry = [&]() -> Result<std::optional<SecretText>> {
      auto next = asked();
      if (next && *next) last = SecretText::copy_of((*next)->view());
      return next;
    };
  }
  const auto sealed_check = crypto::base64_decode(saved.encrypted_check_b64);
  const KeyIsRight right = [&](const crypto::PasswordKey& k) {
    return sealed_check && k.decrypt_auth_check(*sealed_check).has_value();
  };
  auto key = derive_checked_key(std::move(*entered), saved.salt_b64, saved.argon2_params_str, right,
                                retry, WRONG_CONTINUE_PASSWORD);
  if (!key) return fail(std::move(key.error()));
  Continuation out{UploadPassword{std::move(last), false}, std::nullopt};
  if (auto checked = check_upload_state(slot.file, saved, *key); !checked) {
    report_refused_state(slot.file, checked.error());
    return out;
  }
  out.key.emplace(std::move(*key));
  return out;
}

}  // namespace

Result<void> cmd_upload(UploadCommand command, const HttpClient& client,
                        const ServiceOptions& service) {
  const auto expiry_secs = parse_capped_expiry(command.expiry);
  if (!expiry_secs) return fail(expiry_secs.error());
  auto sent = what_is_sent(command.files);
  if (!sent) return fail(std::move(sent.error()));
  auto slot = open_upload_slot(service.server, command.files, sent->archive.get(),
                               UploadOptions{command.expiry, command.multi_use, command.name},
                               command.fresh);
  if (!slot) return fail(std::move(slot.error()));
  const Run run{command, client, service, *sent, *slot, *expiry_secs};

  if (*slot && (*slot)->saved && command.generate_password && terminal_stderr() == nullptr) {
    std::cerr << "the interrupted upload's password can be asked for on a terminal only; "
                 "starting afresh\n";
    remove_state((*slot)->file);
    (*slot)->saved.reset();
  }
  if (*slot && (*slot)->saved) {
    auto continuation = enter_saved_password(command, **slot);
    if (!continuation) return fail(std::move(continuation.error()));
    UploadState saved = std::move(*(*slot)->saved);
    (*slot)->saved.reset();
    if (!continuation->key) return fresh_upload(run, continuation->password);
    return continue_upload(run, continuation->password, std::move(*continuation->key),
                           std::move(saved));
  }
  auto password = obtain_upload_password(std::move(command.password), command.generate_password);
  if (!password) return fail(std::move(password.error()));
  return fresh_upload(run, *password);
}

}  // namespace hushpost
