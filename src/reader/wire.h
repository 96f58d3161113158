// The messages between the program, the spawner and the readers, and how
// they travel: SOCK_SEQPACKET sockets, one message a request, a reply, a
// job or an answer, with up to wire_fds_max descriptors passed beside it.
// Every message is zeroed whole before it is filled, padding included, so
// that nothing of the sender's memory travels with it.
//
// The spawner's socket: the program sends a request (one byte), the
// spawner replies with a new reader's socket and pidfd, or with why none
// could be started. A reader's socket: the program sends the rows buffer
// once, then a job with each open file; the reader answers each job
// with the reason, the facts and the rows' layout; the rows are in the
// buffer, as the reader's bitmap holds them.
#ifndef READER_WIRE_H
#define READER_WIRE_H

#include "bmp/decoder.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr int wire_side_max = 128;   // the decoder's bitmap is never larger along a side
constexpr int wire_bytes_per_pixel_max = 4;
// One buffer holds the rows of any bitmap the decoder makes.
constexpr std::size_t wire_rows_size = std::size_t(wire_side_max) * wire_side_max * wire_bytes_per_pixel_max;

constexpr unsigned wire_reasons_known = 0
#define WIRE_COUNT_REASON(name, internal, text) +1
    BMP_REASONS(WIRE_COUNT_REASON)
#undef WIRE_COUNT_REASON
    ;

constexpr int wire_fds_max = 2;

// The program to the spawner.
constexpr char wire_want_reader = 'r';

// The spawner to the program: a reader handed over, with [the reader's
// socket, its pidfd], or why none could be started (also what a spawner
// that could not start says); and, unasked, how a reader that ended ended.
constexpr std::int32_t wire_reply_reader = 0, wire_reply_ended = 1;
struct wire_reply {
    std::int32_t kind;
    std::int32_t pid;        // the reader's; 0 when none could be started
    std::int32_t error;      // errno when none could be started
    std::int32_t ended_by;   // the signal that ended it, or 0
};

// The pixel format of the program's bitmaps, so that the reader's are the
// same to the byte: its depth and the game library's channel positions.
struct wire_format {
    std::int32_t depth;
    std::int32_t shift[13];   // r g b of 15, 16, 24 and 32 bits, then a of 32
};

// The program to a reader: its rows buffer, with [the buffer], as soon as
// the reader is handed over; then each file, with [the open file].
constexpr std::uint32_t wire_job_buffer = 1, wire_job_file = 2;
struct wire_job {
    std::uint32_t id;
    std::uint32_t kind;
    std::uint64_t size;   // the file's length as the program found it
    wire_format format;
};

// A reader to the program; for a picture shown its rows are in the buffer,
// `pitch` bytes apart.
struct wire_answer {
    std::uint32_t id;
    bmp_reason why;
    bmp_colour colour;
    std::uint8_t top_down, rewritten;
    std::uint8_t ends;   // the reader ends after this answer: the next job goes to another
    bmp_size_fault size_fault;
    std::uint32_t width, height, bits, header_size;
    char header[32], compression[24], stream[8], profile[64];
    unsigned char palette[256][4];
    std::uint32_t w, h, depth, pitch;   // the bitmap's; 0 when refused
};

// Sends `n` bytes of `msg` with the `count` descriptors of `fds`, without
// waiting when `wait` is false. False when not sent whole.
bool wire_send(int sock, const void *msg, std::size_t n, const int *fds, int count, bool wait);

// The message's length (0 at the other end's close, -1 on an error or,
// when `wait` is false, when none is there: errno EAGAIN); fds gets the
// descriptors sent with it, -1 for the rest.
ssize_t wire_receive(int sock, void *msg, std::size_t n, int (&fds)[wire_fds_max], bool wait);

#endif
