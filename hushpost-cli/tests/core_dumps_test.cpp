// The start-up step that keeps secrets out of core dumps, seen in a child process so the
// test runner itself stays as it was.
#include "common/core_dumps.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace hushpost {
namespace {

TEST(CoreDumps, TheProcessIsNoLongerDumpable) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool dumpable_before = ::prctl(PR_GET_DUMPABLE) == 1;
    const bool refused = refuse_core_dumps().has_value();
    const bool dumpable_after = ::prctl(PR_GET_DUMPABLE) != 0;
    ::_exit(dumpable_before && refused && !dumpable_after ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace hushpost
