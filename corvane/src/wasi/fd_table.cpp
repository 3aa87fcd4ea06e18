#include "fd_table.h"

namespace corvane::wasi {

std::optional<uint32_t> FdTable::insert(FdEntry entry) {
  uint32_t fd = lowest_free_;
  while (fd < slots_.size() && slots_[fd]) ++fd;
  if (fd >= capacity) return std::nullopt;
  if (fd == slots_.size()) slots_.emplace_back();
  slots_[fd] = std::make_unique<FdEntry>(std::move(entry));
  lowest_free_ = fd + 1;
  return fd;
}

bool FdTable::insert_at(uint32_t fd, FdEntry entry) {
  if (fd >= capacity) return false;
  if (fd >= slots_.size()) slots_.resize(fd + 1);
  if (slots_[fd]) return false;
  slots_[fd] = std::make_unique<FdEntry>(std::move(entry));
  return true;
}

FdEntry *FdTable::get(uint32_t fd) { return fd < slots_.size() ? slots_[fd].get() : nullptr; }

std::optional<FdEntry> FdTable::take(uint32_t fd) {
  if (fd >= slots_.size() || !slots_[fd]) return std::nullopt;
  FdEntry entry = std::move(*slots_[fd]);
  slots_[fd].reset();
  if (fd < lowest_free_) lowest_free_ = fd;
  while (!slots_.empty() && !slots_.back()) slots_.pop_back();
  return entry;
}

Errno FdTable::renumber(uint32_t from, uint32_t to) {
  if (!get(from) || !get(to)) return Errno::badf;
  if (from == to) return Errno::success;
  slots_[to] = std::move(slots_[from]);
  if (from < lowest_free_) lowest_free_ = from;
  while (!slots_.empty() && !slots_.back()) slots_.pop_back();
  return Errno::success;
}

}  // namespace corvane::wasi
