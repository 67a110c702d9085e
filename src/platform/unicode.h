#pragma once
// Unicode character data (ICU): names, categories, properties, grapheme
// clusters and case mapping.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vouchctl::platform {

// The text in `encoding` (an ICU converter name such as "UTF-16LE") as UTF-8;
// nothing when it does not decode in that encoding.
std::optional<std::string> convertedToUTF8(std::string_view bytes, const char* encoding);

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF, no truncated sequence. Noncharacters and U+0000 are well-formed. The one check of the program.
bool isValidUTF8(std::string_view text);
// The text made well-formed: one U+FFFD for each maximal ill-formed subpart (Unicode's recommended practice),
// every other byte kept.
std::string validUTF8(std::string_view text);
// Decodes UTF-8 by the same rules, each maximal ill-formed subpart read as U+FFFD.
std::u32string decodeUTF8(std::string_view text);
std::string encodeUTF8(std::u32string_view text);
std::string encodeUTF8(char32_t codePoint);

// The user-perceived characters (extended grapheme clusters) of a UTF-8 text.
std::vector<std::string> graphemeClusters(std::string_view text);
std::size_t graphemeCount(std::string_view text);

// General category Cc or Cf.
bool isControlOrFormat(char32_t c);
// A noncharacter or a code point that Unicode does not assign.
bool isNoncharacterOrUnassigned(char32_t c);
// The White_Space property.
bool isWhiteSpace(char32_t c);
// Whether the code point has a whole-number numeric value (digits of any script, numerals).
bool hasWholeNumberValue(char32_t c);

// The formal name alias, else the character name; nothing for characters with neither.
std::optional<std::string> characterName(char32_t c);
// Each word's first letter upper case, the rest lower case, for the user's locale.
std::string capitalizedWords(std::string_view text);
// The lower-case mapping of a UTF-8 text.
std::string lowercased(std::string_view text);

}  // namespace vouchctl::platform
