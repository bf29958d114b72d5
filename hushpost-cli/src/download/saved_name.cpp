// Saved names: the sender's name made safe, and shortened to fit.
#include "download/saved_name.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "common/printable.hpp"
#include "common/utf8.hpp"

namespace hushpost {
namespace {

// Final component of a name, whatever its separators, without a drive prefix.
std::string_view final_component(std::string_view name) {
  const std::size_t separator = name.find_last_of("/\\");
  if (separator != std::string_view::npos) name.remove_prefix(separator + 1);
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name.remove_prefix(2);
  }
  return name;
}

// The longest start of `text` of at most max_bytes that does not split a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Control and bidirectional characters each become "_", as browsers do with download
// names: a listing then shows the name as it is, and "invoice\u202Efdp.sh" cannot pass
// for a PDF.
std::string visible_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for_each_code_point(name, [&](UChar32 c, std::size_t offset, std::size_t length) {
    const bool hidden = c >= 0 && (is_control(static_cast<unsigned>(c)) ||
                                   is_bidi_control(static_cast<unsigned>(c)));
    if (hidden) {
      out.push_back('_');
    } else {
      out.append(name.substr(offset, length));
    }
    return true;
  });
  return out;
}

}  // namespace

std::filesystem::path default_output_path(const std::optional<std::string>& filename) {
  if (!filename || filename->find('\0') != std::string::npos) {
    return std::string(DEFAULT_FILE_NAME);
  }
  std::string_view component = final_component(*filename);
  component.remove_prefix(std::min(component.find_first_not_of('.'), component.size()));
  if (component.empty()) return std::string(DEFAULT_FILE_NAME);
  return visible_name(component);
}

std::string fitted_name(std::string_view name, unsigned n, std::size_t max_bytes) {
  const std::string number = n > 0 ? " (" + std::to_string(n) + ")" : std::string();
  // As for file paths: from the last dot on, unless the name starts there.
  const std::size_t dot = name.rfind('.');
  std::string_view extension = dot != std::string_view::npos && dot > 0 ? name.substr(dot) : "";
  if (extension.size() + number.size() >= max_bytes) extension = {};
  const std::string_view stem = name.substr(0, name.size() - extension.size());
  const std::size_t room = max_bytes > number.size() + extension.size()
                               ? max_bytes - number.size() - extension.size()
                               : 0;
  std::string fitted(utf8_prefix(stem, room));
  fitted += number;
  fitted += extension;
  return fitted;
}

std::size_t name_limit(const std::filesystem::path& folder) {
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  const std::size_t name_max = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
  return name_max - PARTIAL_SUFFIX.size();
}

}  // namespace hushpost
