// Keeps the engine's trap handlers installed. Host programs (web servers in
// particular) may install their own handlers for fatal signals after the
// engine did, which would turn every guest trap into a crash.
#pragma once

namespace corvane {

// Records the handlers the engine installed; call after creating an engine.
void capture_trap_handlers();

// Re-installs the recorded handlers where another handler has replaced them.
void ensure_trap_handlers();

}  // namespace corvane
