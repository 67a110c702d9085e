#pragma once
// The small XML documents of S3 replies (errors, multipart answers), read
// with expat.

#include <map>
#include <optional>
#include <string>

namespace vouchctl::platform::s3 {

struct XmlReply {
  std::string rootName;  // local name, without namespace
  // Text of each element directly below the root, first occurrence.
  std::map<std::string, std::string> fields;

  std::optional<std::string> field(const std::string& name) const;
};

// Nothing when the text is not well-formed XML. Never throws.
std::optional<XmlReply> parseXmlReply(const std::string& text);

}  // namespace vouchctl::platform::s3
