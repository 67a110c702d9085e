#pragma once
// The command line of vouchctl: every subcommand's options as the parser
// sees them, and the decoding of parsed words into the command records, with
// value transforms and validation steps in declaration order.

#include <variant>

#include "cli/args.h"
#include "vouchctl/commands/history_command.h"
#include "vouchctl/commands/info_command.h"
#include "vouchctl/commands/log_command.h"
#include "vouchctl/commands/store_credentials.h"
#include "vouchctl/commands/submit_command.h"
#include "vouchctl/commands/wait_command.h"

namespace vouchctl {

using ParsedCommand = std::variant<StoreCredentials, Submit, Info, Wait, History, Log>;

// The parser for the root command and its six subcommands.
const platform::ArgumentParser& commandLineParser();

// Fills the command record from the parsed words, applying each transform and
// running each group's validation as soon as it is filled. Throws
// platform::ArgumentExit for a transform's usage error, ValidationError (or a
// keychain error) from a validation step.
ParsedCommand decodeCommand(const platform::ParsedArgs& parsed);

}  // namespace vouchctl
