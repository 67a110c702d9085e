#include "text/plist.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "text/unicode.h"

namespace vouchctl::platform {
namespace {

struct PlistNode {
  plist_t node;
  explicit PlistNode(plist_t n) : node(n) {}
  ~PlistNode() {
    if (node)
      plist_free(node);
  }
  PlistNode(const PlistNode&) = delete;
  PlistNode& operator=(const PlistNode&) = delete;
};

plist_t toNode(const PlistValue& value) {
  return std::visit(
      [](const auto& v) -> plist_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return plist_new_string(v.c_str());
        } else if constexpr (std::is_same_v<T, PlistData>) {
          return plist_new_data(v.bytes.data(), v.bytes.size());
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return plist_new_uint(static_cast<uint64_t>(v));
        } else if constexpr (std::is_same_v<T, bool>) {
          return plist_new_bool(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, PlistArray>) {
          plist_t array = plist_new_array();
          for (const auto& item : v)
            plist_array_append_item(array, toNode(item));
          return array;
        } else {
          plist_t dict = plist_new_dict();
          for (const auto& [key, item] : v)
            plist_dict_set_item(dict, key.c_str(), toNode(item));
          return dict;
        }
      },
      value.value);
}

// Nesting beyond this is no settings file or credential record of ours, and
// converting it would recurse until the stack runs out.
constexpr int maximumDepth = 64;

std::optional<PlistValue> fromNode(plist_t node, int depth = 0) {
  if (depth > maximumDepth)
    return std::nullopt;
  switch (plist_get_node_type(node)) {
  case PLIST_STRING: {
    // The pointer form: the copying getter asserts on strings with an embedded NUL.
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    return PlistValue{std::string(text ? text : "", text ? length : 0)};
  }
  case PLIST_DATA: {
    uint64_t length = 0;
    const char* data = plist_get_data_ptr(node, &length);
    return PlistValue{PlistData{std::string(data ? data : "", data ? length : 0)}};
  }
  case PLIST_UINT: {
    uint64_t n = 0;
    plist_get_uint_val(node, &n);
    return PlistValue{static_cast<std::int64_t>(n)};
  }
  case PLIST_REAL: {
    // Only read back for settings, where a whole number is what counts.
    double d = 0;
    plist_get_real_val(node, &d);
    // NaN and values past the 64-bit range have no whole number.
    if (!(d > -9.2e18 && d < 9.2e18))
      return std::nullopt;
    return PlistValue{static_cast<std::int64_t>(d)};
  }
  case PLIST_BOOLEAN: {
    uint8_t b = 0;
    plist_get_bool_val(node, &b);
    return PlistValue{b != 0};
  }
  case PLIST_ARRAY: {
    PlistArray array;
    uint32_t count = plist_array_get_size(node);
    for (uint32_t i = 0; i < count; ++i) {
      auto item = fromNode(plist_array_get_item(node, i), depth + 1);
      if (!item)
        return std::nullopt;
      array.push_back(std::move(*item));
    }
    return PlistValue{std::move(array)};
  }
  case PLIST_DICT: {
    PlistDict dict;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    for (;;) {
      char* key = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(node, it, &key, &item);
      if (!key)
        break;
      auto value = item ? fromNode(item, depth + 1) : std::nullopt;
      std::string name = key;
      std::free(key);
      if (!value) {
        std::free(it);
        return std::nullopt;
      }
      dict.emplace(std::move(name), std::move(*value));
    }
    std::free(it);
    return PlistValue{std::move(dict)};
  }
  default: return std::nullopt;
  }
}

// libplist recurses over nested containers (and takes time quadratic in the
// depth), so lists nested deeper than maximumDepth are refused before it
// sees them. Text form: the nesting of <array> and <dict> elements.
bool xmlNestingWithin(const std::string& xml) {
  int depth = 0;
  for (std::size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
    bool closing = at + 1 < xml.size() && xml[at + 1] == '/';
    std::size_t name = at + (closing ? 2 : 1);
    std::size_t length = xml.compare(name, 5, "array") == 0 ? 5 : xml.compare(name, 4, "dict") == 0 ? 4 : 0;
    if (length == 0 || name + length >= xml.size())
      continue;
    char next = xml[name + length];
    if (next != '>' && next != '/' && next != ' ' && next != '\t' && next != '\r' && next != '\n')
      continue;
    std::size_t end = xml.find('>', name);
    bool empty = end != std::string::npos && xml[end - 1] == '/';  // <array/>
    if (closing)
      --depth;
    else if (!empty && ++depth > maximumDepth)
      return false;
  }
  return true;
}

std::uint64_t bigEndian(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Binary form: walks the object table from the top object without recursion;
// also refuses lists whose shared references would expand to more than
// maximumObjects objects. A table it cannot follow is refused as well.
bool binaryNestingWithin(const std::string& bytes) {
  constexpr std::uint64_t maximumObjects = 100000;
  if (bytes.size() < 8 + 32)
    return false;
  const std::size_t trailer = bytes.size() - 32;
  const std::size_t offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
  const std::size_t refSize = static_cast<unsigned char>(bytes[trailer + 7]);
  const std::uint64_t count = bigEndian(bytes, trailer + 8, 8);
  const std::uint64_t top = bigEndian(bytes, trailer + 16, 8);
  const std::uint64_t table = bigEndian(bytes, trailer + 24, 8);
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || top >= count || table > trailer ||
      count > (trailer - table) / offsetSize)
    return false;
  std::vector<std::pair<std::uint64_t, int>> pending{{top, 0}};
  std::uint64_t visited = 0;
  while (!pending.empty()) {
    auto [object, depth] = pending.back();
    pending.pop_back();
    if (object >= count || ++visited > maximumObjects)
      return false;
    std::uint64_t offset = bigEndian(bytes, static_cast<std::size_t>(table + object * offsetSize), offsetSize);
    if (offset >= table)
      return false;
    unsigned char marker = static_cast<unsigned char>(bytes[offset]);
    unsigned type = marker >> 4;
    if (type != 0xA && type != 0xB && type != 0xC && type != 0xD)
      continue;
    if (depth + 1 > maximumDepth)
      return false;
    std::uint64_t items = marker & 0x0F;
    std::uint64_t at = offset + 1;
    if (items == 0x0F) {
      if (at >= table)
        return false;
      unsigned char intMarker = static_cast<unsigned char>(bytes[at]);
      std::size_t intSize = std::size_t{1} << (intMarker & 0x0F);
      if ((intMarker >> 4) != 0x1 || intSize > 8 || at + 1 + intSize > table)
        return false;
      items = bigEndian(bytes, static_cast<std::size_t>(at + 1), intSize);
      at += 1 + intSize;
    }
    std::uint64_t refs = type == 0xD ? 2 * items : items;
    if (items > table || refs > (table - at) / refSize)
      return false;
    // A dictionary's keys are strings; only its values can nest further.
    for (std::uint64_t i = type == 0xD ? items : 0; i < refs; ++i)
      pending.emplace_back(bigEndian(bytes, static_cast<std::size_t>(at + i * refSize), refSize), depth + 1);
  }
  return true;
}

}  // namespace

namespace {

// XML 1.0 has no form for the C0 controls but TAB, LF and CR, nor for U+FFFE and U+FFFF, not even as a
// character reference.
bool isOutsideXML(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF;
}

std::optional<char32_t> characterOutsideXML(const std::string& text) {
  for (char32_t c : decodeUTF8(text))
    if (isOutsideXML(c))
      return c;
  return std::nullopt;
}

std::optional<char32_t> characterOutsideXML(const PlistValue& value) {
  if (auto* text = std::get_if<std::string>(&value.value))
    return characterOutsideXML(*text);
  if (auto* array = std::get_if<PlistArray>(&value.value)) {
    for (const auto& item : *array)
      if (auto found = characterOutsideXML(item))
        return found;
  }
  if (auto* dict = std::get_if<PlistDict>(&value.value)) {
    for (const auto& [key, item] : *dict) {
      if (auto found = characterOutsideXML(key))
        return found;
      if (auto found = characterOutsideXML(item))
        return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string plistXML(const PlistValue& root) {
  // libplist would write such a character as it is, or cut the text at U+0000, either way no longer XML.
  if (auto c = characterOutsideXML(root)) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(*c));
    throw PlistError(std::string("A string holds the character ") + code +
                     ", which an XML property list cannot carry.");
  }
  PlistNode node(toNode(root));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node.node, &xml, &length);
  std::string written(xml ? xml : "", xml ? length : 0);
  std::free(xml);
  while (!written.empty() && written.back() == '\n')
    written.pop_back();
  // libplist writes CR, DEL and the C1 controls as they are. As character references a reader keeps CR (which
  // it would read as LF otherwise), and a terminal shown the document acts on none of them. The markup itself
  // is ASCII without CR, so each such byte is inside a string or key.
  std::string result;
  result.reserve(written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    auto byte = static_cast<unsigned char>(written[i]);
    auto next = i + 1 < written.size() ? static_cast<unsigned char>(written[i + 1]) : 0;
    char reference[16];
    if (byte == '\r' || byte == 0x7F) {
      std::snprintf(reference, sizeof reference, "&#x%X;", byte);
      result += reference;
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      std::snprintf(reference, sizeof reference, "&#x%X;", next);
      result += reference;
      ++i;
    } else {
      result += written[i];
    }
  }
  return result;
}

std::string plistBinary(const PlistValue& root) {
  PlistNode node(toNode(root));
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(node.node, &bin, &length);
  std::string result(bin ? bin : "", bin ? length : 0);
  std::free(bin);
  return result;
}

std::optional<PlistValue> plistParse(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX)
    return std::nullopt;
  // libplist aborts on strings and keys with an embedded NUL, which binary
  // lists can carry. Such a list is refused: it is re-read through its XML
  // form, which must then hold no NUL at all.
  std::string xml;
  if (plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
    if (!binaryNestingWithin(bytes))
      return std::nullopt;
    plist_t binary = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &binary);
    if (!binary)
      return std::nullopt;
    PlistNode node(binary);
    char* text = nullptr;
    uint32_t length = 0;
    plist_to_xml(binary, &text, &length);
    if (!text)
      return std::nullopt;
    xml.assign(text, length);
    std::free(text);
  } else {
    xml = bytes;
  }
  if (xml.find('\0') != std::string::npos || !xmlNestingWithin(xml))
    return std::nullopt;
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  if (!root)
    return std::nullopt;
  PlistNode node(root);
  return fromNode(root);
}

}  // namespace vouchctl::platform
