// A guest's argument list or environment as the guest receives it: entries
// each followed by one NUL byte, packed one after another in one block.
// Execution contexts build theirs in place and WASI contexts read them from
// there, so entries are copied once on their way in and once into the guest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/result.h"

namespace corvane {

class StringList {
 public:
  // `what` names the list in the messages of refused entries.
  explicit StringList(const char *what) : what_(what) {}

  // Appends one entry made of the parts (an environment entry is name, "=",
  // value). Refused, leaving the list as it was, when the list would outgrow
  // its 32-bit count or sizes.
  Result<void> append(std::string_view first, std::string_view second = {}, std::string_view third = {});

  // Appends `entries` entries already in the list's form (each ended by its
  // NUL byte, the block ending with one), with the same refusals as append.
  Result<void> append_packed(std::string_view block, uint32_t entries);

  // Becomes a copy of `other`'s entries.
  void assign(const StringList &other);

  uint32_t count() const { return count_; }
  std::string_view bytes() const { return {block_.data(), block_.size()}; }  // with the NUL bytes

 private:
  // Refused when that many more entries and bytes outgrow the 32-bit count or sizes.
  Result<void> room_for(uint64_t entries, uint64_t bytes) const;

  ByteBuffer block_;
  uint32_t count_ = 0;
  const char *what_;
};

}  // namespace corvane
