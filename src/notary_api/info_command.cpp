#include "vouchctl/commands.h"
#include "vouchctl/error.h"

namespace vouchctl {

void Info::run() { throw CommandUnavailableError("info"); }

}  // namespace vouchctl
