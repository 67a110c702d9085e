#pragma once

#include <exception>

namespace vouchctl {

// Where an error came from decides how it is presented.
enum class ErrorOrigin { validationStep, runOperation };

// Prints the error (help and version on standard output, everything else on
// standard error) and returns the exit status.
int exitPresentingError(std::exception_ptr error, ErrorOrigin origin);

}  // namespace vouchctl
