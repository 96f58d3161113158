// Image files are decoded in a process of their own, a reader, so that
// whatever a file costs, the caller does not pay it: a read that passes its
// budget is killed and a new reader started, a crash in the decoders costs
// only that file, and the memory a file took goes back when its reader
// ends. The caller still looks at and opens the file itself (image_file.h);
// the reader gets the open descriptor, runs the decoder on it with a game
// library of its own that has no display, and answers with the reason, the
// facts and the picture's rows, in memory both processes see.
//
// A reader is single-threaded, prints nothing, never outlives the program,
// ends only by _exit or a signal (no exit handler runs in it), takes no
// notice of the signals a terminal sends its process group, and works
// within limits of its own: reader_memory_max bytes of data and
// reader_budget_s seconds of CPU a file. A read also ends once it has taken
// reader_wall_s seconds, whatever kept it.
#ifndef READER_PROCESS_H
#define READER_PROCESS_H

#include "bmp/decoder.h"
#include "system/image_file.h"

#include <cstddef>
#include <cstring>

struct BITMAP;
struct RGB;

// The decoders' largest legitimate use is a few tens of megabytes (a
// profile within LittleCMS's budget, a row or two of an embedded stream,
// the sampled pixels in the form Allegro decodes); a claim in a header beyond this
// is refused as too large rather than taken.
constexpr std::size_t reader_memory_max = std::size_t(256) << 20;
// The costliest ordinary file takes about 2 s; ten is ample on a loaded
// machine and still ends a hostile one soon.
constexpr int reader_budget_s = 10;
// Of the clock, for a reader kept waiting rather than working.
constexpr int reader_wall_s = 3 * reader_budget_s;

// reader_take's wait for the answer, however long the read may take.
constexpr int reader_until_answered = -1;

// Starts the small process that starts the readers (a helper program of
// its own, never a copy of the caller) and has the first readers set up,
// without waiting for them. Whenever it or a reader ends or is stopped,
// another takes its place. Call it early, from the thread that makes
// every later call: the helper processes end with that thread.
void reader_start();

// Ends the readers and waits for them to go, so that what they used
// counts as the caller's children's.
void reader_stop();

// Begins reading the open file `f` (its descriptor and size), abandoning
// any read in progress: its reader is killed. `f` stays the caller's.
void reader_send(const image_file &f);

// Abandons the read in progress, if any.
void reader_abandon();

// Takes the readers handed over since the last call, asks for any missing
// and lets go of what readers ended held, without waiting. Called between
// reads, it keeps the set-up of a reader that comes while nothing is read,
// and the teardown of one that ended, off the path of the next read.
void reader_tend();

// The facts of a picture shown, or of a refused file's header, with the
// strings they point to.
struct reader_facts {
    bmp_info info{};   // header, compression and stream point into the strings below
    char header[32] = {}, compression[24] = {}, stream[8] = {};

    reader_facts() = default;
    reader_facts(const reader_facts &o) { *this = o; }
    reader_facts &operator=(const reader_facts &o)
    {
        info = o.info;
        std::memcpy(header, o.header, sizeof header);
        std::memcpy(compression, o.compression, sizeof compression);
        std::memcpy(stream, o.stream, sizeof stream);
        point();
        return *this;
    }

    // The info's strings are these, never another's: a stream only when there was one.
    void point()
    {
        info.header = header;
        info.compression = compression;
        info.stream = stream[0] ? stream : nullptr;
    }
};

// Waits up to wait_ms milliseconds (0: only looks) for the answer to the
// read in progress; no call here waits longer than it is told. False while
// it is still reading or waits for a reader (or nothing is being read),
// and when a signal the caller catches ends the wait. Once answered:
// `why`, and for a picture shown its bitmap in the colour depth and
// format the caller had when it sent the file in *image (the caller's;
// only when image is given), its palette in pal and its facts in *facts,
// when given; for a file refused once its header was read, the header's
// facts in *facts (an empty header when it was not read; *facts untouched
// when the reader never answered). While no reader can be started, a read waits for one (the
// caller's last picture stays) and another start is tried on each file
// sent and at least once a second; a wait with no end is answered
// no_reader once a start has failed.
bool reader_take(int wait_ms, bmp_reason &why, RGB *pal, BITMAP **image, reader_facts *facts = nullptr);

// Whether the read in progress waits for a reader that could not be
// started (the last start since it was sent failed).
bool reader_unstartable();

// The system's words for why the last reader could not be started.
const char *reader_unstarted_words();

#endif
