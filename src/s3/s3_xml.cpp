#include "s3/s3_xml.h"

#include <expat.h>

#include <memory>

namespace vouchctl::platform::s3 {
namespace {

struct ParseState {
  XmlReply reply;
  int depth = 0;
  std::string currentName;
  std::string currentText;
};

std::string localName(const char* name) {
  std::string text(name);
  auto colon = text.rfind(':');
  return colon == std::string::npos ? text : text.substr(colon + 1);
}

void startElement(void* data, const char* name, const char**) {
  auto* state = static_cast<ParseState*>(data);
  ++state->depth;
  if (state->depth == 1)
    state->reply.rootName = localName(name);
  if (state->depth == 2) {
    state->currentName = localName(name);
    state->currentText.clear();
  }
}

void endElement(void* data, const char*) {
  auto* state = static_cast<ParseState*>(data);
  if (state->depth == 2)
    state->reply.fields.emplace(state->currentName, state->currentText);
  --state->depth;
}

void characters(void* data, const char* text, int length) {
  auto* state = static_cast<ParseState*>(data);
  if (state->depth == 2)
    state->currentText.append(text, static_cast<std::size_t>(length));
}

}  // namespace

std::optional<std::string> XmlReply::field(const std::string& name) const {
  auto it = fields.find(name);
  if (it == fields.end())
    return std::nullopt;
  return it->second;
}

std::optional<XmlReply> parseXmlReply(const std::string& text) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreateNS(nullptr, ':'),
                                                                      &XML_ParserFree);
  if (!parser)
    return std::nullopt;
  ParseState state;
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), startElement, endElement);
  XML_SetCharacterDataHandler(parser.get(), characters);
  if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK)
    return std::nullopt;
  if (state.reply.rootName.empty())
    return std::nullopt;
  return state.reply;
}

}  // namespace vouchctl::platform::s3
