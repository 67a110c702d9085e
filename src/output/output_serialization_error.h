#pragma once

#include "core/error.h"

namespace vouchctl {

// The serialiser's failure to render a message as JSON or a property list.
class OutputSerializationError : public LocalizedError {
public:
  explicit OutputSerializationError(const std::string& detail)
      : LocalizedError("The data couldn't be written because it isn't in the correct format. (" + detail + ")") {}
};

}  // namespace vouchctl
