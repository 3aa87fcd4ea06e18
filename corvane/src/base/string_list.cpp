/*
 * Packs entries into one block and counts them. Both ways of appending ask room_for before they
 * touch the block, so a refused entry leaves no trace.
 */
#include "base/string_list.h"

#include <string>

namespace corvane {

namespace {
constexpr uint64_t kMaxU32 = 0xFFFFFFFFull;
}  // namespace

Result<void> StringList::room_for(uint64_t entries, uint64_t bytes) const {
  // The sums are made in 64 bits, so they pass the 32-bit bound visibly instead of wrapping.
  if (count_ + entries > kMaxU32) return make_error(std::string("too many ") + what_ + " (the count must fit 32 bits)");
  if (block_.size() + bytes > kMaxU32) return make_error(std::string("the ") + what_ + " outgrow 32-bit sizes in total");
  return success();
}

Result<void> StringList::append(std::string_view first, std::string_view second, std::string_view third) {
  uint64_t size = static_cast<uint64_t>(first.size()) + second.size() + third.size();
  // The extra byte is the closing NUL: "PATH", "=" and "/bin" make 9 bytes and take 10.
  if (size + 1 > kMaxU32) return make_error(std::string("an entry of the ") + what_ + " is too long for 32-bit sizes");
  if (Result<void> room = room_for(1, size + 1); !room) return room;
  // Whole or not at all: the room first (the block's first 4096 bytes hold a
  // request's CGI variables; beyond them it doubles).
  block_.make_room(static_cast<std::size_t>(size) + 1);
  for (std::string_view part : {first, second, third}) block_.append(part.data(), part.size());
  // Copies the literal's own terminating NUL.
  block_.append("", 1);
  ++count_;
  return success();
}

Result<void> StringList::append_packed(std::string_view block, uint32_t entries) {
  if (Result<void> room = room_for(entries, block.size()); !room) return room;
  block_.append(block.data(), block.size());
  count_ += entries;
  return success();
}

// Needs no check, as the other list already fits the bounds; clearing keeps the block for reuse.
void StringList::assign(const StringList &other) {
  block_.clear();
  block_.append(other.block_.data(), other.block_.size());
  count_ = other.count_;
}

}  // namespace corvane
