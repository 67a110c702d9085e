// The presenter is the one place that turns an ended command into text and a
// status: an ExitError's finished message alone, on standard error.

#include <gtest/gtest.h>

#include <stdexcept>

#include "cli/args.h"
#include "crypto/crypto.h"
#include "net/curl_loop.h"
#include "net/url_session.h"
#include "output/output_serialization_error.h"
#include "s3/s3_client.h"
#include "sys/file_io.h"
#include "sys/process.h"
#include "text/plist.h"
#include "util/error.h"
#include "util/exit_status.h"
#include "vouchctl/cli_options/command_line.h"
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

// The errors of the platform layers carry one text, shown as it is, with status 1.
TEST(ErrorPresenter, PlatformErrorsShowTheirText) {
  using namespace platform;
  auto aborted = std::make_exception_ptr(
      s3::AbortedUploadError({}, std::make_exception_ptr(s3::S3Error(s3::S3Error::Kind::transport, "reset"))));
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string standardError;
  } cases[] = {
      {"file", std::make_exception_ptr(FileError(FileError::Kind::system, "/x", "Could not open /x: No such file.", 2)),
       "Error: Could not open /x: No such file.\n"},
      {"process", std::make_exception_ptr(ProcessError("Could not start ditto: Permission denied", 13)),
       "Error: Could not start ditto: Permission denied\n"},
      {"transport", std::make_exception_ptr(URLError(7, "Could not connect to the server.", "Connection refused")),
       "Error: Could not connect to the server.\n"},
      {"s3", std::make_exception_ptr(s3::S3Error(s3::S3Error::Kind::service, "Access Denied", 403)),
       "Error: Access Denied\n"},
      {"aborted upload", aborted, "Error: The multipart upload stopped: reset\n"},
      {"crypto", std::make_exception_ptr(CryptoError("Invalid P-256 key")), "Error: Invalid P-256 key\n"},
      {"event loop", std::make_exception_ptr(CurlLoopError("libcurl could not create a multi handle.")),
       "Error: libcurl could not create a multi handle.\n"},
      {"property list", std::make_exception_ptr(PlistError("A string holds the character U+0001.")),
       "Error: A string holds the character U+0001.\n"},
      {"outside the program", std::make_exception_ptr(std::runtime_error("from a library")), "Error: from a library\n"},
  };
  for (const auto& c : cases) {
    for (auto origin : {ErrorOrigin::validationStep, ErrorOrigin::runOperation}) {
      SCOPED_TRACE(c.name);
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      int status = exitPresentingError(c.error, origin);
      std::string standardError = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
      EXPECT_EQ(status, ExitStatus::failure);
      EXPECT_EQ(standardError, c.standardError);
    }
  }
}

// What the command line asks for instead of a command: help and version on standard output with
// status 0, a usage error with the usage text and status 64.
TEST(ErrorPresenter, ArgumentExitsAreNoFailures) {
  using Kind = platform::ArgumentExit::Kind;
  const auto& parser = commandLineParser();
  struct Case {
    const char* name;
    platform::ArgumentExit exit;
    int status;
    std::string standardOutput;
    std::string standardError;
  } cases[] = {
      {"version", {Kind::version, "", "", std::nullopt}, ExitStatus::success, parser.version() + "\n", ""},
      {"usage",
       {Kind::usage, "", "Unknown option '--x'", std::nullopt},
       ExitStatus::usage,
       "",
       "Error: Unknown option '--x'\n" + parser.usageText("") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = exitPresentingError(std::make_exception_ptr(c.exit), ErrorOrigin::validationStep);
    std::string standardError = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.standardOutput);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(standardError, c.standardError);
  }
}
