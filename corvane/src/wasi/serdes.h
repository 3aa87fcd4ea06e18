// Every preview 1 structure that crosses guest memory is read and written
// here, with its offsets and size (preview0.cpp has the three that differ).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "wasi/types.h"

namespace corvane::wasi {

// Bounds-checked view of the guest's linear memory for one host call.
class GuestMemory {
 public:
  GuestMemory() = default;
  GuestMemory(uint8_t *base, size_t size) : base_(base), size_(size) {}

  // Host address of [ptr, ptr + len), or nullptr when it leaves the memory.
  uint8_t *at(uint32_t ptr, uint64_t len) const {
    if (!base_ || ptr > size_ || len > size_ - ptr) return nullptr;
    return base_ + ptr;
  }
  bool fits(uint32_t ptr, uint64_t len) const { return at(ptr, len) != nullptr; }

  template <typename T>
  bool load(uint32_t ptr, T &value) const {
    uint8_t *p = at(ptr, sizeof(T));
    if (!p) return false;
    std::memcpy(&value, p, sizeof(T));  // wasm and the host are little-endian
    return true;
  }
  template <typename T>
  bool store(uint32_t ptr, T value) {
    uint8_t *p = at(ptr, sizeof(T));
    if (!p) return false;
    std::memcpy(p, &value, sizeof(T));
    return true;
  }

 private:
  uint8_t *base_ = nullptr;
  size_t size_ = 0;
};

namespace serdes {

// A value at a byte offset of a structure in guest memory.
template <typename T>
void put(uint8_t *out, size_t offset, T value) {
  std::memcpy(out + offset, &value, sizeof(T));
}
template <typename T>
T get(const uint8_t *in, size_t offset) {
  T value;
  std::memcpy(&value, in + offset, sizeof(T));
  return value;
}

inline constexpr size_t fdstat_size = 24;
inline constexpr size_t prestat_size = 8;
inline constexpr size_t event_size = 32;
inline constexpr size_t dirent_size = 24;
inline constexpr size_t iovec_size = 8;
inline constexpr size_t filestat_size = 64;
inline constexpr size_t subscription_size = 48;

Errno decode_whence(uint32_t raw, Whence &out);

// Host iovecs, the first few of them held in place (most calls pass one or
// two), the rest on the heap.
class HostIovecs {
 public:
  HostIovecs() = default;
  HostIovecs(const HostIovecs &) = delete;
  HostIovecs &operator=(const HostIovecs &) = delete;

  void clear() {
    size_ = 0;
    more_.clear();
  }
  void push_back(const struct iovec &v) {
    if (more_.empty() && size_ < kInPlace) {
      in_place_[size_++] = v;
      return;
    }
    if (more_.empty()) more_.assign(in_place_, in_place_ + size_);
    more_.push_back(v);
    ++size_;
  }
  std::size_t size() const { return size_; }
  const struct iovec *data() const { return more_.empty() ? in_place_ : more_.data(); }
  operator std::span<const struct iovec>() const { return {data(), size_}; }

 private:
  static constexpr std::size_t kInPlace = 8;
  struct iovec in_place_[kInPlace];
  std::size_t size_ = 0;
  std::vector<struct iovec> more_;
};

// Guest iovec array into host iovecs; the total is capped at 2^32 - 1 bytes
// and the count at IOV_MAX, which makes the transfer short, never wrong.
Errno load_iovecs(const GuestMemory &mem, uint32_t ptr, uint32_t count, HostIovecs &out);

Subscription decode_subscription(const uint8_t *in);  // subscription_size bytes

void encode_filestat(const Filestat &st, uint8_t *out);  // filestat_size bytes
void encode_fdstat(const Fdstat &st, uint8_t *out);
void encode_prestat_dir(uint32_t name_len, uint8_t *out);
void encode_event(const Event &ev, uint8_t *out);
// Header and name of one entry, cut at `room` bytes; returns the bytes written.
size_t encode_dirent(const Dirent &d, uint8_t *out, size_t room);

}  // namespace serdes
}  // namespace corvane::wasi
