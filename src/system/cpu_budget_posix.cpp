// A CPU budget on POSIX: a timer on the thread's CPU clock, its signal
// SIGVTALRM carrying the budget, and a jump back into cpu_budget_run.
#include "cpu_budget.h"

#include <ctime>

namespace {

[[noreturn]] void cut(cpu_budget &b)
{
    b.armed = 0;
    siglongjmp(b.back, 1);
}

void on_timer(int, siginfo_t *info, void *)
{
    // Only the timer's own signal says which budget it is.
    if (info->si_code != SI_TIMER) return;
    auto *b = static_cast<cpu_budget *>(info->si_value.sival_ptr);
    if (!b || !b->armed) return;
    if (b->held) {
        b->due = 1;
        return;
    }
    cut(*b);
}

}  // namespace

void cpu_budget_start(cpu_budget &b)
{
    struct sigaction sa = {};
    sa.sa_sigaction = on_timer;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    b.on = sigaction(SIGVTALRM, &sa, nullptr) == 0;
}

bool cpu_budget_run(cpu_budget &b, int ms, void (*work)(void *), void *arg)
{
    sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGVTALRM;
    event.sigev_value.sival_ptr = &b;
    timer_t timer;
    if (!b.on || timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &timer) != 0) {
        work(arg);
        return true;
    }

    bool whole = true;
    b.held = 0;
    b.due = 0;
    if (sigsetjmp(b.back, 1) == 0) {
        b.armed = 1;
        itimerspec budget = {};
        budget.it_value.tv_sec = ms / 1000;
        budget.it_value.tv_nsec = long(ms % 1000) * 1000000L;
        timer_settime(timer, 0, &budget, nullptr);
        work(arg);
        b.armed = 0;
    } else {
        whole = false;
    }
    timer_delete(timer);
    b.held = 0;
    b.due = 0;
    return whole;
}

void cpu_budget_hold(cpu_budget &b) { b.held = b.held + 1; }

void cpu_budget_release(cpu_budget &b)
{
    b.held = b.held - 1;
    if (b.held == 0 && b.due && b.armed) cut(b);
}
