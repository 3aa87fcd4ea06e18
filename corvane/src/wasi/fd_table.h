// The guest's descriptor table: file objects with their rights, handed out
// at the lowest free number.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wasi/file.h"
#include "wasi/types.h"

namespace corvane::wasi {

// What a call needs of its descriptor. The kind is checked before the rights,
// and each kind answers the errno that callers of that call expect.
enum class Kind : uint8_t {
  any,
  input,         // read from: a directory is EISDIR
  output,        // written to: a directory is EBADF
  seekable,      // a pipe or socket is ESPIPE
  seekable_input,
  seekable_output,
  directory,     // base of path lookups: anything else is ENOTDIR, missing rights EPERM
  listing,       // a directory read as a list: anything else is ENOTDIR
  pollable,      // waited on by poll_oneoff: a directory is EBADF
  socket,        // anything else is ENOTSOCK
  preopen,       // a preopened directory: anything else is EBADF
};

struct Need {
  Kind kind = Kind::any;
  Rights all = 0;  // every one of these rights
  Rights any = 0;  // and, when not 0, one of these at least
};

struct FdEntry {
  std::unique_ptr<File> file;  // null: a free slot
  Rights base = 0;
  Rights inheriting = 0;
  std::optional<std::string> preopen;  // guest path of a preopened directory
};

class FdTable {
 public:
  static constexpr uint32_t capacity = 1u << 16;

  // The new descriptor, or nothing when the table is full or holds `limit`
  // open descriptors.
  std::optional<uint32_t> insert(FdEntry entry);
  // Bounds the open descriptors that insert() allows (all kinds count).
  void set_limit(uint32_t limit) { limit_ = limit; }
  // Places an entry at `fd` (which must be free or beyond the end).
  bool insert_at(uint32_t fd, FdEntry entry);
  // The entries returned by get() and lookup() stay where they are until the
  // next change of the table.
  FdEntry *get(uint32_t fd);
  // The entry of an open descriptor that is of the kind and carries the
  // rights `need` names; EBADF for a descriptor that is not open.
  Errno lookup(uint32_t fd, const Need &need, FdEntry *&out);
  // Takes the entry out; nothing if `fd` is not open.
  std::optional<FdEntry> take(uint32_t fd);
  // Moves `from` onto `to`, closing what was at `to`; both must be open.
  Errno renumber(uint32_t from, uint32_t to);

 private:
  std::vector<FdEntry> slots_;  // entries in place: a run's first ones cost no allocation each
  uint32_t lowest_free_ = 0;  // no free slot below this one
  uint32_t open_ = 0;
  uint32_t limit_ = capacity;
};

}  // namespace corvane::wasi
