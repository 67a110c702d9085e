#pragma once
// Category loggers: diagnostics on standard error when -v was given, lines of
// the form "[hh:mm:ss.mmmZ] Type [CATEGORY] message".

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vouchctl {

class Error;

enum class LustrelFakePrivacy { automatic, isPrivate, isPublic };

class LustrelLogger {
public:
  explicit LustrelLogger(std::string logCategory);

  // Writes one line with the given log type name ("debug", "info", "error",
  // "warning", "warn", "notice"). The type travels with the message, so calls
  // from several threads never mix types. Never fails.
  void log(std::string_view logType, std::string_view message) const;

  void debug(std::string_view message) const { log("debug", message); }
  void info(std::string_view message) const { log("info", message); }
  void error(std::string_view message) const { log("error", message); }
  void warning(std::string_view message) const { log("warning", message); }
  void warn(std::string_view message) const { log("warn", message); }
  void notice(std::string_view message) const { log("notice", message); }

  // True when lines are written; lets a caller skip building an expensive message.
  static bool enabled() { return verbosity.load(std::memory_order_relaxed) >= 1; }

  const std::string& logCategory() const { return logCategory_; }

  // Set once by the verbosity option group, before any other thread exists.
  static std::atomic<int> verbosity;

  // The severity on the platform's log-type scale for a type name.
  static std::uint8_t logLevel(std::string_view logType);

private:
  std::string logCategory_;
  std::string upperCategory_;
};

// The process-wide category loggers.
namespace loggers {
const LustrelLogger& authentication();
const LustrelLogger& jwt();
const LustrelLogger& api();
const LustrelLogger& taskmanager();
const LustrelLogger& upload();
const LustrelLogger& keychain();
const LustrelLogger& main();
const LustrelLogger& filehash();
const LustrelLogger& ctxmgr();
const LustrelLogger& preflight();
const LustrelLogger& cache();
}  // namespace loggers

// "private<TypeName>" for a secret value; use at every place a password,
// token, header map or server answer would enter a log line.
std::string privateText(std::string_view typeName);
// privacyFiltered for a text value: the text itself unless the privacy is private.
std::string privacyFiltered(std::string_view value, LustrelFakePrivacy privacy);

// Whether the text of an error ends with its recovery suggestion.
enum class RecoverySuggestion { omitted, appended };

// The text of an error: its localized description (plus one space and the
// recovery suggestion when appended and present), or its plain description.
std::string errorText(const Error& error, LustrelFakePrivacy privacy, RecoverySuggestion suggestion);
// The same for any exception: non-program exceptions are shown by what().
std::string errorText(const std::exception& error, LustrelFakePrivacy privacy, RecoverySuggestion suggestion);

// The failure reason of an error, when it has one.
std::optional<std::string> localizedFailureReason(const std::exception& error);

// First character upper-cased, the rest unchanged.
std::string capitalizingFirstLetter(std::string_view text);

// Measures elapsed time on the monotonic clock for "Operation took ..." lines.
struct LustrelBenchmark {
  LustrelBenchmark();
  explicit LustrelBenchmark(std::uint64_t startTime) : startTime(startTime) {}
  std::uint64_t startTime;  // nanoseconds of monotonic uptime
  std::string description() const;
  // The elapsed-time text of a nanosecond count ("2s: 500ms", "999999ns").
  static std::string elapsedText(std::uint64_t nanoseconds);
};

// "Operation took <elapsed>."
std::string benchmarkText(const LustrelBenchmark& benchmark);

}  // namespace vouchctl
