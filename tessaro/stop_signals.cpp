/*
 * Per-thread state through which the stop-signal guards cooperate.
 */
#include "stop_signals.h"

namespace tessaro {

// Holds no real mask until the first hold.
constinit thread_local sigset_t signals_outside;
constinit thread_local int signals_held = 0;
constinit thread_local int stops_held_outside = 0;

}  // namespace tessaro
