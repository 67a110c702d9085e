/*
 * Stores description() in the object, so what()'s pointer outlives the call.
 */
#include "util/error.h"

namespace vouchctl {

const char* Error::what() const noexcept {
  try {
    what_ = description();
  } catch (...) {
    what_ = "error";
  }
  return what_.c_str();
}

}  // namespace vouchctl
