// The program's side of the readers on a POSIX system: reader_process.h.
//
// It keeps a spawner and two readers: the current one, which takes the
// jobs, and a spare, set up before it is needed, so that a reader
// replaced costs a hand-over, not a start. Every exchange is made without
// waiting; the only waits are polls bounded by the caller's wait_ms.
//
// Supervision, on every call:
// - a spawner that has ended or is stopped (seen while a reader is asked
//   of it) is ended and another started;
// - a reader about to take a job that has ended is dropped, and the job
//   goes to the next; one found stopped as soon as it has the job (the
//   look is made while it reads, not before) gives it to the next too;
// - a reader stopped mid-read (looked at every look_ms) is dropped and
//   its job given to the next, as is one that ended with its spawner;
// - when no reader can be started, another start is tried on each new
//   job and at least every retry_ms while a job waits.
// Readers are ended by pidfd (never by a pid that may have been reused)
// and reaped by the spawner; the spawner is reaped here, by its pidfd.
#include "reader_process.h"

#include "busy_wait.h"
#include "helper_start.h"
#include "pixel_format.h"
#include "process_state.h"
#include "rows_buffer.h"
#include "wire.h"

#include <allegro.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// How often a read in progress and the spawner asked for a reader are
// looked at for a stop, and how soon a start that failed is tried again.
constexpr long look_ms = 100;
constexpr long retry_ms = 1000;
// The readers kept: the current one and the spare.
constexpr int readers_kept = 2;
// Times one job may be given to a fresh reader after its reader was
// stopped or went with its spawner, before it is refused.
constexpr int retries_max = 2;
// How long reader_stop lets the spawner end its readers.
constexpr int stop_wait_ms = 1000;
// An ordinary file is answered within two milliseconds of its send (a
// 128x128 one within a third of one). Until then the answer is looked for
// without sleeping, other processors left to read on: a sleeping thread's
// wake-up would add tens of microseconds to every change (more on a
// virtual machine). Past it, the wait sleeps.
constexpr long long answer_spin_us = 2000;

long long now_us() { return busy_wait_now_us(); }
long long now_ms() { return now_us() / 1000; }

struct reader_proc {
    pid_t pid = 0;
    int pidfd = -1;
    int sock = -1;
    rows_buffer rows;     // handed over with the reader, before any job
    unsigned spawned_by = 0;   // which spawner's child it is

    explicit operator bool() const { return sock >= 0; }
};

struct spawner_proc {
    pid_t pid = 0;
    int pidfd = -1;
    int sock = -1;
    unsigned number = 0;        // one more for each spawner started
    int asked = 0;              // readers asked of it, not yet handed over
    long long asked_at[readers_kept] = {};   // when each was asked, oldest first: it answers in turn
    long long looked = 0;       // when it was last looked at for a stop

    explicit operator bool() const { return sock >= 0; }
};

struct job_state {
    bool active = false;   // sent by the caller, not yet answered
    bool sent = false;     // in the current reader's hands
    int file = -1;         // our copy of the caller's descriptor
    std::uint64_t size = 0;
    std::uint32_t id = 0;
    wire_format format{};
    long long begun = 0;   // when the caller sent it
    long long sent_us = 0, looked = 0;   // when it went to its reader (µs); last looked at (ms)
    bool looked_once = false;   // at its reader since it was sent
    long long ended_at = 0;   // when its reader was seen to end unanswered, while its spawner tells how
    bool from_reader = false; // answered by the reader itself
    int retries = 0;
};

// How readers that ended ended, as their spawner told: the latest few.
struct reader_end {
    pid_t pid = 0;
    int signal = 0;
};
constexpr int ends_kept = 8;

spawner_proc spawner;
std::vector<spawner_proc> ending;   // spawners ended, not yet reaped
reader_proc current, spare;
std::vector<reader_proc> dropped;   // ended, their descriptors and buffers not yet let go
job_state job;
int start_error = 0;           // errno of the last start that failed; 0 once one works
long long start_failed_at = 0;
std::uint32_t job_ids = 0;
unsigned spawners_started = 0;
wire_answer got;
reader_end ends[ends_kept];
int ends_next = 0;

// The signal that ended reader `pid`, 0 for none, -1 when not yet told.
int ended_by(pid_t pid)
{
    for (const reader_end &e : ends)
        if (e.pid == pid) return e.signal;
    return -1;
}

// Ended at once; what it held is let go by let_go_dropped, off the path
// of the job that may be waiting for another reader: unmapping a buffer
// whose last user has gone frees its pages, a tenth of a millisecond.
void drop(reader_proc &r)
{
    process_kill(r.pid, r.pidfd);
    if (r.sock >= 0 || r.pidfd >= 0 || r.rows.rows) dropped.push_back(r);
    r = reader_proc{};
}

void let_go_dropped()
{
    for (reader_proc &r : dropped) {
        if (r.sock >= 0) close(r.sock);
        if (r.pidfd >= 0) close(r.pidfd);
        rows_buffer_drop(r.rows);
    }
    dropped.clear();
}

// A failure counts from when the reader was asked for: one the spawner
// tells of after a job came may be of a request made before it.
void failed_start(int error, long long asked_at)
{
    start_error = error ? error : EAGAIN;
    start_failed_at = asked_at;
}

// Ended (if it runs on) and reaped later; its readers end with it.
void retire_spawner()
{
    if (!spawner) return;
    process_kill(spawner.pid, spawner.pidfd);
    close(spawner.sock);
    spawner.sock = -1;
    ending.push_back(spawner);
    spawner = spawner_proc{};
}

void reap_ended_spawners()
{
    for (std::size_t k = 0; k < ending.size();) {
        if (process_reap(ending[k].pid, ending[k].pidfd)) {
            if (ending[k].pidfd >= 0) close(ending[k].pidfd);
            ending[k] = ending.back();
            ending.pop_back();
        } else {
            k++;
        }
    }
}

void start_spawner()
{
    const started_helper h = helper_start();
    if (h.error) {
        failed_start(h.error, now_ms());
        return;
    }
    spawner.pid = h.pid;
    spawner.pidfd = h.pidfd;
    spawner.sock = h.sock;
    spawner.asked = 0;
    spawner.looked = now_ms();
    spawner.number = ++spawners_started;
}

void place(reader_proc r)
{
    reader_proc *slot = !current ? &current : !spare ? &spare : nullptr;
    if (!slot) {
        drop(r);
        return;
    }
    // Its buffer is made and given now, off the path of the job that will need it.
    wire_job j;
    std::memset(&j, 0, sizeof j);
    j.kind = wire_job_buffer;
    j.format = pixel_format_now();   // for its warm-up
    if (!rows_buffer_make(r.rows) || !wire_send(r.sock, &j, sizeof j, &r.rows.fd, 1, false)) {
        drop(r);
        return;
    }
    close(r.rows.fd);   // the mapping stays
    r.rows.fd = -1;
    *slot = r;
}

// When the oldest request the spawner has not answered was made, taken off
// the list as its answer comes.
long long answered_request()
{
    if (spawner.asked == 0) return now_ms();
    const long long at = spawner.asked_at[0];
    std::copy(spawner.asked_at + 1, spawner.asked_at + spawner.asked, spawner.asked_at);
    spawner.asked--;
    return at;
}

// The spawner's replies so far: readers handed over, or why none could be.
void take_replies()
{
    while (spawner) {
        wire_reply r;
        std::memset(&r, 0, sizeof r);
        int fds[wire_fds_max];
        const ssize_t n = wire_receive(spawner.sock, &r, sizeof r, fds, false);
        if (n < 0 && errno == EAGAIN) return;
        if (n == ssize_t(sizeof r) && r.kind == wire_reply_ended && r.pid > 0) {
            for (int fd : fds)
                if (fd >= 0) close(fd);
            ends[ends_next] = {r.pid, r.ended_by};
            ends_next = (ends_next + 1) % ends_kept;
            continue;
        }
        if (n == ssize_t(sizeof r) && r.kind == wire_reply_reader && r.pid > 0 && fds[0] >= 0) {
            answered_request();
            start_error = 0;
            reader_proc got_reader;
            got_reader.pid = r.pid;
            got_reader.sock = fds[0];
            got_reader.pidfd = fds[1];
            got_reader.spawned_by = spawner.number;
            place(got_reader);
            continue;
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
        if (n == ssize_t(sizeof r) && r.kind == wire_reply_reader && r.pid == 0) {   // it could not start one
            failed_start(r.error, answered_request());
            continue;
        }
        retire_spawner();   // it has gone, or says what it should not
    }
}

// A spawner asked for a reader and stopped answering because it is stopped.
void look_at_spawner(long long now)
{
    if (!spawner || spawner.asked == 0 || now - spawner.looked < look_ms) return;
    spawner.looked = now;
    if (process_look(spawner.pid, spawner.pidfd) != process_state::running) retire_spawner();
}

// Asks for as many readers as are missing, starting a spawner if need be;
// after a failed start, only when `anew` or once retry_ms have passed.
void ask_for_readers(bool anew, long long now)
{
    // A read just sent has the processors first: the spare is made after it.
    if (job.sent && current && now - job.sent_us / 1000 < look_ms) return;
    const int have = (current ? 1 : 0) + (spare ? 1 : 0);
    int missing = readers_kept - have - (spawner ? spawner.asked : 0);
    if (missing <= 0) return;
    if (start_error && !anew && now - start_failed_at < retry_ms) return;
    if (!spawner) start_spawner();
    while (spawner && missing-- > 0) {
        const char request = wire_want_reader;
        if (!wire_send(spawner.sock, &request, 1, nullptr, 0, false)) {
            retire_spawner();
            return;
        }
        if (spawner.asked == 0) spawner.looked = now;
        spawner.asked_at[spawner.asked++] = now;
    }
}

// A reader fit for a job: not ended, saying nothing unasked. Whether it
// is stopped is looked at once it has the job.
bool fit(const reader_proc &r)
{
    pollfd p = {r.sock, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

void dispatch(long long now)
{
    while (job.active && !job.sent) {
        if (!current && spare) std::swap(current, spare);
        if (!current) return;   // one is on its way
        if (!fit(current)) {
            drop(current);
            continue;
        }
        wire_job j;
        std::memset(&j, 0, sizeof j);
        j.id = job.id;
        j.size = job.size;
        j.kind = wire_job_file;
        j.format = job.format;
        if (!wire_send(current.sock, &j, sizeof j, &job.file, 1, false)) {
            drop(current);
            continue;
        }
        job.sent = true;
        job.sent_us = now_us();
        job.looked = now;
        job.looked_once = false;
    }
}

// One step of everything above, without waiting. A job goes to a reader
// before any other is asked for, and before readers dropped are let go
// (while it reads), so that neither is on its path.
void pump(bool anew)
{
    const long long now = now_ms();
    reap_ended_spawners();
    take_replies();
    look_at_spawner(now);
    dispatch(now);
    ask_for_readers(anew, now);
    take_replies();
    dispatch(now);
    ask_for_readers(false, now);
    if (job.sent) let_go_dropped();
}

void end_job()
{
    if (job.file >= 0) close(job.file);
    job.file = -1;
    job.active = job.sent = false;
}

// The job goes to a fresh reader (the spare, at once, if there is one), if
// it may; a retry is spent unless the reader failed it before it began.
bool give_again(bool spends_retry = true)
{
    drop(current);
    job.sent = false;
    job.ended_at = 0;
    if (spends_retry && ++job.retries > retries_max) return false;
    dispatch(now_ms());
    return true;
}

bool valid(const wire_answer &a)
{
    if (unsigned(a.why) > wire_reasons_known || unsigned(a.colour) > unsigned(bmp_colour::unknown_space) ||
        a.ends > 1)
        return false;
    if (a.why != bmp_reason::none) return true;
    const std::uint32_t bytes = std::uint32_t(job.format.depth + 7) / 8;
    return a.w >= 1 && a.h >= 1 && a.w <= wire_side_max && a.h <= wire_side_max &&
           a.depth == std::uint32_t(job.format.depth) && a.pitch == a.w * bytes &&
           std::size_t(a.pitch) * a.h <= wire_rows_size;
}

// The current reader's answer, or its end, once either is in.
bool collect(bmp_reason &why, long long now)
{
    if (!job.sent) return false;
    for (;;) {
        int fds[wire_fds_max];
        const ssize_t n = wire_receive(current.sock, &got, sizeof got, fds, false);
        for (int fd : fds)
            if (fd >= 0) close(fd);
        if (n < 0 && errno == EAGAIN) break;
        if (n == ssize_t(sizeof got) && got.id != job.id) continue;   // one it sent as its budget ran out
        if (n == ssize_t(sizeof got) && valid(got)) {
            why = got.why;
            job.from_reader = true;
            // Whatever it held goes back with it; past its budget it ends itself.
            if (why == bmp_reason::too_large || why == bmp_reason::too_long) drop(current);
            return true;
        }
        // Anything else that came is no answer (too short or too long, or
        // with descriptors no answer has), and the reader that sent it is
        // dropped at once. Otherwise it ended: with its spawner, which is
        // not the file's doing; or by a crash or its confinement, as its
        // spawner tells soon after.
        const bool ended = n == 0 || (n < 0 && errno != EMSGSIZE);
        const bool with_spawner = !spawner || spawner.number != current.spawned_by ||
                                  process_look(spawner.pid, spawner.pidfd) == process_state::gone;
        if (ended && with_spawner && give_again()) return collect(why, now);   // its first look at once
        const int signal = ended_by(current.pid);
        if (ended && signal < 0 && !with_spawner) {
            if (!job.ended_at) job.ended_at = now;
            if (now - job.ended_at < look_ms) return false;
        }
        drop(current);
        why = signal == SIGSYS ? bmp_reason::reader_forbidden
              : signal == SIGXCPU ? bmp_reason::too_long
                                  : bmp_reason::reader_crashed;
        return true;
    }
    if (now - job.sent_us / 1000 >= long(reader_wall_s) * 1000) {
        drop(current);
        why = bmp_reason::too_long;
        return true;
    }
    if (!job.looked_once || now - job.looked >= look_ms) {
        const bool just_sent = !job.looked_once;
        job.looked = now;
        job.looked_once = true;
        if (process_look(current.pid, current.pidfd) != process_state::stopped) return false;
        // Stopped as it got the job: not the file's doing, and no retry spent.
        if (!give_again(!just_sent)) {
            why = bmp_reason::too_long;
            return true;
        }
        // The next reader is looked at as soon as it has the job, as the
        // first was: a stop after that look spends a retry.
        return collect(why, now);
    }
    return false;
}

BITMAP *bitmap_of(const wire_answer &a, const unsigned char *rows)
{
    BITMAP *b = create_bitmap_ex(int(a.depth), int(a.w), int(a.h));
    if (!b) return nullptr;
    for (int y = 0; y < b->h; y++) std::memcpy(b->line[y], rows + std::size_t(y) * a.pitch, a.pitch);
    return b;
}

void fill_facts(const wire_answer &a, reader_facts &f)
{
    std::memcpy(f.header, a.header, sizeof f.header);
    std::memcpy(f.compression, a.compression, sizeof f.compression);
    std::memcpy(f.stream, a.stream, sizeof f.stream);
    f.header[sizeof f.header - 1] = f.compression[sizeof f.compression - 1] = f.stream[sizeof f.stream - 1] = 0;
    f.info = {a.width, a.height, a.bits, a.header_size, nullptr, nullptr, a.top_down != 0, a.rewritten != 0,
              nullptr, a.colour, {}, a.size_fault};
    std::memcpy(f.info.profile, a.profile, sizeof f.info.profile);
    f.info.profile[sizeof f.info.profile - 1] = 0;
    f.point();
}

}  // namespace

void reader_start() { pump(true); }

void reader_stop()
{
    reader_abandon();
    drop(current);
    drop(spare);
    let_go_dropped();
    if (spawner) {
        // Closing its socket tells it to end its readers, wait for them and end.
        const spawner_proc s = spawner;
        close(spawner.sock);
        spawner = spawner_proc{};
        const long long until = now_ms() + stop_wait_ms;
        while (now_ms() < until && process_look(s.pid, s.pidfd) != process_state::gone) {
            pollfd p = {s.pidfd, POLLIN, 0};
            poll(&p, 1, s.pidfd >= 0 ? stop_wait_ms : 10);
        }
        ending.push_back(s);
    }
    for (spawner_proc &s : ending) {
        process_kill(s.pid, s.pidfd);
        while (!process_reap(s.pid, s.pidfd)) {
            pollfd p = {s.pidfd, POLLIN, 0};
            poll(&p, 1, s.pidfd >= 0 ? -1 : 10);
        }
        if (s.pidfd >= 0) close(s.pidfd);
    }
    ending.clear();
}

namespace {

// The read in progress abandoned, without a step of the rest. Its reader,
// which may be deep in the file, is the caller's to end.
reader_proc abandon()
{
    reader_proc stale;
    if (!job.active) return stale;
    if (job.sent) std::swap(stale, current);
    end_job();
    return stale;
}

}  // namespace

void reader_send(const image_file &f)
{
    reader_proc stale = abandon();
    job.file = fcntl(int(f.handle), F_DUPFD_CLOEXEC, 0);
    job.size = f.size;
    job.id = ++job_ids;
    job.format = pixel_format_now();
    job.active = true;
    job.sent = false;
    job.retries = 0;
    job.ended_at = 0;
    job.from_reader = false;
    job.begun = now_ms();
    pump(true);
    // Ended once this job is with another reader, its replacement asked
    // for after this job is answered.
    drop(stale);
}

void reader_tend()
{
    pump(false);
    let_go_dropped();
}

void reader_abandon()
{
    if (!job.active) return;
    reader_proc stale = abandon();
    drop(stale);
    pump(false);
}

bool reader_unstartable()
{
    pump(false);
    return job.active && !job.sent && start_error && start_failed_at >= job.begun;
}

const char *reader_unstarted_words() { return std::strerror(start_error ? start_error : EAGAIN); }

bool reader_take(int wait_ms, bmp_reason &why, RGB *pal, BITMAP **image, reader_facts *facts)
{
    if (image) *image = nullptr;
    if (!job.active) return false;
    const long long called = now_ms();
    bool final_look = false;
    for (;;) {
        pump(false);
        const long long now = now_ms();
        bool answered = collect(why, now);
        if (!answered && job.file < 0) {   // the caller's descriptor could not be kept
            why = bmp_reason::read_failed;
            answered = true;
        }
        // Waiting with no end: a start that failed since the job came is its answer.
        if (!answered && wait_ms < 0 && !job.sent && start_error && start_failed_at >= job.begun) {
            why = bmp_reason::no_reader;
            answered = true;
        }
        if (answered) {
            const bool shows = why == bmp_reason::none;
            if (shows && pal)
                for (int k = 0; k < 256; k++)
                    pal[k] = {got.palette[k][0], got.palette[k][1], got.palette[k][2], got.palette[k][3]};
            if (job.from_reader && facts) fill_facts(got, *facts);
            if (shows && image) {
                *image = bitmap_of(got, current.rows.rows);
                if (!*image) why = bmp_reason::reader_failed;
            }
            // One that said it ends (its colour transform was cut short) is
            // not given the next job, however soon that comes.
            if (job.from_reader && got.ends) drop(current);
            // A replacement is asked for by the next call, not on the answer's path.
            end_job();
            return true;
        }
        // Every call polls at least once, however short its wait, and looks
        // again after it.
        if (final_look) return false;
        long wait = look_ms;
        if (wait_ms >= 0) {
            const long long left = called + wait_ms - now;
            if (left <= look_ms) {
                wait = long(std::max<long long>(0, left));
                final_look = true;
            }
        }
        pollfd p[2];
        nfds_t count = 0;
        if (job.sent && !job.ended_at) p[count++] = {current.sock, POLLIN, 0};
        if (spawner && (spawner.asked || job.ended_at)) p[count++] = {spawner.sock, POLLIN, 0};
        if (job.sent && !job.ended_at && wait > 0 && busy_wait_pays()) {
            const long long began = now_us(), until = std::min(job.sent_us + answer_spin_us, began + wait * 1000);
            int ready;
            while ((ready = poll(p, count, 0)) == 0 && now_us() < until) sched_yield();
            if (ready < 0 && errno == EINTR) return false;
            if (ready > 0) continue;
            wait = std::max(0L, wait - long((now_us() - began) / 1000));
        }
        // A signal caught ends the wait: the caller has something to do.
        if (poll(p, count, int(wait)) < 0 && errno == EINTR) return false;
    }
}
