// The C boundary's text conversions and message renderings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace corvane {

// Borrowed view of a C text argument: NULL and non-UTF-8 give the empty text
// (the latter after one line on standard error).
std::string_view const_char_to_text(const char *text);

// Borrowed view of a C byte-string argument taken as it stands, whatever its
// encoding (environment values); NULL gives the empty string.
std::string_view const_char_to_bytes(const char *bytes);

// A malloc'ed, NUL-terminated copy, owned by the caller; never NULL. A text
// holding a NUL byte gives an empty text after one line on standard error.
const char *text_to_const_char(std::string_view text);

// Copy of bytes with one NUL byte appended, in a malloc'ed buffer; never NULL.
char *bytes_to_c_buffer(const void *bytes, std::size_t count);

// "text" with escapes for quotes, backslashes, control and combining
// characters, so that a multi-line text stays on one line.
std::string render_quoted(std::string_view text);

// "bytes" with \t \r \n \\ \' \" and \xNN for bytes outside 0x20..0x7E.
std::string render_escaped_bytes(std::string_view bytes);

}  // namespace corvane
