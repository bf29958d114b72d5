// The areas that hold keys, the password's derivation and plaintext are left out of core
// dumps, as the kernel shows in /proc/self/smaps ("dd" among a mapping's VmFlags), and stay
// so while the pool keeps them for reuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "argon2id.hpp"
#include "hushpost/bytes.hpp"

namespace hushpost::crypto::detail {
namespace {

// The VmFlags of the mapping that holds `address`, each surrounded by spaces; empty when
// no mapping does.
std::string vm_flags_at(const void* address) {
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

bool excluded_from_dumps(const void* address) {
  return vm_flags_at(address).find(" dd ") != std::string::npos;
}

TEST(DumpExclusion, LargeBuffersWhileUsedAndWhileKept) {
  const std::size_t size = LARGE_BUFFER_MIN;
  void* buffer = map_huge_pages(size);
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(excluded_from_dumps(buffer)) << vm_flags_at(buffer);
  // Released, the pool keeps it mapped for the next buffer.
  unmap_huge_pages(buffer, size);
  EXPECT_TRUE(excluded_from_dumps(buffer)) << vm_flags_at(buffer);
  void* again = map_huge_pages(size);
  EXPECT_EQ(again, buffer);
  EXPECT_TRUE(excluded_from_dumps(again)) << vm_flags_at(again);
  unmap_huge_pages(again, size);
}

TEST(DumpExclusion, KeyDerivationAreasOfEverySize) {
  for (const std::size_t size : {std::size_t{8} << 10, std::size_t{1} << 20, LARGE_BUFFER_MIN,
                                 std::size_t{64} << 20}) {
    SCOPED_TRACE(size);
    void* area = allocate_argon2_area(size);
    ASSERT_NE(area, nullptr);
    EXPECT_TRUE(excluded_from_dumps(area)) << vm_flags_at(area);
    EXPECT_TRUE(excluded_from_dumps(static_cast<char*>(area) + size - 1));
    free_argon2_area(area, size);
  }
}

}  // namespace
}  // namespace hushpost::crypto::detail
