#pragma once

namespace vouchctl::ExitStatus {

inline constexpr int success = 0;
inline constexpr int failure = 1;
inline constexpr int usage = 64;         // also missing or incomplete credential options
inline constexpr int notFound = 69;      // profile, submission or log not found
inline constexpr int timedOut = 124;     // a wait reached its time limit
inline constexpr int interrupted = 130;  // SIGINT
inline constexpr int terminated = 143;   // SIGTERM

}  // namespace vouchctl::ExitStatus
