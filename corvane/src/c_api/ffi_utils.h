// The C boundary's text conversions, message renderings and the standard
// error channel.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "wasi/utf8.h"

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

// Where the library's own lines go instead of standard error: called with
// the line without its newline, on the thread that writes it.
inline constexpr int kMessageError = 0;
inline constexpr int kMessageWarning = 1;
struct MessageHandler {
  void (*function)(void *data, int level, const char *line, std::size_t length) = nullptr;
  void *data = nullptr;
};
// No function: standard error again.
void set_message_handler(MessageHandler handler);

// Writes one message (a line ending in a newline) to the message handler, or
// else to standard error, in one write(2) unless the kernel takes it in parts
// (on a pipe, messages up to PIPE_BUF bytes never interleave). A process
// without standard error drops it. A line that begins "WARNING" reaches the
// handler as a warning, any other as an error.
void write_stderr(std::string_view message);

// Reports the message on standard error and ends the process.
[[noreturn]] void fatal(std::string_view message);

}  // namespace corvane
