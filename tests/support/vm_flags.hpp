// What the kernel says of this process's mappings in /proc/self/smaps, for the tests of
// memory that must stay out of core dumps.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace hushpost::test {

// The VmFlags of the mapping that holds `address`, each surrounded by spaces; empty when
// no mapping does.
inline std::string vm_flags_at(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> start >> dash >> end && dash == '-' &&
        line.find(':') > line.find(' ')) {
      inside = start <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8) + " ";
    }
  }
  return {};
}

// Whether the mapping that holds `address` is left out of core dumps ("dd").
inline bool excluded_from_dumps(const void* address) {
  return vm_flags_at(address).find(" dd ") != std::string::npos;
}

}  // namespace hushpost::test
