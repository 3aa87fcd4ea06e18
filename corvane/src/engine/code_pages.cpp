#include "engine/code_pages.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corvane {

namespace {

struct Range {
  uintptr_t begin;
  uintptr_t end;
};

// The executable, never written segments of the object that holds `inside`.
struct OwnCode {
  uintptr_t inside;
  std::vector<Range> segments;
  bool text_relocated = false;  // the loader wrote into its code
};

int find_own_code(dl_phdr_info *info, size_t, void *data) {
  auto *own = static_cast<OwnCode *>(data);
  bool ours = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && own->inside >= begin && own->inside < begin + ph.p_memsz) ours = true;
  }
  if (!ours) return 0;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_DYNAMIC) {
      for (auto *d = reinterpret_cast<const ElfW(Dyn) *>(begin); d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0))
          own->text_relocated = true;
    }
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0 || (ph.p_flags & PF_W) != 0) continue;
    // Whole pages only: a page shared with a neighbouring segment is kept.
    uintptr_t first = (begin + page - 1) & ~(page - 1), last = (begin + ph.p_filesz) & ~(page - 1);
    if (first < last) own->segments.push_back({first, last});
  }
  return 1;
}

// The part of [begin, end) in one of `segments`, or an empty range.
Range within(const std::vector<Range> &segments, uintptr_t begin, uintptr_t end) {
  for (const Range &r : segments)
    if (begin < r.end && r.begin < end) return {std::max(begin, r.begin), std::min(end, r.end)};
  return {0, 0};
}

// The executable mappings within `segments` that hold no private copies of
// pages (as a debugger's breakpoints make).
std::vector<Range> untouched_mappings(const std::vector<Range> &segments) {
  std::vector<Range> found;
  FILE *smaps = std::fopen("/proc/self/smaps", "re");
  if (smaps == nullptr) return found;
  char *line = nullptr;
  size_t capacity = 0;
  bool candidate = false;
  Range current{0, 0};
  while (getline(&line, &capacity, smaps) > 0) {
    unsigned long begin = 0, end = 0, kb = 0;
    char perms[5] = {};
    if (line[std::strspn(line, "0123456789abcdef")] == '-' &&
        std::sscanf(line, "%lx-%lx %4s", &begin, &end, perms) == 3) {
      current = within(segments, begin, end);
      candidate = perms[2] == 'x' && perms[1] != 'w' && current.begin < current.end;
    } else if (candidate && std::sscanf(line, "Anonymous: %lu kB", &kb) == 1) {
      if (kb == 0) found.push_back(current);
      candidate = false;
    }
  }
  std::free(line);
  std::fclose(smaps);
  return found;
}

}  // namespace

void release_own_code_pages() {
  OwnCode own{reinterpret_cast<uintptr_t>(&release_own_code_pages), {}};
  dl_iterate_phdr(find_own_code, &own);
  if (own.text_relocated) return;
  for (const Range &r : untouched_mappings(own.segments))
    ::madvise(reinterpret_cast<void *>(r.begin), r.end - r.begin, MADV_DONTNEED);
}

}  // namespace corvane
