"""Runs the program and its benchmark builds by turns on the display that
bench.sh started, and writes a markdown table of what they took.

Every program run is steered by the frame probe (Escape after a fixed
number of frames, each presentation's time, resident memory at chosen
frames, two frames read back to see what was shown) and leaves its peak
resident size through bench/peak.cpp. The images are made here, once, in a
scratch directory, and deleted after: for every side a square 24-bit image
left unchanged, and two of that side that bench/swap.cpp puts in the image
file's place in turn after every frame. The order of the runs turns round
every round, so whatever else loads the machine meanwhile falls on all of
them alike; ratios are taken within each round and their median
reported."""

import argparse
import contextlib
import datetime
import json
import os
import platform
import shlex
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import bmpfile  # noqa: E402  (the project's one writer of BMP files)
import costly  # noqa: E402  (the costly and hostile files the tests use too)

IMAGE_NAME = None     # the image's name, as the build's facts.json gives it
SIDES = (128, 256, 512, 1024, 2048, 4096, 8192, 16384)
BASE = 128          # every side is compared with this one
WARM = 50           # frames left out of the timing: start-up, the first texture
SNAPS = (10, 11)    # read back in every run, so every run pays for them alike
RACY_S = None       # a file changed less than this before it is opened is read again (facts.json)
TARGET_SAME = 1.10
TARGET_TURNS = 1.2  # a frame with a change at 128x128 against one without, in one run
TURN = 100          # frames a turn, in the run that changes the file by turns
TURN_SETTLE = 10    # each turn's first frames, left out of its mean
TARGET_CHANGING = 3.0
TARGET_PEAK_MB = 64


# ---------------------------------------------------------------- runs

def runs_for(sides, against=None):
    """name: (binary, image directory, swapped every frame, what it is). With `against`, another build's
    program too, at 128x128, unchanged and changed every frame."""
    runs = {}
    for s in sides:
        runs[f"same:{s}"] = ("cuboide", f"same-{s}", False, f"program, {s}x{s} unchanged")
    for s in sides:
        runs[f"swap:{s}"] = ("cuboide", f"swap-{s}", True, f"program, {s}x{s} changed every frame")
    runs["v5"] = ("cuboide", "v5", False, "program, 128x128 with a 124-byte BITMAPV5HEADER")
    runs["swap:profiled"] = ("cuboide", "swap-profiled", True,
                             "program, 128x128 V5 with an embedded ICC profile, changed every frame")
    runs["floor"] = ("cuboide_floor", f"same-{BASE}", False, "floor: one texture, never refreshed")
    runs["unchecked"] = ("cuboide_literal", f"same-{BASE}", False, "unchecked refresh, textures kept")
    runs["turns"] = ("cuboide", f"swap-{BASE}", True,
                     f"program, 128x128 changed after every frame and left alone, by turns of {TURN} frames")
    runs["nocache"] = ("cuboide_nocache", f"swap-{BASE}", True,
                       "build that decodes every frame, 128x128 changed every frame")
    runs["held"] = ("cuboide", "held", False,
                    f"program, 128x128 unchanged, its file system not answering from frame {ONCE_AT} on")
    runs["once:plain"] = ("cuboide", "once-plain", False,
                          f"program, 128x128 unchanged, then another 128x128 put in place at frame {ONCE_AT}")
    for c, (what, _) in COSTLY.items():
        runs[f"costly:{c}"] = ("cuboide", f"costly-{c}", True, f"program, {what}, changed every frame")
        runs[f"once:{c}"] = ("cuboide", f"once-{c}", False,
                             f"program, 128x128 unchanged, then {what} put in place at frame {ONCE_AT}")
    if against:
        program = os.path.join(against, "cuboide")
        runs[f"against:same:{BASE}"] = (program, f"same-{BASE}", False, f"{program}, 128x128 unchanged")
        runs[f"against:swap:{BASE}"] = (program, f"swap-{BASE}", True, f"{program}, 128x128 changed every frame")
    return runs


MAIN = [f"same:{BASE}", "floor", "unchecked"]

# Costly and hostile files, each a few kB over a sparse hole or a small
# stream of a vast picture: swapped in every frame, and put in place once,
# at frame ONCE_AT of a 128x128 run.
ONCE_AT = 100
BOUND_MS = 25       # the longest a refresh waits for a changed file's picture
# While a costly file put in once is read, or the file thread is held in a
# look at the image, the frames keep the pace of those after a 128x128 file
# put in once within this factor: a refresh only looks for the answer of a
# read in progress, and waits for no file thread that is busy.
PACE_WHILE_READ = 4.0


COSTLY = {
    "one-bit": ("a 1-bit file of one palette entry over a 4 GB hole (past the read budget)",
                costly.one_bit_short_palette),
    "rle8": ("RLE8 end-of-line codes over a 4 GB hole (seconds)", costly.rle8_end_of_lines),
    "png": ("an 8192x8192 PNG inflating from a few hundred kB", costly.png_inflating_far),
    "profile": ("a profile claiming 4 GB over a hole", costly.profile_claiming_gigabytes),
}
COSTLY_COLOUR = (40, 90, 200)


# ---------------------------------------------------------------- images

def design(x, y):
    """The 128x128 picture every image is made of, RGB, y = 0 at the top."""
    return (x * 2 & 255, y * 2 & 255, (x + y) & 255)


def icc_profile():
    """A small ICC v2 display profile: sRGB's primaries (adapted to D50) and a
    gamma of 2.2, enough for LittleCMS to build a real transform from."""
    def s15(v):
        return struct.pack(">i", round(v * 65536))

    def xyz(x, y, z):
        return b"XYZ " + bytes(4) + s15(x) + s15(y) + s15(z)

    curve = b"curv" + bytes(4) + struct.pack(">IH", 1, 0x0233) + bytes(2)
    text = b"bench profile\0"
    desc = b"desc" + bytes(4) + struct.pack(">I", len(text)) + text + bytes(4 + 4 + 2 + 1 + 67)
    tags = [(b"desc", desc), (b"wtpt", xyz(0.9642, 1.0, 0.8249)),
            (b"rXYZ", xyz(0.4361, 0.2225, 0.0139)), (b"gXYZ", xyz(0.3851, 0.7169, 0.0971)),
            (b"bXYZ", xyz(0.1431, 0.0606, 0.7141)),
            (b"rTRC", curve), (b"gTRC", curve), (b"bTRC", curve)]
    at = 128 + 4 + 12 * len(tags)
    table, data = b"", b""
    for sig, body in tags:
        body += bytes(-len(body) % 4)
        table += sig + struct.pack(">II", at + len(data), len(body))
        data += body
    size = at + len(data)
    head = (struct.pack(">I", size) + bytes(4) + struct.pack(">I", 0x02100000) + b"mntrRGB XYZ " + bytes(12)
            + b"acsp" + bytes(24) + struct.pack(">I", 0) + s15(0.9642) + s15(1.0) + s15(0.8249) + bytes(48))
    assert len(head) == 128
    return head + struct.pack(">I", len(tags)) + table + data


PROFILE = icc_profile()


def bmp_head(side, header=40, profile=b""):
    """File and info header of a side x side 24-bit uncompressed BMP, rows
    bottom-up; a V5 header's profile, when given, follows the pixels."""
    body = side * side * 3
    info = bmpfile.info_header(side, side, 24, 0, body, size=header)
    if header == 124:
        info += struct.pack("<4I", 0, 0, 0, 0)        # masks, unused without bit fields
        info += struct.pack("<I", 0x4D424544 if profile else 0x73524742)   # 'MBED' or 'sRGB'
        info += bytes(36 + 12)                        # end points and gamma, unused here
        info += struct.pack("<4I", 4, header + body if profile else 0, len(profile), 0)   # intent: pictures
    assert len(info) == header
    offset = 14 + len(info)
    return bmpfile.file_header(offset + body + len(profile), offset) + info


def write_image(path, side, inverse=False, header=40, profile=b""):
    """The design scaled up side/128 times by repeating its pixels and rows:
    one stored row is built for each row of the design and written side/128
    times over in one block, so even the 805 MB of 16384x16384 take seconds.
    Synced, so that its write-back does not fall into the runs."""
    rep = side // 128
    with open(path, "wb", buffering=0) as f:
        f.write(bmp_head(side, header, profile))
        for y in reversed(range(128)):          # bottom row first
            row = bytearray()
            for x in range(128):
                bgr = bytes(design(x, y)[::-1])
                if inverse:
                    bgr = bytes(255 - c for c in bgr)
                row += bgr * rep
            f.write(bytes(row) * rep)           # side*3 bytes a row: no padding
        f.write(profile)
        os.fsync(f.fileno())


def make_images(root, sides):
    """A directory for each kind of file, the unchanged one in place. The
    changing file's image starts as a link to the first of its two."""
    for s in sides:
        same, swap = os.path.join(root, f"same-{s}"), os.path.join(root, f"swap-{s}")
        os.makedirs(same)
        os.makedirs(swap)
        begun = time.monotonic()
        write_image(os.path.join(same, IMAGE_NAME), s)
        write_image(os.path.join(swap, "first.bmp"), s)
        write_image(os.path.join(swap, "second.bmp"), s, inverse=True)
        print(f"images {s}x{s}: 3 x {file_mb(s):.1f} MB in {time.monotonic() - begun:.1f} s", file=sys.stderr)
    os.makedirs(os.path.join(root, "v5"))
    write_image(os.path.join(root, "v5", IMAGE_NAME), BASE, header=124)
    profiled = os.path.join(root, "swap-profiled")
    os.makedirs(profiled)
    write_image(os.path.join(profiled, "first.bmp"), BASE, header=124, profile=PROFILE)
    write_image(os.path.join(profiled, "second.bmp"), BASE, inverse=True, header=124, profile=PROFILE)
    os.makedirs(os.path.join(root, "held"))
    write_image(os.path.join(root, "held", IMAGE_NAME), BASE)
    os.makedirs(os.path.join(root, "once-plain"))
    write_image(os.path.join(root, "once-plain", IMAGE_NAME), BASE)
    write_image(os.path.join(root, "once-plain", "costly.bmp"), BASE, inverse=True)
    for c, (_, make) in COSTLY.items():
        swapped, once = os.path.join(root, f"costly-{c}"), os.path.join(root, f"once-{c}")
        os.makedirs(swapped)
        os.makedirs(once)
        make(os.path.join(swapped, "first.bmp"), COSTLY_COLOUR)
        make(os.path.join(swapped, "second.bmp"), COSTLY_COLOUR)
        write_image(os.path.join(once, IMAGE_NAME), BASE)
        make(os.path.join(once, "costly.bmp"), COSTLY_COLOUR)
    # In the image's place, refused unread: none, a FIFO, a device, a 3 GB sparse file.
    for d in ("missing", "fifo", "device", "sparse"):
        os.makedirs(os.path.join(root, d))
    os.mkfifo(os.path.join(root, "fifo", IMAGE_NAME))
    os.symlink("/dev/urandom", os.path.join(root, "device", IMAGE_NAME))
    with open(os.path.join(root, "sparse", IMAGE_NAME), "wb") as f:
        f.truncate(3 << 30)
    # An unchanged file is told by its stamp only once the stamp is older
    # than the racy window; until then the program reads it every frame.
    time.sleep(RACY_S + 0.1)


def file_mb(side):
    return (54 + side * side * 3) / 1e6


def place_first(workdir):
    """The changing file's image file as the first of its two, as the swap expects."""
    target = os.path.join(workdir, IMAGE_NAME)
    for name in (target, target + ".next"):
        if os.path.lexists(name):
            os.unlink(name)
    os.link(os.path.join(workdir, "first.bmp"), target)


# ---------------------------------------------------------------- running

def read_pairs(path):
    pairs = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                key, value = line.split()
                pairs[int(key) if key.isdigit() else key.rstrip(":")] = int(value)
    return pairs


def centre_pixel(path):
    """The centre pixel of a frame the probe read back (binary PPM), or None."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        _, w, h, _, rest = f.read().split(maxsplit=4)
    w, h = int(w), int(h)
    i = (h // 2 * w + w // 2) * 3
    return tuple(rest[i:i + 3])


def run_program(build, runs, kind, frames, rss_frames, root):
    """One run; returns presentation times (s), start to first frame (s),
    {frame: resident kB}, {frame: heap bytes in use}, {VmHWM, VmRSS: kB} at
    exit, the frame count the probe saw, the centre pixel of each frame in
    SNAPS and, for a changing file, the µs each frame's swap took."""
    binary, image_dir, swapped, _ = runs[kind]
    workdir = os.path.join(root, image_dir)
    preload = [os.path.join(build, "tests", "probe", "libprobe.so")]
    env = dict(os.environ)
    if swapped:
        place_first(workdir)
        preload.append(os.path.join(build, "bench", "libswap.so"))
        env.update(SWAP_IMAGES="first.bmp:second.bmp", SWAP_TARGET=IMAGE_NAME)
        if kind == "turns":
            env.update(SWAP_TURN=str(TURN))
    once = kind.startswith("once:")
    if once:
        # As a person would: a hard link renamed over the image, at the end of a frame.
        env.update(PROBE_RUN=f"{ONCE_AT}:ln -f costly.bmp costly-next.bmp && mv costly-next.bmp {IMAGE_NAME}")
    held = kind == "held"
    if held:
        # From then on every look at the image waits, as on a file system that stops answering.
        preload.append(os.path.join(build, "tests", "probe", "libimage_place.so"))
        env.update(IMAGE_PLACE_HOLD=os.path.join(workdir, "hold"), PROBE_RUN=f"{ONCE_AT}:touch hold")
    preload.append(os.path.join(build, "bench", "libpeak.so"))
    with tempfile.TemporaryDirectory(prefix="bench-") as out:
        env.update(
            LD_PRELOAD=":".join(preload),
            PROBE_OUT=out,
            PROBE_TIMES="1",
            PROBE_ESC=str(frames),
            PROBE_RSS=",".join(str(f) for f in rss_frames),
            PROBE_SNAP=",".join(str(f) for f in SNAPS),
            PEAK_OUT=os.path.join(out, "peak.txt"),
        )
        if swapped:
            env.update(SWAP_TIMES=os.path.join(out, "swap.txt"))
        if os.path.isabs(binary):   # another build's program
            exe = binary
        else:
            exe = os.path.join(build, binary) if binary == "cuboide" else os.path.join(build, "bench", binary)
        start = time.monotonic()
        done = subprocess.run([exe], env=env, cwd=workdir, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            sys.exit(f"bench: {kind} exited {done.returncode}")
        if held:
            for left in ("hold", "hold.held"):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(os.path.join(workdir, left))
        if once:   # the 128x128 image again, long before this kind's next run
            os.unlink(os.path.join(workdir, IMAGE_NAME))
            write_image(os.path.join(workdir, IMAGE_NAME), BASE)
        with open(os.path.join(out, "times.txt")) as f:
            times = [float(line) for line in f]
        rss = read_pairs(os.path.join(out, "rss.txt"))
        heap = read_pairs(os.path.join(out, "heap.txt"))
        peak = read_pairs(os.path.join(out, "peak.txt"))
        with open(os.path.join(out, "frames.txt")) as f:
            seen = int(f.read())
        centres = {k: centre_pixel(os.path.join(out, f"frame-{k:05d}.ppm")) for k in SNAPS}
        swaps = None
        if swapped:
            with open(os.path.join(out, "swap.txt")) as f:
                swaps = [float(line) for line in f]
    return times[:frames], times[0] - start, rss, heap, peak, seen, centres, swaps


def longest_frame_ms(times, first=WARM):
    """The longest time between two presentations after frame `first`."""
    return max(b - a for a, b in zip(times[first - 1:], times[first:])) * 1000.0


def turns_ratio(times, swaps):
    """A run by turns: the mean time of a frame whose refresh finds a change
    over that of one whose refresh finds none, both within the run. The
    time from presentation k to k+1 holds the refresh after frame k (which
    finds what the swap after frame k did) and frame k+1, with the swap's
    own calls after it, which are left out; so are each turn's first
    frames, and those before WARM. Returns the ratio and the swap's mean
    µs a change."""
    changed, alone = [], []
    for k in range(WARM, min(len(times), len(swaps))):
        if (k - 1) % TURN < TURN_SETTLE:
            continue
        ms = (times[k] - times[k - 1]) * 1000.0 - swaps[k] / 1000.0
        (alone if (k - 1) // TURN % 2 else changed).append(ms)
    made = [us for us in swaps if us > 0]
    return statistics.mean(changed) / statistics.mean(alone), statistics.mean(made)


def ms_per_frame(times, first=WARM, last=None):
    """Mean time between presentations, over frames first+1..last."""
    last = len(times) if last is None else last
    return (times[last - 1] - times[first - 1]) / (last - first) * 1000.0


def run_parts(build, root, sides, min_time):
    exe = os.path.join(build, "bench", "cuboide_parts")
    done = subprocess.run(
        [exe, "--benchmark_format=json", f"--benchmark_min_time={min_time}",
         "--sides=" + ",".join(str(s) for s in sides)],
        cwd=root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=True)
    report = json.loads(done.stdout)
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    times = {b["name"].split("/real_time")[0]: b["real_time"] * scale[b["time_unit"]]
             for b in report["benchmarks"]}
    return times, report["context"]


def measure(a, build, root, sides, runs):
    # The 128x128 runs every side is compared with go twice a round, half a
    # round apart, and the round takes their mean: a load that changes
    # within the round then weighs on them as on the rest.
    plain = list(runs) + ["parts"]
    half = len(plain) // 2
    again = {(plain.index(k) + half) % len(plain): k for k in (f"same:{BASE}", f"swap:{BASE}")}
    order = []
    for i, k in enumerate(plain):
        order.append(k)
        if i in again:
            order.append(again[i])
    ms = {k: [] for k in runs}
    turns = []   # (ratio, swap µs) a round
    longest = {k: [] for k in runs}
    after = {k: [] for k in runs if k.startswith("once:") or k == "held"}   # ms a frame after ONCE_AT
    first = {k: [] for k in runs}
    rss = {k: [] for k in runs}
    peak = {k: [] for k in runs}
    centres = {k: [] for k in runs}
    short = []
    parts = {}
    context = {}
    for r in range(a.rounds):
        round_ms = {k: [] for k in runs}
        round_longest = {k: [] for k in runs}
        round_after = {k: [] for k in after}
        round_peak = {k: [] for k in runs}
        # Each round starts at another place in the order, spread over the rounds.
        turn = r * len(order) // a.rounds
        for k in order[turn:] + order[:turn]:
            if k == "parts":
                got, context = run_parts(build, root, sides, a.parts_time)
                for name, us in got.items():
                    parts.setdefault(name, []).append(us)
                print(f"round {r + 1}/{a.rounds}: parts done", file=sys.stderr)
                continue
            times, startup, mem, _, top, seen, shown, swaps = run_program(
                build, runs, k, a.frames, (100, a.frames), root)
            if k == "turns":
                turns.append(turns_ratio(times, swaps))
            if seen != a.frames:
                short.append(f"{k} presented {seen} frames, not {a.frames}")
            round_ms[k].append(ms_per_frame(times))
            round_longest[k].append(longest_frame_ms(times))
            if k in after:
                round_after[k].append(ms_per_frame(times, ONCE_AT + 1))
            if top.get("VmHWM") is not None:
                round_peak[k].append(top["VmHWM"])
            first[k].append(startup * 1000.0)
            rss[k].append((mem.get(100), mem.get(a.frames)))
            centres[k].append(shown)
            print(f"round {r + 1}/{a.rounds}: {k} {round_ms[k][-1]:.3f} ms/frame, "
                  f"peak {top.get('VmHWM', 0) / 1024:.1f} MB", file=sys.stderr)
        for k in runs:
            ms[k].append(statistics.mean(round_ms[k]))
            longest[k].append(max(round_longest[k]))
            peak[k].append(statistics.mean(round_peak[k]) if round_peak[k] else None)
        for k in after:
            after[k].append(statistics.mean(round_after[k]))

    long_run = None
    if a.long:
        marks = sorted({100, 1000, a.long // 2, a.long})
        print(f"long run: {a.long} frames of the program, {BASE}x{BASE} unchanged", file=sys.stderr)
        times, _, mem, heap, top, _, _, _ = run_program(build, runs, f"same:{BASE}", a.long, marks, root)
        head = ms_per_frame(times, 1, 1001)
        warm = ms_per_frame(times, 100, 1101)
        tail = ms_per_frame(times, len(times) - 1000, len(times))
        long_run = (marks, head, warm, tail, mem, heap, top)
    return dict(ms=ms, turns=turns, longest=longest, after=after, first=first, rss=rss, peak=peak, centres=centres, short=short,
                parts=parts, context=context, long_run=long_run)


# ---------------------------------------------------------------- report

def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def median_ratio(values, top, bottom):
    return statistics.median(t / b for t, b in zip(values[top], values[bottom]))


def median_difference(values, top, bottom):
    pairs = [(t, b) for t, b in zip(values[top], values[bottom]) if t is not None and b is not None]
    return statistics.median(t - b for t, b in pairs) if pairs else None


def mb(kb):
    return "n/a" if kb is None else f"{kb / 1024:.1f}"


def verdict(ok):
    return "met" if ok else "**missed**"


def report(a, sides, runs, m, started, load_before, load_after):
    ms, parts = m["ms"], m["parts"]
    med = {k: statistics.median(v) for k, v in ms.items()}
    part = {k: statistics.median(v) for k, v in parts.items()}
    context = m["context"]
    base, changing = f"same:{BASE}", f"swap:{BASE}"
    frame_us = med[base] * 1000.0

    def us(name):
        return part.get(name, float("nan"))

    def peak_of(k):
        got = [p for p in m["peak"][k] if p is not None]
        return statistics.median(got) if got else None

    lines = []
    put = lines.append
    put("# cuboide benchmark")
    put("")
    took = datetime.datetime.now(datetime.timezone.utc) - started
    put(f"Run {started:%Y-%m-%d %H:%M} UTC, {max(1, round(took.total_seconds() / 60))} min: `{a.command}`.")
    put(f"Machine: {os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))}), {cpu_model()}; "
        f"GL renderer {context.get('gl_renderer', '?')}, {context.get('gl_version', '?')}; "
        f"private Xvfb 640x480x24"
        + (f"; LP_NUM_THREADS={os.environ['LP_NUM_THREADS']}" if "LP_NUM_THREADS" in os.environ else "")
        + f". Load average (1, 5, 15 min) {', '.join(f'{x:.1f}' for x in load_before)} at the start, "
        f"{', '.join(f'{x:.1f}' for x in load_after)} at the end.")
    put(f"{a.rounds} rounds, each running every build and image once for {a.frames} frames, in turn, "
        f"and the 128x128 ones every side is compared with twice, half a round apart (their mean is "
        f"the round's); a run's time per frame is the mean over frames {WARM + 1} to {a.frames}; "
        f"medians over the rounds, ratios and differences taken within each round. Images are square, 24-bit, "
        f"uncompressed, rows bottom-up, 40-byte header, unless a row says otherwise.")
    for note in m["short"]:
        put(f"**{note}.**")

    # What each run showed at frames 10 and 11: every side the same picture
    # as 128x128 (each is the same design, scaled up), and a changing file a
    # different one in each.
    def showed(k, frame):
        return {c[frame] for c in m["centres"][k]}

    wrong = []
    for s in sides:
        if showed(f"same:{s}", SNAPS[0]) != showed(base, SNAPS[0]):
            wrong.append(f"{s}x{s} unchanged")
        if any(c[SNAPS[0]] == c[SNAPS[1]] for c in m["centres"][f"swap:{s}"]) or \
                showed(f"swap:{s}", SNAPS[0]) != showed(changing, SNAPS[0]):
            wrong.append(f"{s}x{s} changing")
    if showed("v5", SNAPS[0]) != showed(base, SNAPS[0]):
        wrong.append("V5 header")
    put("")
    put("Every run showed its picture as expected (frames 10 and 11 read back)." if not wrong else
        "**Not shown as expected: " + ", ".join(wrong) + ".**")

    put("")
    put("## Frame cost and peak resident size against the image's side")
    put("")
    put("| side | file, MB | unchanged: ms per frame | / 128x128 | changed every frame: ms per frame | "
        "/ 128x128 changed | / 128x128 unchanged | peak resident (VmHWM), MB, unchanged / changed | "
        "growth from 128x128, MB |")
    put("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    worst_same = worst_changing = worst_peak = None
    others = [s for s in sides if s != BASE] or [BASE]   # the worst of these is told
    for s in sides:
        same, swap = f"same:{s}", f"swap:{s}"
        r_same = median_ratio(ms, same, base)
        r_changing = median_ratio(ms, swap, changing)
        r_against = median_ratio(ms, swap, base)
        g_same = median_difference(m["peak"], same, base)
        g_swap = median_difference(m["peak"], swap, changing)
        growth = max((g for g in (g_same, g_swap) if g is not None), default=None)
        if s in others and (worst_same is None or r_same > worst_same[0]):
            worst_same = (r_same, s)
        if s in others and (worst_changing is None or r_changing > worst_changing[0]):
            worst_changing = (r_changing, s)
        if s in others and growth is not None and (worst_peak is None or growth > worst_peak[0]):
            worst_peak = (growth, s)
        put(f"| {s} | {file_mb(s):.1f} | {med[same]:.3f} | {r_same:.3f} | {med[swap]:.3f} | "
            f"{r_changing:.2f} | {r_against:.2f} | {mb(peak_of(same))} / {mb(peak_of(swap))} | "
            f"{mb(g_same)} / {mb(g_swap)} |")
    put("")
    put("The changing file is two images of the side, both written once before the runs; after "
        "every frame bench/swap.cpp puts the other in the image file's place, a hard link renamed "
        "over it (two system calls at every side), so the refresh after every frame finds a "
        "changed file, whole.")

    top = max(sides)
    r_top = median_ratio(ms, f"swap:{top}", changing)
    put("")
    put("## Targets (reported, not asserted)")
    put("")
    put("| target | measured | |")
    put("|---|---|---|")
    put(f"| an unchanged file, every side, within {TARGET_SAME:.2f}x of 128x128 | worst "
        f"{worst_same[0]:.3f}x, at {worst_same[1]} | {verdict(worst_same[0] <= TARGET_SAME)} |")
    put(f"| a file changed every frame, rows stored as they are, within {TARGET_CHANGING:.0f}x of "
        f"128x128 changed every frame even at {top}x{top} | {r_top:.2f}x at {top}; worst "
        f"{worst_changing[0]:.2f}x, at {worst_changing[1]} | {verdict(worst_changing[0] <= TARGET_CHANGING)} |")
    put(f"| peak resident growth from 128x128 under {TARGET_PEAK_MB} MB, every side | " +
        ("n/a | |" if worst_peak is None else
         f"worst {worst_peak[0] / 1024:.1f} MB, at {worst_peak[1]} | "
         f"{verdict(worst_peak[0] < TARGET_PEAK_MB * 1024)} |"))

    put("")
    put("## The program against its benchmark builds, 128x128")
    put("")
    put("| | " + " | ".join(runs[k][3] for k in MAIN) + " |")
    put("|---|" + "---:|" * len(MAIN))
    put("| ms per frame | " + " | ".join(f"{med[k]:.3f}" for k in MAIN) + " |")
    put("| frames per second | " + " | ".join(f"{1000.0 / med[k]:.0f}" for k in MAIN) + " |")
    put("| program / this (time per frame) | " +
        " | ".join(f"{median_ratio(ms, base, k):.2f}" for k in MAIN) + " |")
    put("| start to first frame, ms | " +
        " | ".join(f"{statistics.median(m['first'][k]):.0f}" for k in MAIN) + " |")
    put(f"| resident after frame 100 / {a.frames}, MB | " +
        " | ".join(f"{mb(statistics.median(x[0] for x in m['rss'][k]))} / "
                   f"{mb(statistics.median(x[1] for x in m['rss'][k]))}" for k in MAIN) + " |")
    put("| peak resident (VmHWM), MB | " + " | ".join(mb(peak_of(k)) for k in MAIN) + " |")
    kept = [x for x in m["rss"]["unchecked"] if None not in x]
    if kept:
        per_frame = statistics.median((last - first) / (a.frames - 100) for first, last in kept)
        put("")
        put(f"The unchecked refresh keeps every texture: its resident memory grows by about "
            f"{per_frame:.0f} kB a frame without bound; its runs are as long as the others' "
            f"so that the times compare.")
    put("")
    put("| ratio, within each round | measured | target |")
    put("|---|---:|---|")
    put(f"| 128x128, 124-byte BITMAPV5HEADER / 40-byte header, time per frame | "
        f"{median_ratio(ms, 'v5', base):.2f} | the same |")
    put(f"| 128x128 changed every frame, V5 with an embedded ICC profile / 40-byte header, time per frame | "
        f"{median_ratio(ms, 'swap:profiled', changing):.2f} | |")
    put(f"| 128x128 changed every frame: the program / the build that decodes every frame | "
        f"{median_ratio(ms, changing, 'nocache'):.2f} | at most 1 |")
    if m["turns"]:
        r_turns = statistics.median(r for r, _ in m["turns"])
        put(f"| 128x128 by turns of {TURN} frames, a frame with a change / one without, within each run "
            f"(each turn's first {TURN_SETTLE} frames and the swap's own calls left out) | {r_turns:.2f} "
            f"(rounds {', '.join(f'{r:.2f}' for r, _ in m['turns'])}) | at most {TARGET_TURNS} "
            f"({verdict(r_turns <= TARGET_TURNS)}) |")
        put(f"| the swap's own two calls (link, rename) after a frame, µs | "
            f"{statistics.median(us for _, us in m['turns']):.0f} | |")
    unchanged = us(f"unchanged/{BASE}")
    put(f"| the refresh's own work on an unchanged 128x128 file (look, open, timestamp) / a frame | "
        f"{unchanged / frame_us * 100:.2f}% | at most 2% |")
    put("")
    if a.against:
        put("| this build's program against the other build's, 128x128 | this build, ms per frame | "
            "the other, ms per frame | this / the other, median of the rounds' ratios |")
        put("|---|---:|---:|---:|")
        for what, k in (("unchanged", base), ("changed every frame", changing)):
            put(f"| {what} | {med[k]:.3f} | {med['against:' + k]:.3f} | "
                f"{median_ratio(ms, k, 'against:' + k):.3f} |")
        put("")
    put("| run | ms per frame | / 128x128 unchanged | per round |")
    put("|---|---:|---:|---|")
    for k in runs:
        put(f"| {runs[k][3]} | {med[k]:.3f} | {median_ratio(ms, k, base):.2f} | " +
            ", ".join(f"{x:.3f}" for x in ms[k]) + " |")

    put("")
    put("## Costly and hostile files")
    put("")
    put(f"Each is swapped in every frame (two copies, in turn, as above) and put in place once, at frame "
        f"{ONCE_AT} of a 128x128 run. The longest frame is the longest time between two presentations after "
        f"frame {WARM}, the worst of the round's runs; ratios within each round, against the 128x128 file "
        f"changed every frame, and against another 128x128 file put in place once the same way (the "
        f"command that puts it there runs inside that frame). Target: no frame longer than twice the "
        f"128x128 file's longest plus the {BOUND_MS} ms a refresh may wait for a read; and the frames after "
        f"the file is put in once, while it is read, no slower on average than {PACE_WHILE_READ:g} times "
        f"those after the 128x128 one.")
    put("")
    put("| file | changed every frame: frames a second | / 128x128 changed | longest frame, ms | "
        "128x128 changed: longest, ms | put in once: frames a second | longest frame, ms | "
        "128x128 put in once: longest, ms | after it, ms a frame | 128x128 put in once: after it, ms a frame | "
        "peak resident, MB, changed / once, growth from 128x128 | target |")
    put("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    aft = {k: statistics.median(v) for k, v in m["after"].items()}
    lng = {k: statistics.median(v) for k, v in m["longest"].items()}
    for c, (what, _) in COSTLY.items():
        swapped, once = f"costly:{c}", f"once:{c}"
        missed = [what for what, ok in (
            ("longest frame", all(t <= 2 * b + BOUND_MS for t, b in zip(m["longest"][swapped], m["longest"][changing]))
             and all(t <= 2 * b + BOUND_MS for t, b in zip(m["longest"][once], m["longest"]["once:plain"]))),
            ("frames while it is read", all(t <= PACE_WHILE_READ * b
                                            for t, b in zip(m["after"][once], m["after"]["once:plain"])))) if not ok]
        put(f"| {what} | {1000.0 / med[swapped]:.0f} | {median_ratio(ms, changing, swapped):.2f} | "
            f"{lng[swapped]:.1f} | {lng[changing]:.1f} | {1000.0 / med[once]:.0f} | {lng[once]:.1f} | "
            f"{lng['once:plain']:.1f} | {aft[once]:.2f} | {aft['once:plain']:.2f} | {mb(peak_of(swapped))} / {mb(peak_of(once))}, "
            f"{mb(median_difference(m['peak'], swapped, changing))} / {mb(median_difference(m['peak'], once, base))} "
            f"| {verdict(not missed)}{': ' + ', '.join(missed) if missed else ''} |")

    put("")
    put(f"The image's file system stops answering from frame {ONCE_AT} on (`tests/probe/image_place.cpp`), "
        f"which holds the file thread in its look at the image: target, the frames after it no slower on "
        f"average than {PACE_WHILE_READ:g} times those after a 128x128 file put in once.")
    put("")
    put("| held: after it, ms a frame | 128x128 put in once: after it, ms a frame | target |")
    put("|---:|---:|---|")
    ok = all(t <= PACE_WHILE_READ * b for t, b in zip(m["after"]["held"], m["after"]["once:plain"]))
    put(f"| {aft['held']:.2f} | {aft['once:plain']:.2f} | {verdict(ok)} |")

    put("")
    put("## The refresh's parts")
    put("")
    put("Google Benchmark, wall time, median over the rounds, each part through the modules' own "
        "calls; against the program's 128x128 frame.")
    put("")
    put("| side | unchanged: image_open and the timestamp compared, µs | changed, through the reader (the program's "
        "path): image_open, the descriptor sent, bmp_load there, the picture back, µs | of which the decode: "
        "image_open and bmp_load in-process, µs | the decode, the two images of the changing file in turn, µs "
        "| the change through the reader, share of a frame |")
    put("|---:|---:|---:|---:|---:|---:|")
    for s in sides:
        put(f"| {s} | {us(f'unchanged/{s}'):.1f} | {us(f'reader/{s}'):.1f} | {us(f'changed/{s}'):.1f} | "
            f"{us(f'swapped/{s}'):.1f} | {us(f'reader/{s}') / frame_us * 100:.1f}% |")
    put("")
    put("| part, 128x128 | µs | share of a frame |")
    put("|---|---:|---:|")
    for name, title in ((f"unchanged/{BASE}", "**an unchanged file: image_open, timestamp compared**"),
                        (f"changed/{BASE}", "a changed file: image_open, bmp_load"),
                        (f"reader/{BASE}", "the same through the reader process: image_open, the descriptor sent, "
                                           "bmp_load there, the pixels back, the bitmap made"),
                        (f"replaced/{BASE}", "the same after a read of it is abandoned: its reader killed, "
                                             "another started"),
                        ("changed/v5", "the same with a 124-byte BITMAPV5HEADER (rewritten for the reader)"),
                        (f"scale/{BASE}", "scale to the 128x128 square (create_bitmap, stretch_blit)"),
                        (f"texture/{BASE}", "texture: allegro_gl_make_texture, mipmaps, glFinish"),
                        (f"load_bitmap/{BASE}", "`load_bitmap` from the file (unchecked refresh)")):
        put(f"| {title} | {us(name):.1f} | {us(name) / frame_us * 100:.1f}% |")
    put(f"| the program's frame (from the runs above) | {frame_us:.1f} | 100% |")
    put("")
    put("What is refused in the image's place, picture_refresh as a whole, µs: no file, a FIFO and "
        "a device are refused before they are opened; the sparse file is a regular one whose first "
        "bytes are no BMP, read once and refused by its timestamp from then on:")
    put("")
    put("| no file | a FIFO | a symlink to /dev/urandom | a 3 GB sparse file |")
    put("|---:|---:|---:|---:|")
    put("| " + " | ".join(f"{us('refused/' + d):.1f}" for d in ("missing", "fifo", "device", "sparse")) + " |")

    if m["long_run"]:
        marks, head, warm, tail, mem, heap, top_mem = m["long_run"]
        put("")
        put(f"## A long run, {a.long} frames, 128x128 unchanged")
        put("")
        put("| first 1000 frames, ms per frame | frames 101-1100 | last 1000 | last / first | " +
            " | ".join(f"resident after frame {k}, MB" for k in marks) +
            " | resident growth 100 to last, kB | heap in use growth, kB | peak resident, MB |")
        put("|---:|---:|---:|---:|" + "---:|" * len(marks) + "---:|---:|---:|")
        grow = (mem[a.long] - mem[100]) if a.long in mem and 100 in mem else None
        hgrow = (heap[a.long] - heap[100]) // 1024 if a.long in heap and 100 in heap else None
        put(f"| {head:.3f} | {warm:.3f} | {tail:.3f} | {tail / head:.3f} | " +
            " | ".join(mb(mem.get(k)) for k in marks) +
            f" | {'n/a' if grow is None else grow} | {'n/a' if hgrow is None else hgrow} | "
            f"{mb(top_mem.get('VmHWM'))} |")
        put("")
        put(f"The probe's own list of presentation times adds 8 bytes a frame "
            f"({a.long * 8 // 1024} kB over this run) to the resident growth.")
    return "\n".join(lines) + "\n"


def read_facts(build):
    """The image's name and the racy window, as the build was told them."""
    global IMAGE_NAME, RACY_S
    with open(os.path.join(build, "facts.json")) as f:
        facts = json.load(f)
    IMAGE_NAME = facts["image_name"]
    RACY_S = facts["racy_window_ms"] / 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--sides", default=",".join(str(s) for s in SIDES),
                    help="square sides to run, multiples of 128 (128 is always run)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--frames", type=int, default=1000)
    ap.add_argument("--long", type=int, default=0, help="frames of one long run; 0 for none")
    ap.add_argument("--parts-time", default="0.1", help="Google Benchmark's minimum time a part, s")
    ap.add_argument("--scratch", default=None, help="where the images are written (default: the temp dir)")
    ap.add_argument("--plots", default="docs", help="where the run's SVG figures go (default: docs)")
    ap.add_argument("--against", default=None,
                    help="another build directory, whose program is run at 128x128 by turns with this one's")
    ap.add_argument("--command", default=None, help=argparse.SUPPRESS)
    a = ap.parse_args()
    # Ended from outside, it still deletes its scratch directory on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench: ended by SIGTERM"))
    if a.frames < 200 or (a.long and a.long < 2000) or a.rounds < 1:
        sys.exit("bench: --frames must be at least 200, --long 0 or at least 2000, --rounds at least 1")
    try:
        sides = sorted({int(s) for s in a.sides.split(",") if s} | {BASE})
    except ValueError:
        sys.exit("bench: --sides is a list of numbers, e.g. 128,2048,16384")
    if any(s % 128 or s > 32768 for s in sides):
        sys.exit("bench: every side must be a multiple of 128, at most 32768")
    a.command = a.command or " ".join(shlex.quote(x) for x in sys.argv)
    if "LP_NUM_THREADS" in os.environ:
        a.command = f"LP_NUM_THREADS={os.environ['LP_NUM_THREADS']} {a.command}"
    build = os.path.abspath(a.build)
    read_facts(build)
    runs = runs_for(sides, a.against and os.path.abspath(a.against))

    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = os.getloadavg()
    need = sum(3 * file_mb(s) for s in sides) / 1e3
    with tempfile.TemporaryDirectory(prefix="bench-images-", dir=a.scratch) as root:
        print(f"bench: writing {need:.1f} GB of images into {root}", file=sys.stderr)
        make_images(root, sides)
        got = measure(a, build, root, sides, runs)
    load_after = os.getloadavg()
    text = report(a, sides, runs, got, started, load_before, load_after)
    with open(a.out, "w") as f:
        f.write(text)
    # The measurements themselves, for figures drawn again without a run.
    with open(os.path.splitext(a.out)[0] + ".json", "w") as f:
        json.dump({"sides": sides, "ms": got["ms"], "peak": got["peak"], "parts": got["parts"]}, f)
    import plots  # here, so that a run without matplotlib fails only after its table is saved
    for path in plots.draw(a.plots, sides, got, f"{started:%Y-%m-%d %H:%M} UTC, {a.command}"):
        print(f"bench: drew {path}", file=sys.stderr)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
