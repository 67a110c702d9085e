/*
 * Turns a caught exception into text for the user and an exit status. exitPresentingError passes
 * the exception to presented, which rethrows it so that its type picks the handler; for some types
 * the error's origin then decides the status, the usage text or a debug line. Help, version and
 * completion scripts also arrive as exceptions, but go to the success stream and end with success.
 * A failure to write those is caught one level up and reported on the fail stream.
 */
#include "vouchctl/error_presenter.h"

#include <new>
#include <unistd.h>

#include "cli/args.h"
#include "output/lustrel_logger.h"
#include "output/lustrel_output.h"
#include "output/output_serialization_error.h"
#include "output/standard_output.h"
#include "sys/terminal.h"
#include "text/unicode.h"
#include "util/error.h"
#include "util/exit_status.h"
#include "vouchctl/cli_options/command_line.h"

namespace vouchctl {
namespace {

int fail(const std::string& text, int status) {
  LustrelOutput(LustrelOutputStream::fail).write("Error: " + text);
  return status;
}

// An error thrown by a validation step reaches the presenter inside the
// parser's wrapper, whatever its own type.
void logExtractedFromParser() {
  loggers::main().debug(
      "Internal argument parser error of type CommandError was thrown, extracting useful information for the user.");
}

int presented(std::exception_ptr error, ErrorOrigin origin) {
  const auto& parser = commandLineParser();
  try {
    // The pointer must hold an exception, since rethrowing a null one is undefined.
    std::rethrow_exception(error);
  } catch (const ExitError& e) {
    if (!e.message().empty())
      LustrelOutput(LustrelOutputStream::fail).write(e.message());
    return e.status();
  } catch (const platform::ArgumentExit& e) {
    switch (e.kind) {
    case platform::ArgumentExit::Kind::help:
      // Help is laid out for the terminal's width, or 80 columns when standard output gives none.
      LustrelOutput(LustrelOutputStream::success)
          .write(parser.helpText(e.command, platform::terminalColumns(STDOUT_FILENO).value_or(80)));
      return ExitStatus::success;
    case platform::ArgumentExit::Kind::version:
      LustrelOutput(LustrelOutputStream::success).write(parser.version());
      return ExitStatus::success;
    case platform::ArgumentExit::Kind::completionScript:
      LustrelOutput(LustrelOutputStream::success).write(parser.completionScript(e.message), "");
      return ExitStatus::success;
    case platform::ArgumentExit::Kind::usage: {
      // The parser works on raw bytes, so the message may quote invalid UTF-8.
      std::string text = "Error: " + platform::validUTF8(e.message) + "\n";
      if (e.optionHelp)
        text += "Help:  " + *e.optionHelp + "\n";
      text += parser.usageText(e.command);
      LustrelOutput(LustrelOutputStream::fail).write(text);
      return ExitStatus::usage;
    }
    }
  } catch (const ValidationError& e) {
    // The same type ends two ways: raised by a running command it prints usage and returns the
    // usage status; from a validation step it returns plain failure without usage.
    if (origin == ErrorOrigin::runOperation) {
      LustrelOutput(LustrelOutputStream::fail).write("Error: " + e.message() + "\n" + parser.usageText(""));
      return ExitStatus::usage;
    }
    logExtractedFromParser();
    return fail(errorText(e, LustrelFakePrivacy::automatic, RecoverySuggestion::appended), ExitStatus::failure);
  } catch (const OutputSerializationError& e) {
    LustrelOutput(LustrelOutputStream::fail).write(e.unconverted());
    if (origin == ErrorOrigin::validationStep)
      logExtractedFromParser();
    return fail(errorText(e, LustrelFakePrivacy::automatic, RecoverySuggestion::appended), ExitStatus::failure);
  } catch (const Error& e) {
    if (origin == ErrorOrigin::validationStep)
      logExtractedFromParser();
    return fail(errorText(e, LustrelFakePrivacy::automatic, RecoverySuggestion::appended), ExitStatus::failure);
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so this handler must stay above that one to keep its
    // own message.
    return fail("There is not enough memory to finish the command.", ExitStatus::failure);
  } catch (const std::exception& e) {
    if (origin == ErrorOrigin::validationStep)
      logExtractedFromParser();
    return fail(e.what(), ExitStatus::failure);
  } catch (...) {
    if (origin == ErrorOrigin::validationStep)
      logExtractedFromParser();
    return fail("unknown error", ExitStatus::failure);
  }
  // Reached only when kind matches no case above, as every other path returns.
  return ExitStatus::failure;
}

}  // namespace

int exitPresentingError(std::exception_ptr error, ErrorOrigin origin) {
  // Exceptions thrown inside a handler skip its sibling handlers, so a failed write needs this
  // outer try.
  try {
    return presented(error, origin);
  } catch (const StandardOutputError& e) {
    // Help, version or a completion script that could not be written.
    return fail(errorText(e, LustrelFakePrivacy::automatic, RecoverySuggestion::appended), ExitStatus::failure);
  }
}

}  // namespace vouchctl
