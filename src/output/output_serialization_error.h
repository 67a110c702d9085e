#pragma once

#include <string>

#include "util/error.h"

namespace vouchctl {

// The serialiser's failure to render a message as JSON or a property list.
// `unconverted` is the line shown before the error: the message as far as it
// could be rendered ("Unable to convert to JSON. Message: ...").
class OutputSerializationError : public LocalizedError {
public:
  OutputSerializationError(const std::string& detail, std::string unconverted)
      : LocalizedError("The data couldn't be written because it isn't in the correct format. (" + detail + ")"),
        unconverted_(std::move(unconverted)) {}
  const std::string& unconverted() const { return unconverted_; }

private:
  std::string unconverted_;
};

}  // namespace vouchctl
