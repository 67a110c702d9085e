#include "notary_api/submission_polling.h"

#include <unistd.h>

#include <cmath>
#include <ctime>
#include <thread>

#include "notary_api/endpoint_operations.h"
#include "output/lustrel_logger.h"
#include "output/lustrel_output.h"

namespace vouchctl {

namespace {

std::string dateText(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return text;
}

}  // namespace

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

SubmissionState pollSubmissionStatus(const Uuid& id, std::optional<double> timeout, bool progress,
                                     APITaskManager& taskManager, const HeaderMap& headers) {
  PollEnvironment environment;
  environment.fetchState = [&] { return fetchSubmissionState(id, taskManager, headers); };
  environment.now = [] { return std::chrono::system_clock::now(); };
  environment.sleep = [](std::int64_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); };
  environment.writeProgress = [](const std::string& text) { writeFully(STDOUT_FILENO, text); };
  return pollSubmissionStatus(id, timeout, progress, environment);
}

SubmissionState pollSubmissionStatus(const Uuid& id, std::optional<double> timeout, bool progress,
                                     const PollEnvironment& environment) {
  const auto& logger = loggers::api();
  logger.info("Beginning to wait for submission id: " + id.lowercased());
  std::optional<std::chrono::system_clock::time_point> deadline;
  if (timeout) {
    deadline = environment.now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(*timeout));
    logger.debug("Timeout is set. Polling will exit after " + std::to_string(static_cast<std::int64_t>(*timeout)) +
                 " second(s) have passed.");
  }
  SubmissionState state = environment.fetchState();
  logger.info("Initial status: " + rawValue(state) + ")");
  if (isTerminal(state)) {
    logger.info("Submission in terminal status: " + rawValue(state));
    return state;
  }
  for (std::int64_t polls = 0;;) {
    std::int64_t interval = pollInterval(polls);
    std::int64_t sleep = interval;
    bool lastPoll = false;
    auto now = environment.now();
    if (deadline && now + std::chrono::seconds(interval) > *deadline) {
      logger.debug("Next polling cycle will surpass timeout date of " + dateText(*deadline));
      double remaining = std::chrono::duration<double>(*deadline - now).count();
      sleep = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(remaining)));
      lastPoll = true;
    }
    logger.info("Waiting " + std::to_string(sleep) + " seconds before next poll...");
    environment.sleep(sleep);
    state = environment.fetchState();
    std::int64_t dots = polls + 3;
    ++polls;
    logger.info("Received new status: " + rawValue(state));
    if (progress)
      environment.writeProgress("\rCurrent status: " + rawValue(state) + std::string(static_cast<size_t>(dots), '.'));
    if (lastPoll) {
      if (progress)
        environment.writeProgress("\n");
      throw WaitError(*timeout);
    }
    if (state == SubmissionState::inProgress)
      continue;
    if (progress)
      environment.writeProgress("\n");
    logger.info("Submission in terminal status: " + rawValue(state));
    return state;
  }
}

}  // namespace vouchctl
