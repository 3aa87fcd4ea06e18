// Byte blocks: a growable buffer in one malloc'ed block that can be handed
// to a C caller, and read-only bytes shared between owners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace corvane {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  // `first_block`: the size of the block made for the first bytes.
  explicit ByteBuffer(std::size_t first_block) : first_block_(first_block) {}
  ByteBuffer(ByteBuffer &&other) noexcept
      : data_(other.data_), size_(other.size_), capacity_(other.capacity_), first_block_(other.first_block_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  ByteBuffer &operator=(ByteBuffer &&other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = other.data_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      first_block_ = other.first_block_;
      other.data_ = nullptr;
      other.size_ = other.capacity_ = 0;
    }
    return *this;
  }
  ~ByteBuffer() { std::free(data_); }

  const char *data() const { return data_; }
  std::size_t size() const { return size_; }
  const char *begin() const { return data_; }
  const char *end() const { return data_ + size_; }
  void clear() { size_ = 0; }  // keeps the block for the next bytes

  // The one place where the buffer grows: by doubling, through realloc, which
  // moves large blocks by remapping their pages instead of copying them.
  // Throws std::bad_alloc when memory runs out.
  void append(const void *bytes, std::size_t count) {
    if (count == 0) return;
    make_room(count);
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
  }

  // Room for `count` more bytes, so that appending them neither allocates nor
  // throws.
  void make_room(std::size_t count) {
    if (count > capacity_ - size_) reserve_for(count);
  }

  // The block with one NUL byte after the bytes, for a C caller who frees it;
  // the buffer is empty afterwards.
  char *release_with_nul() {
    char *block = with_nul();
    data_ = nullptr;
    size_ = capacity_ = 0;
    return block;
  }

  // The block with one NUL byte after the bytes; the buffer keeps it.
  char *with_nul() {
    if (capacity_ == size_) reserve_for(1);
    data_[size_] = '\0';
    return data_;
  }

  // Leaves the block to whoever else holds it and goes on with a copy of its
  // bytes.
  void copy_out() {
    char *old = data_;
    std::size_t size = size_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    append(old, size);
  }

  // Leaves the block to whoever else holds it; the buffer is empty.
  void forget() {
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  void reserve_for(std::size_t count) {
    std::size_t wanted = capacity_ ? capacity_ : first_block_;
    while (wanted - size_ < count) {
      if (wanted > SIZE_MAX / 2) throw std::bad_alloc();
      wanted *= 2;
    }
    void *grown = std::realloc(data_, wanted);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char *>(grown);
    capacity_ = wanted;
  }

  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t first_block_ = 4096;
};

// A context's standard input, shared with the read pipe of each of its runs.
using StdinBytes = std::shared_ptr<const std::vector<char>>;

}  // namespace corvane
