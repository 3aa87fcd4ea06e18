// The resident pages of the library's own machine code.
#pragma once

namespace corvane {

// Drops the pages of this library's machine code (the engine's compiler
// among them) from the process's resident memory; they are read again from
// the page cache when next run. A large compile pages in several MB of
// compiler code that a process such as Apache's parent, which compiles
// while it reads its configuration, never runs again. Pages a debugger
// changed (breakpoints) are left in place.
void release_own_code_pages();

}  // namespace corvane
