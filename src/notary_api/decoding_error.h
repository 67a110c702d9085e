#pragma once
// The failure to decode a reply model from a reply dictionary.

#include <string>

#include "util/error.h"

namespace vouchctl {

class DecodingError : public LocalizedError {
public:
  enum class Kind { keyNotFound, typeMismatch, dataCorrupted };
  // `path` names the value ("attributes.status"; empty for the whole value),
  // `expected` what it should have been ("a string", "a valid UUID").
  DecodingError(Kind kind, std::string path, std::string expected = {});
  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }

private:
  Kind kind_;
  std::string path_;
};

}  // namespace vouchctl
