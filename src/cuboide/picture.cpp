#include "picture.h"

#include "system/image_file.h"
#include "watch/file_watch.h"
#include "reader/reader_process.h"

#include <allegro.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

using steady = std::chrono::steady_clock;

// How long a frame waits for the file thread's answer to its refresh. An
// ordinary file is looked at and read in under a millisecond and so shows
// on the next frame; this leaves a margin for a loaded machine while a frame
// that waits it all still keeps the display above 25 frames a second.
constexpr std::chrono::milliseconds bound{25};

// How long the library's shutdown waits for a bitmap the file thread is
// making: the longest a refresh spends in the reader's answer and more.
constexpr std::chrono::milliseconds library_done{8 * bound};

// ---------------------------------------------------------------- the mailbox

// What the frame and the file thread exchange. The lock is held only while
// this is copied, never across a call into the system.
struct mailbox {
    std::mutex lock;
    std::condition_variable asked_cv, answered_cv, library_cv;
    unsigned long asked = 0;      // refreshes the frames asked for
    unsigned long taken_up = 0;   // the last the file thread began
    unsigned long answered = 0;   // the last it answered
    steady::time_point deadline;  // when the frame that asked last stops waiting
    // The answers not yet taken by a frame, as one: a new picture, a
    // refusal, or nothing new.
    picture_state state = picture_state::unchanged;
    BITMAP *image = nullptr;
    RGB pal[256] = {};
    bool ending = false;          // the library shuts down: no more bitmaps
    bool in_library = false;      // the file thread is in a call that makes or frees one
};

// Made at the first refresh and never freed: a file thread held up in the
// system may still use it while the process ends.
mailbox *box;
bool thread_running;

// The file thread's calls that may use the game library (the reader's
// answer becomes a bitmap; a bitmap freed) happen only before it shuts
// down, and it waits for one in progress.
class library_use {
public:
    explicit library_use(mailbox &b) : b_(b)
    {
        const std::lock_guard<std::mutex> l(b_.lock);
        ok_ = !b_.ending;
        b_.in_library = ok_;
    }
    ~library_use()
    {
        if (!ok_) return;
        {
            const std::lock_guard<std::mutex> l(b_.lock);
            b_.in_library = false;
        }
        b_.library_cv.notify_all();
    }
    library_use(const library_use &) = delete;
    library_use &operator=(const library_use &) = delete;
    bool ok() const { return ok_; }

private:
    mailbox &b_;
    bool ok_;
};

// ---------------------------------------------------------------- the file thread's refresh

// What the file last looked like, and what it then was: shown (so
// unchanged while nothing says otherwise) or refused.
struct last_look {
    bool whole = false;     // read to the end with nothing written to it meanwhile
    bool racy = false;      // its stamp could stay the same through a change to come
    bool watched = false;   // read while the system told the file's changes
    image_stamp stamp{};
    picture_state answer = picture_state::refused;
};

// The read the reader is at, while it is: the file as it was opened, and
// what the watch had told of it when the read began.
struct pending_read {
    std::unique_ptr<image_file> file;
    bool watched = false;
    unsigned long told = 0;
};

// All the file thread keeps from one refresh to the next.
struct looker {
    explicit looker(mailbox &b) : box(b) {}
    mailbox &box;
    file_watch *watch = nullptr;
    last_look last;
    pending_read reading;
};

// Whether the file is the one last read: nothing was told of it and its
// stamp stayed. Where the system tells nothing, only a stamp that was not
// racy is trusted.
bool as_last_read(const looker &s, const image_file &f, watch_news news)
{
    const last_look &last = s.last;
    if (news != watch_news::unchanged || !last.whole || !(f.stamp == last.stamp)) return false;
    return (last.watched && file_watch_reports(s.watch)) || !last.racy;
}

// Whether the file's stamp moved since the last read, which the watch
// reported, with nothing told of it.
bool moved_untold(const looker &s, const image_file &f, watch_news news)
{
    const last_look &last = s.last;
    return news == watch_news::unchanged && last.whole && last.watched && file_watch_reports(s.watch) &&
           !(f.stamp == last.stamp);
}

void abandon(looker &s)
{
    if (!s.reading.file) return;
    s.reading.file.reset();
    reader_abandon();
}

int ms_until(steady::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? int(left) : 0;
}

// The answer for the file being read, once the reader has it, waiting for
// it at most until the frame stops waiting; meanwhile the picture before
// stays.
picture_state take(looker &s, steady::time_point deadline, BITMAP **image, RGB *pal)
{
    const library_use use(s.box);
    if (!use.ok()) return picture_state::unchanged;
    bmp_reason why;
    if (!reader_take(ms_until(deadline), why, pal, image)) return picture_state::unchanged;
    const std::unique_ptr<image_file> f = std::move(s.reading.file);
    // A file written while it was read may have given half of each; the
    // next refresh reads it again.
    const bool whole = image_unchanged_since_open(*f) && file_watch_told(s.watch) == s.reading.told;
    if (!whole && *image) {
        destroy_bitmap(*image);
        *image = nullptr;
    }
    const bool shows = why == bmp_reason::none && whole;
    s.last = {whole, f->racy, s.reading.watched, f->stamp, shows ? picture_state::unchanged : picture_state::refused};
    return shows ? picture_state::changed : picture_state::refused;
}

// One refresh: looks at the image file and reads it again if it changed.
picture_state look(looker &s, steady::time_point deadline, BITMAP **image, RGB *pal)
{
    *image = nullptr;
    if (!s.watch) s.watch = file_watch_start(image_name);
    const watch_news news = file_watch_look(s.watch);
    // Half old, half new until its writer is done: the last picture stays,
    // and a read begun before is of no use.
    if (news == watch_news::being_written) {
        abandon(s);
        return s.last.answer;
    }
    const bool watched = file_watch_reports(s.watch);
    const unsigned long told = file_watch_told(s.watch);

    auto f = std::make_unique<image_file>();
    if (image_open(image_name, *f)) {
        s.last.whole = false;
        abandon(s);
        return picture_state::refused;
    }
    if (s.reading.file) {
        // The file the reader is at, nothing told of it since: its answer
        // may be in, and is only looked for. Only the refresh that sends a
        // read waits for it, so that frames keep their pace while a costly
        // file is read. Anything else has made that read stale.
        if (news == watch_news::unchanged && f->stamp == s.reading.file->stamp)
            return take(s, steady::now(), image, pal);
        abandon(s);
    }
    if (as_last_read(s, *f, news)) return s.last.answer;
    // Moved with nothing told: a write is under way (the system tells of
    // it as it ends) or its writer is one the system does not tell of. The
    // last picture stays until the file is done or has been left alone.
    if (moved_untold(s, *f, news)) {
        file_watch_untold_change(s.watch);
        return s.last.answer;
    }

    // Changed: read anew.
    s.reading = {std::move(f), watched, told};
    reader_send(*s.reading.file);
    return take(s, deadline, image, pal);
}

// An answer joins those the frames have not taken yet: a new picture or a
// refusal replaces what was there; nothing new leaves it. Gives back a
// picture no frame will take.
BITMAP *post(mailbox &b, picture_state state, BITMAP *image, const RGB *pal)
{
    if (state == picture_state::unchanged) return nullptr;
    BITMAP *const superseded = b.image;
    b.state = state;
    b.image = image;
    if (state == picture_state::changed) std::memcpy(b.pal, pal, sizeof b.pal);
    return superseded;
}

void file_thread(mailbox *b)
{
    looker s(*b);
    for (;;) {
        unsigned long job;
        steady::time_point deadline;
        {
            std::unique_lock<std::mutex> l(b->lock);
            b->asked_cv.wait(l, [&] { return b->asked != b->taken_up; });
            job = b->taken_up = b->asked;
            deadline = b->deadline;
        }
        PALETTE pal = {};   // the reader fills only the entries the file has
        BITMAP *image;
        const picture_state state = look(s, deadline, &image, pal);
        BITMAP *superseded;
        {
            const std::lock_guard<std::mutex> l(b->lock);
            superseded = post(*b, state, image, pal);
            b->answered = job;
        }
        b->answered_cv.notify_all();
        // The frame has its answer: what is left is off its path.
        const library_use use(*b);
        if (use.ok()) {
            if (superseded) destroy_bitmap(superseded);
            reader_tend();
        }
    }
}

// The file thread takes none of the signals that end the program: they go
// to the main thread, whose frame finishes as Escape does.
bool start_file_thread(mailbox &b)
{
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = true;
    try {
        std::thread(file_thread, &b).detach();
    } catch (const std::system_error &) {
        started = false;   // tried again at the next refresh; this one is made here
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

}  // namespace

picture_state picture_refresh(BITMAP **image, RGB *pal)
{
    *image = nullptr;
    if (!box) box = new mailbox;
    if (!thread_running) thread_running = start_file_thread(*box);
    mailbox &b = *box;
    if (!thread_running) {
        // No thread could be had: this refresh is made on the frame's own.
        static looker s(b);
        return look(s, steady::now() + bound, image, pal);
    }
    std::unique_lock<std::mutex> l(b.lock);
    // A file thread still at an earlier refresh takes this one up after it;
    // the frame waits only for one that is free to answer at once.
    const bool free = b.answered == b.asked;
    const unsigned long job = ++b.asked;
    const steady::time_point deadline = b.deadline = steady::now() + bound;
    l.unlock();
    b.asked_cv.notify_one();
    l.lock();
    if (free) b.answered_cv.wait_until(l, deadline, [&] { return b.answered >= job; });
    const picture_state state = b.state;
    if (state == picture_state::changed) {
        *image = b.image;
        std::memcpy(pal, b.pal, sizeof b.pal);
    }
    b.state = picture_state::unchanged;
    b.image = nullptr;
    return state;
}

void picture_stop()
{
    if (!box) return;
    std::unique_lock<std::mutex> l(box->lock);
    box->ending = true;
    box->library_cv.wait_for(l, library_done, [] { return !box->in_library; });
}
