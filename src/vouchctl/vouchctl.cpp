#include "vouchctl/vouchctl.h"

#include <csignal>
#include <type_traits>

#include "crypto/crypto.h"
#include "notary_api/store_credentials_validation.h"
#include "output/standard_output.h"
#include "sys/process_arguments.h"
#include "sys/process_hardening.h"
#include "text/unicode.h"
#include "util/exit_status.h"
#include "util/secure_memory.h"
#include "vouchctl/cli_options/command_line.h"
#include "vouchctl/cli_options/redacted_arguments.h"
#include "vouchctl/error_presenter.h"

namespace vouchctl {

int Vouchctl::main(int argc, char** argv) {
  // Before anything reaches OpenSSL, which takes its allocator only before its first allocation.
  platform::wipeMemoryFreedByOpenSSL();
  platform::makeProcessNonDumpable();
  // A closed pipe on standard output must not kill the process mid-write.
  std::signal(SIGPIPE, SIG_IGN);

  // The parser gets the bytes (file names need not be UTF-8); the options decode their text values.
  std::vector<std::string> arguments;
  std::vector<std::string> words;
  arguments.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    arguments.push_back(platform::validUTF8(argv[i]));
    if (i > 0)
      words.emplace_back(argv[i]);
  }
  platform::setProcessArguments(arguments);

  ParsedCommand command;
  try {
    platform::ParsedArgs parsed = commandLineParser().parse(words);
    concealPasswordValues(argv, parsed);
    command = decodeCommand(parsed);
  } catch (...) {
    return exitPresentingError(std::current_exception(), ErrorOrigin::validationStep);
  }
  try {
    std::visit(
        [](auto& c) {
          // The credentials subsystem sits below notary_api, so store-credentials is handed the service check here.
          if constexpr (std::is_same_v<std::decay_t<decltype(c)>, StoreCredentials>)
            c.run(validateCredentialsWithService);
          else
            c.run();
        },
        command);
    checkStandardOutput();
  } catch (...) {
    return exitPresentingError(std::current_exception(), ErrorOrigin::runOperation);
  }
  return ExitStatus::success;
}

}  // namespace vouchctl
