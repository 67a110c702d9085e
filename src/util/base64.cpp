/*
 * Turns bytes into Base64 or hexadecimal text and strict Base64 back into bytes. Encoding packs
 * three bytes into 24 bits and cuts them into four 6-bit alphabet indexes; the URL form rewrites
 * that result. Decoding reverses this group by group and drops its partial output at the first
 * irregularity.
 */
#include "util/base64.h"

#include <cstdint>

namespace vouchctl::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for "=" too, so fill outside the places base64Decode tests for makes the whole text
// invalid.
int decodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep a negative char from sign-extending over its neighbours. "Man" packs to
    // 0x4D616E, indexes 19, 22, 5 and 46, hence "TWFu".
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64URLEncode(std::string_view bytes) {
  std::string text = base64Encode(bytes);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '=')
      continue;
    out += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Fill is accepted in the final group only.
    bool last = i + 4 == text.size();
    int a = decodeChar(text[i]), b = decodeChar(text[i + 1]);
    if (a < 0 || b < 0)
      return std::nullopt;
    char c3 = text[i + 2], c4 = text[i + 3];
    if (last && c3 == '=' && c4 == '=') {
      // The second character's low four bits reach no output byte and must be zero: "TQ==" decodes
      // to "M", while "TR==" is refused because 17 & 15 is 1.
      if (b & 0x0F)
        return std::nullopt;  // non-canonical trailing bits
      out += char((a << 2) | (b >> 4));
      break;
    }
    int c = decodeChar(c3);
    if (c < 0)
      return std::nullopt;
    if (last && c4 == '=') {
      // Here two bits are left over: "TWE=" passes (4 & 3 is 0), "TWF=" does not (5 & 3 is 1).
      if (c & 0x03)
        return std::nullopt;
      out += char((a << 2) | (b >> 4));
      out += char(((b & 0x0F) << 4) | (c >> 2));
      break;
    }
    int d = decodeChar(c4);
    if (d < 0)
      return std::nullopt;
    out += char((a << 2) | (b >> 4));
    out += char(((b & 0x0F) << 4) | (c >> 2));
    out += char(((c & 0x03) << 6) | d);
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace vouchctl::platform
