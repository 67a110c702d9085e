#pragma once

#include <string>
#include <string_view>

namespace vouchctl {

enum class LustrelOutputStream { fail, success, discard };

// Writes one text to one stream as a single unbuffered write.
class LustrelOutput {
public:
  explicit LustrelOutput(LustrelOutputStream stream, std::string* outputString = nullptr);
  // Writes text + terminator; returns the text alone. Throws
  // StandardOutputError when standard output cannot take it; a failure on
  // standard error is ignored, since nothing is left to report it on.
  std::string write(std::string_view text, std::string_view terminator = "\n");

private:
  int fd_;  // -1 discards
  std::string* outputString_;
};

}  // namespace vouchctl
