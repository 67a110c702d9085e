#pragma once
// The outcome of one web API request: the reply dictionary or a NotaryAPIError.

#include <memory>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "notary_api/notary_api_error.h"

namespace vouchctl {

// Copies share one dictionary: a result is copied into the task table, the
// retry record and the caller's hands, and a reply may hold a million values.
class NotaryAPIResult {
public:
  static NotaryAPIResult success(nlohmann::json dictionary) {
    return NotaryAPIResult(std::make_shared<const nlohmann::json>(std::move(dictionary)));
  }
  static NotaryAPIResult failure(NotaryAPIError error) { return NotaryAPIResult(std::move(error)); }

  bool isSuccess() const { return std::holds_alternative<Dictionary>(value_); }
  // Precondition: isSuccess().
  const nlohmann::json& dictionary() const { return *std::get<Dictionary>(value_); }
  // Precondition: !isSuccess().
  const NotaryAPIError& error() const { return std::get<NotaryAPIError>(value_); }

private:
  using Dictionary = std::shared_ptr<const nlohmann::json>;
  explicit NotaryAPIResult(Dictionary dictionary) : value_(std::move(dictionary)) {}
  explicit NotaryAPIResult(NotaryAPIError error) : value_(std::move(error)) {}
  std::variant<Dictionary, NotaryAPIError> value_;
};

}  // namespace vouchctl
