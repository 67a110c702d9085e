#pragma once
// Result output: every message a command shows goes through an OutputHandler,
// rendered as plain text, JSON or an XML property list.

#include <map>
#include <string>
#include <vector>

#include "output/lustrel_output.h"
#include "output/output_formats.h"

namespace vouchctl {

using InfoRecord = std::map<std::string, std::string>;

struct OutputMessage {
  std::string message;
  std::map<std::string, std::string> additionalInfo;
  std::map<std::string, std::vector<InfoRecord>> arrayInfo;
};

// Whether OutputHandler::add shows a message or only records it.
enum class Printing { printed, recordedOnly };

constexpr Printing printedWhen(bool condition) { return condition ? Printing::printed : Printing::recordedOnly; }

class OutputHandler {
public:
  explicit OutputHandler(OutputFormats format) : format_(format) {}

  // The process-wide plain-text handler of store-credentials.
  static OutputHandler& shared();

  // Collects the message; when printed, renders it in the handler's format and
  // writes it with a newline to `stream`, and appends the rendering to `output`.
  // Throws OutputSerializationError when JSON or plist rendering fails.
  void add(const std::string& message, const std::map<std::string, std::string>& additionalInfo = {},
           const std::map<std::string, std::vector<InfoRecord>>& arrayInfo = {}, Printing printing = Printing::printed,
           LustrelOutputStream stream = LustrelOutputStream::success, std::string* output = nullptr);

  // Collects the message and returns its rendering in the handler's format
  // without writing it: the text of an ExitError. Throws OutputSerializationError.
  std::string rendered(const std::string& message, const std::map<std::string, std::string>& additionalInfo = {},
                       const std::map<std::string, std::vector<InfoRecord>>& arrayInfo = {});

  static std::string normalText(const OutputMessage& message);
  static std::string jsonText(const OutputMessage& message);
  static std::string plistText(const OutputMessage& message);

  const std::vector<OutputMessage>& outputLines() const { return outputLines_; }
  OutputFormats format() const { return format_; }

private:
  std::vector<OutputMessage> outputLines_;
  OutputFormats format_;
};

}  // namespace vouchctl
