#pragma once
// Standard output, where results go. A result that cannot be written there (a
// full disk, an I/O error, a reader that went away) fails the command: it is
// never lost without a word.

#include <string_view>

#include "util/error.h"

namespace vouchctl {

// Standard output could not be written; the description names the reason.
class StandardOutputError : public LocalizedError {
public:
  explicit StandardOutputError(int errorCode);
  int errorCode() const { return errorCode_; }

private:
  int errorCode_;
};

// Writes all of `bytes` to standard output. Throws StandardOutputError.
void writeStandardOutput(std::string_view bytes);

// For a thread that cannot hand an error to the command: writes all of
// `bytes` and returns whether it could; a failure is kept for
// checkStandardOutput() to raise on the command's thread.
bool tryWriteStandardOutput(std::string_view bytes) noexcept;

// At the end of a command: flushes what the C library holds for standard
// output, and throws the StandardOutputError of the first write that failed.
void checkStandardOutput();

}  // namespace vouchctl
