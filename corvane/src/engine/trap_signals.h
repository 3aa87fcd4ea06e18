// Keeps the engine's trap handlers installed. Host programs (web servers in
// particular) may install their own handlers for fatal signals after the
// engine did, which would turn every guest trap into a crash.
#pragma once

namespace corvane {

// Records the handlers the engine installed; call after creating an engine.
void capture_trap_handlers();

// Makes the next run check the handlers: call where a host may just have
// installed its own (while it configures itself).
void recheck_trap_handlers();

// Re-installs the recorded handlers where another handler has replaced them.
// Hosts replace handlers while they set themselves up, before they fork their
// workers, so the check is made when that can have happened: at the first run
// after capture_trap_handlers() or recheck_trap_handlers(), at the first run
// of a forked child, and otherwise at most once per kRecheckNs.
void ensure_trap_handlers();

inline constexpr long long kRecheckNs = 1'000'000'000;

}  // namespace corvane
