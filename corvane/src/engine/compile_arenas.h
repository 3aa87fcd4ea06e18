// The allocator's settings while a large module compiles on several threads.
#pragma once

namespace corvane {

// While the compile threads run, their allocator arenas give back the free
// memory at their top as it comes (malloc_trim reaches only the main arena's
// top); afterwards the thresholds are those the allocator's own adjustment
// reaches after its first large block, unless the host chose its own.
// Setting one threshold stops the allocator adjusting the other, so blocks
// of the compiler's size are taken from the heap here too: left at its
// 128 KiB start, each of them was a fresh mapping, faulted in page by page
// and unmapped again (7x the page faults, 20 s of system time for CPython).
// malloc_trim leaves the top of the other arenas alone, and the threshold
// kept up to 1 MiB there in each (some 15 arenas, 4 MB in all): once the
// threads have ended, what the compile's results free gives back the top of
// its arena, padding included.
class CompileArenas {
 public:
  CompileArenas();
  ~CompileArenas();
  // The compile threads have ended.
  void threads_ended();
  CompileArenas(const CompileArenas &) = delete;
  CompileArenas &operator=(const CompileArenas &) = delete;

 private:
  static bool host_tuned();
  bool tuned_;
};

}  // namespace corvane
