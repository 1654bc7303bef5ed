#pragma once
// Error kinds shared across layers that the standard library does not name.
//
// InvalidOperationError: an operation was asked for in a state that cannot
// serve it (for example an AI request while no key is configured). Callers
// that fall back to local work catch this kind.

#include <stdexcept>
#include <string>

namespace quelo {

class InvalidOperationError : public std::runtime_error {
 public:
  explicit InvalidOperationError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quelo
