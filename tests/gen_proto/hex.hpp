/*
 * Converts between byte strings and spaced uppercase hex, so tests can state and print wire bytes
 * readably.
 */
#pragma once

#include <string>
#include <string_view>

namespace gen_proto::testing {

// "0A 01 61" as the bytes it names; blanks are ignored.
inline std::string from_hex(std::string_view hex) {
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  std::string bytes;
  // -1 means that no first digit is waiting; a last digit without a partner adds no byte.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      bytes += static_cast<char>(high * 16 + nibble(c));
      high = -1;
    }
  }
  return bytes;
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string hex;
  // Unsigned, so that b >> 4 stays within 0 to 15 for bytes from 0x80 up.
  for (unsigned char b : bytes) {
    if (!hex.empty()) hex += ' ';
    hex += digits[b >> 4];
    hex += digits[b & 0x0F];
  }
  return hex;
}

}  // namespace gen_proto::testing
