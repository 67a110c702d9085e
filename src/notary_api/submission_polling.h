#pragma once
// The status poll loop of a submission.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "notary_api/notary_api.h"
#include "notary_api/submission_state.h"
#include "output/progress_line.h"
#include "util/error.h"
#include "util/uuid.h"

namespace vouchctl {

class APITaskManager;

// The time limit of a wait was reached; carries the limit in seconds.
class WaitError : public PlainError {
public:
  explicit WaitError(double seconds) : PlainError("timeout(" + std::to_string(seconds) + ")"), seconds_(seconds) {}
  double seconds() const { return seconds_; }

private:
  double seconds_;
};

// Seconds to wait before the next poll after `pollsMade` polls (5, 8, 12, 17, then 20), before any
// time scale.
std::int64_t pollInterval(std::int64_t pollsMade);

// `start` + `seconds`, or the clock's last time when that lies beyond it.
std::chrono::system_clock::time_point saturatingDeadline(std::chrono::system_clock::time_point start, double seconds);

// How long after the time limit a query in flight may still answer; a wait
// with a time limit therefore ends by the limit plus this (shortened by the
// time-scale testing aid when it is in force).
constexpr std::chrono::seconds lastAnswerGrace{10};

// Polls the submission until it reaches a terminal state and returns it;
// a shown progress line is the in-place status line on standard output. Throws
// fetchSubmissionState's errors, WaitError when the time limit is reached with
// the submission still in progress, and StandardOutputError when the status
// line cannot be written.
SubmissionState pollSubmissionStatus(const Uuid& id, std::optional<double> timeout, ProgressLine progressLine,
                                     APITaskManager& taskManager, const HeaderMap& headers = {});

// What the poll loop needs from its surroundings; tests substitute a clock.
struct PollEnvironment {
  // The submission's state; nothing when no answer came by `answerBy` (given with a time limit only).
  std::function<std::optional<SubmissionState>(std::optional<std::chrono::system_clock::time_point> answerBy)>
      fetchState;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds duration)> sleep;
  std::function<void(const std::string& text)> writeProgress;  // written and flushed, no line end added; may throw
  // Shortens the poll interval and the last answer's grace, never the time limit itself.
  double timeScale = 1;
};

SubmissionState pollSubmissionStatus(const Uuid& id, std::optional<double> timeout, ProgressLine progressLine,
                                     const PollEnvironment& environment);

}  // namespace vouchctl
