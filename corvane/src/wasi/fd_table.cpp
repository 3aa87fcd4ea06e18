/*
 * Keeps the guest's open files in a vector whose index is the descriptor number, a null file
 * marking a free slot. Insertion starts its search at lowest_free_, and removal lowers that mark
 * and trims free slots from the end, so the mark stays at or below the vector's size. A lookup
 * goes through get(), then the kind, then the rights. A descriptor is closed by destroying the
 * File its entry owns.
 */
#include "wasi/fd_table.h"

namespace corvane::wasi {

std::optional<uint32_t> FdTable::insert(FdEntry entry) {
  if (open_ >= limit_) return std::nullopt;
  uint32_t fd = lowest_free_;
  while (fd < slots_.size() && slots_[fd].file) ++fd;
  if (fd >= capacity) return std::nullopt;
  if (fd == slots_.size()) slots_.emplace_back();
  slots_[fd] = std::move(entry);
  lowest_free_ = fd + 1;
  ++open_;
  return fd;
}

// A number beyond the end leaves free slots in between: fd 5 in an empty table makes six slots,
// with 0 to 4 free for insert(). The limit isn't applied here, though the entry counts towards it.
// Its file must not be null, or open_ would count a free slot.
bool FdTable::insert_at(uint32_t fd, FdEntry entry) {
  if (fd >= capacity) return false;
  if (fd >= slots_.size()) slots_.resize(fd + 1);
  if (slots_[fd].file) return false;
  slots_[fd] = std::move(entry);
  ++open_;
  return true;
}

FdEntry *FdTable::get(uint32_t fd) { return fd < slots_.size() && slots_[fd].file ? &slots_[fd] : nullptr; }

namespace {

// Kind of object that keeps a seek position of its own.
bool seekable(Filetype t) {
  return t == Filetype::regular_file || t == Filetype::block_device || t == Filetype::directory;
}

Errno check_kind(const FdEntry &e, Kind kind) {
  const bool dir = e.file->dir_fd() >= 0;
  const Filetype t = e.file->filetype();
  switch (kind) {
    case Kind::any: return Errno::success;
    case Kind::input: return dir ? Errno::isdir : Errno::success;
    case Kind::output: return dir ? Errno::badf : Errno::success;
    case Kind::seekable: return seekable(t) ? Errno::success : Errno::spipe;
    case Kind::seekable_input:
      if (dir) return Errno::isdir;
      return seekable(t) ? Errno::success : Errno::spipe;
    case Kind::seekable_output:
      if (dir) return Errno::badf;
      return seekable(t) ? Errno::success : Errno::spipe;
    case Kind::directory:
    case Kind::listing: return dir ? Errno::success : Errno::notdir;
    case Kind::pollable: return dir ? Errno::badf : Errno::success;
    case Kind::socket:
      return t == Filetype::socket_stream || t == Filetype::socket_dgram ? Errno::success : Errno::notsock;
    case Kind::preopen: return e.preopen ? Errno::success : Errno::badf;
  }
  return Errno::inval;
}

}  // namespace

Errno FdTable::lookup(uint32_t fd, const Need &need, FdEntry *&out) {
  // The pointer stays set when a later check fails, so callers must go by the Errno.
  out = get(fd);
  if (!out) return Errno::badf;
  if (Errno e = check_kind(*out, need.kind); e != Errno::success) return e;
  const bool has_rights = (out->base & need.all) == need.all && (need.any == 0 || (out->base & need.any) != 0);
  if (!has_rights) return need.kind == Kind::directory ? Errno::perm : Errno::badf;
  return Errno::success;
}

std::optional<FdEntry> FdTable::take(uint32_t fd) {
  if (!get(fd)) return std::nullopt;
  FdEntry entry = std::move(slots_[fd]);
  slots_[fd] = FdEntry{};
  --open_;
  if (fd < lowest_free_) lowest_free_ = fd;
  while (!slots_.empty() && !slots_.back().file) slots_.pop_back();
  return entry;
}

Errno FdTable::renumber(uint32_t from, uint32_t to) {
  if (!get(from) || !get(to)) return Errno::badf;
  // Without this return, clearing the source slot below would close the descriptor.
  if (from == to) return Errno::success;
  // The assignment destroys the File that was at the target, so two open descriptors become one.
  slots_[to] = std::move(slots_[from]);
  slots_[from] = FdEntry{};
  --open_;
  if (from < lowest_free_) lowest_free_ = from;
  while (!slots_.empty() && !slots_.back().file) slots_.pop_back();
  return Errno::success;
}

}  // namespace corvane::wasi
