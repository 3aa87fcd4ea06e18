#include "base/string_list.h"

#include <cstring>
#include <new>
#include <string>

namespace corvane {

namespace {
constexpr std::size_t kFirstBlock = 4096;
}  // namespace

void StringList::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  void *grown = std::realloc(data_, bytes);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char *>(grown);
  capacity_ = bytes;
}

Result<void> StringList::append(std::string_view first, std::string_view second, std::string_view third) {
  constexpr uint64_t max_u32 = 0xFFFFFFFFull;
  uint64_t size = static_cast<uint64_t>(first.size()) + second.size() + third.size();
  if (count_ + 1ull > max_u32) return make_error(std::string("too many ") + what_ + " (the count must fit 32 bits)");
  if (size + 1 > max_u32) return make_error(std::string("an entry of the ") + what_ + " is too long for 32-bit sizes");
  if (size_ + size + 1 > max_u32) return make_error(std::string("the ") + what_ + " outgrow 32-bit sizes in total");
  std::size_t needed = size_ + static_cast<std::size_t>(size) + 1;
  if (needed > capacity_) {
    // A first block holds a request's CGI variables; beyond it the block
    // doubles.
    std::size_t grown = capacity_ < kFirstBlock / 2 ? kFirstBlock : 2 * capacity_;
    reserve(needed > grown ? needed : grown);
  }
  char *to = data_ + size_;
  for (std::string_view part : {first, second, third}) {
    if (part.empty()) continue;
    std::memcpy(to, part.data(), part.size());
    to += part.size();
  }
  *to = '\0';
  size_ = needed;
  ++count_;
  return success();
}

}  // namespace corvane
