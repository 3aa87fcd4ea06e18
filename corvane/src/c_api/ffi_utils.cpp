/*
 * Converts strings between C callers and the library, and renders text for messages. Incoming
 * pointers become views of the caller's own memory, either checked as UTF-8 or taken as raw bytes,
 * and are valid only as long as that memory is. Outgoing text becomes a malloc'ed copy that ends
 * in a NUL. Of the two renderers, render_quoted works by character and expects valid UTF-8, while
 * render_escaped_bytes works byte by byte and can therefore show text that failed the check.
 */
#include "c_api/ffi_utils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/hex.h"
#include "base/messages.h"

namespace corvane {

namespace {

// Combining marks are escaped so that they cannot attach to the quote.
bool is_combining(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) ||
         (c >= 0x0591 && c <= 0x05BD) || (c >= 0x0610 && c <= 0x061A) ||
         (c >= 0x064B && c <= 0x065F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE20 && c <= 0xFE2F);
}

bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xAD) return false;                           // soft hyphen
  if (c >= 0x200B && c <= 0x200F) return false;          // zero-width, marks
  if (c >= 0x2028 && c <= 0x202E) return false;          // separators, bidi
  if (c >= 0x2060 && c <= 0x206F) return false;          // invisible operators
  if (c == 0xFEFF) return false;                         // byte order mark
  if (c >= 0xFFF0 && c <= 0xFFFB) return false;          // specials
  // The mask drops the lowest bit and the plane, so one test finds the last two code points of
  // every plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;              // noncharacters
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;          // private use
  if (c >= 0xF0000) return false;                        // private use planes
  if (c >= 0xE0000 && c <= 0xE0FFF) return false;        // tags, selectors
  return true;
}

// Whether no byte has its high bit set, eight at a time (the last eight
// overlapping the ones before when the length is no multiple of eight).
bool is_ascii(std::string_view s) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const char *p = s.data();
  std::size_t n = s.size();
  uint64_t seen = 0, word;
  // Shorter strings go byte by byte, because the load of the last eight bytes below would start
  // before the string.
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) seen |= static_cast<unsigned char>(p[i]);
    return (seen & 0x80) == 0;
  }
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&word, p + i, 8);
    seen |= word;
  }
  // With 11 bytes the loop reads bytes 0 to 7 and this load bytes 3 to 10. memcpy is used because
  // these positions need not be aligned for a uint64_t.
  std::memcpy(&word, p + n - 8, 8);
  return ((seen | word) & kHigh) == 0;
}

}  // namespace

// Null and invalid UTF-8 both come back as an empty view, and only the second writes a line.
// Callers can't tell either from an empty string.
std::string_view const_char_to_text(const char *text) {
  if (text == nullptr) return {};
  std::string_view bytes(text);
  if (is_ascii(bytes)) return bytes;
  Utf8Check check = check_utf8(bytes);
  if (check.valid) return bytes;
  std::string description = "invalid utf-8 sequence of " + std::to_string(check.error_len) +
                            " bytes from index " + std::to_string(check.valid_up_to);
  // A length of 0 means that the text ends in the middle of a character, so there is no count of
  // bad bytes to give.
  if (check.error_len == 0)
    description = "incomplete utf-8 byte sequence from index " + std::to_string(check.valid_up_to);
  write_stderr("ERROR: Can't parse '" + render_escaped_bytes(bytes) + "' due to UTF-8 encoding error! " +
               description + "\n");
  return {};
}

std::string_view const_char_to_bytes(const char *bytes) {
  return bytes == nullptr ? std::string_view{} : std::string_view(bytes);
}

char *bytes_to_c_buffer(const void *bytes, std::size_t count) {
  auto *buffer = static_cast<char *>(std::malloc(count + 1));
  if (buffer == nullptr) fatal("FATAL! Memory exhausted!");
  // memcpy must not be given a null pointer even for 0 bytes, and an empty view may hold one.
  if (count > 0) std::memcpy(buffer, bytes, count);
  buffer[count] = '\0';
  return buffer;
}

const char *text_to_const_char(std::string_view text) {
  // A C string would end at the first NUL and silently lose the rest, so such text is reported and
  // replaced by an empty string, which is allocated like any other result.
  std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    write_stderr("ERROR: Can't convert text into a C string: it contains a NUL character at position " +
                 std::to_string(nul) + " in " + render_escaped_bytes(text) + "\n");
    return bytes_to_c_buffer("", 0);
  }
  return bytes_to_c_buffer(text.data(), text.size());
}

std::string render_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  std::size_t i = 0, n = text.size();
  while (i < n) {
    // Texts are valid UTF-8 here; decode one character.
    char32_t c = p[i];
    std::size_t width = 1;
    // The length checks keep a sequence cut off at the end from being read past it; its lead byte
    // is then taken as a character of its own. For E2 82 AC the three-byte branch gives 0x2000 |
    // 0x80 | 0x2C = 0x20AC.
    if (c >= 0xF0 && i + 3 < n + 0) {
      c = ((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
      width = 4;
    } else if (c >= 0xE0 && i + 2 < n) {
      c = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      width = 3;
    } else if (c >= 0xC0 && i + 1 < n) {
      c = ((c & 0x1F) << 6) | (p[i + 1] & 0x3F);
      width = 2;
    }
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (!is_printable(c) || is_combining(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(text.substr(i, width));
        }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

std::string render_escaped_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out.push_back('"');
  for (unsigned char b : bytes) {
    switch (b) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      default:
        if (b >= 0x20 && b <= 0x7E) {
          out.push_back(static_cast<char>(b));
        } else {
          out += "\\x";
          append_hex(out, b);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace corvane
