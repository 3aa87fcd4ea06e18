// The host side of the WASI host: owned descriptors, errno translation and
// stat conversion.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "types.h"

namespace corvane::wasi {

// An owned host descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The WASI code for a host errno value.
Errno from_host_errno(int err);
inline Errno last_errno() { return from_host_errno(errno); }

Filetype filetype_of_mode(mode_t mode);
Filestat filestat_of(const struct stat &st);

}  // namespace corvane::wasi
