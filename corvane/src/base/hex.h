// Bytes as hexadecimal digits.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace corvane {

enum class HexCase { lower, upper };

// Two digits a byte, in order.
std::string hex(std::span<const unsigned char> bytes, HexCase letters = HexCase::lower);
// Appends the two lowercase digits of one byte.
void append_hex(std::string &out, unsigned char byte);

// The two digits of one byte, written to out[0] and out[1].
inline void hex_digits(unsigned char byte, char *out, HexCase letters) {
  const char *digits = letters == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out[0] = digits[byte >> 4];
  out[1] = digits[byte & 0xF];
}

}  // namespace corvane
