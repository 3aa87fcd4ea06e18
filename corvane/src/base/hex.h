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

}  // namespace corvane
