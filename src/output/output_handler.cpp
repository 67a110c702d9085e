#include "output/output_handler.h"

#include <nlohmann/json.hpp>

#include "output/output_serialization_error.h"
#include "text/plist.h"
#include "text/unicode.h"

namespace vouchctl {

// Created on first use and shared by its callers, so the messages they add accumulate in one list.
OutputHandler& OutputHandler::shared() {
  static OutputHandler instance(OutputFormats::normal);
  return instance;
}

void OutputHandler::add(const std::string& message, const std::map<std::string, std::string>& additionalInfo,
                        const std::map<std::string, std::vector<InfoRecord>>& arrayInfo, Printing printing,
                        LustrelOutputStream stream, std::string* output) {
  if (printing == Printing::recordedOnly) {
    outputLines_.push_back(OutputMessage{message, additionalInfo, arrayInfo});
    return;
  }
  std::string text = rendered(message, additionalInfo, arrayInfo);
  LustrelOutput(stream).write(text);
  if (output)
    *output += text;
}

std::string OutputHandler::rendered(const std::string& message,
                                    const std::map<std::string, std::string>& additionalInfo,
                                    const std::map<std::string, std::vector<InfoRecord>>& arrayInfo) {
  outputLines_.push_back(OutputMessage{message, additionalInfo, arrayInfo});
  const OutputMessage& added = outputLines_.back();
  switch (format_) {
  case OutputFormats::normal: return normalText(added);
  case OutputFormats::json: return jsonText(added);
  case OutputFormats::plist: return plistText(added);
  }
  return normalText(added);
}

std::string OutputHandler::normalText(const OutputMessage& message) {
  // Values come from replies too: no control character in them may reach the terminal.
  using platform::escapedControls;
  // std::map iterates keys in byte order, which for UTF-8 is code-point order.
  std::string text = escapedControls(message.message);
  for (const auto& [key, value] : message.additionalInfo)
    text += "\n  " + escapedControls(key) + ": " + escapedControls(value);
  for (const auto& [key, records] : message.arrayInfo) {
    if (records.empty())
      continue;
    text += "\n  " + escapedControls(key);
    for (const auto& record : records) {
      text += "\n    --------------------------------------------------";
      for (const auto& [field, value] : record)
        text += "\n    " + escapedControls(field) + ": " + escapedControls(value);
    }
  }
  return text;
}

namespace {

// The key-value table: additionalInfo, then arrayInfo over it, then "message".
nlohmann::json dictionaryRepresentation(const OutputMessage& message) {
  nlohmann::json table = nlohmann::json::object();
  for (const auto& [key, value] : message.additionalInfo)
    table[key] = value;
  for (const auto& [key, records] : message.arrayInfo) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& record : records)
      list.push_back(record);
    table[key] = list;
  }
  // Set last so that the message text wins over an info entry that is also named "message".
  table["message"] = message.message;
  return table;
}

// The table as a dictionary literal, ["key": "text", "list": [["field": "text"]]], every text quoted and
// escaped, so that the line can be shown whatever the message holds.
std::string description(const nlohmann::json& value) {
  if (value.is_string())
    return platform::quotedLiteral(value.get_ref<const std::string&>());
  if (value.is_object() && value.empty())
    return "[:]";
  std::string text;
  for (const auto& [key, item] : value.items()) {
    text += text.empty() ? "[" : ", ";
    if (value.is_object())
      text += platform::quotedLiteral(key) + ": ";
    text += description(item);
  }
  return text.empty() ? "[]" : text + "]";
}

// Mirrors dictionaryRepresentation with property list types, including the order of assignment: on
// equal keys arrayInfo replaces additionalInfo, and "message" replaces both.
platform::PlistValue plistRepresentation(const OutputMessage& message) {
  platform::PlistDict table;
  for (const auto& [key, value] : message.additionalInfo)
    table[key] = platform::PlistValue{value};
  for (const auto& [key, records] : message.arrayInfo) {
    platform::PlistArray list;
    for (const auto& record : records) {
      platform::PlistDict entry;
      for (const auto& [field, value] : record)
        entry[field] = platform::PlistValue{value};
      list.push_back(platform::PlistValue{std::move(entry)});
    }
    table[key] = platform::PlistValue{std::move(list)};
  }
  table["message"] = platform::PlistValue{message.message};
  return platform::PlistValue{std::move(table)};
}

}  // namespace

std::string OutputHandler::jsonText(const OutputMessage& message) {
  auto table = dictionaryRepresentation(message);
  std::string text;
  try {
    // Strict: text that is not UTF-8 cannot be serialised.
    text = table.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    throw OutputSerializationError(e.what(), "Unable to convert to JSON. Message: " +
                                                 table.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // The serialiser escapes every forward slash; a slash only ever occurs inside strings.
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '/')
      escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string OutputHandler::plistText(const OutputMessage& message) {
  try {
    return platform::plistXML(plistRepresentation(message));
  } catch (const platform::PlistError& e) {
    throw OutputSerializationError(e.what(), "Unable to convert to plist. Message: " +
                                                 description(dictionaryRepresentation(message)));
  }
}

}  // namespace vouchctl
