#include "output/output_options.h"

#include <string>

#include "output/lustrel_logger.h"

namespace vouchctl {

void OutputOptions::validate() {
  if (!progress || format == OutputFormats::normal)
    return;
  loggers::main().notice("Incompatible output-format (" + std::string(rawValue(format)) +
                         ") and progress flag (true). Suppressing progress indicators.");
  progress = false;
}

}  // namespace vouchctl
