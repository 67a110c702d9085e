#include "vouchctl/commands.h"
#include "vouchctl/error.h"

namespace vouchctl {

void Log::run() { throw CommandUnavailableError("log"); }

}  // namespace vouchctl
