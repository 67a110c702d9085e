#pragma once
// The output options of the commands that talk to the service.

#include "output/output_formats.h"

namespace vouchctl {

struct OutputOptions {
  OutputFormats format = OutputFormats::normal;
  bool progress = true;
  // Switches progress off for a non-normal format. Never fails.
  void validate();
};

}  // namespace vouchctl
