#include "platform/link_detector.h"

#include <regex>

namespace vouchctl::platform {

bool containsLink(std::string_view text) {
  static const std::regex link(
      R"((\b[A-Za-z][A-Za-z0-9+.-]*://[^\s/?#]+[^\s]*)|(\bmailto:[^\s@]+@[^\s@]+)|(\bwww\.[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+)|(\b[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*\.(com|org|net|io|dev|app|example|test|edu|gov)\b))",
      std::regex::ECMAScript | std::regex::optimize);
  return std::regex_search(text.begin(), text.end(), link);
}

}  // namespace vouchctl::platform
