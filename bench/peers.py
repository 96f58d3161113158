"""Times one change's whole job, a BMP file on disk to a 128x128
nearest-neighbour picture in memory, through the program's own path (the
reader process) beside the same decode in-process and the peers: stb_image,
SDL2_image, Pillow and the game library's load_bitmap with stretch_blit.

The images are written here into a scratch directory and deleted after.
bench/peers.cpp does the C++ contenders and bench/peers_pillow.py Pillow's,
each in a process of its own, started anew for every round (where the
system places a process and its readers moves its figures for its whole
life); a third copy of peers.cpp runs with bench/unconfined.cpp preloaded,
to time the reader with no system call filter. Every contender's page cache is warm: each file is
read before the rounds. In every round each contender does each image once,
in an order that turns round from round to round, as a batch of jobs long
enough to time (its mean is the round's figure); medians over the rounds,
with min and max, and ratios to the program's path taken within each round.
It reports; it asserts nothing."""

import argparse
import datetime
import json
import math
import re
import os
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import bmpfile  # noqa: E402  (the project's one writer of BMP files)

SIDE = 128               # every job ends in a SIDE x SIDE picture
BATCH_US = 30000         # a batch lasts about this long, so that a clock's step is lost in it
BATCH_MAX = 200

# name: (what it is, width, height, form); --images picks some.
IMAGES = {
    "128": ("128x128, 24-bit", 128, 128, "rgb"),
    "1024": ("1024x1024, 24-bit", 1024, 1024, "rgb"),
    "4032x3024": ("4032x3024, 24-bit", 4032, 3024, "rgb"),
    "16384": ("16384x16384, 24-bit", 16384, 16384, "rgb"),
    "pal8": ("1024x1024, 8-bit palette", 1024, 1024, "pal8"),
    "rle8": ("1024x1024, RLE8", 1024, 1024, "rle8"),
}
BIG = {"16384"}          # seconds a job for the peers: only in the first --big-rounds rounds
PATH = "reader"
NEAR = 3                 # levels a channel may differ by in the same picture: the game library keeps a
                         # palette's colours in 6 bits          # the program's own path, which every ratio is taken against

# name: (worker, title), in the table's order.
CONTENDERS = {
    "reader": ("program", "through the reader (the program's path)"),
    "inprocess": ("program", "the same decode in-process"),
    "stb": ("program", "stb_image"),
    "sdl": ("program", "SDL2_image"),
    "pillow": ("pillow", "Pillow"),
    "allegro": ("program", "`load_bitmap` + `stretch_blit`"),
}
PEERS = ("stb", "sdl", "pillow", "allegro")

# Rows of the reader alone, at 128x128: (contender, worker, title, most jobs a batch).
READER_ROWS = {
    "settled": ("settled", "program", "a warm change once the helpers are asleep (each job waits for that, as "
                "the two rows of a replaced reader do: what a replacement adds is taken against this row)", 20),
    "abandoned": ("abandoned", "program", "a reader replaced: a read of the file abandoned for a newer one, "
                  "its reader killed (timed from the first send)", 20),
    "killed": ("killed", "program", "a reader replaced: its idle reader killed (SIGKILL, as the kernel's "
               "out-of-memory killer does) just before the change", 5),
    "unconfined": ("reader", "unconfined", "through the reader with no system call filter (libseccomp's "
                   "seccomp_load refused by the preload bench/unconfined.cpp)", BATCH_MAX),
}
REPLACED = ("abandoned", "killed")
SETTLED = ("settled", "128")
FLOOR = "floor"          # the exchange's floor: a 64 KB answer with a descriptor passed


# ---------------------------------------------------------------- images

def design(x, y):
    """The 128x128 picture every image is made of, RGB, y = 0 at the top."""
    return (x * 2 & 255, y * 2 & 255, (x + y) & 255)


def index(x, y):
    """The palette index of the design's pixel, for the 8-bit files."""
    return (x + 2 * y) & 255


PALETTE = [((i * 3) & 255, (255 - i) & 255, (i * 7) & 255) for i in range(256)]


def spans(n):
    """How many of n pixels (or rows) show each of the design's 128."""
    got = [0] * SIDE
    for k in range(n):
        got[k * SIDE // n] += 1
    return got


def write_image(path, w, h, form):
    """The design stretched to w x h: a stored row is made once for each of
    the design's rows and written for every row that shows it, bottom row
    first, so that even 805 MB take seconds. Synced, so that its write-back
    does not fall into the rounds."""
    across, down = spans(w), spans(h)
    if form == "rgb":
        bits, pal, compression = 24, b"", 0
        rows = [b"".join(bytes(design(x, y)[::-1]) * across[x] for x in range(SIDE)) for y in range(SIDE)]
        rows = [r + bytes(-len(r) % 4) for r in rows]
    elif form == "pal8":
        bits, pal, compression = 8, bmpfile.palette(PALETTE), 0
        rows = [b"".join(bytes([index(x, y)]) * across[x] for x in range(SIDE)) for y in range(SIDE)]
        rows = [r + bytes(-len(r) % 4) for r in rows]
    else:   # rle8: a run of each index, then the row's end
        bits, pal, compression = 8, bmpfile.palette(PALETTE), 1
        assert max(across) <= 255
        rows = [b"".join(bytes([across[x], index(x, y)]) for x in range(SIDE)) + b"\0\0" for y in range(SIDE)]
    body = sum(len(rows[y]) * down[y] for y in range(SIDE)) + (2 if form == "rle8" else 0)
    with open(path, "wb", buffering=0) as f:
        f.write(bmpfile.headers(w, h, bits, compression, palette=pal, pixels=body))
        for y in reversed(range(SIDE)):
            f.write(rows[y] * down[y])
        if form == "rle8":
            f.write(b"\0\1")   # the bitmap's end
        os.fsync(f.fileno())


# ---------------------------------------------------------------- workers

class Worker:
    """A process that answers one command a line (bench/peers.cpp's)."""

    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        got = self.proc.stdout.readline()
        if not got:
            sys.exit(f"peers: the worker ended at: {line}")
        return got.rstrip("\n")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def close_workers(workers):
    for w in workers.values():
        w.close()


def timed(answer):
    """µs a job, or None with the reason (and when it was given, if told)."""
    if answer.startswith("ok "):
        return float(answer.split()[1]), None
    why = answer.removeprefix("refused ")
    after = re.fullmatch(r"(.*) \(after ([0-9.]+) us\)", why)
    return None, (f"{after[1]}, after {ms_text(float(after[2]))} ms" if after else why)


# ---------------------------------------------------------------- measuring

def less(m, row, base):
    """A row's figures less the base row's, round by round."""
    return [t - b for t, b in zip(m["times"][row], m["times"][base]) if t is not None and b is not None]


def items_of(images):
    """(row, contender, worker, image or None, most jobs a batch)."""
    items = [((c, i), c, CONTENDERS[c][0], i, BATCH_MAX) for i in images for c in CONTENDERS]
    if "128" in images:
        items += [((r, "128"), c, w, "128", most) for r, (c, w, _, most) in READER_ROWS.items()]
    items.append(((FLOOR, None), FLOOR, "program", None, BATCH_MAX * 10))
    return items


def command(contender, image, jobs, files):
    if contender == FLOOR:
        return f"floor {jobs}"
    return f"run {contender} {jobs} {files[image]}"


def measure(a, images, files, start_workers):
    """Every round in fresh worker processes: where the system places a
    process and its readers moves its figures by up to a third for its
    whole life, so the medians are taken over placements too."""
    items = items_of(images)
    jobs, refused = {}, {}
    workers = start_workers()
    # Warm: each file in the page cache, each contender's code and buffers;
    # the second job sizes the batches.
    for f in files.values():
        with open(f, "rb") as src:
            while src.read(1 << 24):
                pass
    for row, c, w, i, most in items:
        workers[w].ask(command(c, i, 1, files))
        us, why = timed(workers[w].ask(command(c, i, 1, files)))
        if us is None:
            refused[row] = why
            jobs[row] = 1
        else:
            jobs[row] = max(1, min(most, math.ceil(BATCH_US / max(us, 1.0))))
        print(f"warm: {row[0]} {row[1] or ''}: " + (f"{us:.0f} µs, batches of {jobs[row]}" if us is not None
                                                    else f"refused: {why}"), file=sys.stderr)

    got = {row: [] for row, *_ in items}
    small = min(images, key=lambda i: IMAGES[i][1] * IMAGES[i][2])
    for r in range(a.rounds):
        if r:
            close_workers(workers)
            workers = start_workers()
            # Each contender's first job in the new processes, untimed.
            for row, c, w, i, _ in items:
                if i in (small, None):
                    workers[w].ask(command(c, i, 1, files))
        turn = r * len(items) // a.rounds
        for row, c, w, i, _ in items[turn:] + items[:turn]:
            if i in BIG and r >= a.big_rounds:
                continue
            us, why = timed(workers[w].ask(command(c, i, jobs[row], files)))
            got[row].append(us)
            if why:
                refused[row] = why
        print(f"round {r + 1}/{a.rounds} done", file=sys.stderr)

    # Whether every contender made the same picture as the program's path.
    agree = {}
    for i in images:
        picks = {}
        for c, (w, _) in CONTENDERS.items():
            if (c, i) in refused:
                continue
            out = os.path.join(os.path.dirname(files[i]), f"pick-{c}-{i}.rgb")
            if workers[w].ask(f"pick {c} {files[i]} {out}") == "ok":
                with open(out, "rb") as f:
                    picks[c] = f.read()
        if PATH in picks:
            mine = picks[PATH]
            for c, p in picks.items():
                same = sum(max(abs(u - v) for u, v in zip(mine[k:k + 3], p[k:k + 3])) <= NEAR
                           for k in range(0, len(mine), 3)) if len(p) == len(mine) else 0
                agree[(c, i)] = same / (SIDE * SIDE)
    seccomp = {w: workers[w].ask("readers").split(maxsplit=1)[1] for w in ("program", "unconfined")}
    close_workers(workers)
    return dict(times=got, jobs=jobs, refused=refused, agree=agree, seccomp=seccomp)


# ---------------------------------------------------------------- report

def ms_text(us):
    if us is None:
        return "n/a"
    ms = us / 1000.0
    return f"{ms:.3f}" if ms < 1 else f"{ms:.2f}" if ms < 10 else f"{ms:.1f}" if ms < 100 else f"{ms:.0f}"


def spread(values):
    got = [v for v in values if v is not None]
    return (statistics.median(got), min(got), max(got)) if got else None


def ratio(m, top, bottom):
    """Median over rounds of top / bottom, both measured in the round."""
    pairs = [(t, b) for t, b in zip(m["times"].get(top, []), m["times"].get(bottom, []))
             if t is not None and b is not None]
    return statistics.median(t / b for t, b in pairs) if pairs else None


def cell(m, row):
    s = spread(m["times"].get(row, []))
    if s is None:
        return "refused: " + m["refused"].get(row, "not run")
    return f"{ms_text(s[0])} ({ms_text(s[1])}–{ms_text(s[2])})"


def versions():
    def of(pkg):
        done = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True, text=True)
        return done.stdout.strip() or "?"
    return (f"stb_image from libstb-dev {of('libstb-dev')}, SDL2_image {of('libsdl2-image-2.0-0')}, "
            f"Pillow {of('python3-pil')}, Allegro {of('liballegro4.4')}")


def report(a, images, m, started, load_before, load_after):
    lines = []
    put = lines.append
    med = {row: (spread(v) or (None,))[0] for row, v in m["times"].items()}
    put("# cuboide benchmark: one change, the program beside its peers")
    put("")
    put(f"Run {started:%Y-%m-%d %H:%M} UTC: `{a.command}`.")
    put(f"Machine: {os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))}); load average (1, 5, 15 min) "
        f"{', '.join(f'{x:.1f}' for x in load_before)} at the start, "
        f"{', '.join(f'{x:.1f}' for x in load_after)} at the end. {versions()}.")
    put(f"The whole job of one change: a BMP file on disk, page cache warm, to a {SIDE}x{SIDE} picture in "
        f"memory by nearest-neighbour sampling. {a.rounds} round{'s' if a.rounds > 1 else ''}"
        + (f" (the 16384x16384 image in the first {min(a.big_rounds, a.rounds)})" if BIG & set(images) else "")
        + f", each in processes started for it, every contender doing every image once a round, in an order "
        f"that turns from round to round, as a batch of about {BATCH_US // 1000} ms or one job, whichever is longer; a round's "
        f"figure is its batch's mean. Medians over the rounds, min and max in brackets, ms; ratios to the "
        f"program's path taken within each round.")
    put("")
    put("| image | " + " | ".join(t for _, t in CONTENDERS.values()) + " |")
    put("|---|" + "---:|" * len(CONTENDERS))
    for i in images:
        put(f"| {IMAGES[i][0]} | " + " | ".join(cell(m, (c, i)) for c in CONTENDERS) + " |")
    put("")
    put("Each contender's time over the program's path's (above 1: the program is ahead):")
    put("")
    put("| image | " + " | ".join(t for _, t in CONTENDERS.values()) + " |")
    put("|---|" + "---:|" * len(CONTENDERS))
    for i in images:
        cells = []
        for c in CONTENDERS:
            r = ratio(m, (c, i), (PATH, i))
            cells.append("n/a" if r is None else f"{r:.2f}" if r < 10 else f"{r:.0f}")
        put(f"| {IMAGES[i][0]} | " + " | ".join(cells) + " |")

    put("")
    put("| the reader alone, 128x128 24-bit | ms | / a warm change through the reader | "
        "added to the change, ms (a replaced reader: to the settled change) |")
    put("|---|---:|---:|---:|")
    warm = (PATH, "128")
    if "128" in images:
        put(f"| a warm change through the reader (the program's path) | {cell(m, warm)} | 1.00 | |")
        for r, (_, _, title, _) in READER_ROWS.items():
            row = (r, "128")
            rt = ratio(m, row, warm)
            added = None
            base = SETTLED if r in REPLACED else warm
            if spread(m["times"][row]) and spread(m["times"][base]):
                diffs = less(m, row, base)
                added = statistics.median(diffs) if diffs else None
            put(f"| {title} | {cell(m, row)} | {'n/a' if rt is None else f'{rt:.2f}'} | "
                f"{'n/a' if added is None else ms_text(added)} |")
    put(f"| the bare exchange: a {SIDE * SIDE * 4 // 1024} KB answer to a job that brings a descriptor, "
        f"between two processes (SOCK_SEQPACKET) | {cell(m, (FLOOR, None))} | "
        + (f"{ratio(m, (FLOOR, None), warm):.2f}" if "128" in images and ratio(m, (FLOOR, None), warm) else "n/a")
        + " | |")
    put("")
    put(f"The system call filter's modes (/proc's Seccomp) of the helper processes, the spawner and its "
        f"readers: {m['seccomp']['program']} as shipped, {m['seccomp']['unconfined']} with the preload"
        + ("" if "2" in m["seccomp"]["program"] else
           "; no filter is in force in this build, so the two reader rows compare like with like") + ".")

    # What the goals ask, from the figures above.
    put("")
    put("| goal | measured | |")
    put("|---|---|---|")
    if "128" in images:
        r = ratio(m, warm, ("inprocess", "128"))
        if r is not None:
            put(f"| at 128x128, a change through the reader within 1.3x of the same decode in-process | "
                f"{r:.2f}x | {'met' if r <= 1.3 else '**missed**'} |")
        for k in REPLACED:
            diffs = less(m, (k, "128"), SETTLED)   # what a replaced reader added to a change
            if diffs:
                d = statistics.median(diffs) / 1000
                put(f"| {READER_ROWS[k][2].split(': ', 1)[1]}: at most 0.2 ms added | {d:.2f} ms | "
                    f"{'met' if d <= 0.2 else '**missed**'} |")
            else:
                put(f"| {READER_ROWS[k][2].split(': ', 1)[1]}: at most 0.2 ms added | refused: "
                    f"{m['refused'].get((k, '128'), 'not run')} | **missed** |")
        r = ratio(m, warm, ("unconfined", "128"))
        if r is not None:
            put(f"| the filter's cost, a warm change with it / without it: within a few percent | {r:.3f}x | |")
    # The lead over the fastest peer: for the 24-bit sizes from 1024 up,
    # and apart for the other forms.
    def least_lead(which):
        leads = []
        for i in which:
            got = [g for g in (ratio(m, (c, i), (PATH, i)) for c in PEERS) if g is not None]
            if got:
                leads.append((min(got), i))
        return min(leads) if leads else None

    plain = [i for i in images if IMAGES[i][3] == "rgb" and IMAGES[i][1] >= 1024]
    forms = [i for i in images if IMAGES[i][3] != "rgb"]
    for which, goal in ((plain, "from 1024x1024 up, 24-bit, ahead of every peer"),
                        (forms, "the 8-bit palette and RLE8 files, ahead of every peer")):
        least = least_lead(which)
        if least:
            put(f"| {goal} | the least lead {least[0]:.2f}x, at {IMAGES[least[1]][0]} | "
                f"{'met' if least[0] > 1 else '**missed**'} |")

    differ = [f"{CONTENDERS[c][1]} at {IMAGES[i][0]}: {share * 100:.1f}%" for (c, i), share in m["agree"].items()
              if share < 1]
    put("")
    put(f"Every contender's {SIDE}x{SIDE} picture was compared with the program's path's, pixel by pixel, "
        f"each channel within {NEAR} levels of 255 (Allegro keeps a palette's colours in 6 bits): "
        + ("all the same." if not differ else "the same but for these, the share of pixels equal (some contenders "
           "sample at a pixel's centre, others at its corner, which for a side that is no multiple of 128 picks "
           "a neighbouring pixel now and then): " + "; ".join(differ) + "."))
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--peers", action="store_true", help=argparse.SUPPRESS)   # bench.sh's choice of this part
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--big-rounds", type=int, default=3, help="rounds of the 16384x16384 image (default 3)")
    ap.add_argument("--images", default=",".join(IMAGES), help="which images, of " + ",".join(IMAGES))
    ap.add_argument("--scratch", default=None, help="where the images are written (default: the temp dir)")
    ap.add_argument("--plots", default="docs", help="where the figure goes (default: docs)")
    ap.add_argument("--command", default=None, help=argparse.SUPPRESS)
    a = ap.parse_args()
    # Ended from outside, it still deletes its scratch directory on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench: ended by SIGTERM"))
    images = [i for i in a.images.split(",") if i]
    if a.rounds < 1 or a.big_rounds < 1 or not images or any(i not in IMAGES for i in images):
        sys.exit("peers: --rounds and --big-rounds at least 1; --images of " + ",".join(IMAGES))
    a.command = a.command or " ".join(shlex.quote(x) for x in sys.argv)
    build = os.path.abspath(a.build)
    exe = os.path.join(build, "bench", "cuboide_peers")

    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = os.getloadavg()
    with tempfile.TemporaryDirectory(prefix="bench-peers-", dir=a.scratch) as root:
        files = {}
        for i in images:
            what, w, h, form = IMAGES[i]
            files[i] = os.path.join(root, f"{i}.bmp")
            write_image(files[i], w, h, form)
            print(f"peers: wrote {what}, {os.path.getsize(files[i]) / 1e6:.1f} MB", file=sys.stderr)
        unconfined = dict(os.environ, LD_PRELOAD=os.path.join(build, "bench", "libunconfined.so"))
        got = measure(a, images, files, lambda: {
            "program": Worker([exe]), "pillow": Worker(["/usr/bin/python3", os.path.join(HERE, "peers_pillow.py")]),
            "unconfined": Worker([exe], env=unconfined)})
    load_after = os.getloadavg()
    text = report(a, images, got, started, load_before, load_after)
    with open(a.out, "w") as f:
        f.write(text)
    with open(os.path.splitext(a.out)[0] + ".json", "w") as f:
        json.dump({"images": images, "times": {f"{r}@{i}": v for (r, i), v in got["times"].items()},
                   "refused": {f"{r}@{i}": v for (r, i), v in got["refused"].items()}}, f)
    import plots  # here, so that a run without matplotlib fails only after its table is saved
    path = plots.draw_peers(a.plots, images, {k: v for k, v in IMAGES.items()}, CONTENDERS, got["times"],
                            f"{started:%Y-%m-%d %H:%M} UTC, {a.command}")
    print(f"peers: drew {path}", file=sys.stderr)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
