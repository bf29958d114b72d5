// Setting and restoring one environment variable.
#include "support/scoped_env.hpp"

#include <cstdlib>

namespace hushpost::testing {

// Saves the variable's old value, then sets or clears it; the destructor puts it back. Only the
// name's pointer is kept, so the name must outlive the object.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

// An unset variable is unset again, not left as an empty string.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

}  // namespace hushpost::testing
