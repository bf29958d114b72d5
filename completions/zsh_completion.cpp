// The zsh completion: one _arguments call per command, made from the definition.
#include <algorithm>
#include <string>

#include "completion_scripts.hpp"

namespace hushpost::completion {
namespace {

// `text` inside single quotes.
std::string zsh_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the string, adds an escaped
      // quote and reopens it: don't becomes 'don'\''t'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// A description or message within an _arguments spec, where brackets and colons mean
// something.
std::string spec_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string action(std::string_view value_name, const CommandDefinition& root) {
  const ValueKind kind = value_kind(value_name);
  // Must come before the words are fetched: a file has none and would otherwise get the blank
  // action below.
  if (kind == ValueKind::file) return "_files";
  const std::vector<std::string> words = value_words(kind, root);
  // To _arguments, a lone space means that a value is required but can't be suggested; only the
  // message is shown.
  if (words.empty()) return " ";
  std::string out = "(";
  // A size above 1 means a word already follows the bracket, so the expiry words become (30m 24h
  // 7d).
  for (const std::string& word : words) out += (out.size() > 1 ? " " : "") + word;
  return out + ")";
}

// The _arguments specs of a command's options and arguments, each on a line of its own.
std::string specs(const CommandDefinition& command, const CommandDefinition& root,
                  std::string_view indent) {
  const auto groups = option_groups(command);
  std::string out;
  for (const OptionDefinition& option : command.options) {
    std::string excluded;
    for (const auto& group : groups) {
      // All names of an option share its group, so testing the first is enough. The list includes
      // the option's own names: once one spelling is typed, neither it nor its group is offered
      // again.
      if (std::ranges::find(group, option.names.front()) == group.end()) continue;
      for (const std::string& name : group) excluded += (excluded.empty() ? "" : " ") + name;
    }
    for (const std::string& name : option.names) {
      std::string spec = "(" + excluded + ")" + name;
      // With "=", the value may follow an equals sign or be the next word; with "+", it may be
      // joined to the option or be the next word.
      if (!option.value_name.empty()) spec += name.starts_with("--") ? "=" : "+";
      spec += "[" + spec_text(short_help(option.help)) + "]";
      if (!option.value_name.empty()) {
        spec += ":" + spec_text(option.value_name) + ":" + action(option.value_name, root);
      }
      // Each spec starts by continuing the line before it, so the text ahead of the specs must not
      // end in a newline, and the caller can append to the last one.
      out += " \\\n" + std::string(indent) + zsh_quoted(spec);
    }
  }
  for (std::size_t i = 0; i < command.arguments.size(); ++i) {
    const ArgumentDefinition& argument = command.arguments[i];
    // Positions count from 1, and "*" takes all the words that remain.
    const std::string position = argument.many ? "*" : std::to_string(i + 1);
    out += " \\\n" + std::string(indent) +
           zsh_quoted(position + ":" + spec_text(argument.value_name) + ":" +
                      action(argument.value_name, root));
  }
  return out;
}

}  // namespace

std::string zsh_script(const CommandDefinition& root) {
  std::string out =
      "#compdef hushpost\n"
      "# zsh completion for hushpost(1). Made at build time from the program's own\n"
      "# command-line definition: change the program, not this file. Installed as\n"
      "# share/zsh/vendor-completions/_hushpost.\n\n"
      "_hushpost() {\n"
      "  local curcontext=$curcontext state state_descr line ret=1\n"
      "  typeset -A opt_args\n"
      "  # Options of hushpost itself go before the command.\n"
      "  _arguments -C -s -S";
  out += specs(root, root, "    ");
  // The "*::" form narrows words to those from the command on, which is why $words[1] below is the
  // command's name. ret turns 0 once something matches.
  out +=
      " \\\n    '1:command:->command' \\\n    '*::argument:->argument' && ret=0\n"
      "  case $state in\n    command)\n      local -a commands=(";
  for (const CommandDefinition& sub : root.subcommands) {
    out += "\n        " + zsh_quoted(sub.name + ":" + short_help(sub.about));
  }
  out +=
      "\n      )\n      _describe -t commands command commands && ret=0\n      ;;\n"
      "    argument)\n      curcontext=${curcontext%:*:*}:hushpost-$words[1]:\n"
      "      case $words[1] in\n";
  for (const CommandDefinition& sub : root.subcommands) {
    out += "        " + sub.name + ")\n          _arguments -s -S" +
           specs(sub, root, "            ") + " && ret=0\n          ;;\n";
  }
  // When zsh autoloads the file, its first run only defines the function, so the last line calls
  // it to answer that first completion too.
  out += "      esac\n      ;;\n  esac\n  return ret\n}\n\n_hushpost \"$@\"\n";
  return out;
}

}  // namespace hushpost::completion
