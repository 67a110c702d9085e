// The presenter is the one place that turns an ended command into text and a
// status: an ExitError's finished message alone, on standard error.

#include <gtest/gtest.h>

#include "output/output_serialization_error.h"
#include "util/error.h"
#include "util/exit_status.h"
#include "vouchctl/error_presenter.h"

using namespace vouchctl;

TEST(ErrorPresenter, ExitsShowTheirOwnTextAndStatus) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    int status;
    std::string standardError;
  } cases[] = {
      {"message", std::make_exception_ptr(ExitError(ExitStatus::timedOut, "Timeout\n  id: x")), ExitStatus::timedOut,
       "Timeout\n  id: x\n"},
      {"no message", std::make_exception_ptr(ExitError(ExitStatus::interrupted)), ExitStatus::interrupted, ""},
      {"unconvertible output",
       std::make_exception_ptr(OutputSerializationError("why", "Unable to convert to JSON. Message: {}")),
       ExitStatus::failure,
       "Unable to convert to JSON. Message: {}\nError: The data couldn't be written because it isn't in the correct "
       "format. (why)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = exitPresentingError(c.error, ErrorOrigin::runOperation);
    std::string standardError = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(standardError, c.standardError);
  }
}
