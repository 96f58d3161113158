// Work cut short once it has taken its share of the processor: a CPU
// timer of the calling thread's, whose signal jumps out of the work
// wherever it is. The work is left as it was stopped, its memory and locks
// held: only a process that calls none of it again, and ends soon, may use
// this.
#ifndef CPU_BUDGET_H
#define CPU_BUDGET_H

#include <csetjmp>
#include <csignal>

// One budget's state, kept with the state of the work it cuts short; the
// timer's signal brings the handler the budget it belongs to.
struct cpu_budget {
    bool on = false;                           // the handler is in place: runs are timed
    sigjmp_buf back;                           // where a cut lands
    volatile std::sig_atomic_t armed = 0;      // a run is under way: a cut may jump
    volatile std::sig_atomic_t held = 0;       // sections open that no cut may land in
    volatile std::sig_atomic_t due = 0;        // the budget ran out inside one of them
};

// Once, before any run, while the process may still set its signals'
// handlers (a confined reader may not): the timer's handler put in place.
void cpu_budget_start(cpu_budget &b);

// Runs work(arg) with `ms` milliseconds of CPU time; false when it was cut
// short. Where no timer can be had, or before cpu_budget_start, work runs
// to its end.
bool cpu_budget_run(cpu_budget &b, int ms, void (*work)(void *), void *arg);

// Around a section no cut may land in (an allocator's lock held): a cut
// due meanwhile comes at its end. Cheap, and nothing outside a run.
void cpu_budget_hold(cpu_budget &b);
void cpu_budget_release(cpu_budget &b);

#endif
