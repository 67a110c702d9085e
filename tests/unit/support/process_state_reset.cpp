// Resets the program's process-wide state before every test, so that a test
// never depends on what an earlier one (or an earlier --gtest_repeat round) left.

#include <gtest/gtest.h>

#include <cstdlib>

#include "credentials/expiring_cache.h"
#include "output/lustrel_logger.h"
#include "util/time_scale.h"

namespace {

class ProcessStateReset : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    vouchctl::ExpiringCache::removeAll();
    vouchctl::LustrelLogger::verbosity = 0;
    // A factor exported for an end-to-end run would change every delay the unit tests expect.
    ::unsetenv(vouchctl::platform::timeScaleVariable);
  }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateReset);
  return true;
}();

}  // namespace
