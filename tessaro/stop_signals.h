/*
 * SIGHUP and SIGTERM held while a request is handled, and opened for its
 * waits on the client.
 */
#ifndef TESSARO_STOP_SIGNALS_H
#define TESSARO_STOP_SIGNALS_H

#include <pthread.h>
#include <signal.h>

namespace tessaro {

/*
 * Prefork children exit from inside their SIGHUP and SIGTERM handlers and
 * free memory on the way out: a signal that lands while the runtime is in
 * malloc (or holds a lock of its own) leaves the child waiting on that lock
 * until the parent kills it. A request is therefore handled with those two
 * signals held, and a stop that came meanwhile is taken when the handler
 * ends, or at the next wait on the client: waits on the client (reading the
 * body, sending the answer, the guest's sleeps) open them again, so that a
 * stop never waits for a slow client. (Worker threads of the threaded MPMs
 * hold every signal anyway: for them both are no-ops.)
 */

extern constinit thread_local sigset_t signals_outside;  /* the thread's mask outside held sections */
extern constinit thread_local int signals_held;
/* 1 once a thread is known to hold both signals outside held sections too
 * (the threaded MPMs' workers): then holding and opening are left out. */
extern constinit thread_local int stops_held_outside;

class stop_signals_held {
public:
    stop_signals_held()
    {
        if (signals_held++ > 0 || stops_held_outside) return;
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGHUP);
        sigaddset(&stop, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop, &signals_outside);
        stops_held_outside = sigismember(&signals_outside, SIGHUP) == 1 && sigismember(&signals_outside, SIGTERM) == 1;
    }
    ~stop_signals_held()
    {
        if (--signals_held == 0 && !stops_held_outside) pthread_sigmask(SIG_SETMASK, &signals_outside, NULL);
    }
    stop_signals_held(const stop_signals_held &) = delete;
    stop_signals_held &operator=(const stop_signals_held &) = delete;
};

/* Inside a held section: the thread's own mask again, for a wait. */
class stop_signals_open {
public:
    stop_signals_open() : held_(stops_held_outside ? 0 : signals_held)
    {
        if (held_ == 0) return;
        signals_held = 0;
        pthread_sigmask(SIG_SETMASK, &signals_outside, &inside_);
    }
    ~stop_signals_open()
    {
        if (held_ == 0) return;
        pthread_sigmask(SIG_SETMASK, &inside_, NULL);
        signals_held = held_;
    }
    stop_signals_open(const stop_signals_open &) = delete;
    stop_signals_open &operator=(const stop_signals_open &) = delete;

private:
    int held_;
    sigset_t inside_;
};

}  // namespace tessaro

#endif
