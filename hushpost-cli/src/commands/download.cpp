// The download command: where it saves to, and the choice between a fresh download and
// one that goes on from a saved state.
#include "commands/download.hpp"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "commands/download_open.hpp"
#include "commands/download_save.hpp"
#include "commands/download_target.hpp"
#include "commands/password_entry.hpp"
#include "commands/resume_state.hpp"
#include "common/local_file.hpp"
#include "common/printable.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

// The state of a session that has just opened, before any chunk.
ResumeState new_state(const std::string& server, const std::string& drop_key,
                      const DownloadTarget& target, const OpenedDrop& drop) {
  ResumeState s;
  s.server = state_server(server);
  s.drop_key_hash = drop_key_hash(drop_key);
  if (target.kind != TargetKind::sender_name) s.output = fs::absolute(target.target);
  s.folder = fs::absolute(target.folder.empty() ? fs::path(".") : target.folder).lexically_normal();
  s.partial = fs::absolute(target.partial);
  s.session_id = drop.session_id;
  s.salt_b64 = drop.opening.salt_b64;
  s.argon2_params_str = drop.opening.argon2_params_str;
  s.encrypted_metadata_b64 = drop.opening.encrypted_metadata_b64;
  s.chunk_count = drop.opening.chunk_count;
  s.multi_use = drop.multi_use;
  s.expires_at_unix = drop.expires_at_unix;
  s.file_size = drop.file_size;
  s.compressed = drop.compressed;
  s.saved_at_unix = static_cast<std::int64_t>(std::time(nullptr));
  return s;
}

// A saved state continues this run when it was saved for the same target: the same -o
// file, or the sender's name in the same working directory.
bool same_target(const ResumeState& state, const DownloadTarget& target) {
  if (!has_partial(target)) return false;
  if (target.kind == TargetKind::sender_name) {
    return !state.output &&
           state.folder == fs::absolute(target.folder.empty() ? fs::path(".") : target.folder)
                               .lexically_normal();
  }
  return state.output && *state.output == fs::absolute(target.target);
}

// What every step of one run shares.
struct DownloadRun {
  const HttpClient& client;
  const std::string& server;
  const std::string& drop_key;
  bool json;
  const PasswordRetry& retry;  // a wrong password typed at the prompt is asked again
};

Result<void> fresh_download(const DownloadRun& run, SecretText password, DownloadTarget target,
                            std::optional<fs::path> state_path) {
  auto created = create_partial(target);
  if (!created) return fail(std::move(created.error()));
  auto opened = open_drop(run.client, run.server, run.drop_key, std::move(password), run.retry);
  if (!opened) {
    // Until the session is open and its state saved, a failure leaves no partial file.
    if (has_partial(target)) ::unlink(target.partial.c_str());
    return fail(std::move(opened.error()));
  }

  std::optional<OutputFile> file = std::move(*created);
  if (target.kind == TargetKind::stream) {
    auto stream = is_standard_stream(target.target) ? OutputFile::standard_output()
                                                    : OutputFile::create(target.target);
    if (!stream) {
      return fail(std::move(stream.error())
                      .context("creating output file " + printable(target.output.string())));
    }
    file.emplace(std::move(*stream));
  } else if (target.kind == TargetKind::in_place) {
    file->discard();
  }
  name_partial(target, opened->name);

  std::optional<KeptState> kept;
  ResumeState state = new_state(run.server, run.drop_key, target, *opened);
  if (state_path && has_partial(target) && save_state(*state_path, state)) {
    kept = KeptState{*state_path, state};
  }
  return save_drop(run.client, run.server, run.drop_key, std::move(*opened), target,
                   std::move(*file), std::move(kept), nullptr, run.json);
}

Result<void> resume_download(const DownloadRun& run, SecretText password, DownloadTarget target,
                             KeptState kept) {
  const ResumeState& saved = kept.state;
  auto file = OutputFile::open_existing(saved.partial);
  if (!file) {
    // The partial file is gone (or was replaced by something else): nothing to go on from.
    remove_state(kept.file);
    return fresh_download(run, std::move(password), std::move(target), kept.file);
  }
  target.partial = saved.partial;

  auto drop = open_saved_drop(std::move(password), saved, run.retry);
  if (!drop) return fail(std::move(drop.error()));
  if (auto cut = file->resume_at(drop->resumed_length); !cut) {
    return fail(std::move(cut.error()).context("opening " + printable(saved.partial.string())));
  }
  std::cerr << resuming_line(*drop) << "\n";

  const Reopen reopen = [&](const OpenedDrop& refused, ResumeState& state) -> Result<OpenedDrop> {
    auto reopened = reopen_drop(run.client, run.server, run.drop_key, refused.key);
    if (!reopened) return fail(std::move(reopened.error()));
    // The same drop goes on from the same chunk; another one starts over.
    const bool same_drop =
        reopened->opening.encrypted_metadata_b64 == refused.opening.encrypted_metadata_b64 &&
        reopened->opening.chunk_count == refused.opening.chunk_count;
    state = new_state(run.server, run.drop_key, target, *reopened);
    if (same_drop) {
      reopened->first_chunk = refused.first_chunk;
      reopened->resumed_length = refused.resumed_length;
    }
    state.chunks_saved = reopened->first_chunk;
    state.synced_length = reopened->resumed_length;
    return reopened;
  };
  return save_drop(run.client, run.server, run.drop_key, std::move(*drop), target, std::move(*file),
                   std::move(kept), reopen, run.json);
}

}  // namespace

Result<void> cmd_download(DownloadCommand command, const HttpClient& client,
                          const ServiceOptions& service) {
  const PasswordRetry retry{ask_again_at_prompt(command.password)};
  auto password = obtain_password(std::move(command.password));
  if (!password) return fail(std::move(password.error()));
  auto target = command.extract ? extract_target(command.output) : resolve_target(command.output);
  if (!target) return fail(std::move(target.error()));

  const DownloadRun run{client, service.server, command.drop_key, command.json, retry};
  std::optional<fs::path> state_path;
  if (const auto folder = state_folder()) {
    remove_expired_states(*folder, static_cast<std::int64_t>(std::time(nullptr)));
    state_path = state_file(*folder, service.server, command.drop_key);
    auto saved = load_state(*state_path);
    if (saved && same_target(*saved, *target)) {
      return resume_download(run, std::move(*password), std::move(*target),
                             KeptState{*state_path, std::move(*saved)});
    }
    // Another target's (or server's) partial download stays as it is, for a run that
    // names it; this one keeps no state in its place.
    if (saved) state_path.reset();
    if (!saved) saved = state_of_drop(*folder, command.drop_key);
    if (saved) {
      std::cerr << "a partial download of this drop is kept in "
                << printable(saved->partial.string()) << "\n";
    }
  }
  return fresh_download(run, std::move(*password), std::move(*target), std::move(state_path));
}

}  // namespace hushpost
