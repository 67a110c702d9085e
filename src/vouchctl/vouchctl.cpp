#include "vouchctl/vouchctl.h"

namespace vouchctl {

int Vouchctl::main(int, char**) { return 0; }

}  // namespace vouchctl
