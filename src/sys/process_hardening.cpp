#include "sys/process_hardening.h"

#include <sys/prctl.h>

namespace vouchctl::platform {

void makeProcessNonDumpable() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace vouchctl::platform
