#pragma once
// Whether a long step keeps a status line up to date on standard output.

namespace vouchctl {

enum class ProgressLine { hidden, shown };

constexpr ProgressLine progressLineWhen(bool condition) {
  return condition ? ProgressLine::shown : ProgressLine::hidden;
}

}  // namespace vouchctl
