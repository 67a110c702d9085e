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

// The longest start of the text that has at most `maximumBytes` bytes and ends between two code points.
std::string_view utf8Prefix(std::string_view text, std::size_t maximumBytes);

// A code point that a terminal acts on rather than shows: the C0 controls but TAB and LF, DEL, and the C1
// controls U+0080..U+009F.
bool isTerminalControl(char32_t c);
// The text with every terminal control written as a visible escape ("\u{1b}") and every ill-formed UTF-8
// subpart as U+FFFD: text from a reply made safe to show on a terminal. TAB and LF are kept.
std::string escapedControls(std::string_view text);
// The text as a quoted literal: between double quotation marks, with '"' and '\' preceded by a backslash,
// TAB, LF, CR and U+0000 as \t, \n, \r and \0, and every other terminal control escaped as above.
std::string quotedLiteral(std::string_view text);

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
