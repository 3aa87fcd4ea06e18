/*
 * Finds the loaded ELF object that contains this code and turns its GNU build ID note into hex.
 * own_build_id passes its own address through Search to find_note, which dl_iterate_phdr calls for
 * one loaded object after another until it returns nonzero. The result is worked out at the first
 * call and kept for the process.
 */
#include "cache/build_id.h"

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>

#include "base/hex.h"

namespace corvane {

namespace {

struct Search {
  std::uintptr_t address;
  std::string id;
};

bool contains(const dl_phdr_info *info, std::uintptr_t address) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && address >= start && address < start + ph.p_memsz) return true;
  }
  return false;
}

int find_note(dl_phdr_info *info, std::size_t, void *data) {
  auto *search = static_cast<Search *>(data);
  if (!contains(info, search->address)) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto *p = reinterpret_cast<const unsigned char *>(info->dlpi_addr + ph.p_vaddr);
    const unsigned char *end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      std::memcpy(&note, p, sizeof note);
      const unsigned char *name = p + sizeof note;
      // Note names and descriptors are padded to 4 bytes: a size of 5 takes (5 + 3) & ~3 = 8.
      const unsigned char *desc = name + ((note.n_namesz + 3) & ~3u);
      if (desc + note.n_descsz > end) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        search->id = hex({desc, note.n_descsz});
        return 1;
      }
      p = desc + ((note.n_descsz + 3) & ~3u);
    }
  }
  // The right object was searched, so iteration stops and the ID stays empty.
  return 1;
}

}  // namespace

const std::string &own_build_id() {
  static const std::string id = [] {
    Search search{reinterpret_cast<std::uintptr_t>(&own_build_id), ""};
    dl_iterate_phdr(find_note, &search);
    return search.id;
  }();
  return id;
}

}  // namespace corvane
