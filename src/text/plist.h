#pragma once
// Property-list serialisation (XML for output, binary for keychain payloads).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/error.h"

namespace vouchctl::platform {

// A value that a property list cannot carry; the text names what is wrong.
class PlistError : public LocalizedError {
public:
  explicit PlistError(const std::string& text) : LocalizedError(text) {}
};

struct PlistValue;
using PlistDict = std::map<std::string, PlistValue>;
using PlistArray = std::vector<PlistValue>;
struct PlistData {
  std::string bytes;
};

struct PlistValue {
  std::variant<std::string, PlistData, std::int64_t, bool, PlistArray, PlistDict> value;
};

// XML property list, one tab per nesting level. Throws PlistError when a
// string or key holds a character that XML 1.0 cannot carry (the C0 controls
// but TAB, LF and CR; U+FFFE, U+FFFF). CR, DEL and the C1 controls are written
// as character references.
std::string plistXML(const PlistValue& root);
// Binary property list ("bplist00...").
std::string plistBinary(const PlistValue& root);
// Parses an XML or binary property list; nothing when the bytes are not one.
std::optional<PlistValue> plistParse(const std::string& bytes);

}  // namespace vouchctl::platform
