#include "vouchctl/commands.h"
#include "vouchctl/error.h"

namespace vouchctl {

void History::run() { throw CommandUnavailableError("history"); }

}  // namespace vouchctl
