"""Runs the program and its benchmark builds by turns on the display that
bench.sh started, and writes a markdown table of what they took.

Every program run is steered by the frame probe: Escape after a fixed
number of frames, each presentation's time, resident memory at chosen
frames, two frames read back to see what was shown. Each run has a scratch
directory of its own kind holding the image it needs, made here. The order
of the runs turns round every round, so whatever else loads the machine
meanwhile falls on all of them alike; ratios are taken within each round
and their median reported."""

import argparse
import json
import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

IMAGE_NAME = "cubo0001.bmp"

# name: (binary, image directory, what it is)
RUNS = {
    "shipped": ("cuboide", "small", "program as shipped"),
    "floor": ("cuboide_floor", "small", "floor: one texture, never refreshed"),
    "unchecked": ("cuboide_literal", "small", "unchecked refresh, textures kept"),
    "big": ("cuboide", "big", "program, 2048x2048 24-bit image"),
    "v5": ("cuboide", "v5", "program, 128x128 24-bit image with a 124-byte BITMAPV5HEADER"),
    "changing": ("cuboide", "swap", "program, a file changed after every frame"),
    "nocache": ("cuboide_nocache", "swap", "build that decodes every frame, the same changing file"),
}
MAIN = ["shipped", "floor", "unchecked"]
SNAPS = (10, 11)   # read back in every run, so every run pays for them alike

PARTS = [
    ("BM_read/small", "read the file into memory"),
    ("BM_check/small", "check (bmp_check)"),
    ("BM_decode/small", "decode from memory (bmp_decode: load_bmp_pf over the bytes)"),
    ("BM_scale/small", "scale to 128x128 (stretch_blit)"),
]
OTHERS = [
    ("BM_texture/small", "texture creation: upload and mipmaps (driver)"),
    ("BM_refresh/small", "texture() as a whole, unchanged file: read, compare, texture"),
    ("BM_load_image/small", "load_image() as one call on a changed file: read, check, decode"),
    ("BM_load_bitmap/small", "load_bitmap from the file (unchecked refresh)"),
]
UNCHANGED = "BM_read_unchanged/small"


# ---------------------------------------------------------------- images

def pixels24(width, height, colour):
    """Bottom-up rows of 24-bit pixels, colour(x, y) in RGB with y = 0 at the top."""
    pad = bytes(-width * 3 % 4)
    return b"".join(b"".join(bytes(colour(x, y)[::-1]) for x in range(width)) + pad
                    for y in reversed(range(height)))


def bmp24(width, height, body, header=40):
    """A 24-bit uncompressed BMP around its rows, with a 40-byte or a 124-byte (V5) info header."""
    info = struct.pack("<IiiHHIIiiII", header, width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    if header == 124:
        info += struct.pack("<4I", 0, 0, 0, 0)        # masks, unused without bit fields
        info += struct.pack("<I", 0x73524742)         # 'sRGB'
        info += bytes(36 + 12)                        # end points and gamma, unused for sRGB
        info += struct.pack("<4I", 4, 0, 0, 0)        # intent: pictures; no profile
    assert len(info) == header
    offset = 14 + len(info)
    return struct.pack("<2sIHHI", b"BM", offset + len(body), 0, 0, offset) + info + body


def make_images(root):
    """One directory for each kind of run, each with its image in place."""
    def pattern(x, y):
        return (x * 2 & 255, y * 2 & 255, (x + y) & 255)

    small = pixels24(128, 128, pattern)
    inverse = bytes(255 - b for b in small)
    big = bytearray()
    for y in reversed(range(2048)):   # made a row at a time: 4 M pixels
        big += bytes(c for x in range(2048) for c in ((x + y) & 255, y & 255, x & 255))
    files = {
        "small": {IMAGE_NAME: bmp24(128, 128, small)},
        "big": {IMAGE_NAME: bmp24(2048, 2048, bytes(big))},
        "v5": {IMAGE_NAME: bmp24(128, 128, small, header=124)},
        "swap": {IMAGE_NAME: bmp24(128, 128, small), "first.bmp": bmp24(128, 128, small),
                 "second.bmp": bmp24(128, 128, inverse)},
    }
    for d, names in files.items():
        os.makedirs(os.path.join(root, d))
        for name, data in names.items():
            with open(os.path.join(root, d, name), "wb") as f:
                f.write(data)
    # In the image's place, refused unread: none, a FIFO, a device, a 3 GB sparse file.
    for d in ("missing", "fifo", "device", "sparse"):
        os.makedirs(os.path.join(root, d))
    os.mkfifo(os.path.join(root, "fifo", IMAGE_NAME))
    os.symlink("/dev/urandom", os.path.join(root, "device", IMAGE_NAME))
    with open(os.path.join(root, "sparse", IMAGE_NAME), "wb") as f:
        f.truncate(3 << 30)


def read_pairs(path):
    pairs = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                frame, value = line.split()
                pairs[int(frame)] = int(value)
    return pairs


def run_program(build, name, frames, rss_frames, root, kind):
    """One run in root/kind; returns presentation times (s), start-to-first-frame (s),
    {frame: resident kB}, {frame: heap bytes in use}, the frame count the probe
    saw at exit and the centre pixel of each frame in SNAPS."""
    binary, image_dir, _ = RUNS[kind]
    workdir = os.path.join(root, image_dir)
    preload = [os.path.join(build, "bench", "libprobe.so")]
    env = dict(os.environ)
    if image_dir == "swap":
        shutil.copyfile(os.path.join(workdir, "first.bmp"), os.path.join(workdir, IMAGE_NAME))
        preload.append(os.path.join(build, "bench", "libswap.so"))
        env.update(SWAP_IMAGES="first.bmp:second.bmp", SWAP_TARGET=IMAGE_NAME)
    with tempfile.TemporaryDirectory(prefix="bench-") as out:
        env.update(
            LD_PRELOAD=":".join(preload),
            PROBE_OUT=out,
            PROBE_TIMES="1",
            PROBE_ESC=str(frames),
            PROBE_RSS=",".join(str(f) for f in rss_frames),
            PROBE_SNAP=",".join(str(f) for f in SNAPS),
        )
        exe = os.path.join(build, "bench", binary) if binary != "cuboide" else os.path.join(build, binary)
        start = time.monotonic()
        done = subprocess.run([exe], env=env, cwd=workdir, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            sys.exit(f"bench: {name} exited {done.returncode}")
        with open(os.path.join(out, "times.txt")) as f:
            times = [float(line) for line in f]
        rss = read_pairs(os.path.join(out, "rss.txt"))
        heap = read_pairs(os.path.join(out, "heap.txt"))
        with open(os.path.join(out, "frames.txt")) as f:
            seen = int(f.read())
        centres = {k: centre_pixel(os.path.join(out, f"frame-{k:05d}.ppm")) for k in SNAPS}
    return times[:frames], times[0] - start, rss, heap, seen, centres


def centre_pixel(path):
    """The centre pixel of a frame the probe read back (binary PPM), or None."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        magic, w, h, _, rest = f.read().split(maxsplit=4)
    w, h = int(w), int(h)
    i = (h // 2 * w + w // 2) * 3
    return tuple(rest[i:i + 3])


def ms_per_frame(times, first=0, last=None):
    """Mean time between presentations, over frames first+1..last."""
    last = len(times) if last is None else last
    return (times[last - 1] - times[first]) / (last - 1 - first) * 1000.0


def run_parts(build, root, min_time):
    exe = os.path.join(build, "bench", "cuboide_parts")
    done = subprocess.run(
        [exe, "--benchmark_format=json", f"--benchmark_min_time={min_time}"],
        cwd=root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=True)
    report = json.loads(done.stdout)
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    times = {b["name"]: b["real_time"] * scale[b["time_unit"]] for b in report["benchmarks"]}
    return times, report["context"]


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def ratio_per_round(ms, top, bottom):
    return statistics.median(t / b for t, b in zip(ms[top], ms[bottom]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--frames", type=int, default=2000)
    ap.add_argument("--long", type=int, default=20000)
    ap.add_argument("--parts-time", default="0.3")
    a = ap.parse_args()
    if a.frames < 200 or (a.long and a.long < 2000):
        sys.exit("bench: --frames must be at least 200 and --long 0 or at least 2000")
    build = os.path.abspath(a.build)

    with tempfile.TemporaryDirectory(prefix="bench-images-") as root:
        make_images(root)
        results = measure(a, build, root)
    text = report(a, *results)
    with open(a.out, "w") as f:
        f.write(text)
    sys.stdout.write(text)


def measure(a, build, root):
    order = list(RUNS) + ["parts"]
    ms = {k: [] for k in RUNS}
    first = {k: [] for k in RUNS}
    rss = {k: [] for k in RUNS}
    centres = {k: [] for k in RUNS}
    parts = {}
    context = {}
    for r in range(a.rounds):
        turn = order[r % len(order):] + order[:r % len(order)]
        for k in turn:
            if k == "parts":
                got, context = run_parts(build, root, a.parts_time)
                for name, us in got.items():
                    parts.setdefault(name, []).append(us)
                print(f"round {r + 1}/{a.rounds}: parts done", file=sys.stderr)
                continue
            times, startup, mem, _, seen, shown = run_program(build, k, a.frames, (100, a.frames), root, k)
            if seen != a.frames:
                print(f"bench: {k} presented {seen} frames, not {a.frames}", file=sys.stderr)
            ms[k].append(ms_per_frame(times))
            first[k].append(startup * 1000.0)
            rss[k].append((mem.get(100), mem.get(a.frames)))
            centres[k].append(shown)
            print(f"round {r + 1}/{a.rounds}: {k} {ms[k][-1]:.3f} ms/frame", file=sys.stderr)

    long_run = None
    if a.long:
        marks = sorted({100, 1000, a.long // 2, a.long})
        print(f"long run: {a.long} frames of the shipped program", file=sys.stderr)
        times, _, mem, heap, _, _ = run_program(build, "cuboide", a.long, marks, root, "shipped")
        head = ms_per_frame(times, 0, 1001)
        warm = ms_per_frame(times, 100, 1101)
        tail = ms_per_frame(times, len(times) - 1001, len(times))
        long_run = (marks, head, warm, tail, mem, heap)
    return ms, first, rss, centres, parts, context, long_run


def report(a, ms, first, rss, centres, parts, context, long_run):
    med = {k: statistics.median(v) for k, v in ms.items()}
    part = {k: statistics.median(v) for k, v in parts.items()}
    frame_us = med["shipped"] * 1000.0

    def mb(kb):
        return "n/a" if kb is None else f"{kb / 1024:.1f}"

    def us(name):
        return part.get(name, float("nan"))

    lines = []
    put = lines.append
    put("# cuboide benchmark")
    put("")
    put(f"Machine: {os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))}), {cpu_model()}; "
        f"GL renderer {context.get('gl_renderer', '?')}, {context.get('gl_version', '?')}; "
        f"private Xvfb 640x480x24"
        + (f"; LP_NUM_THREADS={os.environ['LP_NUM_THREADS']}" if "LP_NUM_THREADS" in os.environ else "")
        + ".")
    put(f"{a.rounds} rounds, each running every build once for {a.frames} frames, in turn; "
        f"medians over the rounds, ratios taken within each round. The image is the benchmark's "
        f"own 128x128 24-bit one unless a run says otherwise.")
    put("")
    put("| | " + " | ".join(RUNS[k][2] for k in MAIN) + " |")
    put("|---|" + "---:|" * len(MAIN))
    put("| ms per frame | " + " | ".join(f"{med[k]:.3f}" for k in MAIN) + " |")
    put("| frames per second | " + " | ".join(f"{1000.0 / med[k]:.0f}" for k in MAIN) + " |")
    put("| shipped / this (time per frame) | " +
        " | ".join(f"{ratio_per_round(ms, 'shipped', k):.2f}" for k in MAIN) + " |")
    put("| start to first frame, ms | " +
        " | ".join(f"{statistics.median(first[k]):.0f}" for k in MAIN) + " |")
    put("| resident memory after frame 100, MB | " +
        " | ".join(mb(statistics.median(x[0] for x in rss[k])) for k in MAIN) + " |")
    put(f"| resident memory after frame {a.frames}, MB | " +
        " | ".join(mb(statistics.median(x[1] for x in rss[k])) for k in MAIN) + " |")
    kept = [x for x in rss["unchecked"] if None not in x]
    if kept:
        per_frame = statistics.median((last - first) / (a.frames - 100) for first, last in kept)
        put("")
        put(f"The unchecked refresh keeps every texture: its resident memory grows by about "
            f"{per_frame:.0f} kB a frame without bound; its runs are as long as the others' "
            f"so that the times compare.")

    # What each run showed: the V5 image as the 40-byte one, the changing
    # file a different image in frames 10 and 11.
    v5_shown = all(c == s for c, s in zip(centres["v5"], centres["shipped"]))
    swapped = all(c[SNAPS[0]] != c[SNAPS[1]] for k in ("changing", "nocache") for c in centres[k])
    unchanged = us(UNCHANGED)
    put("")
    put("| ratio, within each round | measured | target |")
    put("|---|---:|---|")
    put(f"| 2048x2048 24-bit image / 128x128 24-bit, time per frame | "
        f"{ratio_per_round(ms, 'big', 'shipped'):.2f} | at most 2 |")
    put(f"| 128x128 24-bit, 124-byte BITMAPV5HEADER / 40-byte header, time per frame | " +
        (f"{ratio_per_round(ms, 'v5', 'shipped'):.2f}" if v5_shown else "not shown: refused") + " | the same |")
    put(f"| a file changed after every frame: the program / a build that decodes every frame | "
        f"{ratio_per_round(ms, 'changing', 'nocache'):.2f}" + ("" if swapped else " (the file did not change!)") +
        " | at most 1 |")
    put(f"| the refresh's own work on an unchanged 128x128 file (read and compare) / a frame | "
        f"{unchanged / frame_us * 100:.2f}% | at most 2% |")
    put("")
    put("| run | ms per frame | / program as shipped | per round |")
    put("|---|---:|---:|---|")
    for k, (_, _, title) in RUNS.items():
        put(f"| {title} | {med[k]:.3f} | {ratio_per_round(ms, k, 'shipped'):.2f} | " +
            ", ".join(f"{x:.3f}" for x in ms[k]) + " |")
    put("")
    put("The changing file is two images of one size written in turn over the image file, in place, "
        "at the end of every frame (bench/swap.cpp), so both runs pay for the writes.")

    put("")
    put("The refresh's parts (Google Benchmark, wall time, median over the rounds; the texture's "
        "parts end in glFinish), against the shipped frame:")
    put("")
    put("| part | µs | share of the shipped frame |")
    put("|---|---:|---:|")
    put(f"| **an unchanged file: read and compared with the bytes kept; the square kept** | "
        f"**{unchanged:.2f}** | **{unchanged / frame_us * 100:.2f}%** |")
    own = 0.0
    for name, title in PARTS:
        own += us(name)
        put(f"| {title} | {us(name):.2f} | {us(name) / frame_us * 100:.1f}% |")
    put(f"| **a changed file: read, check, decode, scale** | **{own:.1f}** | "
        f"**{own / frame_us * 100:.1f}%** |")
    for name, title in OTHERS:
        put(f"| {title} | {us(name):.1f} | {us(name) / frame_us * 100:.1f}% |")
    put(f"| the shipped frame (from the runs above) | {frame_us:.1f} | 100% |")
    put("")
    put("The 2048x2048 24-bit file (12 MB):")
    put("")
    put("| | µs | / the read alone |")
    put("|---|---:|---:|")
    alone = us("BM_plain_read/big")
    for name, title in (("BM_plain_read/big", "the read alone: the same read(2) calls, 64 kB at a time, nothing kept"),
                        ("BM_read_unchanged/big", "unchanged: read a chunk at a time, compared with the bytes kept"),
                        ("BM_read/big", "changed: read a chunk at a time into memory")):
        put(f"| {title} | {us(name):.0f} | {us(name) / alone:.2f} |")

    put("")
    put("In the image's place, refused before a byte is read, µs a refresh:")
    put("")
    put("| no file | a FIFO | a symlink to /dev/urandom | a 3 GB sparse file |")
    put("|---:|---:|---:|---:|")
    put("| " + " | ".join(f"{us('BM_refused/' + d):.1f}" for d in ("missing", "fifo", "device", "sparse")) + " |")

    if long_run:
        marks, head, warm, tail, mem, heap = long_run
        put("")
        put(f"A long run of the shipped program, {a.long} frames (resident memory, and the "
            "probe's heap in use: malloc'd bytes outside mmap'd blocks):")
        put("")
        put("| first 1000 frames, ms per frame | frames 101-1100 | last 1000 | last / first | " +
            " | ".join(f"resident after frame {m}, MB" for m in marks) +
            " | resident growth 100 to last, kB | heap in use growth, kB |")
        put("|---:|---:|---:|---:|" + "---:|" * len(marks) + "---:|---:|")
        grow = (mem[a.long] - mem[100]) if a.long in mem and 100 in mem else None
        hgrow = (heap[a.long] - heap[100]) // 1024 if a.long in heap and 100 in heap else None
        put(f"| {head:.3f} | {warm:.3f} | {tail:.3f} | {tail / head:.3f} | " +
            " | ".join(mb(mem.get(m)) for m in marks) +
            f" | {'n/a' if grow is None else grow} | {'n/a' if hgrow is None else hgrow} |")
        put("")
        put(f"The first 1000 frames hold the first texture's creation, for which the driver "
            f"compiles its mipmap code (tens of ms, once). The probe's own list of presentation "
            f"times adds 8 bytes a frame ({a.long * 8 // 1024} kB over a long run) to the "
            f"resident growth.")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()
