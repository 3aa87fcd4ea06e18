// The library's own lines: where they go (a handler or standard error) and
// the conditions that end the process.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane {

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
