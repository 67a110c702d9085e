#pragma once

namespace vouchctl {

// The root command: parses the arguments, validates, runs the subcommand and
// presents any error. Returns the process exit status.
struct Vouchctl {
  static int main(int argc, char** argv);
};

}  // namespace vouchctl
