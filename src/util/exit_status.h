#pragma once

#include <csignal>

namespace vouchctl::ExitStatus {

inline constexpr int success = 0;
inline constexpr int failure = 1;
inline constexpr int usage = 64;      // also missing or incomplete credential options
inline constexpr int notFound = 69;   // profile, submission or log not found
inline constexpr int timedOut = 124;  // a wait reached its time limit

// The status of a command ended by a signal, as shells report it.
constexpr int afterSignal(int signalNumber) { return 128 + signalNumber; }
inline constexpr int interrupted = afterSignal(SIGINT);
inline constexpr int terminated = afterSignal(SIGTERM);

}  // namespace vouchctl::ExitStatus
