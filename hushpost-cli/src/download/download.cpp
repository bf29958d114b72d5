// The download command: where it saves to, and the choice between a fresh download and
// one that goes on from a saved state.
#include "download/download.hpp"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "common/expiry.hpp"
#include "common/local_file.hpp"
#include "common/printable.hpp"
#include "download/download_open.hpp"
#include "download/download_save.hpp"
#include "download/download_target.hpp"
#include "download/resume_state.hpp"
#include "shared/password_entry.hpp"
#include "shared/state_store.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path whole = fs::absolute(path.empty() ? fs::path(".") : path, ec);
  if (ec) return std::nullopt;
  whole = whole.lexically_normal();
  // "/a/b/." comes out as "/a/b/": the folder is "/a/b".
  if (!whole.has_filename() && whole.has_relative_path()) whole = whole.parent_path();
  return whole;
}

// The session and the drop as the service gave them, from the first chunk.
void take_session(ResumeState& s, const OpenedDrop& drop) {
  s.session_id = drop.session_id;
  s.salt_b64 = drop.opening.salt_b64;
  s.argon2_params_str = drop.opening.argon2_params_str;
  s.encrypted_metadata_b64 = drop.opening.encrypted_metadata_b64;
  s.chunk_count = drop.opening.chunk_count;
  s.multi_use = drop.multi_use;
  s.expires_at_unix = drop.expires_at_unix;
  s.file_size = drop.file_size;
  s.compressed = drop.compressed;
  s.chunks_saved = drop.resume.first_chunk;
  s.synced_length = drop.resume.resumed_length;
  s.chunk_length = drop.resume.chunk_length;
  s.saved_at_unix = static_cast<std::int64_t>(now_unix());
}

// The state of a session that has just opened, before any chunk, for the partial `file`;
// none when the paths cannot be made absolute (the working directory was removed).
std::optional<ResumeState> new_state(const RemoteDrop& remote, const DownloadTarget& target,
                                     const OpenedDrop& drop, const OutputFile& file) {
  const auto folder = absolute_path(target.folder);
  const auto partial = absolute_path(target.partial);
  const auto status = file.status();
  if (!folder || !partial || !status) return std::nullopt;
  ResumeState s;
  s.server = state_server(remote.server);
  s.drop_key_hash = drop_key_hash(remote.drop_key);
  if (target.kind != TargetKind::sender_name) {
    s.output = absolute_path(target.target);
    if (!s.output) return std::nullopt;
  }
  s.folder = *folder;
  s.partial = *partial;
  s.partial_dev = static_cast<std::uint64_t>(status->st_dev);
  s.partial_ino = static_cast<std::uint64_t>(status->st_ino);
  take_session(s, drop);
  return s;
}

// A saved state continues this run into the same partial file when it was saved for the
// same target: the same -o file, or the sender's name in the same folder.
bool same_target(const ResumeState& state, const DownloadTarget& target) {
  if (target.kind == TargetKind::sender_name) {
    return !state.output && absolute_path(target.folder) == state.folder;
  }
  return target.kind == TargetKind::output_file && state.output &&
         absolute_path(target.target) == *state.output;
}

// What every step of one run shares.
struct DownloadRun {
  RemoteDrop remote;
  bool json;
  const PasswordRetry& retry;  // a wrong password typed at the prompt is asked again
};

// Where this run keeps its state, and the state a failed run of the same command left.
struct StateLookup {
  std::optional<fs::path> folder;    // the download states' folder
  std::optional<fs::path> file;      // none: this run keeps no state
  std::optional<ResumeState> saved;  // checked, believed
};

StateLookup look_up_state(const std::string& server, const std::string& drop_key) {
  StateLookup found;
  const auto root = state_root();
  if (!root) return found;
  remove_expired_states(*root, static_cast<std::int64_t>(now_unix()));
  found.folder = kind_folder(*root, DOWNLOAD_STATES);
  found.file = state_file(*found.folder, server, drop_key);
  auto loaded = load_state(*found.file, drop_key);
  if (!loaded) {
    // Ignored and left as it is: this run keeps no state in its place.
    report_refused_state(*found.file, loaded.error());
    found.file.reset();
    return found;
  }
  found.saved = std::move(*loaded);
  return found;
}

Result<void> fresh_download(const DownloadRun& run, SecretText password, DownloadTarget target,
                            std::optional<fs::path> state_path) {
  auto created = create_partial(target);
  if (!created) return fail(std::move(created.error()));
  auto opened = open_drop(run.remote, std::move(password), run.retry);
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
  if (state_path && has_partial(target)) {
    auto state = new_state(run.remote, target, *opened, *file);
    if (state && save_state(*state_path, *state, run.remote.drop_key)) {
      kept = KeptState{*state_path, std::move(*state)};
    }
  }
  return save_drop(run.remote, std::move(*opened), target, std::move(*file), std::move(kept),
                   nullptr, run.json);
}

// The saved partial file, open, when it is still the one the download wrote and holds
// at least what was synced; else none, and a line says why.
std::optional<OutputFile> saved_partial(const ResumeState& saved) {
  auto file = OutputFile::open_existing(saved.partial);
  const auto status = file ? file->status() : Result<struct stat>(fail("gone"));
  Result<void> usable = status ? check_partial_identity(saved, *status)
                               : Result<void>(fail(std::move(status.error())));
  if (usable && static_cast<std::uint64_t>(status->st_size) < saved.synced_length) {
    usable = fail("shorter than what was saved");
  }
  if (!usable) {
    std::cerr << "the partial file " << printable(saved.partial.string())
              << " is not the one this download saved (" << usable.error().message()
              << "); starting afresh\n";
    return std::nullopt;
  }
  return std::move(*file);
}

// Goes on with a saved session: into its partial file when the target is the same, into
// that file moved beside another target, into a new partial file when the old one cannot
// be trusted, or from the start to a stream.
Result<void> continue_download(const DownloadRun& run, SecretText password, DownloadTarget target,
                               KeptState kept) {
  const ResumeState saved = kept.state;
  std::optional<OutputFile> partial = saved_partial(saved);
  const bool partial_trusted = partial.has_value();
  auto drop = open_saved_drop(std::move(password), saved, run.retry);
  if (!drop) return fail(std::move(drop.error()));
  if (!partial) {
    drop->resume = {};
  }

  if (target.kind == TargetKind::stream) {
    // The saved partial file stays for the target it belongs to until this run succeeds.
    auto stream = is_standard_stream(target.target) ? OutputFile::standard_output()
                                                    : OutputFile::create(target.target);
    if (!stream) {
      return fail(std::move(stream.error())
                      .context("creating output file " + printable(target.output.string())));
    }
    drop->resume = {};
    std::cerr << "resuming: the saved session is written from its start\n";
    auto saved_drop = save_drop(run.remote, std::move(*drop), target, std::move(*stream),
                                std::nullopt, nullptr, run.json);
    if (saved_drop) {
      // The session is complete: what was kept for it goes.
      if (partial_trusted) ::unlink(saved.partial.c_str());
      remove_state(kept.file);
    }
    return saved_drop;
  }

  std::optional<OutputFile> file;
  if (partial && same_target(saved, target)) {
    target.partial = saved.partial;
    if (auto cut = partial->resume_at(drop->resume.resumed_length); !cut) {
      return fail(std::move(cut.error()).context("opening " + printable(saved.partial.string())));
    }
    file.emplace(std::move(*partial));
  } else if (partial) {
    auto moved =
        move_partial(target, saved.partial, std::move(*partial), drop->resume.resumed_length);
    if (!moved) return fail(std::move(moved.error()));
    file.emplace(std::move(*moved));
    name_partial(target, drop->name);
    std::cerr << "the partial download kept in " << printable(saved.partial.string())
              << " goes on in " << printable(target.partial.string()) << "\n";
  } else {
    auto created = create_partial(target, true);
    if (!created) return fail(std::move(created.error()));
    file.emplace(std::move(**created));
    name_partial(target, drop->name);
  }

  // The state follows the file: its path, its identity and what it holds.
  if (auto state = new_state(run.remote, target, *drop, *file); state) {
    state->saved_at_unix = saved.saved_at_unix;
    kept.state = std::move(*state);
    (void)save_state(kept.file, kept.state, run.remote.drop_key);
  }
  if (partial_trusted) {
    std::cerr << resuming_line(*drop) << "\n";
  }

  const Reopen reopen = [&](const OpenedDrop& refused, ResumeState& state) -> Result<OpenedDrop> {
    auto reopened = reopen_drop(run.remote, refused.key);
    if (!reopened) return fail(std::move(reopened.error()));
    // The same drop goes on from the same chunk; another one starts over.
    const bool same_drop =
        reopened->opening.encrypted_metadata_b64 == refused.opening.encrypted_metadata_b64 &&
        reopened->opening.chunk_count == refused.opening.chunk_count;
    if (same_drop) {
      reopened->resume = refused.resume;
    }
    take_session(state, *reopened);
    return reopened;
  };
  return save_drop(run.remote, std::move(*drop), target, std::move(*file), std::move(kept), reopen,
                   run.json);
}

}  // namespace

Result<void> cmd_download(DownloadCommand command, const HttpClient& client,
                          const ServiceOptions& service) {
  const PasswordRetry retry{ask_again_at_prompt(command.password)};
  auto password = obtain_password(std::move(command.password));
  if (!password) return fail(std::move(password.error()));
  auto target = command.extract ? extract_target(command.output) : resolve_target(command.output);
  if (!target) return fail(std::move(target.error()));

  const DownloadRun run{{client, service.server, command.drop_key}, command.json, retry};
  StateLookup states = look_up_state(service.server, command.drop_key);
  // A target written in place has no partial file to continue into.
  if (states.saved && target->kind != TargetKind::in_place) {
    return continue_download(run, std::move(*password), std::move(*target),
                             KeptState{*states.file, std::move(*states.saved)});
  }
  if (states.saved) states.file.reset();
  // Another server's name for the drop: its partial download stays for the command that
  // names it.
  auto other = states.folder && !states.saved ? state_of_drop(*states.folder, command.drop_key)
                                              : std::nullopt;
  if (states.saved || other) {
    std::cerr << "a partial download of this drop is kept in "
              << printable((states.saved ? states.saved : other)->partial.string()) << "\n";
  }
  return fresh_download(run, std::move(*password), std::move(*target), std::move(states.file));
}

}  // namespace hushpost
