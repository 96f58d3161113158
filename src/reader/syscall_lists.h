// The system calls a confined reader may make, each with why it needs it:
// any other call ends the reader (SIGSYS), and its file is refused. Found by
// tracing readers (strace -f) over every file the tests and the fuzzer's
// corpus read, and over what a reader does when a decoder fails: a call
// added here needs a reader that makes it, a call no reader makes goes.
// A few are for what readers are about to take on (a buffer passed to be
// mapped shared, a CPU timer around a profile's transform): they go if
// that does not come. Arguments are pinned where that is cheap and safe.
// And the calls the process that starts readers may not make.
#ifndef READER_SYSCALL_LISTS_H
#define READER_SYSCALL_LISTS_H

#include <seccomp.h>

// What a call's arguments must be for it to pass.
enum class pin {
    none,
    own_socket,    // its descriptor is the reader's socket to the program
    no_exec,       // its protection (argument 2) has no PROT_EXEC: no code is made
    own_process,   // its process (argument 0) is the reader itself
    self_usage,    // RUSAGE_SELF: the reader's own use
    cpu_limit,     // RLIMIT_CPU of the reader itself: no other limit may move
    empty_path,    // AT_EMPTY_PATH: the facts of a descriptor it holds
    futex_wait,    // a lock's wait or wake, as the C library's locks do;
    futex_wake,    // nothing of the priority-inheriting or requeueing kinds
};

// allow: the call is made. refuse: it fails with EACCES and the reader goes
// on, as it would where the file does not exist.
enum class gives { allow, refuse };

struct allowance {
    int call;   // SCMP_SYS(name); negative where the machine has no such call
    pin arguments;
    gives result;
    const char *why;
};

constexpr allowance reader_allowlist[] = {
    // Jobs and answers, on the one socket to the program.
    {SCMP_SYS(recvmsg), pin::own_socket, gives::allow, "a job, with the file (and a buffer) passed as descriptors"},
    {SCMP_SYS(sendmsg), pin::own_socket, gives::allow, "the answer"},
    {SCMP_SYS(sched_yield), pin::none, gives::allow,
     "the processor given up between looks for the next job, made without sleeping just after an answer"},

    // The descriptors passed with a job: the file, and memory to write to.
    {SCMP_SYS(pread64), pin::none, gives::allow, "the decoders read the file at an offset"},
    {SCMP_SYS(read), pin::none, gives::allow, "a passed descriptor read where it stands"},
    {SCMP_SYS(lseek), pin::none, gives::allow, "a passed descriptor's place"},
    {SCMP_SYS(fstat), pin::none, gives::allow, "a passed descriptor's size"},
    {SCMP_SYS(newfstatat), pin::empty_path, gives::allow,
     "the C library's fstat (a path given with it is still looked up: a file's facts, never its bytes)"},
    {SCMP_SYS(close), pin::none, gives::allow, "a job's descriptors, once it is answered"},

    // Memory.
    {SCMP_SYS(brk), pin::none, gives::allow, "the allocator's heap"},
    {SCMP_SYS(mmap), pin::no_exec, gives::allow,
     "blocks too large for the heap, and a passed buffer mapped shared; never executable"},
    {SCMP_SYS(mprotect), pin::no_exec, gives::allow, "the allocator's guard pages; never executable"},
    {SCMP_SYS(mremap), pin::none, gives::allow, "a large block grown or shrunk in place (realloc)"},
    {SCMP_SYS(munmap), pin::none, gives::allow, "memory given back"},
    {SCMP_SYS(madvise), pin::none, gives::allow, "the allocator giving pages back"},

    // The CPU budget of a file, and of building a profile's transform.
    {SCMP_SYS(getrusage), pin::self_usage, gives::allow, "the CPU used so far, from which a file's budget counts"},
    {SCMP_SYS(prlimit64), pin::cpu_limit, gives::allow, "each file's CPU budget, RLIMIT_CPU (getrlimit, setrlimit)"},
    {SCMP_SYS(clock_gettime), pin::none, gives::allow, "a CPU clock, which has no fast path outside the kernel"},
    {SCMP_SYS(timer_create), pin::none, gives::allow, "a CPU timer for building a profile's transform"},
    {SCMP_SYS(timer_settime), pin::none, gives::allow, "that timer set and stopped"},
    {SCMP_SYS(timer_delete), pin::none, gives::allow, "that timer gone"},
    {SCMP_SYS(rt_sigprocmask), pin::none, gives::allow, "signal masks set by abort() and siglongjmp"},
    {SCMP_SYS(rt_sigreturn), pin::none, gives::allow, "the return from a timer's signal handler"},

    // Ending: by _exit, or by abort() when a decoder fails its own check,
    // which refuses the file as a crash.
    {SCMP_SYS(exit_group), pin::none, gives::allow, "_exit"},
    {SCMP_SYS(getpid), pin::none, gives::allow, "abort(): the reader's own pid, to signal itself"},
    {SCMP_SYS(gettid), pin::none, gives::allow, "abort(): its thread's"},
    {SCMP_SYS(tgkill), pin::own_process, gives::allow, "abort(): SIGABRT, to itself only"},

    // The C++ runtime.
    {SCMP_SYS(futex), pin::futex_wait, gives::allow, "the runtime's locks, taken when an exception is thrown"},
    {SCMP_SYS(futex), pin::futex_wake, gives::allow, "(std::bad_alloc, when a file needs too much memory)"},

    // Refused, not ended: a library may look for a file of its own (the C
    // library for the time zone) and does without it.
    {SCMP_SYS(openat), pin::none, gives::refuse, "a file by path"},
    {SCMP_SYS(open), pin::none, gives::refuse, "a file by path"},
};

// The process that starts readers forks, kills and reaps them and passes
// sockets; each reader sets itself up and confines itself after the fork,
// under this list too. So the list is of what neither ever does, and what a
// process taken over would want: these end it.
constexpr int spawner_denylist[] = {
    SCMP_SYS(execve), SCMP_SYS(execveat),                 // running a program
    SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv),         // reading or steering
    SCMP_SYS(process_vm_writev), SCMP_SYS(pidfd_getfd),   // another process
    SCMP_SYS(socket), SCMP_SYS(connect), SCMP_SYS(bind),  // any socket but a pair:
    SCMP_SYS(listen), SCMP_SYS(accept), SCMP_SYS(accept4), // no network, no display
    SCMP_SYS(mount), SCMP_SYS(umount2), SCMP_SYS(pivot_root), SCMP_SYS(chroot),
    SCMP_SYS(setns),                                      // another process's namespaces
    SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key),   // the user's keys
    SCMP_SYS(bpf), SCMP_SYS(perf_event_open), SCMP_SYS(userfaultfd),
    SCMP_SYS(io_uring_setup),                             // calls that bypass this list
    SCMP_SYS(init_module), SCMP_SYS(finit_module), SCMP_SYS(kexec_load),
};

#endif
