/*
 * Ends the command at once by throwing CommandUnavailableError; nothing is polled.
 */
#include "vouchctl/commands.h"
#include "vouchctl/error.h"

namespace vouchctl {

void Wait::run() { throw CommandUnavailableError("wait"); }

}  // namespace vouchctl
