#pragma once
// Error kinds shared across layers that the standard library does not name.
//
// InvalidOperationError: an operation was asked for in a state that cannot
// serve it (for example an AI request while no key is configured). Callers
// that fall back to local work catch this kind.

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace quelo {

class InvalidOperationError : public std::runtime_error {
 public:
  explicit InvalidOperationError(const std::string& message) : std::runtime_error(message) {}
};

// The readable type name of a failure ("quelo::HttpError"), for log lines
// and start-up error texts.
inline std::string FailureTypeName(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

}  // namespace quelo
