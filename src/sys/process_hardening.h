#pragma once
// Keeps the secrets in the process's memory (passwords, tokens, key bytes)
// out of core files and away from debuggers of other users.

namespace vouchctl::platform {

// Makes the process not dumpable: no core file, and no ptrace attach or
// /proc/<pid>/mem read without CAP_SYS_PTRACE. Call it first thing in the
// entry point, before any secret is read or any thread started. Never fails:
// a kernel without the setting leaves the process as it was.
void makeProcessNonDumpable();

}  // namespace vouchctl::platform
