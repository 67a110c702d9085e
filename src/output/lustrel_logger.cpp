/*
 * Writes diagnostic lines to standard error and supplies the text helpers for their messages. The
 * accessors in loggers hand out one shared instance per category, and log drops the message or
 * writes one timestamped line. The error helpers turn an exception into text and apply the privacy
 * filter last, and the benchmark renders elapsed time.
 */
#include "output/lustrel_logger.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "sys/file_io.h"
#include "text/unicode.h"
#include "util/error.h"
#include "util/format.h"

namespace vouchctl {

// One level for all loggers, zero until the options are applied; atomic so that it can be read
// while another thread stores it.
std::atomic<int> LustrelLogger::verbosity{0};

LustrelLogger::LustrelLogger(std::string logCategory) : logCategory_(std::move(logCategory)) {
  upperCategory_ = logCategory_;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // for bytes above 0x7F.
  for (auto& c : upperCategory_)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Names are matched exactly, and one not listed, such as "notice", gets the same value as debug.
std::uint8_t LustrelLogger::logLevel(std::string_view logType) {
  // The platform's log-type scale: default 0x00, info 0x01, debug 0x02, error 0x10, fault 0x11.
  if (logType == "info")
    return 0x01;
  if (logType == "debug")
    return 0x02;
  if (logType == "error")
    return 0x10;
  if (logType == "fatal")
    return 83;
  if (logType == "warning")
    return 82;
  if (logType == "progress")
    return 80;
  return 0x02;
}

void LustrelLogger::log(std::string_view logType, std::string_view message) const {
  // Checked first so that a quiet run does not pay for the date and the formatting.
  if (!enabled())
    return;
  // Messages carry reply texts (headers, S3 errors, bucket and key names); none may act on the terminal.
  std::string line =
      fmt::format("[{}] {} [{}] {}\n",
                  platform::dateText(std::chrono::system_clock::now(), platform::DateFormat::timeWithMilliseconds),
                  capitalizingFirstLetter(logType), upperCategory_, platform::escapedControls(message));
  platform::writeAll(STDERR_FILENO, line);  // logging never fails the program
}

namespace loggers {
// The function name doubles as the category, so api() logs under [API]. The function-local static
// is built on first use, in a thread-safe way, so a logger is ready even when called during static
// initialization.
#define VOUCHCTL_CATEGORY(name)                                                                                        \
  const LustrelLogger& name() {                                                                                        \
    static const LustrelLogger instance{#name};                                                                        \
    return instance;                                                                                                   \
  }
VOUCHCTL_CATEGORY(authentication)
VOUCHCTL_CATEGORY(jwt)
VOUCHCTL_CATEGORY(api)
VOUCHCTL_CATEGORY(taskmanager)
VOUCHCTL_CATEGORY(upload)
VOUCHCTL_CATEGORY(keychain)
VOUCHCTL_CATEGORY(main)
VOUCHCTL_CATEGORY(filehash)
VOUCHCTL_CATEGORY(ctxmgr)
VOUCHCTL_CATEGORY(preflight)
VOUCHCTL_CATEGORY(cache)
#undef VOUCHCTL_CATEGORY
}  // namespace loggers

std::string privateText(std::string_view typeName) { return fmt::format("private<{}>", typeName); }

std::string privacyFiltered(std::string_view value, LustrelFakePrivacy privacy) {
  if (privacy == LustrelFakePrivacy::isPrivate)
    return privateText("String");
  return std::string(value);
}

std::string errorText(const Error& error, LustrelFakePrivacy privacy, RecoverySuggestion suggestion) {
  std::string text = error.description();
  // Inside the inner block `suggestion` is the optional text and hides the parameter of that name.
  // An error without a suggestion keeps its bare description.
  if (error.hasLocalizedTexts() && suggestion == RecoverySuggestion::appended) {
    if (auto suggestion = error.recoverySuggestion())
      text += " " + *suggestion;
  }
  // Filtering the joined text means that a private error hides its suggestion too, leaving just
  // "private<String>".
  return privacyFiltered(text, privacy);
}

std::string errorText(const std::exception& error, LustrelFakePrivacy privacy, RecoverySuggestion suggestion) {
  // Passing the Error reference selects the overload above, so this does not call itself; other
  // exceptions offer only what().
  if (auto* own = dynamic_cast<const Error*>(&error))
    return errorText(*own, privacy, suggestion);
  return privacyFiltered(error.what(), privacy);
}

std::optional<std::string> localizedFailureReason(const std::exception& error) {
  if (auto* own = dynamic_cast<const Error*>(&error))
    return own->failureReason();
  return std::nullopt;
}

std::string capitalizingFirstLetter(std::string_view text) {
  std::string result(text);
  if (!result.empty())
    result[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(result[0])));
  return result;
}

static std::uint64_t monotonicNanoseconds() {
  // CLOCK_MONOTONIC does not advance while the machine sleeps, like the uptime clock.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying so that the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

LustrelBenchmark::LustrelBenchmark() : startTime(monotonicNanoseconds()) {}

// The start time is left alone, so repeated calls each measure from construction.
std::string LustrelBenchmark::description() const { return elapsedText(monotonicNanoseconds() - startTime); }

// Takes off the largest unit first and skips units that are zero: 3600005000000 ns gives "1h:
// 5ms".
std::string LustrelBenchmark::elapsedText(std::uint64_t ns) {
  constexpr std::uint64_t second = 1000000000ULL, minute = 60 * second, hour = 60 * minute, day = 24 * hour;
  std::string text;
  if (ns >= day) {
    text += fmt::format("{}d: ", ns / day);
    ns %= day;
  }
  if (ns >= hour) {
    text += fmt::format("{}h: ", ns / hour);
    ns %= hour;
  }
  if (ns >= minute) {
    text += fmt::format("{}m: ", ns / minute);
    ns %= minute;
  }
  if (ns >= second) {
    text += fmt::format("{}s: ", ns / second);
    ns %= second;
  }
  // The last part is always written, so exactly one minute reads "1m: 0ns". From one millisecond
  // up the rest is cut off, not rounded: 1999999 ns gives "1ms".
  if (ns >= 1000000ULL)
    text += fmt::format("{}ms", ns / 1000000ULL);
  else
    text += fmt::format("{}ns", ns);
  return text;
}

std::string benchmarkText(const LustrelBenchmark& benchmark) {
  return "Operation took " + benchmark.description() + ".";
}

}  // namespace vouchctl
