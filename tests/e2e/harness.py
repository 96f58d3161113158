"""Runs the real cuboide binary on the test display and observes it from outside.

The program is started in a scratch directory holding the image the test
chose, with the test suite's probe preloaded (frame counting, read-back,
commands and Escape at chosen frames) and, for call-stream tests, apitrace's
GL wrapper behind it.
"""
import contextlib
import math
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass, field

import bmpfile
from bmpfile import bmp24  # noqa: F401  (the tests' 24-bit files)

BINARY = os.environ['CUBOIDE']
PROBE = os.environ['PROBE']
IMAGE = os.environ['CUBOIDE_IMAGE']
GLXTRACE = os.environ.get('GLXTRACE', '/usr/lib/x86_64-linux-gnu/apitrace/wrappers/glxtrace.so')
IMAGE_NAME = os.environ['CUBOIDE_IMAGE_NAME']   # as the build names it

# Preloaded, it takes the system's watch on the image away from the program
# in the way NO_INOTIFY names: these, by what they stand for.
NO_INOTIFY_LIB = os.environ.get('NO_INOTIFY_LIB')
# Whether this build watches the image through the system at all
# (-DCUBOIDE_IMAGE_WATCH=stamp builds for systems without inotify do not).
SYSTEM_WATCH = os.environ.get('CUBOIDE_IMAGE_WATCH', 'inotify') != 'stamp'
# Each has tests of its own in test_writers.py.
WATCH_FALLBACKS = {
    'no inotify': 'init',
    'no watches left': 'watches',
    'a remote file system': 'remote',
}

WIDTH, HEIGHT = 640, 480
CENTRE = (WIDTH // 2, HEIGHT // 2)


# ---------------------------------------------------------------- images

class Frame:
    """One frame read back by the probe (a binary PPM, top row first)."""

    def __init__(self, path):
        with open(path, 'rb') as f:
            data = f.read()
        magic, w, h, top, rest = data.split(maxsplit=4)
        assert magic == b'P6' and top == b'255', path
        self.width, self.height, self.data = int(w), int(h), rest

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def row(self, y):
        return [self.pixel(x, y) for x in range(self.width)]

    def column(self, x):
        return [self.pixel(x, y) for y in range(self.height)]


def solid_bmp(colour, width=16, height=16):
    return bmp24(width, height, lambda x, y: colour)


def rle8_bmp(width, height, stream, palette=((0, 0, 0), (255, 255, 255))):
    """An 8-bit RLE BMP around the given run stream, its headers telling the truth about it."""
    return bmpfile.headers(width, height, 8, 1, bmpfile.palette(palette), len(stream)) + bytes(stream)


def rle8_rows(width, height, index=1):
    """A well-formed run stream that fills every row with one palette entry."""
    stream = bytearray()
    for _ in range(height):
        left = width
        while left:
            run = min(left, 255)
            stream += bytes((run, index))
            left -= run
        stream += b'\0\0'
    return bytes(stream + b'\0\1')


# ---------------------------------------------------------------- the scene, worked out

LIGHT = tuple(c / math.sqrt(3) for c in (1, 1, 1))   # directional, eye space
AMBIENT = 0.2                                        # the default global ambient
BACKGROUND = (0, 127.5, 0)


def turn(frame):
    """The cuboid's rotation in frame k: Ry(k) . Rx(k/3), as a 3x3 matrix."""
    a, b = math.radians(frame), math.radians(frame / 3)
    ry = ((math.cos(a), 0, math.sin(a)), (0, 1, 0), (-math.sin(a), 0, math.cos(a)))
    rx = ((1, 0, 0), (0, math.cos(b), -math.sin(b)), (0, math.sin(b), math.cos(b)))
    return tuple(tuple(sum(ry[r][k] * rx[k][c] for k in range(3)) for c in range(3)) for r in range(3))


def apply(m, v):
    return tuple(sum(m[r][c] * v[c] for c in range(3)) for r in range(3))


def lit(normal, texel=(255, 255, 255)):
    """White material under the red light plus ambient, modulated by a texel, in 0..255."""
    diffuse = max(0.0, sum(n * l for n, l in zip(normal, LIGHT)))
    light = (min(1.0, AMBIENT + diffuse), AMBIENT, AMBIENT)
    return tuple(c * t for c, t in zip(light, texel))


def front_colour(frame, texel=(255, 255, 255)):
    """The colour of the face z = 2.5 in frame k."""
    return lit(apply(turn(frame), (0, 0, 1)), texel)


FACES = ((-1, 0, 0), (0, -1, 0), (0, 0, -1), (0, 1, 0), (0, 0, 1), (1, 0, 0))


def centre_colour(frame, texel=(255, 255, 255)):
    """The colour at the display's centre in frame k, for an image of one colour.

    The ray from the eye through the cuboid's centre leaves it through the
    face that looks most towards the eye.
    """
    normal = max((apply(turn(frame), n) for n in FACES), key=lambda n: n[2])
    return lit(normal, texel)


def face_on_pixel(u, v):
    """Where texture coordinate (u, v) of the face z = 2.5 lands when it faces the viewer."""
    x, y, z = -2.5 + 5 * u, -2.5 + 5 * v, 2.5 - 7
    return (round(WIDTH / 2 * (1 + x / -z) - 0.5), round(HEIGHT / 2 * (1 - y / -z) - 0.5))


def image_pixel(ix, iy, size=128):
    """Where image pixel (ix, iy), row 0 at the top, lands on a face-on face."""
    return face_on_pixel((ix + 0.5) / size, 1 - (iy + 0.5) / size)


class ColourAssertions:
    def assertColour(self, actual, expected, tolerance, what=''):
        off = max(abs(a - e) for a, e in zip(actual, expected))
        if off > tolerance:
            self.fail(f'{what}: got {actual}, expected {tuple(round(e, 1) for e in expected)} '
                      f'within {tolerance}')


# ---------------------------------------------------------------- running the program

@dataclass
class Run:
    returncode: int
    stdout: str
    stderr: str
    out: str
    frames: int
    rss: dict = field(default_factory=dict)    # kB resident, by frame
    heap: dict = field(default_factory=dict)   # bytes of heap in use, by frame
    hwm: dict = field(default_factory=dict)    # kB resident at its peak so far, by frame
    reads: dict = field(default_factory=dict)  # pread calls on the image so far, by frame
    textures: list = field(default_factory=list)   # (frames so far, colours) for each texture uploaded
    digests: list = field(default_factory=list)    # (frames so far, digest of its texels) for each one

    def frame(self, k):
        return Frame(os.path.join(self.out, f'frame-{k:05d}.ppm'))

    def trace_dump(self):
        return subprocess.run(['apitrace', 'dump', '--color=never', os.path.join(self.out, 'run.trace')],
                              check=True, capture_output=True, text=True).stdout


def put_image(workdir, data=None, name=IMAGE_NAME):
    """The shipped image, or the given bytes, as the program's image file."""
    path = os.path.join(workdir, name)
    if data is None:
        shutil.copyfile(IMAGE, path)
    else:
        with open(path, 'wb') as f:
            f.write(data)
    return path


def colour_text(colours):
    """Colours as the probe writes them: RRGGBB, sorted."""
    return ' '.join(f'{r:02x}{g:02x}{b:02x}' for r, g, b in sorted(colours))


def program_env(out, esc=None, snap=(), rss=(), at=None, trace=False, env=None, preload=(), reads=(),
                textures=False, esc_until=None, esc_until_not=None):
    """The program's environment: the probe (and what else is preloaded) set up to write into out."""
    os.makedirs(out, exist_ok=True)
    e = dict(os.environ)
    e.update({
        'LD_PRELOAD': ':'.join([PROBE] + ([GLXTRACE] if trace else []) + list(preload)),
        'PROBE_OUT': out,
        'PROBE_SNAP': ','.join(map(str, snap)),
        'PROBE_RSS': ','.join(map(str, rss)),
        'PROBE_READS': ','.join(map(str, reads)),
        'PROBE_RUN': ';;'.join(f'{k}:{cmd}' for k, cmd in (at or {}).items()),
        'PROBE_ESC': None if esc is None else str(esc),
        'PROBE_TEXTURES': '1' if textures else None,
        'PROBE_ESC_UNTIL': (colour_text(esc_until) if esc_until is not None else
                            '!' + colour_text(esc_until_not) if esc_until_not is not None else None),
        'TRACE_FILE': os.path.join(out, 'run.trace') if trace else None,
    })
    e.update(env or {})
    return {k: v for k, v in e.items() if v is not None}


def run_program(workdir, esc=None, snap=(), rss=(), at=None, trace=False, env=None, preload=(), reads=(),
                textures=False, esc_until=None, esc_until_not=None, cwd=None, timeout=300):
    """Runs the binary in workdir until Escape, pressed and held at the end of frame `esc`.

    `at` maps frame numbers to shell commands run at the end of that frame,
    before its refresh; `env` entries set to None are removed; `preload`
    lists libraries preloaded after the probe; `reads` lists frames at which
    the count of the program's reads of its image so far is taken;
    `textures` has the colours of every texture it uploads kept, and a
    digest of each; `esc_until`, colours, holds Escape back until the first
    frame from `esc` on drawn with a texture of just those colours, which is
    then read back (run.frames tells which it was), `esc_until_not` until
    one of other colours than those; `cwd`, if
    given, is where it runs instead of workdir (which still takes what the
    probe writes).
    """
    out = os.path.join(workdir, 'out')
    e = program_env(out, esc, snap, rss, at, trace, env, preload, reads, textures, esc_until, esc_until_not)
    try:
        p = subprocess.run([BINARY], cwd=cwd or workdir, env=e, capture_output=True, text=True, timeout=timeout)
    finally:
        release_escape()
    return Run(p.returncode, p.stdout, p.stderr, out, read_count(out),
               read_samples(out, 'rss.txt'), read_samples(out, 'heap.txt'), read_samples(out, 'hwm.txt'),
               read_samples(out, 'reads.txt'), read_textures(out), read_digests(out))


ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


class Started:
    """The program running in the background, in a session of its own."""

    def __init__(self, workdir, at=None, env=None, ignore=(), preload=()):
        self.out = os.path.join(workdir, 'out')
        self.frame_file = os.path.join(self.out, 'frame-1-presented')
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.frame_file)   # left by an earlier run in the same directory
        at = dict(at or {})
        at[1] = f'touch {self.frame_file}' + (f'; {at[1]}' if 1 in at else '')

        def dispositions():
            # As from an interactive shell, whatever the test runner was started with.
            for s in set(ENDING_SIGNALS) | set(ignore):
                signal.signal(s, signal.SIG_IGN if s in ignore else signal.SIG_DFL)
            # A run that ends by SIGQUIT leaves no core file behind.
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        self.process = subprocess.Popen([BINARY], cwd=workdir,
                                        env=program_env(self.out, at=at, env=env, preload=preload),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, start_new_session=True,
                                        preexec_fn=dispositions)

    def wait_for_first_frame(self, timeout=60):
        """True once frame 1 is on the display, False if the program ended or took too long."""
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.frame_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def finish(self, timeout=10):
        """(returncode, stdout, stderr) once it ends; None for a hang, after killing it."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        finally:
            out, err = self.stop()
        return self.process.returncode, out, err

    def stop(self):
        """Ends what is left of it, the program and whatever its frame commands started
        (which hold its output open), and gives what it wrote."""
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)
        release_escape()
        return self.process.communicate()


class ProgramTest(unittest.TestCase, ColourAssertions):
    """Gives each test a scratch directory to run the program in."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='cuboide-')
        self.addCleanup(shutil.rmtree, self.dir, True)

    def put_image(self, data=None, name=IMAGE_NAME):
        return put_image(self.dir, data, name)

    def run_program(self, **kw):
        return run_program(self.dir, **kw)

    def start_program(self, **kw):
        started = Started(self.dir, **kw)
        self.addCleanup(started.stop)
        return started


def read_count(out):
    try:
        with open(os.path.join(out, 'frames.txt')) as f:
            return int(f.read())
    except FileNotFoundError:
        return 0


def read_samples(out, name):
    try:
        with open(os.path.join(out, name)) as f:
            return {int(k): int(v) for k, v in (line.split() for line in f)}
    except FileNotFoundError:
        return {}


def read_textures(out):
    """(frames presented before it, its distinct colours as RGB tuples) for each texture uploaded."""
    try:
        with open(os.path.join(out, 'textures.txt')) as f:
            lines = [line.split() for line in f]
    except FileNotFoundError:
        return []
    return [(int(k), tuple(c if c == '+' else tuple(bytes.fromhex(c)) for c in colours))
            for k, *colours in lines]


def read_digests(out):
    """(frames presented before it, a digest of its texels) for each texture uploaded."""
    try:
        with open(os.path.join(out, 'texture-digests.txt')) as f:
            return [(int(k), digest) for k, digest in (line.split() for line in f)]
    except FileNotFoundError:
        return []


@dataclass
class Server:
    display: str
    process: subprocess.Popen


@contextlib.contextmanager
def private_display(glx=True, indirect=False, tcp=False):
    """A private X display of our own, with or without OpenGL (indirect GLX too, if asked), that a
    test may also kill; reached over TCP on this host, if asked, instead of its local socket."""
    read, write = os.pipe()
    server = subprocess.Popen(['Xvfb', '-displayfd', str(write), '-screen', '0', '640x480x24',
                               '+extension' if glx else '-extension', 'GLX',
                               '-listen' if tcp else '-nolisten', 'tcp', '-noreset']
                              + (['+iglx'] if indirect else []),
                              pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    try:
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError('Xvfb did not start')
        yield Server(f'{"127.0.0.1" if tcp else ""}:{number}', server)
    finally:
        server.terminate()
        server.wait()


@contextlib.contextmanager
def display_without_glx():
    """A private X display of our own that has no OpenGL."""
    with private_display(glx=False) as server:
        yield server.display


# Long enough for any loaded machine: a hang guard, never a pass.
GENEROUS = 60


def wait_for(event):
    """Whether the event comes, looked for until a generous hang guard."""
    deadline = time.monotonic() + GENEROUS
    while not event():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def press_escape():
    """Escape down, on the program's window under the pointer; release_escape lets it up."""
    subprocess.run(['xdotool', 'mousemove', '320', '240', 'keydown', 'Escape'], check=True)


def release_escape():
    """A run that died holding Escape must not leave it down for the next one."""
    subprocess.run(['xdotool', 'keyup', 'Escape'], check=False, capture_output=True)


# ---------------------------------------------------------------- the call stream

CALL = re.compile(r'^(\d+) (\w+)\((.*)\)(?: = (.*?))?(?: // fake)?$')
ARG = re.compile(r'(\w+) = ((?:\{[^}]*\}|&\{[^}]*\}|[^,{])+)')


@dataclass
class Call:
    name: str
    args: dict
    result: str

    def num(self, key):
        return float(self.args[key])

    def __repr__(self):
        return f'{self.name}({", ".join(f"{k}={v}" for k, v in self.args.items())})'


def parse_calls(dump):
    calls = []
    for line in dump.splitlines():
        m = CALL.match(line)
        if m:
            args = {k: v.strip() for k, v in ARG.findall(m.group(3))}
            calls.append(Call(m.group(2), args, m.group(4) or ''))
    return calls
