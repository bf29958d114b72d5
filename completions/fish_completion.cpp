// The fish completion: one complete line per option, command and argument, made from the
// definition.
#include <string>

#include "completion_scripts.hpp"

namespace hushpost::completion {
namespace {

// `text` inside fish's single quotes.
std::string fish_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // Backslash and single quote are the only characters fish lets one escape inside single
    // quotes, so everything else is copied as it is. The text it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The names of a command's options that take a value, for the switch that skips values.
std::vector<std::string> value_options(const CommandDefinition& command) {
  std::vector<std::string> names;
  for (const OptionDefinition& option : command.options) {
    // An empty value name marks a flag. Every spelling of an option that takes a value is listed,
    // since any of them may appear on the line.
    if (!option.value_name.empty())
      names.insert(names.end(), option.names.begin(), option.names.end());
  }
  return names;
}

// "-s p -l password -x -a '30m 24h 7d'": an option's names and what its value takes.
std::string option_line(const OptionDefinition& option, const CommandDefinition& root) {
  std::string out;
  for (const std::string& name : option.names) {
    // fish adds the dashes itself, so they are cut off: --password becomes "-l password" and -p
    // becomes "-s p".
    out += name.starts_with("--") ? " -l " + name.substr(2) : " -s " + name.substr(1);
  }
  if (!option.value_name.empty()) {
    const ValueKind kind = value_kind(option.value_name);
    // -r says that a value must follow, and -F brings file names back despite the general
    // "complete -c hushpost -f". -x is -r together with -f: a value is needed, but no files are
    // offered.
    out += kind == ValueKind::file ? " -r -F" : " -x";
    const std::vector<std::string> words = value_words(kind, root);
    // The words go in as one quoted argument, which fish splits into separate offers.
    if (!words.empty()) out += " -a " + fish_quoted(joined(words));
  }
  return out + " -d " + fish_quoted(short_help(option.help));
}

}  // namespace

// Emits two helper functions and then the complete lines, whose -n conditions call those helpers.
// __hushpost_words fails while no command has been typed, and otherwise prints the command and the
// argument position; __hushpost_in compares that output with the command and position of a rule.
// The generated case arms have to stand inside the switch blocks that the fixed text around them
// opens and closes.
std::string fish_script(const CommandDefinition& root) {
  std::string out =
      "# fish completion for hushpost(1). Made at build time from the program's own\n"
      "# command-line definition: change the program, not this file. Installed as\n"
      "# share/fish/vendor_completions.d/hushpost.fish.\n\n"
      "# The command in use and, after it, the position of the argument being typed (from\n"
      "# 0): options and their values are not counted, nor anything before the command.\n"
      "function __hushpost_words\n"
      "    set -l words (commandline -opc)\n"
      "    set -e words[1]\n"
      "    set -l command\n"
      "    set -l position 0\n"
      "    set -l arguments_only\n"
      "    while set -q words[1]\n"
      "        if test -z \"$command\"\n"
      "            switch $words[1]\n";
  std::vector<std::string> root_values;
  for (const std::string& name : value_options(root)) root_values.push_back(fish_quoted(name));
  // Without such options the arm would be a case with no pattern, so it is left out.
  if (!root_values.empty()) {
    // Removes the option, after which its value is the first word, and the removal at the end of
    // the loop takes that value. Without this arm, x in "-p x" would be taken for the command. It
    // has to come before '-*', because switch runs only the first case that matches.
    out +=
        "                case " + joined(root_values) + "\n                    set -e words[1]\n";
  }
  out +=
      "                case '-*'\n"
      "                case '*'\n"
      "                    set command $words[1]\n"
      "            end\n"
      "        else if test -n \"$arguments_only\"\n"
      "            set position (math $position + 1)\n"
      "        else\n"
      "            switch $command:$words[1]\n"
      "                case '*:--'\n"
      "                    set arguments_only 1\n";
  for (const CommandDefinition& sub : root.subcommands) {
    const std::vector<std::string> names = value_options(sub);
    if (names.empty()) continue;
    std::vector<std::string> patterns;
    // The command is part of the pattern because the same option name may take a value in one
    // command and be a flag in another.
    for (const std::string& name : names) patterns.push_back(fish_quoted(sub.name + ":" + name));
    out += "                case " + joined(patterns) + "\n                    set -e words[1]\n";
  }
  // '*:-*' has an empty body, so flags are passed over without being counted. It stands after
  // '*:--' and the options with values, which it would otherwise catch first.
  out +=
      "                case '*:-*'\n"
      "                case '*'\n"
      "                    set position (math $position + 1)\n"
      "            end\n"
      "        end\n"
      "        set -e words[1]\n"
      "    end\n"
      "    test -n \"$command\"; or return 1\n"
      "    echo $command\n"
      "    echo $position\n"
      "end\n\n"
      "# Whether the command in use is $argv[1] (and, with $argv[2], the argument being typed\n"
      "# is at that position, or at any from it on with a trailing +).\n"
      "function __hushpost_in\n"
      "    set -l found (__hushpost_words); or return 1\n"
      "    test \"$found[1]\" = $argv[1]; or return 1\n"
      "    set -q argv[2]; or return 0\n"
      "    if string match -q '*+' -- $argv[2]\n"
      "        test $found[2] -ge (string trim -r -c + -- $argv[2])\n"
      "    else\n"
      "        test $found[2] -eq $argv[2]\n"
      "    end\n"
      "end\n\n"
      "complete -c hushpost -f\n";
  // The condition is true only while __hushpost_words fails, so these options, and the command
  // names below, are no longer offered once a command is on the line.
  for (const OptionDefinition& option : root.options) {
    out += "complete -c hushpost -n 'not __hushpost_words'" + option_line(option, root) + "\n";
  }
  for (const CommandDefinition& sub : root.subcommands) {
    out += "complete -c hushpost -n 'not __hushpost_words' -a " + sub.name + " -d " +
           fish_quoted(short_help(sub.about)) + "\n";
  }
  for (const CommandDefinition& sub : root.subcommands) {
    // The condition is quoted as a whole because -n takes one string, which fish runs as a
    // command.
    const std::string in = " -n " + fish_quoted("__hushpost_in " + sub.name);
    for (const OptionDefinition& option : sub.options) {
      out += "complete -c hushpost" + in + option_line(option, root) + "\n";
    }
    for (std::size_t i = 0; i < sub.arguments.size(); ++i) {
      const ArgumentDefinition& argument = sub.arguments[i];
      const ValueKind kind = value_kind(argument.value_name);
      // An argument of "many" at index 1 gives the position "1+". __hushpost_in strips the plus
      // and tests for 1 or more, while a plain "1" has to be equal.
      const std::string at = " -n " + fish_quoted("__hushpost_in " + sub.name + " " +
                                                  std::to_string(i) + (argument.many ? "+" : ""));
      // Files need an explicit -F because the general -f line turned them off. A kind with neither
      // files nor words gets no line, so nothing is offered there.
      if (kind == ValueKind::file) {
        out += "complete -c hushpost" + at + " -F\n";
      } else if (const auto words = value_words(kind, root); !words.empty()) {
        out += "complete -c hushpost" + at + " -a " + fish_quoted(joined(words)) + "\n";
      }
      // The trailing plus already covers every later position, so a further rule would overlap
      // with this one.
      if (argument.many) break;
    }
  }
  return out;
}

}  // namespace hushpost::completion
