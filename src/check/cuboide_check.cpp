// Answers "why does my image not show?": for each BMP file named, prints
// whether the cuboid shows it or the reason it is refused, reading it as
// the program does, with its own image file code and decoder; as sentences
// for the person who made the picture, or as one JSON object per file for
// scripts (which also get what the sentences leave out, such as whether
// the file was rewritten for Allegro's BMP decoder). With --watch it
// stays beside the running program and prints a line, with a digest of
// the picture, each time what the cuboid would show from one file changes,
// and a short one when a save leaves that as it was.
// Exits 1 when any file is refused.

#include <allegro.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "bmp/decoder.h"
#include "file_kind.h"
#include "watch/file_watch.h"
#include "system/image_file.h"
#include "json_text.h"
#include "picture_digest.h"
#include "reader/confine.h"
#include "reader/reader_process.h"

namespace {

// Refusals that come before the decoder or after it, not from it: the file
// could not be opened, or it changed while it was read (the program then
// keeps its last picture and reads it again).
const char not_opened[] = "not_opened";
const char not_regular[] = "not_regular_file";
const char changed_while_read[] = "changed_while_read";
const char changed_words[] = "changed while read: being written?";

// What the program would make of a file.
struct verdict {
    const char *unopened = nullptr;   // why it could not be opened, in the system's words
    bool not_regular = false;         // it is no regular file: unopened says what it is
    bmp_reason why = bmp_reason::none;
    bool changed = false;             // it changed while it was read
    const file_kind *kind = nullptr;  // what it is, when not a BMP
    reader_facts facts;               // what shows, when it does; a refused file's header, when it was read
    std::string digest;               // of the picture that shows
    image_stamp stamp{};              // the file's, as it was opened
    std::string words;                // the reason with the system's words, when it has them
    bool answered = true;             // false when Ctrl-C ended the wait for the reader

    bool shows() const { return !unopened && why == bmp_reason::none && !changed; }
    // The header's facts hold: it was read from the file as it stayed.
    bool header_known() const { return !unopened && !changed && facts.info.header && facts.info.header[0]; }
};

// How often --watch looks for Ctrl-C while it waits for the reader.
constexpr int interrupt_look_ms = 50;

// The decoder's reason, the facts and the picture's digest, or the words of
// why the file could not be opened in `unopened`; `changed` when it did not
// stay as it was while it was read. It is read as the program reads it, in
// a reader process within the same budgets. With `watch`, Ctrl-C while it
// waits for the reader ends the wait unanswered; without, Ctrl-C ends the
// command.
void look_at(const char *name, verdict &v, file_watch *watch)
{
    image_file f;
    if ((v.unopened = image_open(name, f, &v.not_regular))) return;
    v.stamp = f.stamp;
    reader_send(f);
    BITMAP *image = nullptr;
    if (!watch) {
        while (!reader_take(reader_until_answered, v.why, nullptr, &image, &v.facts)) {
        }
    } else {
        while (!reader_take(interrupt_look_ms, v.why, nullptr, &image, &v.facts)) {
            if (file_watch_interrupted()) {
                reader_abandon();
                v.answered = false;
                return;
            }
            if (reader_unstartable()) {
                reader_abandon();
                v.why = bmp_reason::no_reader;
                break;
            }
        }
    }
    if (v.why == bmp_reason::no_reader) v.words = std::string(bmp_text(v.why)) + ": " + reader_unstarted_words();
    const bmp_info &i = v.facts.info;
    if (v.why == bmp_reason::size_out_of_range && i.size_fault != bmp_size_fault::none)
        v.words = std::string(bmp_text(v.why)) + ": " + bmp_size_words(i.size_fault, i.width, i.height, i.compression);
    if (image) v.digest = picture_digest(image);
    destroy_bitmap(image);
    v.changed = !image_unchanged_since_open(f);
}

// What a file the decoder found no BMP in is, by its first bytes, and the
// stamp it had when they were read.
const file_kind *kind_of(const char *name, image_stamp &stamp)
{
    image_file f;
    if (image_open(name, f)) return nullptr;
    stamp = f.stamp;
    unsigned char head[file_kind_head];
    const std::size_t n = f.size < sizeof head ? std::size_t(f.size) : sizeof head;
    if (!f.read(0, head, n)) return nullptr;
    return file_kind_of(head, n, f.size);
}

verdict judge(const char *name, file_watch *watch = nullptr)
{
    verdict v;
    look_at(name, v, watch);
    if (!v.answered) return v;
    if (!v.changed && v.why == bmp_reason::not_a_bmp) {
        image_stamp again{};
        v.kind = kind_of(name, again);
        // Another file by then: its first bytes tell nothing of this one.
        if (!(again == v.stamp)) {
            v.kind = nullptr;
            v.changed = true;
        }
    }
    return v;
}

// The reason's identifier and words, or nullptr for a file that shows.
const char *reason_name(const verdict &v)
{
    if (v.unopened) return v.not_regular ? not_regular : not_opened;
    if (v.changed) return changed_while_read;
    return bmp_name(v.why);
}

const char *reason_words(const verdict &v)
{
    if (v.unopened) return v.unopened;
    if (v.changed) return changed_words;
    if (!v.words.empty()) return v.words.c_str();
    return bmp_text(v.why);
}

// The facts of a shown picture, as its line says them: what the person who
// saved it chose. How the decoder went about it (a rewrite for Allegro's
// BMP decoder) is only in the JSON.
std::string facts(const bmp_info &info)
{
    char buf[512];
    std::string s;
    std::snprintf(buf, sizeof buf, "%ux%u, %u bit%s, %s (%u bytes)", info.width, info.height, info.bits,
                  info.bits == 1 ? "" : "s", info.header, info.header_size);
    s = buf;
    if (info.top_down) s += ", top-down rows";
    if (info.stream) s += std::string(", a ") + info.stream + " inside";
    if (const char *colours = bmp_colour_text(info.colour)) s += std::string(", ") + colours;
    if (info.colour == bmp_colour::profile && info.profile[0]) s += std::string(" (") + info.profile + ")";
    return s;
}

// With the digest, a new picture of the same size and header reads as new.
std::string text_line(const char *name, const verdict &v, bool digest)
{
    if (v.shows())
        return std::string(name) + ": shows on the cuboid: " + facts(v.facts.info) +
               (digest && !v.digest.empty() ? ", picture " + v.digest : "");
    return std::string(name) + ": refused: " + (v.kind ? v.kind->hint : reason_words(v));
}

// With --watch, `time`, and whether this line only says the file was read
// again to the same effect.
std::string json_object(const char *name, const verdict &v, const char *time, bool again)
{
    const bool s = v.shows();
    const bool h = s || v.header_known();   // the header's own fields
    const bmp_info &i = v.facts.info;
    std::string o = "{";
    if (time) o += "\"time\":" + json_string(time) + ",";
    o += "\"file\":" + json_string(name);
    o += ",\"shows\":" + json_bool(s);
    o += ",\"reason\":" + json_string(s ? nullptr : reason_name(v));
    o += ",\"reason_text\":" + json_string(s ? nullptr : reason_words(v));
    o += ",\"kind\":" + json_string(v.kind ? v.kind->name : nullptr);
    o += ",\"hint\":" + json_string(v.kind ? v.kind->hint : nullptr);
    o += ",\"width\":" + json_number(h, i.width);
    o += ",\"height\":" + json_number(h, i.height);
    o += ",\"bits\":" + json_number(h, i.bits);
    o += ",\"header\":" + json_string(h ? i.header : nullptr);
    o += ",\"header_size\":" + json_number(h, i.header_size);
    o += ",\"compression\":" + json_string(h ? i.compression : nullptr);
    o += ",\"top_down\":" + (h ? json_bool(i.top_down) : "null");
    o += ",\"stream\":" + json_string(s ? i.stream : nullptr);
    o += ",\"colour\":" + json_string(s ? bmp_colour_name(i.colour) : nullptr);
    o += ",\"colour_text\":" + json_string(s ? bmp_colour_text(i.colour) : nullptr);
    o += ",\"profile\":" + json_string(s && i.colour == bmp_colour::profile && i.profile[0] ? i.profile : nullptr);
    o += ",\"rewritten\":" + (s ? json_bool(i.rewritten) : "null");
    o += ",\"digest\":" + json_string(s && !v.digest.empty() ? v.digest.c_str() : nullptr);
    if (time) o += ",\"again\":" + json_bool(again);
    return o + "}";
}

void say(const char *name, const verdict &v, bool json)
{
    if (json)
        std::printf("%s\n", json_object(name, v, nullptr, false).c_str());
    else
        std::printf("%s\n", text_line(name, v, false).c_str());
    std::fflush(stdout);
}

// A line of --watch: the local time for a person, UTC in ISO 8601 for a
// script. `again`: the file was saved, and what the cuboid would show is
// what the last line said.
void say_watched(const char *name, const verdict &v, bool json, bool again)
{
    const std::time_t t = std::time(nullptr);
    char text[32], iso[32];
    std::strftime(text, sizeof text, "%H:%M:%S", std::localtime(&t));
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    if (json)
        std::printf("%s\n", json_object(name, v, iso, again).c_str());
    else if (!again)
        std::printf("%s %s\n", text, text_line(name, v, true).c_str());
    else if (v.shows())
        std::printf("%s %s: read again, same picture\n", text, name);
    else
        std::printf("%s %s: read again, still refused: %s\n", text, name, v.kind ? v.kind->hint : reason_words(v));
    std::fflush(stdout);
}

// What a --watch line tells after the one for `before`.
enum class told {
    nothing,   // the same file as it was
    news,      // the cuboid would show something else: another picture, or another reason
    again,     // the file was saved again (its stamp moved), to the same effect
};

told compare(const verdict &before, const verdict &now)
{
    if (text_line("", before, true) != text_line("", now, true)) return told::news;
    return now.stamp == before.stamp ? told::nothing : told::again;
}

// Prints what the cuboid would show from `name` now and whenever that
// changes, until Ctrl-C (0) or until its directory is gone (1).
int watch(const char *program, const char *name, bool json)
{
    file_watch *w = file_watch_start(name);
    file_watch_end_on_interrupt();
    verdict last;
    for (bool first = true;; first = false) {
        verdict v = judge(name, w);
        if (!v.answered) return 0;
        // Changed while it was read: the program keeps its last picture
        // and reads it again, and so does the watch once the writer is
        // done; nothing to tell meanwhile.
        const bool changed = v.changed || !file_watch_quiet(w);
        const told t = first ? told::news : changed ? told::nothing : compare(last, v);
        if (t != told::nothing) {
            if (changed) v.changed = true;
            say_watched(name, v, json, t == told::again);
            last = v;
        }
        switch (file_watch_next(w)) {
        case watch_event::changed: break;
        case watch_event::interrupted: return 0;
        case watch_event::directory_gone:
            std::fprintf(stderr, "%s: %s: its directory is gone\n", program, name);
            return 1;
        }
    }
}

// The version, the layers that confine a reader on this machine and
// those the system does not grant, if any, and the budgets each file is
// read within, everywhere.
void version()
{
    std::printf("cuboide-check %s\n", CUBOIDE_VERSION);
    const unsigned here = confine_layers_here();
    for (const bool in_force : {true, false}) {
        const char *sep = in_force ? "readers confined by: " : "not on this system: ";
        bool any = false;
        for (unsigned k = 0; k < confine_layer_count; k++)
            if (((here >> k) & 1u) == in_force) {
                std::printf("%s%s", sep, confine_layer_names[k]);
                if ((1u << k) == confine_limits)
                    std::printf(" (file size 0, %u descriptors, no processes)", confine_reader_descriptors);
                sep = ", ";
                any = true;
            }
        if (any) std::printf("\n");
    }
    std::printf("each file read within: %d s of CPU, %d s in all, %zu MiB of memory\n", reader_budget_s,
                reader_wall_s, reader_memory_max >> 20);
}

void usage(std::FILE *to, const char *program)
{
    std::fprintf(to,
                 "usage: %s [--json] [--] FILE.bmp...\n"
                 "       %s --watch [--json] [--] FILE.bmp\n"
                 "       %s -h|--help | --version\n"
                 "Says for each BMP file whether the cuboid shows it, and if not, why.\n"
                 "  --json     one JSON object a line for each file (or each change)\n"
                 "  --watch    stay, and print a line each time FILE is saved: what the cuboid\n"
                 "             would show from it, or that it is read again to the same\n"
                 "             effect; Ctrl-C ends it\n"
                 "  -h, --help this help\n"
                 "  --version  the version, and how readers are confined here\n"
                 "After --, names beginning with - are files.\n"
                 "Exit status: 0 all shown, 1 any refused, 2 usage; --watch: 0 on Ctrl-C,\n"
                 "1 when the file's directory goes away.\n",
                 program, program, program);
}

struct options {
    bool json = false, watch = false;
};

// Takes the options out of argv, leaving only the files from argv[1] to
// argv[*argc - 1]. Returns the status to exit with at once, or -1.
int take_options(int *argc, char **argv, options &o)
{
    int files = 1;
    bool more = true;
    for (int a = 1; a < *argc; a++) {
        const char *arg = argv[a];
        if (more && arg[0] == '-') {
            if (std::strcmp(arg, "--") == 0) {
                more = false;
                continue;
            }
            if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
                usage(stdout, argv[0]);
                return 0;
            }
            if (std::strcmp(arg, "--version") == 0) {
                version();
                return 0;
            }
            if (std::strcmp(arg, "--json") == 0) {
                o.json = true;
                continue;
            }
            if (std::strcmp(arg, "--watch") == 0) {
                o.watch = true;
                continue;
            }
            std::fprintf(stderr, "%s: unknown option %s\n", argv[0], arg);
            usage(stderr, argv[0]);
            return 2;
        }
        argv[files++] = argv[a];
    }
    *argc = files;
    if (files < 2 || (o.watch && files != 2)) {
        // What is missing, on a line of its own before the usage.
        if (o.watch && files > 2)
            std::fprintf(stderr, "%s: --watch takes one file\n", argv[0]);
        else if (o.watch)
            std::fprintf(stderr, "%s: --watch needs the file to watch\n", argv[0]);
        else
            std::fprintf(stderr, "%s: no file to check\n", argv[0]);
        usage(stderr, argv[0]);
        return 2;
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    options o;
    const int status = take_options(&argc, argv, o);
    if (status >= 0) return status;
    reader_start();
    // The library, though not a display, as the reader starts it: one that
    // cannot start is told here, once.
    if (install_allegro(SYSTEM_NONE, &errno, nullptr) != 0) {
        std::fprintf(stderr, "%s: cannot start Allegro: %s\n", argv[0], allegro_error);
        return 2;
    }
    set_color_depth(32);
    set_color_conversion(COLORCONV_TOTAL);

    if (o.watch) return watch(argv[0], argv[1], o.json);
    int refused = 0;
    for (int a = 1; a < argc; a++) {
        const verdict v = judge(argv[a]);
        say(argv[a], v, o.json);
        if (!v.shows()) refused++;
    }
    reader_stop();
    return refused ? 1 : 0;
}
END_OF_MAIN()
