// A reader decodes files that anyone may have made, with libraries that
// have had memory-safety faults; once it is set up it is confined, so that
// a decoder taken over by a file can reach nothing but that file: not the
// user's files, the network, the display, the session's other processes or
// a program to run. Each layer is taken where the system grants it, and the
// reader reads with whichever it has. The process that starts readers is
// confined as far as its own job allows.
#ifndef READER_CONFINE_H
#define READER_CONFINE_H

// The layers, as bits of the sets the calls below answer with.
enum confine_layer : unsigned {
    confine_environment = 1u << 0,    // no variable left: no display, cookie or session bus to find
    confine_namespaces = 1u << 1,     // user, network and IPC namespaces of its own
    confine_no_new_privs = 1u << 2,   // capabilities dropped, and none to gain (PR_SET_NO_NEW_PRIVS)
    confine_landlock = 1u << 3,       // nothing reachable by path, no network, no signal or abstract socket out
    confine_filter = 1u << 4,         // a system call allowlist: any other call ends the process (SIGSYS)
    confine_limits = 1u << 5,         // no file written, few descriptors, no process made
};
constexpr unsigned confine_layer_count = 6;

// Under confine_limits, the descriptors a reader may hold: the standard
// three (/dev/null), its socket, and a job's file and buffer; the rest is a
// margin.
constexpr unsigned confine_reader_descriptors = 16;

// Their names, bit by bit, as cuboide-check --version says them.
constexpr const char *confine_layer_names[confine_layer_count] = {
    "environment emptied", "own namespaces (user, network, IPC)", "no new privileges", "Landlock",
    "system call filter", "limits"};

// Confines the calling reader, set up (the game library started) and not
// yet given a file, for the rest of its life. Its one socket to the program
// is `sock`: the only descriptor it may send or receive on. It may then read,
// map without execute, and close the descriptors it is given, allocate
// memory, keep its CPU budget and end; nothing else. The layers in force.
unsigned confine_reader(int sock);

// Confines the process that starts readers, after its own set-up: the
// environment emptied, no new privileges, nothing reachable by path, no
// program run, no socket made but a pair, no process traced. What it keeps
// is what its readers' own set-up and confinement need. The layers in force.
unsigned confine_spawner();

// The layers a reader gets on this machine, found by confining a child of
// the caller as a spawner and a reader are, which then ends at once. For a
// single-threaded caller.
unsigned confine_layers_here();

#endif
