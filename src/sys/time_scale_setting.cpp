#include "sys/time_scale_setting.h"

#include <cstdlib>

#include "util/time_scale.h"

namespace vouchctl::platform {

TimeScaleSetting timeScaleSetting() {
  const char* value = std::getenv(timeScaleVariable);
  if (!value || !*value)
    return {};
  if (auto factor = parseTimeScale(value))
    return {TimeScaleSetting::State::inForce, *factor};
  return {TimeScaleSetting::State::ignored, 1};
}

double timeScale() { return timeScaleSetting().factor; }

}  // namespace vouchctl::platform
