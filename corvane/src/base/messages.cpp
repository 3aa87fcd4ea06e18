/*
 * Sends messages to the registered handler or, without one, to standard error. The handler sits in
 * one sink behind a mutex; fatal goes past it, straight to standard error, and then aborts.
 */
#include "base/messages.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

#include "base/write_all.h"

namespace corvane {

namespace {

// false: the message could not be written for a reason other than a missing
// standard error.
bool write_to_stderr(std::string_view message) {
  int error = write_all(STDERR_FILENO, message.data(), message.size());
  return error == 0 || error == EBADF;  // no standard error at all: dropped silently
}

struct MessageSink {
  std::mutex lock;
  MessageHandler handler;
};

MessageSink &message_sink() {
  // Never destroyed, so messages can still be written while static objects are torn down.
  static MessageSink *sink = new MessageSink;
  return *sink;
}

}  // namespace

void set_message_handler(MessageHandler handler) {
  MessageSink &sink = message_sink();
  std::lock_guard<std::mutex> guard(sink.lock);
  sink.handler = handler;
}

void write_stderr(std::string_view message) {
  MessageSink &sink = message_sink();
  MessageHandler handler;
  {
    // Copied under the lock but called outside it, so a handler may itself call write_stderr or
    // set_message_handler without deadlock.
    std::lock_guard<std::mutex> guard(sink.lock);
    handler = sink.handler;
  }
  if (handler.function != nullptr) {
    // The copy ends in a NUL byte, which a string_view does not promise.
    std::string line(message);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    const int level = line.rfind("WARNING", 0) == 0 ? kMessageWarning : kMessageError;
    handler.function(handler.data, level, line.c_str(), line.size());
    return;
  }
  if (!write_to_stderr(message)) fatal("FATAL! Can't write a message to standard error!");
}

void fatal(std::string_view message) {
  std::string report(message);
  report.push_back('\n');
  write_to_stderr(report);
  std::abort();
}

}  // namespace corvane
