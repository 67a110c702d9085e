/*
 * Waits for a submission to leave the in-progress state by querying it at growing intervals. One
 * pollSubmissionStatus() fills a PollEnvironment with the real clock, sleep, output and requests;
 * the other runs the loop against it. A time limit yields two times: the deadline, which shortens
 * the last sleep, and answerBy, a grace period later, by which a query must have answered. A query
 * without an answer by then ends the wait with WaitError.
 */
#include "notary_api/submission_polling.h"

#include <cmath>
#include <thread>

#include "notary_api/endpoint_operations.h"
#include "notary_api/notary_api_error.h"
#include "notary_api/task_manager.h"
#include "output/lustrel_logger.h"
#include "output/standard_output.h"
#include "sys/file_io.h"
#include "sys/time_scale_setting.h"
#include "util/format.h"
#include "util/time_scale.h"

namespace vouchctl {

namespace {

// The requests that the task manager issues while this lives must answer by the deadline.
class RequestDeadlineScope {
public:
  RequestDeadlineScope(APITaskManager& taskManager, std::chrono::steady_clock::time_point deadline)
      : taskManager_(taskManager) {
    taskManager_.setRequestDeadline(deadline);
  }
  // Runs on exceptions too. It clears the deadline and does not restore an earlier one, so these
  // scopes must not be nested on one manager.
  ~RequestDeadlineScope() { taskManager_.setRequestDeadline(std::nullopt); }
  RequestDeadlineScope(const RequestDeadlineScope&) = delete;
  RequestDeadlineScope& operator=(const RequestDeadlineScope&) = delete;

private:
  APITaskManager& taskManager_;
};

// A time on the steady clock, which the requests' limits use, for a time on the system clock.
std::chrono::steady_clock::time_point steadyTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Both clocks are read together and only the distance is carried over: 30 seconds ahead on the
  // system clock becomes 30 seconds ahead on the steady clock, and later changes of the system
  // time do not move it.
  auto now = system_clock::now();
  auto steadyNow = steady_clock::now();
  // A limit this far away is no limit, and nearer ones convert without overflow.
  constexpr auto farAway = hours(24 * 366 * 100);
  if (time - now > farAway)
    return steadyNow + farAway;
  return steadyNow + duration_cast<steady_clock::duration>(time - now);
}

}  // namespace

std::chrono::system_clock::time_point saturatingDeadline(std::chrono::system_clock::time_point start, double seconds) {
  using namespace std::chrono;
  using TimePoint = system_clock::time_point;
  // A margin of a second keeps the conversion of a value just below the room from rounding past it.
  double room = duration<double>(TimePoint::max() - start).count() - 1;
  // The negated comparison also sends a NaN to the maximum, which would otherwise reach the
  // conversion to an integer.
  if (!(seconds < room))
    return TimePoint::max();
  return start + duration_cast<system_clock::duration>(duration<double>(seconds));
}

// Polls 0 to 4 wait 5 seconds each and polls 5 to 9 wait 8, so the first ten waits add up to 65
// seconds.
std::int64_t pollInterval(std::int64_t pollsMade) {
  if (pollsMade < 5)
    return 5;
  if (pollsMade < 10)
    return 8;
  if (pollsMade < 20)
    return 12;
  if (pollsMade < 30)
    return 17;
  return 20;
}

SubmissionState pollSubmissionStatus(const Uuid& id, std::optional<double> timeout, ProgressLine progressLine,
                                     APITaskManager& taskManager, const HeaderMap& headers) {
  PollEnvironment environment;
  environment.fetchState =
      [&](std::optional<std::chrono::system_clock::time_point> answerBy) -> std::optional<SubmissionState> {
    if (!answerBy)
      return fetchSubmissionState(id, taskManager, headers);
    auto deadline = steadyTime(*answerBy);
    // Requests take the deadline when they are issued, so the scope has to begin before the fetch.
    RequestDeadlineScope scope(taskManager, deadline);
    try {
      return fetchSubmissionState(id, taskManager, headers);
    } catch (const NotaryAPIError& error) {
      // A request cut off by the deadline (within the clocks' rounding) has no answer; any other error is its own.
      bool cutOff = error.transportError() && error.transportError()->isTimeout() &&
                    std::chrono::steady_clock::now() >= deadline - std::chrono::seconds(1);
      if (cutOff)
        return std::nullopt;
      throw;
    }
  };
  environment.now = [] { return std::chrono::system_clock::now(); };
  environment.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  environment.timeScale = platform::timeScale();
  environment.writeProgress = [](const std::string& text) { writeStandardOutput(text); };
  return pollSubmissionStatus(id, timeout, progressLine, environment);
}

SubmissionState pollSubmissionStatus(const Uuid& id, std::optional<double> timeout, ProgressLine progressLine,
                                     const PollEnvironment& environment) {
  const bool progress = progressLine == ProgressLine::shown;
  const auto& logger = loggers::api();
  logger.info("Beginning to wait for submission id: " + id.lowercased());
  std::optional<std::chrono::system_clock::time_point> deadline, answerBy;
  if (timeout) {
    deadline = saturatingDeadline(environment.now(), *timeout);
    auto grace = platform::scaledLimit(lastAnswerGrace, environment.timeScale);
    // With a limit of 60 seconds and a time scale of 1, the deadline lies 60 seconds after the
    // start and answerBy 70.
    answerBy = saturatingDeadline(*deadline, std::chrono::duration<double>(grace).count());
    logger.debug("Timeout is set. Polling will exit after " + platform::wholeNumberText(*timeout) +
                 " second(s) have passed.");
  }
  bool statusShown = false;
  auto fetch = [&] {
    std::optional<SubmissionState> fetched = environment.fetchState(answerBy);
    if (fetched)
      return *fetched;
    logger.info("No answer came before the time limit.");
    // Ends the in-place status line, but only when one has been written.
    if (progress && statusShown)
      environment.writeProgress("\n");
    throw WaitError(timeout.value_or(0));
  };
  SubmissionState state = fetch();
  logger.info("Initial status: " + rawValue(state) + ")");
  if (isTerminal(state)) {
    logger.info("Submission in terminal status: " + rawValue(state));
    return state;
  }
  for (std::int64_t polls = 0;;) {
    auto interval = platform::scaledLimit(std::chrono::seconds(pollInterval(polls)), environment.timeScale);
    auto sleep = interval;
    bool lastPoll = false;
    auto now = environment.now();
    if (deadline && now + interval > *deadline) {
      logger.debug("Next polling cycle will surpass timeout date of " +
                   platform::dateText(*deadline, platform::DateFormat::spacedWithUTCOffset));
      double remaining = std::chrono::duration<double>(*deadline - now).count();
      // Rounds up, so that the last poll does not come before the deadline: with 3.2 seconds left
      // of a 5 second interval it sleeps 4. The minimum of 1 covers a deadline that passed during
      // a slow query.
      sleep = std::chrono::seconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(remaining))));
      lastPoll = true;
    }
    logger.info("Waiting " + platform::secondsText(sleep) + " seconds before next poll...");
    environment.sleep(sleep);
    state = fetch();
    // Three dots after the first poll and one more after each further poll, so the line changes
    // even while the status does not.
    std::int64_t dots = polls + 3;
    ++polls;
    logger.info("Received new status: " + rawValue(state));
    if (progress) {
      environment.writeProgress("\rCurrent status: " + rawValue(state) + std::string(static_cast<size_t>(dots), '.'));
      statusShown = true;
    }
    if (state == SubmissionState::inProgress) {
      if (!lastPoll)
        continue;
      // The time is up only for a submission that is still in progress: a verdict in hand is reported.
      if (progress)
        environment.writeProgress("\n");
      // lastPoll is set only under a deadline, which exists only with a timeout, so the optional
      // holds a value here.
      throw WaitError(*timeout);
    }
    if (progress)
      environment.writeProgress("\n");
    logger.info("Submission in terminal status: " + rawValue(state));
    return state;
  }
}

}  // namespace vouchctl
