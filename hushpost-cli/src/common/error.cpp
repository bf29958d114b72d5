// Error chains and the report printed once by the entry.
#include "common/error.hpp"

#include <cstdio>
#include <string_view>

namespace hushpost {

// Builds an error as a chain of messages, outermost first, and renders it as text. Context goes to
// the front and a final cause to the back; these steps work on an expiring Error and hand it on by
// move, so they can be strung together.
Error Error::msg(std::string message) {
  Error e;
  e.chain_.push_back(std::move(message));
  return e;
}

Error Error::context(std::string context) && {
  chain_.insert(chain_.begin(), std::move(context));
  return std::move(*this);
}

Error Error::ending_with(std::string cause) && {
  chain_.push_back(std::move(cause));
  return std::move(*this);
}

Error Error::of_kind(FailureKind kind) && {
  kind_ = kind;
  return std::move(*this);
}

Error Error::keeping(KeptUpload kept) && {
  kept_ = kept;
  return std::move(*this);
}

namespace {

// Appends `message`, putting `indent` before every line after the first.
void append_indented(std::string& out, std::string_view message, std::string_view indent) {
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = message.find('\n', start);
    out.append(message.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    out.append(indent);
    start = nl + 1;
  }
}

}  // namespace

// Needs a chain with at least one message, which Error::msg provides.
std::string format_report(const Error& error) {
  const auto& chain = error.chain();
  std::string out = "Error: ";
  out.append(chain.front());
  if (chain.size() > 1) {
    out.append("\n\nCaused by:");
    const bool numbered = chain.size() > 2;
    for (std::size_t i = 1; i < chain.size(); ++i) {
      out.push_back('\n');
      if (numbered) {
        char position[32];
        // Three messages leave two causes, numbered 0 and 1. Number, colon and blank fill seven
        // columns, matching the indent of continuation lines; a single cause gets four blanks and
        // no number.
        std::snprintf(position, sizeof position, "%5zu: ", i - 1);
        out.append(position);
        append_indented(out, chain[i], "       ");
      } else {
        out.append("    ");
        append_indented(out, chain[i], "    ");
      }
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace hushpost
