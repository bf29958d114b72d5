// prctl(PR_SET_DUMPABLE, 0): no core file, and /proc/PID/mem and ptrace are closed to
// other processes of the same user.
#include "common/core_dumps.hpp"

#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

namespace hushpost {

Result<void> refuse_core_dumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return fail(Error::msg(std::strerror(errno)).context("refusing core dumps"));
  }
  return {};
}

}  // namespace hushpost
