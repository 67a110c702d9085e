// The poll loop's schedule, deadline rule and status line, on a simulated clock.

#include <gtest/gtest.h>

#include <deque>

#include "notary_api/bad_response_error.h"
#include "notary_api/submission_polling.h"
#include "notary_api/wait_for_completion.h"

using namespace vouchctl;

namespace {

// Drives pollSubmissionStatus without real waiting. SimulatedPoll supplies the callbacks of a
// PollEnvironment: queries take their answers from a scripted queue, and sleeps move a simulated
// clock and are recorded. The tests then compare the sleeps, the progress text and the verdict or
// exception. Some wrap the fetchState callback to record the answer-by time, to throw, or to give
// no answer.
const Uuid id = *Uuid::parse("0c3e9f0a-1111-2222-3333-444455556666");

// A clock that moves only when the loop sleeps (plus a fixed time per query).
struct SimulatedPoll {
  explicit SimulatedPoll(std::deque<SubmissionState> states, std::chrono::milliseconds queryTime = {})
      : states(std::move(states)), queryTime(queryTime) {}
  std::deque<SubmissionState> states;
  std::chrono::milliseconds queryTime;
  // A fixed start keeps runs repeatable; tests compare against it by difference.
  std::chrono::system_clock::time_point clock{std::chrono::seconds(1'700'000'000)};
  std::vector<double> sleeps;  // seconds
  std::string progress;
  int queries = 0;

  // The callbacks hold a pointer to this object, so it must outlive the environment and its
  // copies. A copied callback still counts and records here.
  PollEnvironment environment() {
    PollEnvironment env;
    env.fetchState = [this](std::optional<std::chrono::system_clock::time_point>) -> std::optional<SubmissionState> {
      ++queries;
      // Added before the answer is returned, so the loop sees the query's duration when it next
      // reads the clock.
      clock += queryTime;
      SubmissionState state = states.front();
      // The last state stays in the queue and repeats for as long as the loop asks. The script
      // must therefore hold at least one state, as front() on an empty deque is undefined.
      if (states.size() > 1)
        states.pop_front();
      return state;
    };
    env.now = [this] { return clock; };
    env.sleep = [this](std::chrono::milliseconds duration) {
      sleeps.push_back(std::chrono::duration<double>(duration).count());
      clock += duration;
    };
    env.writeProgress = [this](const std::string& text) { progress += text; };
    return env;
  }
};

constexpr auto inProgress = SubmissionState::inProgress;

}  // namespace

TEST(Polling, Schedule) {
  // The rows sit on both sides of each step: 4 polls still give 5 seconds, 5 polls give 8.
  const std::pair<int, int> rows[] = {{0, 5},   {4, 5},   {5, 8},   {9, 8},   {10, 12},
                                      {19, 12}, {20, 17}, {29, 17}, {30, 20}, {500, 20}};
  for (auto [polls, seconds] : rows)
    EXPECT_EQ(pollInterval(polls), seconds) << polls;
}

TEST(Polling, TerminalAtOnceMakesNoFurtherRequestAndPrintsNothing) {
  for (auto state : {SubmissionState::accepted, SubmissionState::invalid, SubmissionState::rejected}) {
    SimulatedPoll poll({state});
    EXPECT_EQ(pollSubmissionStatus(id, 10.0, ProgressLine::shown, poll.environment()), state);
    EXPECT_EQ(poll.queries, 1);
    EXPECT_TRUE(poll.sleeps.empty());
    EXPECT_EQ(poll.progress, "");
  }
}

TEST(Polling, StatusLineOverwritesItselfWithOneMoreDotEachPoll) {
  SimulatedPoll poll({inProgress, inProgress, inProgress, SubmissionState::accepted});
  EXPECT_EQ(pollSubmissionStatus(id, std::nullopt, ProgressLine::shown, poll.environment()), SubmissionState::accepted);
  EXPECT_EQ(poll.sleeps, (std::vector<double>{5, 5, 5}));
  // Four queries give three lines: the first query writes nothing, and the dots start at three
  // with the second. The newline comes just once, with the final state.
  EXPECT_EQ(poll.progress,
            "\rCurrent status: In Progress...\rCurrent status: In Progress....\rCurrent status: Accepted.....\n");
  SimulatedPoll quiet({inProgress, SubmissionState::rejected});
  EXPECT_EQ(pollSubmissionStatus(id, std::nullopt, ProgressLine::hidden, quiet.environment()),
            SubmissionState::rejected);
  EXPECT_EQ(quiet.progress, "");
}

TEST(Polling, LongWaitsFollowTheSchedule) {
  std::deque<SubmissionState> states(40, inProgress);
  states.push_back(SubmissionState::accepted);
  SimulatedPoll poll(states);
  pollSubmissionStatus(id, std::nullopt, ProgressLine::hidden, poll.environment());
  ASSERT_EQ(poll.sleeps.size(), 40u);
  // The index is the number of polls already followed by a sleep, so these values match
  // pollInterval for the same number.
  EXPECT_EQ(poll.sleeps[5], 8);
  EXPECT_EQ(poll.sleeps[10], 12);
  EXPECT_EQ(poll.sleeps[20], 17);
  EXPECT_EQ(poll.sleeps[30], 20);
  EXPECT_EQ(poll.sleeps[39], 20);
}

TEST(Polling, DeadlineShortensTheLastSleepAndAVerdictItFetchesIsTheAnswer) {
  for (auto verdict : {SubmissionState::accepted, SubmissionState::invalid, SubmissionState::rejected}) {
    SimulatedPoll poll({inProgress, inProgress, verdict}, std::chrono::milliseconds(100));
    EXPECT_EQ(pollSubmissionStatus(id, 10.0, ProgressLine::shown, poll.environment()), verdict);
    // With 0.1 s per query the second sleep starts at 5.2 s, leaving 4.8 s, which becomes 5 whole
    // seconds. The last query then begins at 10.2 s, past the limit, and its verdict still counts.
    EXPECT_EQ(poll.sleeps, (std::vector<double>{5, 5}));
    EXPECT_EQ(poll.progress, "\rCurrent status: In Progress...\rCurrent status: " + rawValue(verdict) + "....\n");
  }

  // Still in progress at the last poll: the time limit is reached.
  SimulatedPoll poll({inProgress, inProgress, inProgress}, std::chrono::milliseconds(100));
  try {
    pollSubmissionStatus(id, 10.0, ProgressLine::shown, poll.environment());
    FAIL();
  } catch (const WaitError& error) {
    EXPECT_EQ(error.seconds(), 10.0);
  }
  EXPECT_EQ(poll.sleeps, (std::vector<double>{5, 5}));
  EXPECT_EQ(poll.progress, "\rCurrent status: In Progress...\rCurrent status: In Progress....\n");

  // A deadline already passed: one sleep of a second, one poll, the timeout.
  SimulatedPoll slow({inProgress, inProgress}, std::chrono::seconds(3));
  EXPECT_THROW(pollSubmissionStatus(id, 1.0, ProgressLine::hidden, slow.environment()), WaitError);
  EXPECT_EQ(slow.sleeps, (std::vector<double>{1}));
}

TEST(Polling, ATimeScaleShortensTheIntervalsAndTheGraceButNotTheTimeLimit) {
  SimulatedPoll poll({inProgress});
  PollEnvironment env = poll.environment();
  env.timeScale = 0.1;
  std::vector<std::optional<std::chrono::system_clock::time_point>> asked;
  // Copied before the replacement below, which would otherwise call itself.
  auto fetch = env.fetchState;
  env.fetchState = [&](std::optional<std::chrono::system_clock::time_point> answerBy) {
    asked.push_back(answerBy);
    return fetch(answerBy);
  };
  auto start = poll.clock;
  EXPECT_THROW(pollSubmissionStatus(id, 10.0, ProgressLine::hidden, env), WaitError);
  // The schedule at a tenth; the sleep up to the limit the user gave stays in whole seconds.
  EXPECT_EQ(poll.sleeps, (std::vector<double>{0.5, 0.5, 0.5, 0.5, 0.5, 0.8, 0.8, 0.8, 0.8, 0.8, 1.2, 1.2, 2}));
  // 5 × 0.5 + 5 × 0.8 + 2 × 1.2 is 8.9 s. The 1.1 s left are less than the next interval of 1.2 s,
  // so the final sleep is rounded up to 2 s and ends at 10.9 s.
  EXPECT_EQ(poll.clock - start, std::chrono::milliseconds(10900));
  ASSERT_FALSE(asked.empty());
  // The limit of 10 s is unscaled; the grace added to it has shrunk to 1 s.
  EXPECT_EQ(asked[0], start + std::chrono::seconds(10) + std::chrono::seconds(1));
}

TEST(Polling, QueryErrorsEndTheLoopAtOnce) {
  SimulatedPoll poll({inProgress});
  int calls = 0;
  PollEnvironment env = poll.environment();
  auto fetch = env.fetchState;
  env.fetchState = [&](std::optional<std::chrono::system_clock::time_point> answerBy) {
    if (++calls == 3)
      throw BadResponseError::invalidState("Lost");
    return fetch(answerBy);
  };
  EXPECT_THROW(pollSubmissionStatus(id, std::nullopt, ProgressLine::shown, env), BadResponseError);
  // The second query wrote this line and the third threw. The exception leaves the loop directly,
  // so no newline follows.
  EXPECT_EQ(poll.progress, "\rCurrent status: In Progress...");
}

TEST(Polling, TimeLimitTexts) {
  EXPECT_EQ(timeLimitText(3600), "3600.0");
  EXPECT_EQ(timeLimitText(90), "90.0");
  EXPECT_EQ(timeLimitText(1.5), "1.5");
  EXPECT_EQ(timeLimitText(0.1), "0.1");
}

TEST(Polling, AnyAcceptedTimeLimitWaitsAsLongAsAskedAndKeepsPolling) {
  // The largest duration the parser accepts, and one whose deadline lies past the clock's year 2262.
  for (double seconds : {18446744073709551615.0, 2500000.0 * 3600}) {
    SimulatedPoll poll({inProgress, inProgress, inProgress, SubmissionState::accepted});
    EXPECT_EQ(pollSubmissionStatus(id, seconds, ProgressLine::hidden, poll.environment()), SubmissionState::accepted);
    EXPECT_EQ(poll.sleeps, (std::vector<double>{5, 5, 5})) << seconds;
  }
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(saturatingDeadline(now, 1e300), std::chrono::system_clock::time_point::max());
  EXPECT_EQ(saturatingDeadline(now, 10), now + std::chrono::seconds(10));
}

TEST(Polling, AQueryWithoutAnAnswerByTheTimeLimitEndsInTheTimeout) {
  SimulatedPoll poll({inProgress});
  std::vector<std::optional<std::chrono::system_clock::time_point>> asked;
  PollEnvironment env = poll.environment();
  auto start = poll.clock;
  auto fetch = env.fetchState;
  env.fetchState = [&](std::optional<std::chrono::system_clock::time_point> answerBy) {
    asked.push_back(answerBy);
    // The size is checked after the push, so the second query is the one without an answer. That
    // ends the wait at once, though the simulated clock stands at 5 s of 30.
    return asked.size() == 2 ? std::nullopt : fetch(answerBy);
  };
  EXPECT_THROW(pollSubmissionStatus(id, 30.0, ProgressLine::shown, env), WaitError);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], start + std::chrono::seconds(30) + lastAnswerGrace);
  EXPECT_EQ(poll.progress, "");

  // Without a time limit no answer-by time is given.
  SimulatedPoll free({SubmissionState::accepted});
  PollEnvironment freeEnv = free.environment();
  auto freeFetch = freeEnv.fetchState;
  freeEnv.fetchState = [&](std::optional<std::chrono::system_clock::time_point> answerBy) {
    EXPECT_FALSE(answerBy);
    return freeFetch(answerBy);
  };
  pollSubmissionStatus(id, std::nullopt, ProgressLine::hidden, freeEnv);
}
