// Sets or clears one environment variable for a test and restores it afterwards.
// Thread safety: none; the environment is the process's, so use it where no other thread
// reads it at the same time.
#pragma once

#include <optional>
#include <string>

namespace hushpost::testing {

class ScopedEnv {
 public:
  // `value` nullptr clears the variable.
  ScopedEnv(const char* name, const char* value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace hushpost::testing
