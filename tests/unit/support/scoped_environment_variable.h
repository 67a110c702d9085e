#pragma once
// Sets (or removes, with nullopt) one environment variable for a scope, or only keeps it, and restores it
// after.

#include <cstdlib>
#include <optional>
#include <string>

namespace vouchctl::testing {

class ScopedEnvironmentVariable {
public:
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str()))
      old_ = old;
    set(value);
  }
  // Keeps the variable as it is now, to be restored at the end of the scope.
  explicit ScopedEnvironmentVariable(std::string name) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str()))
      old_ = old;
  }
  ~ScopedEnvironmentVariable() { set(old_); }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vouchctl::testing
