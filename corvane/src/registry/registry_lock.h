// Reader-writer lock of a registry. A lock that can't be taken ends the
// process with a message naming the registry and the access wanted.
#pragma once

#include <pthread.h>

#include <string>

#include "base/messages.h"

namespace corvane {

class RegistryLock {
 public:
  explicit RegistryLock(const char *name) : name_(name) {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // Writers (module loads) must not starve behind a stream of runs.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    if (pthread_rwlock_init(&lock_, &attr) != 0) broken("initialisation");
    pthread_rwlockattr_destroy(&attr);
  }
  RegistryLock(const RegistryLock &) = delete;
  RegistryLock &operator=(const RegistryLock &) = delete;

  void lock_read() {
    if (pthread_rwlock_rdlock(&lock_) != 0) broken("read");
  }
  void lock_write() {
    if (pthread_rwlock_wrlock(&lock_) != 0) broken("write");
  }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  [[noreturn]] void broken(const char *access) {
    fatal(std::string("FATAL! The lock of ") + name_ + " is unusable for " + access + " access!");
  }

  pthread_rwlock_t lock_;
  const char *name_;
};

class ReadGuard {
 public:
  explicit ReadGuard(RegistryLock &lock) : lock_(lock) { lock_.lock_read(); }
  ~ReadGuard() { lock_.unlock(); }
  ReadGuard(const ReadGuard &) = delete;
  ReadGuard &operator=(const ReadGuard &) = delete;

 private:
  RegistryLock &lock_;
};

class WriteGuard {
 public:
  explicit WriteGuard(RegistryLock &lock) : lock_(lock) { lock_.lock_write(); }
  ~WriteGuard() { lock_.unlock(); }
  WriteGuard(const WriteGuard &) = delete;
  WriteGuard &operator=(const WriteGuard &) = delete;

 private:
  RegistryLock &lock_;
};

// Transparent hashing so that maps keyed by std::string take string_view lookups.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct TextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

}  // namespace corvane
