// Short waits between the program and its readers, made without sleeping
// where that pays: on a machine whose idle processors halt (a virtual one
// most of all), waking a sleeping process costs its waker's send tens of
// microseconds, and the message as much again before it is seen.
#ifndef READER_BUSY_WAIT_H
#define READER_BUSY_WAIT_H

// The monotonic clock, in microseconds.
long long busy_wait_now_us();

// False with one processor, which the other side then needs. Asked once
// and kept: a reader asks before it is confined, which refuses the call.
bool busy_wait_pays();

#endif
