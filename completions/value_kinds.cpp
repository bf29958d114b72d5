// What values complete to, and the pieces every shell's script shares.
#include <algorithm>

#include "completion_scripts.hpp"

namespace hushpost::completion {
namespace {

// Sorts value names into kinds and gives the words a shell can offer for each kind. A name missing
// from the table becomes none, which has no words. The remaining functions shorten help texts and
// gather option names by group.
struct KindOfValue {
  std::string_view value_name;
  ValueKind kind;
};

// Value names as the parser's definition gives them.
constexpr KindOfValue KINDS[] = {
    {"FILE", ValueKind::file},
    {"OUTPUT", ValueKind::file},
    {"EXPIRY", ValueKind::expiry},
    {"COMMAND", ValueKind::command},
};

}  // namespace

ValueKind value_kind(std::string_view value_name) {
  for (const KindOfValue& k : KINDS) {
    if (k.value_name == value_name) return k.kind;
  }
  return ValueKind::none;
}

// An empty result stands for both file and none, so a caller that completes paths must test for
// file first.
std::vector<std::string> value_words(ValueKind kind, const CommandDefinition& root) {
  switch (kind) {
    case ValueKind::expiry:
      return {"30m", "24h", "7d"};
    case ValueKind::command: {
      std::vector<std::string> names;
      for (const CommandDefinition& sub : root.subcommands) {
        if (sub.name != "help") names.push_back(sub.name);
      }
      return names;
    }
    case ValueKind::none:
    case ValueKind::file:
      break;
  }
  return {};
}

std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::none:
      return "none";
    case ValueKind::file:
      return "file";
    case ValueKind::expiry:
      return "expiry";
    case ValueKind::command:
      return "command";
  }
  return "none";
}

std::string short_help(std::string_view help) {
  std::size_t end = help.size();
  // A stop that isn't found gives npos, the largest size, so min keeps the earlier end. "Save to
  // FILE (default: here)." is cut to "Save to FILE".
  for (const std::string_view stop : {". ", " (", "; "}) end = std::min(end, help.find(stop));
  std::string text(help.substr(0, end));
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<std::vector<std::string>> option_groups(const CommandDefinition& command) {
  std::vector<std::size_t> numbers;
  std::vector<std::vector<std::string>> groups;
  for (const OptionDefinition& option : command.options) {
    // numbers and groups grow together: groups[i] holds the names for group number numbers[i].
    // Options in groups 4, 2, 4 give two lists, the first with the names of the first and third
    // options.
    const auto at = std::ranges::find(numbers, option.group);
    if (at == numbers.end()) {
      numbers.push_back(option.group);
      groups.emplace_back();
    }
    // Searched again because push_back may have invalidated the iterator found above.
    auto& group = groups[static_cast<std::size_t>(std::ranges::find(numbers, option.group) -
                                                  numbers.begin())];
    group.insert(group.end(), option.names.begin(), option.names.end());
  }
  return groups;
}

}  // namespace hushpost::completion
