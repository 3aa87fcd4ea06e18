/*
 * Turns bytes into pairs of digits by table lookup, the high four bits first.
 */
#include "base/hex.h"

namespace corvane {

namespace {
constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";
}  // namespace

std::string hex(std::span<const unsigned char> bytes, HexCase letters) {
  const char *digits = letters == HexCase::upper ? kUpper : kLower;
  std::string out(2 * bytes.size(), '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Byte 0x4F at index 1 puts '4' at out[2] and 'F' or 'f' at out[3].
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xF];
  }
  return out;
}

void append_hex(std::string &out, unsigned char byte) {
  out.push_back(kLower[byte >> 4]);
  out.push_back(kLower[byte & 0xF]);
}

}  // namespace corvane
