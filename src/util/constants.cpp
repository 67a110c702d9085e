/*
 * Builds the version text once, on first use, substituting "unknown" or "0" for an empty part.
 */
#include "util/constants.h"

namespace vouchctl {

const std::string& versionString() {
  static const std::string text = [] {
    std::string shortVersion = VOUCHCTL_SHORT_VERSION;
    std::string build = VOUCHCTL_BUILD_VERSION;
    return (shortVersion.empty() ? "unknown" : shortVersion) + " (" + (build.empty() ? "0" : build) + ")";
  }();
  return text;
}

}  // namespace vouchctl
