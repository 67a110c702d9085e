#include "output/lustrel_output.h"

#include <unistd.h>

#include "output/standard_output.h"
#include "sys/file_io.h"

namespace vouchctl {

// The string is borrowed and must outlive this object; null means no copy.
LustrelOutput::LustrelOutput(LustrelOutputStream stream, std::string* outputString)
    : fd_(stream == LustrelOutputStream::fail      ? STDERR_FILENO
          : stream == LustrelOutputStream::success ? STDOUT_FILENO
                                                   : -1),
      outputString_(outputString) {}

std::string LustrelOutput::write(std::string_view text, std::string_view terminator) {
  std::string whole(text);
  whole += terminator;
  if (outputString_)
    *outputString_ += whole;
  if (fd_ == STDOUT_FILENO)
    writeStandardOutput(whole);
  else if (fd_ >= 0)
    platform::writeAll(fd_, whole);
  return std::string(text);
}

}  // namespace vouchctl
