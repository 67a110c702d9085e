#pragma once
// The error model shared by every subsystem. The top-level presenter is the
// only place that turns one of these into text and an exit status.

#include <exception>
#include <optional>
#include <string>

namespace vouchctl {

// Base of every error the program throws. An error either has localized texts
// (a description and, optionally, a failure reason and recovery suggestion),
// or it is a "plain" enumeration case shown by its case name and values.
class Error : public std::exception {
public:
  // The plain description: for plain errors the case name with its values in
  // parentheses (`invalidP8`, `badStatus(code: 7)`); for localized errors the
  // localized description.
  virtual std::string description() const = 0;
  // Whether the error offers localized texts (description, failure reason,
  // recovery suggestion). Plain enumerations return false.
  virtual bool hasLocalizedTexts() const { return true; }
  virtual std::optional<std::string> failureReason() const { return std::nullopt; }
  virtual std::optional<std::string> recoverySuggestion() const { return std::nullopt; }

  const char* what() const noexcept override;

private:
  mutable std::string what_;
};

// A plain enumeration error: shown as its case name (and values).
class PlainError : public Error {
public:
  explicit PlainError(std::string caseText) : caseText_(std::move(caseText)) {}
  std::string description() const override { return caseText_; }
  bool hasLocalizedTexts() const override { return false; }

private:
  std::string caseText_;
};

// A localized error with fixed texts. Most typed error enumerations derive
// from this and pass their case's texts.
class LocalizedError : public Error {
public:
  LocalizedError(std::string description, std::optional<std::string> recoverySuggestion = std::nullopt,
                 std::optional<std::string> failureReason = std::nullopt)
      : description_(std::move(description)), recovery_(std::move(recoverySuggestion)),
        reason_(std::move(failureReason)) {}
  std::string description() const override { return description_; }
  std::optional<std::string> recoverySuggestion() const override { return recovery_; }
  std::optional<std::string> failureReason() const override { return reason_; }

private:
  std::string description_;
  std::optional<std::string> recovery_;
  std::optional<std::string> reason_;
};

// The argument parser's validation error: a bare message. Thrown by a value
// transform it is a usage error of the command line (status 64 with the
// option's help and the command's usage); thrown by an option group's or a
// command's validation step it is shown as "Error: <message>" with status 1;
// thrown by a run operation it is shown with the root usage and status 64.
class ValidationError : public Error {
public:
  explicit ValidationError(std::string message) : message_(std::move(message)) {}
  std::string description() const override { return message_; }
  const std::string& message() const { return message_; }

private:
  std::string message_;
};

// A usage error raised by a run operation (for example an empty answer to the
// password prompt): "Error: <message>", the root usage text, status 64.
class RunUsageError : public ValidationError {
public:
  using ValidationError::ValidationError;
};

// Ends the command with `status`; the top-level presenter writes `message`,
// when there is one, with a newline to standard error. Thrown instead of
// calling exit() so that scoped resources (the temporary clone, a multipart
// upload) are released on the way out. `message` is the finished text, already
// in the command's output format.
class ExitError : public Error {
public:
  explicit ExitError(int status, std::string message = {}) : status_(status), message_(std::move(message)) {}
  int status() const { return status_; }
  const std::string& message() const { return message_; }
  std::string description() const override { return message_.empty() ? "exit" : message_; }

private:
  int status_;
  std::string message_;
};

}  // namespace vouchctl
