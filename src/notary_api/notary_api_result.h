#pragma once
// The outcome of one web API request: the reply dictionary or a NotaryAPIError.

#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "notary_api/notary_api_error.h"

namespace vouchctl {

class NotaryAPIResult {
public:
  static NotaryAPIResult success(nlohmann::json dictionary) { return NotaryAPIResult(std::move(dictionary)); }
  static NotaryAPIResult failure(NotaryAPIError error) { return NotaryAPIResult(std::move(error)); }

  bool isSuccess() const { return std::holds_alternative<nlohmann::json>(value_); }
  // Precondition: isSuccess().
  const nlohmann::json& dictionary() const { return std::get<nlohmann::json>(value_); }
  // Precondition: !isSuccess().
  const NotaryAPIError& error() const { return std::get<NotaryAPIError>(value_); }

private:
  explicit NotaryAPIResult(nlohmann::json dictionary) : value_(std::move(dictionary)) {}
  explicit NotaryAPIResult(NotaryAPIError error) : value_(std::move(error)) {}
  std::variant<nlohmann::json, NotaryAPIError> value_;
};

}  // namespace vouchctl
