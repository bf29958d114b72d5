// Rendering ustar headers and the pax extended header before them.
#include "shared/tar_header.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace hushpost {
namespace {

// The largest value the 11 octal digits of a ustar size or time field hold.
constexpr std::uint64_t USTAR_NUMBER_MAX = 077777777777;
constexpr std::size_t NAME_FIELD = 100;
constexpr std::size_t PREFIX_FIELD = 155;

// Offsets of the ustar fields used here.
struct Field {
  std::size_t offset;
  std::size_t length;
};
constexpr Field NAME{0, 100};
constexpr Field MODE{100, 8};
constexpr Field UID{108, 8};
constexpr Field GID{116, 8};
constexpr Field SIZE{124, 12};
constexpr Field MTIME{136, 12};
constexpr Field CHECKSUM{148, 8};
constexpr Field TYPEFLAG{156, 1};
constexpr Field LINKNAME{157, 100};
constexpr Field MAGIC{257, 6};
constexpr Field VERSION{263, 2};
constexpr Field DEVMAJOR{329, 8};
constexpr Field DEVMINOR{337, 8};
constexpr Field PREFIX{345, 155};

void put_text(std::string& block, Field field, std::string_view text) {
  // An empty view may hold a null pointer, which memcpy may not take even for no bytes.
  if (text.empty()) return;
  std::memcpy(block.data() + field.offset, text.data(), std::min(text.size(), field.length));
}

// Zero-padded octal filling the field but its last byte, which stays NUL.
void put_octal(std::string& block, Field field, std::uint64_t value) {
  for (std::size_t i = field.length - 1; i-- > 0; value >>= 3) {
    block[field.offset + i] = static_cast<char>('0' + (value & 7));
  }
}

// Where a name splits into the prefix and name fields, at a "/": the prefix's length.
std::optional<std::size_t> ustar_split(std::string_view name) {
  if (name.size() <= NAME_FIELD) return 0;
  for (std::size_t at = std::min(name.size() - 1, PREFIX_FIELD) + 1; at-- > 0;) {
    if (name.size() - at - 1 > NAME_FIELD) break;
    if (name[at] == '/' && at > 0 && at + 1 < name.size()) return at;
  }
  return std::nullopt;
}

// One pax record, "LENGTH key=value\n", whose length counts its own digits.
void add_record(std::string& records, std::string_view key, std::string_view value) {
  const std::size_t base = key.size() + value.size() + 3;
  std::size_t length = base + 1;
  while (std::to_string(length).size() + base != length) {
    length = base + std::to_string(length).size();
  }
  records += std::to_string(length);
  records += ' ';
  records += key;
  records += '=';
  records += value;
  records += '\n';
}

std::string ustar_block(std::string_view name, char typeflag, unsigned mode, std::uint64_t size,
                        std::uint64_t modified, std::string_view link_target) {
  std::string block(TAR_BLOCK, '\0');
  if (const auto split = ustar_split(name); split && *split > 0) {
    put_text(block, PREFIX, name.substr(0, *split));
    put_text(block, NAME, name.substr(*split + 1));
  } else {
    put_text(block, NAME, name);
  }
  put_octal(block, MODE, mode);
  put_octal(block, UID, 0);
  put_octal(block, GID, 0);
  put_octal(block, SIZE, size);
  put_octal(block, MTIME, modified);
  block[TYPEFLAG.offset] = typeflag;
  put_text(block, LINKNAME, link_target);
  put_text(block, MAGIC, std::string_view("ustar\0", 6));
  put_text(block, VERSION, "00");
  put_octal(block, DEVMAJOR, 0);
  put_octal(block, DEVMINOR, 0);
  // The checksum counts its own field as eight spaces.
  std::memset(block.data() + CHECKSUM.offset, ' ', CHECKSUM.length);
  unsigned sum = 0;
  for (const char c : block) sum += static_cast<unsigned char>(c);
  put_octal(block, {CHECKSUM.offset, 7}, sum);
  return block;
}

// The pax header's own name: something harmless that says whose it is.
std::string pax_header_name(std::string_view name) {
  std::string_view last = name.substr(name.rfind('/') + 1);
  std::string safe = "PaxHeaders/";
  for (const char c : last.substr(0, 80)) {
    const auto u = static_cast<unsigned char>(c);
    safe.push_back(u >= 0x20 && u < 0x7F ? c : '_');
  }
  return safe;
}

}  // namespace

std::string tar_headers(const TarHeaderFields& fields) {
  const std::string name = std::string(fields.name) + (fields.kind == TarKind::folder ? "/" : "");
  const std::uint64_t size = fields.kind == TarKind::file ? fields.size : 0;
  const bool time_fits =
      fields.modified >= 0 && static_cast<std::uint64_t>(fields.modified) <= USTAR_NUMBER_MAX;

  // Names and link targets stay in the ustar fields, byte for byte, wherever they fit:
  // every reader takes those bytes as they are, while a pax record says its text is UTF-8,
  // which a reader in a locale without it (as this program's own extraction) may refuse.
  const bool name_fits = ustar_split(name).has_value();
  const bool link_fits = fields.link_target.size() <= NAME_FIELD;
  std::string records;
  if (!time_fits) add_record(records, "mtime", std::to_string(fields.modified));
  if (!link_fits) add_record(records, "linkpath", fields.link_target);
  if (!name_fits) add_record(records, "path", name);
  if (size > USTAR_NUMBER_MAX) add_record(records, "size", std::to_string(size));

  const char typeflag = fields.kind == TarKind::file     ? '0'
                        : fields.kind == TarKind::folder ? '5'
                                                         : '2';
  const std::uint64_t ustar_time = time_fits ? static_cast<std::uint64_t>(fields.modified) : 0;
  // What the pax records carry, the ustar fields hold as far as they can: some readers
  // take a pax link target only when the ustar field has one too.
  std::string headers;
  if (!records.empty()) {
    headers = ustar_block(pax_header_name(name), 'x', 0644, records.size(), ustar_time, {});
    headers += records;
    headers.resize(static_cast<std::size_t>(tar_padded(headers.size())), '\0');
  }
  headers +=
      ustar_block(name_fits ? std::string_view(name) : std::string_view(name).substr(0, NAME_FIELD),
                  typeflag, fields.mode & 0777, size > USTAR_NUMBER_MAX ? 0 : size, ustar_time,
                  fields.link_target.substr(0, NAME_FIELD));
  return headers;
}

}  // namespace hushpost
