/*
 * Converts UUIDs between 16 raw bytes and dashed hexadecimal text, and makes random ones.
 * Uuid::parse reports bad text as nullopt, and parseUUID turns that into a ValidationError.
 */
#include "util/uuid.h"

#include <random>

#include "util/error.h"

namespace vouchctl {

static int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36)
    return std::nullopt;
  Uuid uuid;
  size_t byte = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-')
        return std::nullopt;
      ++i;
      continue;
    }
    // The digit groups between dashes have even lengths (8, 4, 4, 4, 12), so a pair never
    // straddles a dash and i + 1 stays below 36.
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    // "a7" gives 10 << 4 | 7, which is 167.
    uuid.bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return uuid;
}

Uuid Uuid::random() {
  Uuid uuid;
  std::random_device device;
  for (auto& b : uuid.bytes)
    b = static_cast<std::uint8_t>(device());
  // The high nibble of byte 6 becomes version 4 and the top two bits of byte 8 the variant, so
  // 0x5A in byte 6 turns into 0x4A.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
  return uuid;
}

static std::string format(const Uuid& uuid, const char* digits) {
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      text += '-';
    text += digits[uuid.bytes[i] >> 4];
    text += digits[uuid.bytes[i] & 0xF];
  }
  return text;
}

std::string Uuid::lowercased() const { return format(*this, "0123456789abcdef"); }
std::string Uuid::uppercased() const { return format(*this, "0123456789ABCDEF"); }

Uuid parseUUID(std::string_view text) {
  if (auto uuid = Uuid::parse(text))
    return *uuid;
  throw ValidationError(std::string(text) + " must be a valid UUID");
}

}  // namespace vouchctl
