// Captures what the process writes to file descriptor 2 while it lives.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = ::memfd_create("stderr-capture", MFD_CLOEXEC);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }

  // Everything written so far; restores the real standard error.
  std::string text() {
    restore();
    std::string out;
    char buf[4096];
    ::lseek(file_, 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  int file_ = -1;
};

// Runs fn and returns what it wrote to standard error.
template <typename F>
std::string stderr_of(F &&fn) {
  StderrCapture capture;
  fn();
  return capture.text();
}
