// The time-scale testing aid as the environment sets it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "sys/time_scale_setting.h"
#include "unit/support/scoped_environment_variable.h"
#include "util/time_scale.h"

using namespace vouchctl::platform;

TEST(TimeScale, TheSettingIsReadFromItsOwnVariable) {
  using State = TimeScaleSetting::State;
  // An unset variable and an empty one read alike. "10" and "fast" are both ignored rather than
  // clamped or raised as errors, so the factor falls back to 1, just as when nothing is set.
  const std::pair<std::optional<std::string>, TimeScaleSetting> cases[] = {
      {std::nullopt, {State::unset, 1}}, {"", {State::unset, 1}},     {"0.1", {State::inForce, 0.1}},
      {"1", {State::inForce, 1}},        {"10", {State::ignored, 1}}, {"fast", {State::ignored, 1}},
  };
  for (const auto& [value, expected] : cases) {
    vouchctl::testing::ScopedEnvironmentVariable variable(timeScaleVariable, value);
    auto setting = timeScaleSetting();
    EXPECT_EQ(setting.state, expected.state) << value.value_or("(unset)");
    EXPECT_EQ(setting.factor, expected.factor) << value.value_or("(unset)");
    // timeScale() has to follow the variable on each pass: a factor remembered from the first row,
    // 1, would fail at the "0.1" row.
    EXPECT_EQ(timeScale(), expected.factor);
  }
}
