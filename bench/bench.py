"""Runs the program and its benchmark builds by turns on the display that
bench.sh started, and writes a markdown table of what they took.

Every program run is steered by the frame probe: Escape after a fixed
number of frames, each presentation's time, resident memory at chosen
frames. The order of the runs turns round every round, so whatever else
loads the machine meanwhile falls on all of them alike."""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

PROGRAMS = {
    "shipped": "cuboide",
    "floor": "cuboide_floor",
    "unchecked": "cuboide_literal",
}
TITLES = {
    "shipped": "program as shipped (checked refresh)",
    "floor": "floor: one texture, never refreshed",
    "unchecked": "unchecked refresh, textures kept",
}
PARTS = [
    ("BM_read", "read the file into memory"),
    ("BM_check", "check (bmp_check)"),
    ("BM_decode", "decode from memory (bmp_decode: load_bmp_pf over the bytes)"),
    ("BM_scale", "scale to 128x128 (stretch_blit)"),
]
OTHERS = [
    ("BM_texture", "texture creation: upload and mipmaps (driver)"),
    ("BM_refresh", "texture() as a whole, all of the above"),
    ("BM_load_image", "load_image() as one call: read, check, decode"),
    ("BM_load_bitmap", "load_bitmap from the file (unchecked refresh)"),
]


def read_pairs(path):
    pairs = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                frame, value = line.split()
                pairs[int(frame)] = int(value)
    return pairs


def run_program(build, name, frames, rss_frames, root):
    """One run; returns presentation times (s), start-to-first-frame (s),
    {frame: resident kB}, {frame: heap bytes in use} and the frame count
    the probe saw at exit."""
    with tempfile.TemporaryDirectory(prefix="bench-") as out:
        env = dict(os.environ)
        env.update(
            LD_PRELOAD=os.path.join(build, "bench", "libprobe.so"),
            PROBE_OUT=out,
            PROBE_TIMES="1",
            PROBE_ESC=str(frames),
            PROBE_RSS=",".join(str(f) for f in rss_frames),
        )
        exe = os.path.join(build, "bench", name) if name != "cuboide" else os.path.join(build, name)
        start = time.monotonic()
        done = subprocess.run([exe], env=env, cwd=root, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            sys.exit(f"bench: {name} exited {done.returncode}")
        with open(os.path.join(out, "times.txt")) as f:
            times = [float(line) for line in f]
        rss = read_pairs(os.path.join(out, "rss.txt"))
        heap = read_pairs(os.path.join(out, "heap.txt"))
        with open(os.path.join(out, "frames.txt")) as f:
            seen = int(f.read())
    return times[:frames], times[0] - start, rss, heap, seen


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--frames", type=int, default=2000)
    ap.add_argument("--long", type=int, default=20000)
    ap.add_argument("--parts-time", default="0.3")
    a = ap.parse_args()
    if a.frames < 200 or (a.long and a.long < 2000):
        sys.exit("bench: --frames must be at least 200 and --long 0 or at least 2000")

    order = ["shipped", "floor", "unchecked", "parts"]
    ms = {k: [] for k in PROGRAMS}
    first = {k: [] for k in PROGRAMS}
    rss = {k: [] for k in PROGRAMS}
    parts = {}
    context = {}
    for r in range(a.rounds):
        turn = order[r % len(order):] + order[:r % len(order)]
        for k in turn:
            if k == "parts":
                got, context = run_parts(a.build, a.root, a.parts_time)
                for name, us in got.items():
                    parts.setdefault(name, []).append(us)
                print(f"round {r + 1}/{a.rounds}: parts done", file=sys.stderr)
                continue
            times, startup, mem, _, seen = run_program(a.build, PROGRAMS[k], a.frames, (100, a.frames), a.root)
            if seen != a.frames:
                print(f"bench: {k} presented {seen} frames, not {a.frames}", file=sys.stderr)
            ms[k].append(ms_per_frame(times))
            first[k].append(startup * 1000.0)
            rss[k].append((mem.get(100), mem.get(a.frames)))
            print(f"round {r + 1}/{a.rounds}: {k} {ms[k][-1]:.3f} ms/frame", file=sys.stderr)

    long_run = None
    marks = sorted({100, 1000, a.long // 2, a.long}) if a.long else []
    if a.long:
        print(f"long run: {a.long} frames of the shipped program", file=sys.stderr)
        times, _, mem, heap, _ = run_program(a.build, "cuboide", a.long, marks, a.root)
        head = ms_per_frame(times, 0, 1001)
        warm = ms_per_frame(times, 100, 1101)
        tail = ms_per_frame(times, len(times) - 1001, len(times))
        long_run = (head, warm, tail, mem, heap)

    med = {k: statistics.median(v) for k, v in ms.items()}
    part = {k: statistics.median(v) for k, v in parts.items()}
    frame_us = med["shipped"] * 1000.0

    def mb(kb):
        return "n/a" if kb is None else f"{kb / 1024:.1f}"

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
        f"medians over the rounds.")
    put("")
    put("| | " + " | ".join(TITLES[k] for k in PROGRAMS) + " |")
    put("|---|" + "---:|" * len(PROGRAMS))
    put("| ms per frame | " + " | ".join(f"{med[k]:.3f}" for k in PROGRAMS) + " |")
    put("| frames per second | " + " | ".join(f"{1000.0 / med[k]:.0f}" for k in PROGRAMS) + " |")
    put("| shipped / this (time per frame) | " +
        " | ".join(f"{med['shipped'] / med[k]:.2f}" for k in PROGRAMS) + " |")
    put("| start to first frame, ms | " +
        " | ".join(f"{statistics.median(first[k]):.0f}" for k in PROGRAMS) + " |")
    put("| resident memory after frame 100, MB | " +
        " | ".join(mb(statistics.median(x[0] for x in rss[k])) for k in PROGRAMS) + " |")
    put(f"| resident memory after frame {a.frames}, MB | " +
        " | ".join(mb(statistics.median(x[1] for x in rss[k])) for k in PROGRAMS) + " |")
    kept = [x for x in rss["unchecked"] if None not in x]
    if kept:
        per_frame = statistics.median((last - first) / (a.frames - 100) for first, last in kept)
        put("")
        put(f"The unchecked refresh keeps every texture: its resident memory grows by about "
            f"{per_frame:.0f} kB a frame without bound; its runs are as long as the others' "
            f"so that the times compare.")
    put("")
    put("Per round, ms per frame: " + "; ".join(
        f"{k} " + ", ".join(f"{x:.3f}" for x in ms[k]) for k in PROGRAMS) + ".")
    put("")
    put("The refresh's parts, with the shipped image (Google Benchmark, wall time, "
        "median over the rounds; the texture's parts end in glFinish):")
    put("")
    put("| part | µs | share of the shipped frame |")
    put("|---|---:|---:|")
    own = 0.0
    for name, title in PARTS:
        us = part.get(name, float("nan"))
        own += us
        put(f"| {title} | {us:.2f} | {us / frame_us * 100:.1f}% |")
    put(f"| **the refresh's own work: read, check, decode, scale** | **{own:.1f}** | "
        f"**{own / frame_us * 100:.1f}%** |")
    for name, title in OTHERS:
        us = part.get(name, float("nan"))
        put(f"| {title} | {us:.1f} | {us / frame_us * 100:.1f}% |")
    put(f"| the shipped frame (from the runs above) | {frame_us:.1f} | 100% |")

    if long_run:
        head, warm, tail, mem, heap = long_run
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

    text = "\n".join(lines) + "\n"
    with open(a.out, "w") as f:
        f.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
