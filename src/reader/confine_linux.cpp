// The confinement of readers on Linux: the environment emptied; user,
// network and IPC namespaces; capabilities dropped and PR_SET_NO_NEW_PRIVS;
// a Landlock ruleset that handles every right the kernel knows and grants
// none; limits; and a seccomp filter from libseccomp whose default ends the
// process. Landlock is called through the kernel's own interface
// (linux/landlock.h), which no library wraps in Debian.
#include "reader/confine.h"

#include "reader/syscall_lists.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/futex.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// Rights of Landlock ABIs newer than the system's header, as the kernel numbers them.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_FS_RESOLVE_UNIX
#define LANDLOCK_ACCESS_FS_RESOLVE_UNIX (1ULL << 16)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_UDP
#define LANDLOCK_ACCESS_NET_BIND_UDP (1ULL << 2)
#define LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP (1ULL << 3)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace {

// ---------------------------------------------------------------- the environment

// Where the process began, its variables' strings lie on its stack, and
// /proc/<pid>/environ shows them whatever clearenv does to the list: those
// still in the list are wiped too. That place is in /proc/self/stat (its
// 50th and 51st fields); only strings inside it are touched (not one a
// program put in, nor, under valgrind, the client's, which lie elsewhere).
// A process that cannot open it was forked from one that wiped it.
void wipe_first_environment()
{
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char stat[1024];
    const ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) return;
    stat[n] = 0;
    const char *p = std::strrchr(stat, ')');   // the command's name may hold anything
    if (!p) return;
    std::uintptr_t start = 0, end = 0;
    for (int field = 2; field < 51 && p; field++) {
        p = std::strchr(p + 1, ' ');
        if (p && field == 49) start = std::strtoull(p + 1, nullptr, 10);
        if (p && field == 50) end = std::strtoull(p + 1, nullptr, 10);
    }
    for (char **e = environ; e && *e; e++) {
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(*e);
        if (at >= start && at < end) std::memset(*e, 0, strnlen(*e, end - at));
    }
}

bool empty_environment()
{
    wipe_first_environment();
    clearenv();
    return !environ || !environ[0];
}

// ---------------------------------------------------------------- privileges

bool own_namespaces()
{
    // A user namespace lets an ordinary user make the others; a privileged
    // process without one may still make them.
    return unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWIPC) == 0 || unshare(CLONE_NEWNET | CLONE_NEWIPC) == 0;
}

bool no_new_privileges()
{
    // None to drop for an ordinary user; all, for root or in a new user namespace.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    syscall(SYS_capset, &header, none);
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// ---------------------------------------------------------------- Landlock

// The ruleset's handled rights, up to ABI 6's scopes.
struct ruleset_attr {
    std::uint64_t handled_access_fs, handled_access_net, scoped;
};

// What each ABI added, oldest first.
struct landlock_step {
    long abi;
    ruleset_attr adds;
};
constexpr landlock_step landlock_steps[] = {
    {1, {LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
             LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
             LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
             LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
             LANDLOCK_ACCESS_FS_MAKE_SYM,
         0, 0}},
    {2, {LANDLOCK_ACCESS_FS_REFER, 0, 0}},
    {3, {LANDLOCK_ACCESS_FS_TRUNCATE, 0, 0}},
    {4, {0, LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP, 0}},
    {5, {LANDLOCK_ACCESS_FS_IOCTL_DEV, 0, 0}},
    {6, {0, 0, LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL}},
    {9, {LANDLOCK_ACCESS_FS_RESOLVE_UNIX, 0, 0}},
    {10, {0, LANDLOCK_ACCESS_NET_BIND_UDP | LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP, 0}},
};
constexpr int landlock_step_count = sizeof landlock_steps / sizeof landlock_steps[0];

// Every right the kernel's ABI knows, handled, and no rule: the process
// reaches no file by path from now on, what it already holds open stays.
bool landlock()
{
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) return false;
    int known = 0;
    while (known < landlock_step_count && landlock_steps[known].abi <= abi) known++;
    // A kernel that numbers its ABI past a right it lacks refuses the set: the newest step goes.
    for (int top = known; top > 0; top--) {
        ruleset_attr all = {};
        for (int k = 0; k < top; k++) {
            all.handled_access_fs |= landlock_steps[k].adds.handled_access_fs;
            all.handled_access_net |= landlock_steps[k].adds.handled_access_net;
            all.scoped |= landlock_steps[k].adds.scoped;
        }
        const int ruleset = int(syscall(SYS_landlock_create_ruleset, &all, sizeof all, 0));
        if (ruleset < 0) {
            if (errno == EINVAL || errno == E2BIG) continue;
            return false;
        }
        const bool restricted = syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
        close(ruleset);
        return restricted;
    }
    return false;
}

// ---------------------------------------------------------------- limits

bool set_limit(int resource, rlim_t value)
{
    const rlimit r = {value, value};
    return setrlimit(resource, &r) == 0;
}

// ---------------------------------------------------------------- seccomp

scmp_arg_cmp compare(unsigned arg, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0)
{
    return scmp_arg_cmp{arg, op, a, b};
}

// The comparisons a call's arguments must pass; their count.
unsigned pin_arguments(pin p, int sock, scmp_arg_cmp (&c)[2])
{
    constexpr scmp_datum_t futex_command = scmp_datum_t(std::uint32_t(FUTEX_CMD_MASK));
    switch (p) {
    case pin::none: return 0;
    case pin::own_socket: c[0] = compare(0, SCMP_CMP_EQ, scmp_datum_t(sock)); return 1;
    case pin::no_exec: c[0] = compare(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0); return 1;
    case pin::own_process: c[0] = compare(0, SCMP_CMP_EQ, scmp_datum_t(getpid())); return 1;
    case pin::self_usage: c[0] = compare(0, SCMP_CMP_EQ, RUSAGE_SELF); return 1;
    case pin::cpu_limit:
        c[0] = compare(0, SCMP_CMP_EQ, 0);
        c[1] = compare(1, SCMP_CMP_EQ, RLIMIT_CPU);
        return 2;
    case pin::empty_path: c[0] = compare(3, SCMP_CMP_EQ, AT_EMPTY_PATH); return 1;
    case pin::futex_wait: c[0] = compare(1, SCMP_CMP_MASKED_EQ, futex_command, FUTEX_WAIT); return 1;
    case pin::futex_wake: c[0] = compare(1, SCMP_CMP_MASKED_EQ, futex_command, FUTEX_WAKE); return 1;
    }
    return 0;
}

// Loads the filter, whole or not at all: one that lacked an allowance
// would end readers that do nothing wrong. No new privileges is set here
// already, or the kernel refuses the filter. A call of another machine's
// numbering (the 32-bit ones) ends the process too.
bool load(scmp_filter_ctx filter, bool rules_added)
{
    const bool loaded = filter && rules_added && seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 0) == 0 &&
                        seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0 &&
                        seccomp_load(filter) == 0;
    seccomp_release(filter);
    return loaded;
}

bool reader_filter(int sock)
{
    const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    bool added = filter != nullptr;
    for (const allowance &a : reader_allowlist) {
        if (!added) break;
        if (a.call < 0) continue;   // not a call of this machine
        scmp_arg_cmp c[2];
        const unsigned n = pin_arguments(a.arguments, sock, c);
        const std::uint32_t action = a.result == gives::allow ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(EACCES);
        added = seccomp_rule_add_array(filter, action, a.call, n, c) == 0;
    }
    return load(filter, added);
}

bool spawner_filter()
{
    const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    bool added = filter != nullptr;
    for (const int call : spawner_denylist)
        if (added && call >= 0) added = seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, call, 0) == 0;
    return load(filter, added);
}

}  // namespace

unsigned confine_reader(int sock)
{
    // The C library reads the time zone once, at the first date it makes
    // (LittleCMS dates a profile it builds): read it now, while it can be.
    tzset();
    unsigned layers = 0;
    if (empty_environment()) layers |= confine_environment;
    if (own_namespaces()) layers |= confine_namespaces;
    if (no_new_privileges()) layers |= confine_no_new_privs;
    if (landlock()) layers |= confine_landlock;
    // No file written, no descriptor beyond a few, no process: a reader
    // never makes one, and where the filter is missing the limit still holds.
    if (set_limit(RLIMIT_FSIZE, 0) && set_limit(RLIMIT_NOFILE, confine_reader_descriptors) &&
        set_limit(RLIMIT_NPROC, 0))
        layers |= confine_limits;
    if (reader_filter(sock)) layers |= confine_filter;
    return layers;
}

unsigned confine_spawner()
{
    unsigned layers = 0;
    if (empty_environment()) layers |= confine_environment;
    if (no_new_privileges()) layers |= confine_no_new_privs;
    if (landlock()) layers |= confine_landlock;
    if (set_limit(RLIMIT_FSIZE, 0)) layers |= confine_limits;
    if (spawner_filter()) layers |= confine_filter;
    return layers;
}

unsigned confine_layers_here()
{
    const pid_t child = fork();
    if (child == 0) {
        confine_spawner();
        _exit(int(confine_reader(-1)));
    }
    int status = 0;
    if (child < 0) return 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return 0;
    return WIFEXITED(status) ? unsigned(WEXITSTATUS(status)) : 0;
}
