#pragma once
// The message of the ValidationError that `call` throws, or "<passed>" when it throws none.

#include <functional>
#include <string>

#include "util/error.h"

namespace vouchctl::testing {

inline std::string validationFailure(const std::function<void()>& call) {
  try {
    call();
  } catch (const ValidationError& e) {
    return e.message();
  }
  return "<passed>";
}

}  // namespace vouchctl::testing
