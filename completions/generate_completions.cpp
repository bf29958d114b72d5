// Writes the completion of one shell, made from hushpost's command-line definition.
//   hushpost_completions bash|zsh|fish OUTPUT
#include <cstdio>
#include <fstream>
#include <string_view>

#include "completion_scripts.hpp"

// Turns the command-line definition into one shell's script as a single string, and opens the
// output only after that. A wrong argument count or an unknown shell therefore returns 2 with any
// existing output file untouched.
int main(int argc, char** argv) {
  using namespace hushpost::completion;
  if (argc != 3) {
    std::fputs("usage: hushpost_completions bash|zsh|fish OUTPUT\n", stderr);
    return 2;
  }
  const std::string_view shell = argv[1];
  const hushpost::CommandDefinition root = hushpost::command_line_definition();
  std::string script;
  if (shell == "bash") {
    script = bash_script(root);
  } else if (shell == "zsh") {
    script = zsh_script(root);
  } else if (shell == "fish") {
    script = fish_script(root);
  } else {
    std::fprintf(stderr, "hushpost_completions: no shell named %s\n", argv[1]);
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << script;
  // Closing flushes what is still buffered, so the one test below catches a failed open, write or
  // flush.
  out.close();
  if (!out) {
    std::fprintf(stderr, "hushpost_completions: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
