// The guest's descriptor table: file objects with their rights, handed out
// at the lowest free number.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file.h"
#include "types.h"

namespace corvane::wasi {

struct FdEntry {
  std::unique_ptr<File> file;
  Rights base = 0;
  Rights inheriting = 0;
  std::optional<std::string> preopen;  // guest path of a preopened directory
};

class FdTable {
 public:
  static constexpr uint32_t capacity = 1u << 16;

  // The new descriptor, or nothing when the table is full.
  std::optional<uint32_t> insert(FdEntry entry);
  // Places an entry at `fd` (which must be free or beyond the end).
  bool insert_at(uint32_t fd, FdEntry entry);
  FdEntry *get(uint32_t fd);
  // Takes the entry out; nothing if `fd` is not open.
  std::optional<FdEntry> take(uint32_t fd);
  // Moves `from` onto `to`, closing what was at `to`; both must be open.
  Errno renumber(uint32_t from, uint32_t to);

 private:
  std::vector<std::unique_ptr<FdEntry>> slots_;
  uint32_t lowest_free_ = 0;  // no free slot below this one
};

}  // namespace corvane::wasi
