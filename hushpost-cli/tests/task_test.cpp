// Work on a thread of its own: the body's outcome reaches the joiner, a stop request
// reaches the body, and once the program is interrupted each policy ends its wait as it
// says. Interrupted runs happen in a child process: the flag cannot be lowered again.
#include "common/task.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/interrupt.hpp"

namespace hushpost {
namespace {

using namespace std::chrono_literals;

// Runs `scenario` in a child process with the interrupt handlers installed: true when it
// held. A child that hangs is ended by its alarm, and fails.
bool holds_in_child(const std::function<bool()>& scenario) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(10);
    catch_interrupts();
    ::_exit(scenario() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads a pipe that nobody writes to; `stoppable` bodies give up on EINTR once the
// program is interrupted, the others go back to reading.
Result<void> read_forever(int fd, bool stoppable) {
  for (char byte = 0;;) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) {
      if (stoppable && interrupted()) return fail(interruption());
      continue;
    }
    return fail("the read returned");
  }
}

TEST(Task, CarriesTheBodysOutcomeToTheJoiner) {
  struct Case {
    const char* name;
    std::function<Result<void>()> body;
    std::optional<std::string> task_error;  // the body did not run to its end
    std::optional<std::string> body_error;
  };
  const Case cases[] = {
      {"success", [] { return Result<void>(); }, std::nullopt, std::nullopt},
      {"error", []() -> Result<void> { return fail("no room left"); }, std::nullopt,
       "no room left"},
      {"exception", []() -> Result<void> { throw std::runtime_error("out of handles"); },
       "task failed: out of handles", std::nullopt},
      {"other throw", []() -> Result<void> { throw 7; }, "task failed", std::nullopt},
  };
  for (const Task::Policy policy : {Task::Policy::join, Task::Policy::detach}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (policy == Task::Policy::join ? ", join" : ", detach"));
      Task task(policy, c.body);
      auto ended = task.join();
      ASSERT_EQ(ended.has_value(), !c.task_error);
      if (c.task_error) {
        EXPECT_EQ(ended.error().chain(), std::vector<std::string>{*c.task_error});
        continue;
      }
      ASSERT_EQ(ended->has_value(), !c.body_error);
      if (c.body_error) {
        EXPECT_EQ(ended->error().message(), *c.body_error);
      }
    }
  }
}

TEST(Task, StopRequestReachesTheBody) {
  // The body runs until it is told to stop: a request that did not reach it would leave
  // the join (or the destructor) waiting for ever.
  const auto until_stopped = [](std::promise<bool>& started) {
    return [&started](const TaskStop& stop) -> Result<void> {
      started.set_value(stop.requested());
      while (!stop.wait_for(1h)) {
      }
      return {};
    };
  };
  {
    std::promise<bool> started;
    Task task(Task::Policy::join, until_stopped(started));
    EXPECT_FALSE(started.get_future().get()) << "stopped before it was asked to";
    EXPECT_FALSE(task.done());
    task.request_stop();
    auto ended = task.join();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());
    EXPECT_TRUE(task.done());
  }
  {
    std::promise<bool> started;
    Task task(Task::Policy::join, until_stopped(started));
    started.get_future().wait();
  }  // the destructor asks, then waits
}

TEST(Task, InterruptedJoinWakesABlockedBodyUntilItEnds) {
  EXPECT_TRUE(holds_in_child([] {
    int ends[2];
    if (::pipe(ends) != 0) return false;
    Task task(Task::Policy::join, [fd = ends[0]] { return read_forever(fd, true); });
    stop_early();
    auto ended = task.join();
    return ended && !*ended && is_interruption(ended->error());
  }));
}

TEST(Task, InterruptedJoinGivesUpADetachedBody) {
  // The body cannot be stopped: a join that waited for it would never return.
  EXPECT_TRUE(holds_in_child([] {
    int ends[2];
    if (::pipe(ends) != 0) return false;
    bool given_up = false;
    {
      Task task(Task::Policy::detach, [fd = ends[0]] { return read_forever(fd, false); });
      stop_early();
      auto ended = task.join();
      given_up = !ended && is_interruption(ended.error());
    }  // the destructor leaves it running
    return given_up;
  }));
}

}  // namespace
}  // namespace hushpost
