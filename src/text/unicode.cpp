#include "text/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdio>
#include <memory>

namespace vouchctl::platform {

std::optional<std::string> convertedToUTF8(std::string_view bytes, const char* encoding) {
  if (bytes.size() > INT32_MAX)
    return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(encoding, &status), ucnv_close);
  if (U_FAILURE(status))
    return std::nullopt;
  // Text that does not decode is refused, not patched with replacement characters.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(), status);
  if (U_FAILURE(status) || text.isBogus())
    return std::nullopt;
  std::string result;
  text.toUTF8String(result);
  return result;
}

std::u32string decodeUTF8(std::string_view text) {
  std::u32string result;
  result.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // The ICU macros take any index type; size_t keeps texts over 2 GiB whole.
  const std::size_t length = text.size();
  std::size_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, length, c);
    result.push_back(static_cast<char32_t>(c));
  }
  return result;
}

std::string encodeUTF8(char32_t c) {
  char buffer[4];
  int32_t i = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buffer), i, 4, static_cast<UChar32>(c), error);
  if (error)
    return "\xEF\xBF\xBD";
  return std::string(buffer, static_cast<size_t>(i));
}

std::string encodeUTF8(std::u32string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char32_t c : text)
    result += encodeUTF8(c);
  return result;
}

bool isValidUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0)
      return false;
  }
  return true;
}

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Calls `each` with every code point of the text (negative for a byte that starts no valid
// sequence) and the bytes that encode it.
template <typename Each> void forEachCodePoint(std::string_view text, Each each) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t i = 0;
  while (i < length) {
    std::size_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    each(c, text.substr(start, i - start));
  }
}

}  // namespace

std::string validUTF8(std::string_view text) {
  if (isValidUTF8(text))
    return std::string(text);
  // Byte by byte rather than through decodeUTF8: a 256 MiB log would take four times its size as code points.
  std::string result;
  result.reserve(text.size());
  forEachCodePoint(text, [&](UChar32 c, std::string_view bytes) { result += c < 0 ? replacementCharacter : bytes; });
  return result;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maximumBytes) {
  if (text.size() <= maximumBytes)
    return text;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < maximumBytes) {
    UChar32 c;
    U8_NEXT(s, i, text.size(), c);
    if (i > maximumBytes)
      break;
    end = i;
  }
  return text.substr(0, end);
}

bool isTerminalControl(char32_t c) { return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F); }

namespace {

void appendEscape(std::string& text, char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
  text += buffer;
}

enum class Quoting { none, literal };

std::string escaped(std::string_view text, Quoting quoting) {
  std::string result;
  result.reserve(text.size() + (quoting == Quoting::literal ? 2 : 0));
  if (quoting == Quoting::literal)
    result += '"';
  forEachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
    if (c < 0) {
      result += replacementCharacter;
      return;
    }
    if (quoting == Quoting::literal) {
      switch (c) {
      case '"': result += "\\\""; return;
      case '\\': result += "\\\\"; return;
      case '\t': result += "\\t"; return;
      case '\n': result += "\\n"; return;
      case '\r': result += "\\r"; return;
      case 0: result += "\\0"; return;
      default: break;
      }
    }
    if (isTerminalControl(static_cast<char32_t>(c)))
      appendEscape(result, static_cast<char32_t>(c));
    else
      result += bytes;
  });
  if (quoting == Quoting::literal)
    result += '"';
  return result;
}

}  // namespace

std::string escapedControls(std::string_view text) { return escaped(text, Quoting::none); }

std::string quotedLiteral(std::string_view text) { return escaped(text, Quoting::literal); }

std::vector<std::string> graphemeClusters(std::string_view text) {
  std::vector<std::string> clusters;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    for (char32_t c : decodeUTF8(text))
      clusters.push_back(encodeUTF8(c));
    return clusters;
  }
  it->setText(u);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    std::string piece;
    u.tempSubStringBetween(start, end).toUTF8String(piece);
    clusters.push_back(std::move(piece));
  }
  return clusters;
}

std::size_t graphemeCount(std::string_view text) { return graphemeClusters(text).size(); }

bool isControlOrFormat(char32_t c) {
  auto category = u_charType(static_cast<UChar32>(c));
  return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

bool isNoncharacterOrUnassigned(char32_t c) {
  if (c > 0x10FFFF)
    return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_NONCHARACTER_CODE_POINT))
    return true;
  return u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED;
}

bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool hasWholeNumberValue(char32_t c) {
  double value = u_getNumericValue(static_cast<UChar32>(c));
  return value != U_NO_NUMERIC_VALUE && value == static_cast<double>(static_cast<long long>(value));
}

std::optional<std::string> characterName(char32_t c) {
  char buffer[256];
  for (UCharNameChoice choice : {U_CHAR_NAME_ALIAS, U_UNICODE_CHAR_NAME}) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_charName(static_cast<UChar32>(c), choice, buffer, sizeof buffer, &status);
    if (U_SUCCESS(status) && length > 0)
      return std::string(buffer, static_cast<size_t>(length));
  }
  return std::nullopt;
}

std::string capitalizedWords(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toTitle(nullptr, icu::Locale::getDefault());
  std::string result;
  u.toUTF8String(result);
  return result;
}

std::string lowercased(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getDefault());
  std::string result;
  u.toUTF8String(result);
  return result;
}

}  // namespace vouchctl::platform
