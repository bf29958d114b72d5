// The work area a derivation maps for itself, which holds what the password becomes, is
// left out of core dumps, as the kernel shows in /proc/self/smaps ("dd" among a mapping's
// VmFlags).
#include <gtest/gtest.h>

#include "argon2id.hpp"
#include "vm_flags.hpp"

namespace hushpost::crypto::detail {
namespace {

using hushpost::test::excluded_from_dumps;
using hushpost::test::vm_flags_at;

TEST(DumpExclusion, KeyDerivationAreasOfEverySize) {
  for (const std::size_t size : {std::size_t{8} << 10, std::size_t{1} << 20, std::size_t{4} << 20,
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
