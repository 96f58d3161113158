// A reader: one process that decodes one file at a time for the program
// and answers each job on its socket. It is single-threaded, prints
// nothing, ends only by _exit or a signal (no exit handler runs in it) and
// dies with its parent, the spawner. Before its first job it has its game
// library running and has decoded a small file once, so that the first
// job costs what any other does. Each file gets reader_budget_s seconds of
// CPU of its own (past them it answers "takes too long" and ends); its data
// is held to reader_memory_max bytes. Its bitmap is made in the program's
// pixel format and its rows go to the program as they are, through the
// buffer the program gave it.
#ifndef READER_LOOP_H
#define READER_LOOP_H

#include <sys/types.h>

// Runs in a child of `parent` (the spawner) on `sock`, warmed up on the
// small BMP file open as `warm_up` (sealed; it keeps it, for a warm-up
// at the program's pixel format once its buffer comes); never returns.
[[noreturn]] void reader_main(int sock, pid_t parent, int warm_up);

#endif
