/*
 * Sends text to standard output, standard error or nowhere, optionally keeping a copy in a string
 * owned by the caller. The constructor settles the descriptor once, and write relies on writeFully
 * for delivery.
 */
#include "output/lustrel_output.h"

#include <unistd.h>

#include <cerrno>

namespace vouchctl {

bool writeFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The string is borrowed and must outlive this object; null means no copy.
LustrelOutput::LustrelOutput(LustrelOutputStream stream, std::string* outputString)
    : fd_(stream == LustrelOutputStream::fail      ? STDERR_FILENO
          : stream == LustrelOutputStream::success ? STDOUT_FILENO
                                                   : -1),
      outputString_(outputString) {}

std::string LustrelOutput::write(std::string_view text, std::string_view terminator) {
  std::string whole(text);
  whole += terminator;
  // The copy includes the terminator and is made for discarded output too.
  if (outputString_)
    *outputString_ += whole;
  if (fd_ >= 0)
    writeFully(fd_, whole);
  return std::string(text);
}

}  // namespace vouchctl
