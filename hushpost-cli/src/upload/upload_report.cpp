// The sender's lines after an upload.
#include "upload/upload_report.hpp"

#include <cstdio>
#include <ctime>

#include "common/expiry.hpp"
#include "front/cli.hpp"
#include "service/http.hpp"

namespace hushpost {
namespace {

// Characters that mean nothing to a POSIX shell inside a word.
bool shell_safe(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_./:@%+=,").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

std::string shell_word(std::string_view word) {
  if (shell_safe(word)) return std::string(word);
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

}  // namespace

std::string receiver_command(std::string_view server, bool insecure, std::string_view drop_key,
                             bool extract) {
  std::string command = "hushpost";
  if (server_base(server) != DEFAULT_SERVER) command += " -s " + shell_word(server);
  if (insecure) command += " --insecure";
  command += " download ";
  // Before the key, so that it stays an option when the key needs "--".
  if (extract) command += "-x ";
  // A key that starts like an option goes after "--".
  if (drop_key.starts_with('-')) command += "-- ";
  return command + shell_word(drop_key);
}

std::string time_left_text(std::int64_t seconds) {
  char text[48];
  const auto s = static_cast<long long>(seconds < 0 ? 0 : seconds);
  if (s < 60) {
    std::snprintf(text, sizeof text, "%llds", s);
    return text;
  }
  // Rounded up to whole minutes: the clock has moved on a little since the expiry was set.
  const long long minutes = s / 60 + (s % 60 != 0 ? 1 : 0);
  if (minutes > 24 * 60) {
    std::snprintf(text, sizeof text, "%lldd %02lldh", minutes / 1440, minutes % 1440 / 60);
  } else if (minutes >= 60) {
    std::snprintf(text, sizeof text, "%lldh %02lldm", minutes / 60, minutes % 60);
  } else {
    std::snprintf(text, sizeof text, "%lldm", minutes);
  }
  return text;
}

std::string handover_lines(const UploadResult& result, std::string_view server, bool insecure,
                           std::int64_t now_unix, bool archive) {
  const std::string uses = result.multi_use ? "can be downloaded up to " +
                                                  std::to_string(MAX_MULTI_USE_DOWNLOADS) + " times"
                                            : "can be downloaded once";
  return "The drop expires " + expiry_text(result.expires_at_unix) + " (in " +
         time_left_text(result.expires_at_unix - now_unix) + ") and " + uses + ".\n" +
         "The receiver needs the password and this command:\n  " +
         receiver_command(server, insecure, result.drop_key, archive) + "\n";
}

}  // namespace hushpost
