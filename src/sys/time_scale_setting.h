#pragma once
// The factor of VOUCHCTL_TEST_TIME_SCALE (util/time_scale.h), read from the environment each time it
// is asked for, so that the place that configures a limit needs no other state.

namespace vouchctl::platform {

struct TimeScaleSetting {
  enum class State { unset, inForce, ignored };
  State state = State::unset;
  double factor = 1;  // 1 unless in force
};

// The variable's factor when it holds a valid one; ignored when it holds any other non-empty text.
TimeScaleSetting timeScaleSetting();

// The factor in force: the variable's, or 1.
double timeScale();

}  // namespace vouchctl::platform
