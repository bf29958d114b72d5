// The shell completions of hushpost, made at build time from the command line's own
// definition (command_line_definition), so that an option or a command added there reaches
// every shell. Thread safety: stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "front/cli.hpp"

namespace hushpost::completion {

// What the value of an option or argument completes to, by its value name.
enum class ValueKind {
  none,     // nothing to offer (a password, a server, a drop key)
  file,     // file and folder names
  expiry,   // examples of an expiry
  command,  // the commands that have a help of their own
};

[[nodiscard]] ValueKind value_kind(std::string_view value_name);
// The words offered for a value of `kind` (none for file names, which the shell lists).
[[nodiscard]] std::vector<std::string> value_words(ValueKind kind, const CommandDefinition& root);
// The name of `kind` in the scripts: "none", "file", "expiry", "command".
[[nodiscard]] std::string_view kind_name(ValueKind kind);

// The first clause of a help text, for a shell that shows one line per option.
[[nodiscard]] std::string short_help(std::string_view help);

// The option names of each group of `command`, in the order of their first option.
[[nodiscard]] std::vector<std::vector<std::string>> option_groups(const CommandDefinition& command);

[[nodiscard]] std::string bash_script(const CommandDefinition& root);
[[nodiscard]] std::string zsh_script(const CommandDefinition& root);
[[nodiscard]] std::string fish_script(const CommandDefinition& root);

}  // namespace hushpost::completion
