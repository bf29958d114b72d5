// The bash completion: data from the definition, and the functions that walk the line.
#include <string>

#include "completion_scripts.hpp"

namespace hushpost::completion {
namespace {

// Assembles the bash completion script as one string: fixed shell text in HEAD and BODY, with case
// tables and word lists generated from the command definition between them. The arm helpers append
// to the string that bash_script is building, and bash_script itself opens and closes the shell
// functions around them, so the order of the appends is the syntax of the script. The code in BODY
// calls the generated functions and reads the generated variables by name when a completion runs,
// so a rename has to be made on both sides. The tables identify a command by its name, and
// hushpost itself by the empty string.
std::string joined(const std::vector<std::string>& words, std::string_view separator = " ") {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

// "" names hushpost itself in the script's tables.
std::string key_of(const CommandDefinition& command, const CommandDefinition& root) {
  return &command == &root ? "" : command.name;
}

// The case arms of _hushpost_option_kind for one command: "cmd:-p | cmd:--password) echo none ;;".
void option_kinds(std::string& out, const CommandDefinition& command, const std::string& key) {
  for (const OptionDefinition& option : command.options) {
    // Flags get no arm, so they reach the closing "*) return 1". BODY relies on that failure to
    // tell that the next word is not an option's value.
    if (option.value_name.empty()) continue;
    std::vector<std::string> patterns;
    // The quotes make the shell match the name literally. For hushpost itself the key is empty,
    // and the pattern starts with the colon, as in ':-p'.
    for (const std::string& name : option.names) patterns.push_back("'" + key + ":" + name + "'");
    out += "        " + joined(patterns, " | ") + ") echo " +
           std::string(kind_name(value_kind(option.value_name))) + " ;;\n";
  }
}

// Prints one group per line, because printf repeats its format for each argument: printf '%s\n'
// '-a --all' '-b' gives two lines. BODY reads them with mapfile into one array element per group.
// A command without options prints a single empty line, which leads to no offers.
void option_groups_arm(std::string& out, const CommandDefinition& command, const std::string& key) {
  out += "        '" + key + "') printf '%s\\n'";
  for (const auto& group : option_groups(command)) out += " '" + joined(group) + "'";
  out += " ;;\n";
}

// A command's arguments by position; the last one of "many" takes every further position.
void argument_kinds_arm(std::string& out, const CommandDefinition& command,
                        const std::string& key) {
  out += "        '" + key + "')\n            case $2 in\n";
  for (std::size_t i = 0; i < command.arguments.size(); ++i) {
    const ArgumentDefinition& argument = command.arguments[i];
    // For one single argument followed by one of "many", the arms are "0)" and "*)", so positions
    // 1, 2 and beyond all get the second kind.
    const std::string pattern = argument.many ? "*" : std::to_string(i);
    out += "                " + pattern + ") echo " +
           std::string(kind_name(value_kind(argument.value_name))) + " ;;\n";
    // The shell takes the first arm that matches, so an arm after "*" could not be reached.
    if (argument.many) break;
  }
  out += "            esac\n            ;;\n";
}

// Ends inside the open case of _hushpost_option_kind, so the next text appended has to be its
// arms. The raw strings use the delimiter BASH because a plain one would end at the first )" in
// the shell code.
constexpr std::string_view HEAD =
    R"BASH(# bash completion for hushpost(1)                          -*- shell-script -*-
# Made at build time from the program's own command-line definition: change the program,
# not this file. Completes the commands, the options of hushpost and of each command, and
# what their values take (file names where a file goes). A URL on the line stays one word,
# though ":" splits words for bash. Installed as share/bash-completion/completions/hushpost,
# where bash-completion loads it on first use.

# The options of command $1 ('' is hushpost itself) that take a value: the kind of
# the value of option $2; fails for a flag or an unknown option.
_hushpost_option_kind()
{
    case $1:$2 in
)BASH";

// The generated lookups drive the walk over the line. With the words hushpost CMD -p x FILE and
// the cursor on the next word, the command is found at index 1; if -p takes a value, the second
// loop steps over -p and x and counts only FILE, so the position is 1. Unused options are searched
// from the word after the command, so an option given to hushpost itself does not hide one of the
// command's.
constexpr std::string_view BODY = R"BASH(
# The options of one group that the words from index $1 up to the cursor do not use yet:
# an option may be given only once, and a group holds an option's spellings, or options
# that exclude each other. Stops at "--", after which every word is an argument.
_hushpost_unused_options()
{
    local first=$1 group word i used
    shift
    for group in "$@"; do
        used=
        for ((i = first; i < cword; i++)); do
            word=${words[i]}
            [[ $word == -- ]] && break
            word=${word%%=*}
            [[ $word == -[!-]?* ]] && word=${word:0:2} # -e30m
            if [[ " $group " == *" $word "* ]]; then
                used=1
                break
            fi
        done
        [[ $used ]] || printf '%s\n' $group
    done
}

# Offers for a value of kind $1, in COMPREPLY.
_hushpost_values()
{
    case $1 in
        file) _filedir ;;
        expiry) COMPREPLY=($(compgen -W "$_hushpost_expiry_examples" -- "$cur")) ;;
        command) COMPREPLY=($(compgen -W "$_hushpost_help_topics" -- "$cur")) ;;
    esac
}

_hushpost()
{
    local cur prev words cword split
    # ":" stays inside a word (a URL, a file name), "=" ends an option's name.
    _init_completion -s -n : || return

    # The command is the first word that is neither an option of hushpost nor its value.
    local i command= at=0 kind
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -*=*) ;;
            -*) _hushpost_option_kind '' "${words[i]}" >/dev/null && ((i++)) ;;
            *)
                command=${words[i]} at=$i
                break
                ;;
        esac
    done

    # Options of the command in use and their values, until "--"; then its arguments,
    # counted by position without the options and their values.
    local position=0 arguments_only=
    for ((i = at + 1; i < cword; i++)); do
        if [[ $arguments_only || ${words[i]} != -* ]]; then
            ((position++))
        elif [[ ${words[i]} == -- ]]; then
            arguments_only=1
        elif [[ ${words[i]} != -*=* ]] &&
            _hushpost_option_kind "$command" "${words[i]}" >/dev/null; then
            ((i++))
        fi
    done

    if [[ ! $arguments_only ]]; then
        if kind=$(_hushpost_option_kind "$command" "$prev"); then
            _hushpost_values "$kind"
            __ltrim_colon_completions "$cur"
            return
        fi
        if [[ $cur == -* ]]; then
            local groups
            mapfile -t groups < <(_hushpost_option_groups "$command")
            COMPREPLY=($(compgen -W "$(_hushpost_unused_options $((at + 1)) "${groups[@]}")" -- "$cur"))
            return
        fi
    fi
    if [[ ! $command ]]; then
        COMPREPLY=($(compgen -W "$_hushpost_commands" -- "$cur"))
        return
    fi
    kind=$(_hushpost_argument_kind "$command" "$position")
    _hushpost_values "$kind"
    __ltrim_colon_completions "$cur"
} &&
    complete -F _hushpost hushpost

# ex: filetype=sh
)BASH";

}  // namespace

// Writes the option kinds, the option groups and the argument kinds as three shell functions, then
// the word lists, then the code that uses them.
std::string bash_script(const CommandDefinition& root) {
  std::string out(HEAD);
  // Holds pointers because key_of recognises hushpost by the address of root. A copy of root would
  // be given its name as key, and the lookups with '' would find nothing.
  std::vector<const CommandDefinition*> commands{&root};
  for (const CommandDefinition& sub : root.subcommands) commands.push_back(&sub);
  for (const CommandDefinition* command : commands) {
    option_kinds(out, *command, key_of(*command, root));
  }
  // Has to follow the arms of every command, since "*" matches anything. It turns a flag or an
  // unknown option into a failing status.
  out += "        *) return 1 ;;\n    esac\n}\n\n";

  out +=
      "# The option groups of command $1, one a line.\n_hushpost_option_groups()\n{\n"
      "    case $1 in\n";
  for (const CommandDefinition* command : commands) {
    option_groups_arm(out, *command, key_of(*command, root));
  }
  out += "    esac\n}\n\n";

  out +=
      "# The kind of the argument of command $1 at position $2 (from 0); none past the last.\n"
      "_hushpost_argument_kind()\n{\n    case $1 in\n";
  for (const CommandDefinition* command : commands) {
    // hushpost itself gets no arm: while no command has been typed, BODY offers the command names
    // and returns before it asks for an argument kind.
    if (command != &root) argument_kinds_arm(out, *command, key_of(*command, root));
  }
  out += "    esac\n}\n\n";

  std::vector<std::string> names;
  for (const CommandDefinition& sub : root.subcommands) names.push_back(sub.name);
  // compgen -W splits these lists at blanks, so each name has to be a single word, and a single
  // quote in one would end the shell string early.
  out += "_hushpost_commands='" + joined(names) + "'\n";
  out += "_hushpost_help_topics='" + joined(value_words(ValueKind::command, root)) + "'\n";
  out += "_hushpost_expiry_examples='" + joined(value_words(ValueKind::expiry, root)) + "'\n";
  out += BODY;
  return out;
}

}  // namespace hushpost::completion
