#include "output/lustrel_logger.h"
#include "vouchctl/commands.h"
#include "vouchctl/error.h"

namespace vouchctl {

void Submit::validate() const {
  if (waitOptions.duration && !wait)
    loggers::main().warning("'--timeout' duration will be ignored, as '--wait' is not enabled.");
}

void Submit::run() { throw CommandUnavailableError("submit"); }

}  // namespace vouchctl
