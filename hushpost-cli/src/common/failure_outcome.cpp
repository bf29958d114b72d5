// The last line of a failure, wherever it is shown.
#include "common/failure_outcome.hpp"

#include <iostream>

#include "common/interrupt.hpp"

namespace hushpost {

Error with_outcome(Error error, std::optional<std::string> line) {
  if (!line) return error;
  if (interrupt_exit_status() != 0) {
    std::cerr << *line << "\n";
    return error;
  }
  return std::move(error).ending_with(std::move(*line));
}

}  // namespace hushpost
