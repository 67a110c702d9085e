// The --webhook link test: any text is answered, and on texts short enough
// for a backtracking regular expression the answer is the expression's.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "util/link_detector.h"

namespace {

// The forms the detector accepts, as a regular expression. Its matcher
// recurses once per character, so it serves as the reference only on short texts.
bool referenceContainsLink(const std::string& text) {
  static const std::regex link(
      R"((\b[A-Za-z][A-Za-z0-9+.-]*://[^\s/?#]+[^\s]*)|(\bmailto:[^\s@]+@[^\s@]+)|(\bwww\.[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+)|(\b[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*\.(com|org|net|io|dev|app|example|test|edu|gov)\b))",
      std::regex::ECMAScript);
  return std::regex_search(text, link);
}

constexpr std::size_t referenceLimit = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  bool found = vouchctl::platform::containsLink(text);
  if (size <= referenceLimit && found != referenceContainsLink(text))
    __builtin_trap();
  return 0;
}
