"""cuboide-check, run as a person would on their own files."""
import contextlib
import io
import json
import os
import queue
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

from PIL import Image

import bmpfile
import costly
from other_user import AS_NOBODY, reachable_copies

CHECK = os.environ['CUBOIDE_CHECK']
TABLES = os.environ['BMP_TABLES']
IMAGE = os.environ['CUBOIDE_IMAGE']
VERSION = os.environ['CUBOIDE_VERSION']
IMAGE_PLACE = os.environ['IMAGE_PLACE']
IMAGE_NAME = os.environ['CUBOIDE_IMAGE_NAME']
SLOW_WRITE = os.environ['SLOW_WRITE']
NO_INOTIFY_LIB = os.environ['NO_INOTIFY_LIB']   # takes the system's watch away, as NO_INOTIFY says
VALGRIND = shutil.which('valgrind') or 'valgrind'   # tools/deps.sh installs it for the tests

# Long enough for any loaded machine: a wait that ends sooner is no pass.
GENEROUS = 60


def run(*args, cwd=None, env=None):
    p = subprocess.run([CHECK, *args], cwd=cwd, capture_output=True, text=True, timeout=60,
                       env=None if env is None else {**os.environ, **env})
    return p.returncode, p.stdout, p.stderr


def check(*files, cwd=None, env=None):
    code, out, err = run(*files, cwd=cwd, env=env)
    return code, out.splitlines(), err


# Far below what a picture of any of the big files below would take whole.
ADDRESS_SPACE = 128 << 20


def check_within_limit(*files):
    """check, in an address space of ADDRESS_SPACE, with the peak resident size it reached in kB."""
    p = subprocess.Popen([CHECK, *files], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE)))
    out, err = p.stdout.read(), p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    p.stdout.close()
    p.stderr.close()
    return p.returncode, out.splitlines(), err, usage.ru_maxrss


# ---------------------------------------------------------------- the helper processes, seen in /proc

def proc_stat(pid):
    """(state, parent) of a process, or None once it is gone."""
    try:
        with open(f'/proc/{pid}/stat') as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    fields = text[text.rindex(')') + 2:].split()
    return fields[0], int(fields[1])


def children(pid):
    """The processes whose parent is `pid`, zombies too."""
    out = []
    for name in os.listdir('/proc'):
        if name.isdigit():
            st = proc_stat(name)
            if st and st[1] == pid:
                out.append(int(name))
    return out


def alive(pid):
    st = proc_stat(pid)
    return st is not None and st[0] not in 'ZX'


def spawner_of(pid):
    """The process that starts the readers of `pid`, once there is one."""
    for c in children(pid):
        with contextlib.suppress(OSError):
            with open(f'/proc/{c}/comm') as f:
                if f.read().strip() == 'cuboide-reader':
                    return c
    return None


def reader_holding(pid, path):
    """The reader of `pid` that has the file now at `path` open, or None."""
    want = os.stat(path)
    spawner = spawner_of(pid)
    for r in children(spawner) if spawner else ():
        with contextlib.suppress(OSError):
            for fd in os.listdir(f'/proc/{r}/fd'):
                st = os.stat(f'/proc/{r}/fd/{fd}')
                if (st.st_dev, st.st_ino) == (want.st_dev, want.st_ino):
                    return r
    return None


def wait_for(what, condition):
    """condition()'s first true value; fails when none comes in a generous time."""
    end = time.monotonic() + GENEROUS
    while time.monotonic() < end:
        got = condition()
        if got:
            return got
        time.sleep(0.02)
    raise AssertionError(f'not in {GENEROUS} s: {what}')


# A file the preloaded reader faults hold its reader on for ever, as a file
# system that stops answering would.
def held_file():
    return bmp_headers(16, 16, 24, pixels=768) + (b'HOLD THE READER' * 52)[:768]


# Another user, for a process limit root would not be held to.
HELPER = os.path.join(os.path.dirname(CHECK), 'cuboide-reader')   # found beside the command


def for_another_user(test, *files):
    """cuboide-check (with its helper) and `files`, copied where another user can run and read them."""
    check, _, *copies = reachable_copies(test, CHECK, HELPER, *files)
    return (check, *copies)


_NPROC_HARD = resource.getrlimit(resource.RLIMIT_NPROC)[1]
NPROC_HARD = 'unlimited' if _NPROC_HARD == resource.RLIM_INFINITY else str(_NPROC_HARD)
NO_PROCESSES = ('prlimit', f'--nproc=1:{NPROC_HARD}')   # which that user may lift again
NO_READER = 'refused: no reading process could be started: Resource temporarily unavailable'
# The last line of --version, on every system.
BUDGETS = 'each file read within: 10 s of CPU, 30 s in all, 256 MiB of memory'


bmp_headers = bmpfile.headers


def bmp24(width, height):
    """Every pixel its own colour, near enough."""
    body = bytearray()
    for y in range(height):
        row = b''.join(bytes(((x * 7 + y) % 256, (x * 13 + y * 3) % 256, (x + y * 11) % 256)) for x in range(width))
        body += row + bytes(-len(row) % 4)
    return bmp_headers(width, height, 24, pixels=len(body)) + bytes(body)


def sparse_bmp24(path, side):
    """A side x side 24-bit file, all holes but its headers and its first and last rows."""
    row = side * 3 + (-side * 3 % 4)
    with open(path, 'wb') as f:
        f.write(bmp_headers(side, side, 24, pixels=row * side))
        f.write(bytes([200]) * row)
        f.seek(54 + row * (side - 1))
        f.write(bytes([100]) * row)


def sparse_one_bit(path):
    """A 1-bit file of one palette entry over a 4 GB hole: every index is looked at, for far longer than a
    read may take."""
    width, pixels = 1 << 16, 4 << 30
    with open(path, 'wb') as f:
        f.write(bmp_headers(width, pixels * 8 // width, 1, palette=bytes((255, 255, 0, 0)), pixels=pixels))
        f.truncate(58 + pixels)


def rle8_claiming(side):
    """An RLE8 stream of a few kB over a side x side header: deltas up to the top row, drawn in entry 1."""
    stream = bytearray()
    line = side - 1
    while line:
        up = min(line, 255)
        stream += bytes((0, 2, 0, up))
        line -= up
    stream += bytes((255, 1)) * (side // 255) + bytes((side % 255, 1)) + b'\0\1'
    return bmp_headers(side, side, 8, 1, bytes((0, 0, 0, 0, 255, 255, 255, 0)), len(stream)) + bytes(stream)


def image_bytes(form, mode='RGB', **options):
    """A small picture saved by the imaging library in `form`."""
    out = io.BytesIO()
    Image.new(mode, (5, 3), 'red' if mode != '1' else 1).save(out, form, **options)
    return out.getvalue()


def not_bmp(what):
    return f'{what}, not a BMP: save or export it as BMP'


# What lies under a .bmp name when it is no BMP, and what is said of it: a
# form's name and hint by its signature, or only that it is no BMP.
KINDS = (
    ('PNG', lambda: image_bytes('PNG'), 'PNG', not_bmp('a PNG file')),
    ('JPEG', lambda: image_bytes('JPEG'), 'JPEG', not_bmp('a JPEG file')),
    ('GIF', lambda: image_bytes('GIF'), 'GIF', not_bmp('a GIF file')),
    ('GIF87a', lambda: b'GIF87a' + bytes(20), 'GIF', not_bmp('a GIF file')),
    ('TIFF, little-endian', lambda: image_bytes('TIFF'), 'TIFF', not_bmp('a TIFF file')),
    ('TIFF, big-endian', lambda: b'MM\0*\0\0\0\x08' + bytes(16), 'TIFF', not_bmp('a TIFF file')),
    ('BigTIFF', lambda: b'II+\0\x08\0\0\0' + bytes(16), 'TIFF', not_bmp('a TIFF file')),
    ('WebP', lambda: image_bytes('WEBP'), 'WebP', not_bmp('a WebP file')),
    ('QOI', lambda: b'qoif' + struct.pack('>IIBB', 5, 3, 3, 0) + bytes(7) + b'\1', 'QOI', not_bmp('a QOI file')),
    ('Photoshop', lambda: b'8BPS' + struct.pack('>H6xHIIHH', 1, 3, 3, 5, 8, 3), 'PSD',
     not_bmp('a Photoshop file')),
    ('ICO', lambda: image_bytes('ICO'), 'ICO', not_bmp('an icon (ICO) file')),
    ('CUR', lambda: struct.pack('<HHH', 0, 2, 1) + bytes(16), 'CUR', not_bmp('a cursor (CUR) file')),
    ('PBM', lambda: image_bytes('PPM', '1'), 'PBM', not_bmp('a netpbm bitmap (PBM) file')),
    ('plain PBM', lambda: b'P1\n5 3\n' + b'1 0 1 0 1\n' * 3, 'PBM', not_bmp('a netpbm bitmap (PBM) file')),
    ('PGM', lambda: image_bytes('PPM', 'L'), 'PGM', not_bmp('a netpbm greymap (PGM) file')),
    ('plain PGM', lambda: b'P2 5 3 255 ' + b'7 ' * 15, 'PGM', not_bmp('a netpbm greymap (PGM) file')),
    ('PPM', lambda: image_bytes('PPM'), 'PPM', not_bmp('a netpbm pixmap (PPM) file')),
    ('plain PPM', lambda: b'P3\t5 3 255\n' + b'1 2 3\n' * 15, 'PPM', not_bmp('a netpbm pixmap (PPM) file')),
    ('PAM', lambda: b'P7\nWIDTH 5\nHEIGHT 3\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n' + bytes(45), 'PAM',
     not_bmp('a netpbm PAM file')),
    ('PFM, colour', lambda: b'PF\n5 3\n-1.0\n' + bytes(180), 'PFM', not_bmp('a floating-point netpbm (PFM) file')),
    ('PFM, grey', lambda: b'Pf\r\n5 3\n-1.0\n' + bytes(60), 'PFM', not_bmp('a floating-point netpbm (PFM) file')),
    ('empty file', lambda: b'', 'empty', 'an empty file, not a BMP: nothing was saved in it; save the image again'),
    ('a PNG cut inside its signature', lambda: b'\x89PNG\r\n', None, 'not a BMP file'),
    ('P6 and nothing after it', lambda: b'P6', None, 'not a BMP file'),
    ('P8, no netpbm form', lambda: b'P8\n5 3\n', None, 'not a BMP file'),
    ('RIFF, but a WAVE', lambda: b'RIFF\x24\0\0\0WAVEfmt ' + bytes(20), None, 'not a BMP file'),
    ('text', lambda: b'hello\n', None, 'not a BMP file'),
)


def said(o):
    """The text line a JSON object says the same as (whether the file was rewritten for Allegro's BMP decoder
    is only for scripts)."""
    if not o['shows']:
        return f"{o['file']}: refused: {o['hint'] or o['reason_text']}"
    line = (f"{o['file']}: shows on the cuboid: {o['width']}x{o['height']}, {o['bits']} bit"
            f"{'' if o['bits'] == 1 else 's'}, {o['header']} ({o['header_size']} bytes)")
    if o['top_down']:
        line += ', top-down rows'
    if o['stream']:
        line += f", a {o['stream']} inside"
    if o['colour_text']:
        line += f", {o['colour_text']}"
    if o['profile']:
        line += f" ({o['profile']})"
    return line


FIELDS = ['file', 'shows', 'reason', 'reason_text', 'kind', 'hint', 'width', 'height', 'bits', 'header',
          'header_size', 'compression', 'top_down', 'stream', 'colour', 'colour_text', 'profile', 'rewritten',
          'digest']
# What a refused file's JSON tells of its header, when the header was read.
HEADER_FIELDS = FIELDS[6:13]
DIGEST = re.compile(r'^[0-9a-f]{16}$')


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
    return f'{h:016x}'


def header_facts(data):
    """Width, height, bits and size of a BMP file's info header, read here on their own, when the file holds
    the header whole; else None."""
    if data[:2] != b'BM' or len(data) < 18:
        return None
    size = struct.unpack_from('<I', data, 14)[0]
    if not (size in (12, 40, 52, 56, 108, 124) or 16 <= size <= 64) or len(data) < 14 + size:
        return None
    if size == 12:
        return (*struct.unpack_from('<HH', data, 18), struct.unpack_from('<H', data, 24)[0], size)
    width, height = struct.unpack_from('<ii', data, 18)
    bits = struct.unpack_from('<H', data, 28)[0]
    if size not in (40, 52, 56, 108, 124):   # OS/2 2.x: unsigned sizes, rows bottom-up
        return width & 0xffffffff, height & 0xffffffff, bits, size
    return max(width, 0), abs(height), bits, size


def check_json(*files, cwd=None, env=None):
    p = subprocess.run([CHECK, '--json', *files], cwd=cwd, capture_output=True, text=True, timeout=60, env=env)
    return p.returncode, [json.loads(line) for line in p.stdout.splitlines()], p.stderr


class CheckCommand(unittest.TestCase):
    def setUp(self):
        # The tables' files for each test, which is run on its own: they take a fifth of a second.
        self.dir = tempfile.mkdtemp(prefix='cuboide-check-')
        self.addCleanup(shutil.rmtree, self.dir, True)
        subprocess.run([TABLES, self.dir], check=True)
        with open(os.path.join(self.dir, 'reasons.txt')) as f:
            self.reasons = dict(line.rstrip('\n').split('\t') for line in f)
        with open(os.path.join(self.dir, 'reason_names.txt')) as f:
            self.reason_names = dict(line.rstrip('\n').split('\t') for line in f)
        with open(os.path.join(self.dir, 'names.txt')) as f:
            self.good = {name: file for file, name in (line.rstrip('\n').split('\t') for line in f)}

    def words(self, name):
        """What the line of a malformed file says: its reason, or what the file is when that is known."""
        if os.path.getsize(os.path.join(self.dir, name)) == 0:
            return 'an empty file, not a BMP: nothing was saved in it; save the image again'
        return self.reasons[name]

    def test_names_the_reason_for_every_malformed_file(self):
        names = sorted(self.reasons)
        code, lines, err = check(*names, cwd=self.dir)
        self.assertEqual((code, err), (1, ''))
        self.assertEqual(lines, [f'{n}: refused: {self.words(n)}' for n in names])

    def test_names_what_a_file_is_when_it_is_no_bmp(self):
        for what, make, kind, words in KINDS:
            with self.subTest(what):
                path = os.path.join(self.dir, IMAGE_NAME)
                with open(path, 'wb') as f:
                    f.write(make())
                self.addCleanup(lambda: os.path.exists(path) and os.remove(path))
                self.assertEqual(check(IMAGE_NAME, cwd=self.dir), (1, [f'{IMAGE_NAME}: refused: {words}'], ''))
                code, objects, err = check_json(IMAGE_NAME, cwd=self.dir)
                self.assertEqual((code, err, len(objects)), (1, '', 1))
                o = objects[0]
                self.assertEqual((o['reason'], o['reason_text'], o['kind'], o['hint']),
                                 ('not_a_bmp', 'not a BMP file', kind, words if kind else None))
        # Told from the file's own bytes alone, those of a file shorter than
        # a signature too: valgrind finds no uninitialised byte deciding it,
        # nor any other fault.
        kinds = os.path.join(self.dir, 'kinds')
        os.mkdir(kinds)
        self.addCleanup(shutil.rmtree, kinds, True)
        names = []
        for n, (_, make, _, _) in enumerate(KINDS):
            names.append(f'kind-{n}.bmp')
            with open(os.path.join(kinds, names[-1]), 'wb') as f:
                f.write(make())
        p = subprocess.run([VALGRIND, '-q', '--error-exitcode=125', CHECK, *names], cwd=kinds, capture_output=True,
                           text=True, timeout=600)
        self.assertEqual((p.returncode, p.stdout.splitlines()),
                         (1, [f'{name}: refused: {words}' for name, (_, _, _, words) in zip(names, KINDS)]), p.stderr)

    def test_json_says_what_the_text_says_for_every_file_of_the_tables(self):
        names = sorted(self.reasons) + sorted(self.good.values()) + [IMAGE]
        code, lines, _ = check(*names, cwd=self.dir)
        json_code, objects, err = check_json(*names, cwd=self.dir)
        self.assertEqual((json_code, err), (code, ''))
        self.assertEqual(len(objects), len(names))
        for name, line, o in zip(names, lines, objects):
            with self.subTest(name):
                self.assertEqual(list(o), FIELDS)
                self.assertEqual(o['file'], name)
                self.assertEqual(said(o), line)
                self.assertEqual(o['shows'], name not in self.reasons)
                if o['shows']:
                    self.assertEqual([o[k] for k in ('reason', 'reason_text', 'kind', 'hint')], [None] * 4)
                    self.assertIsInstance(o['compression'], str)
                    self.assertIsInstance(o['colour'], str)
                    self.assertRegex(o['digest'], DIGEST)
                else:
                    self.assertEqual((o['reason'], o['reason_text']), (self.reason_names[name], self.reasons[name]))
                    # The header's facts whenever the file holds the header
                    # whole, whatever is wrong after it; nothing of the rest.
                    with open(os.path.join(self.dir, name), 'rb') as f:
                        data = f.read()
                    if data[:2] != b'BA':   # an array's header lies elsewhere
                        want = header_facts(data)
                        if o['reason'] == 'pixels_truncated':
                            self.assertIsNotNone(want, 'a file cut short after its header')
                        self.assertEqual((o['width'], o['height'], o['bits'], o['header_size']),
                                         want or (None,) * 4)
                        self.assertEqual([o[k] is None for k in ('header', 'compression', 'top_down')],
                                         [want is None] * 3)
                    self.assertEqual([o[k] for k in FIELDS[13:]], [None] * (len(FIELDS) - 13))

    def test_json_names_the_compression_and_the_colour_handling(self):
        for name, compression, colour in (
                ('24-bit', 'none', 'as_stored'),
                ('RLE8 16x16', 'RLE8', 'as_stored'),
                ('RLE4 16x16', 'RLE4', 'as_stored'),
                ('16-bit bit fields 5-6-5', 'bit fields', 'as_stored'),
                ('V5 JPEG', 'JPEG', 'as_stored'),
                ('PNG in a 40-byte header', 'PNG', 'as_stored'),
                ('OS/2 2.x Huffman 1D, every code', 'Huffman 1D', 'as_stored'),
                ('OS/2 2.x RLE24 300x140', 'RLE24', 'as_stored'),
                ('V5 24-bit, ICC profile swapping red and green', 'none', 'profile'),
                ("V4 24-bit, calibrated RGB of sRGB's primaries and gamma 2.2", 'none', 'calibrated'),
                ('V5 24-bit, grey ICC profile', 'none', 'profile_unusable'),
                ('V5 24-bit, linked profile', 'none', 'linked'),
                ('V5 24-bit, colour space of no known kind', 'none', 'unknown_space'),
                ('V5 24-bit, ICC profile of a 15-input float table', 'none', 'profile_too_costly')):
            with self.subTest(name):
                code, objects, _ = check_json(self.good[name], cwd=self.dir)
                self.assertEqual((code, objects[0]['compression'], objects[0]['colour']), (0, compression, colour))

    def test_json_escapes_any_file_name(self):
        # JSON's own escapes, every control character escaped, and each byte
        # of what is no UTF-8 (a UTF-16 surrogate among them) as U+FFFD: the
        # output is UTF-8 and JSON, strictly read.
        for name, written in ((b'quote".bmp', 'quote".bmp'), (b'back\\slash.bmp', 'back\\slash.bmp'),
                              (b'new\nline\ttab.bmp', 'new\nline\ttab.bmp'), (b'bell\x07.bmp', 'bell\x07.bmp'),
                              (b'unit\x1fseparator.bmp', 'unit\x1fseparator.bmp'),
                              ('caf\u00e9 \u732b.bmp'.encode(), 'caf\u00e9 \u732b.bmp'),
                              ('cat \U0001f408.bmp'.encode(), 'cat \U0001f408.bmp'),
                              (b'latin1 caf\xe9.bmp', 'latin1 caf\ufffd.bmp'),
                              (b'cut \xe6\x97.bmp', 'cut \ufffd\ufffd.bmp'),
                              (b'overlong \xc0\xaf.bmp', 'overlong \ufffd\ufffd.bmp'),
                              (b'surrogates \xed\xa0\xbd\xed\xb0\x88.bmp', 'surrogates ' + '\ufffd' * 6 + '.bmp')):
            with self.subTest(name):
                path = os.path.join(os.fsencode(self.dir), name)
                shutil.copy(IMAGE, path)
                self.addCleanup(os.remove, path)
                p = subprocess.run([CHECK, '--json', name], cwd=self.dir, capture_output=True, timeout=60)
                self.assertEqual(p.returncode, 0)
                o = json.loads(p.stdout.decode('utf-8'))
                self.assertEqual((o['file'], o['shows']), (written, True))
                self.assertNotIn(b'\n', p.stdout.rstrip(b'\n'))

    def test_a_file_that_changes_while_it_is_read_is_not_said_to_show(self):
        # The probe sets the file's times as a writer would, right after
        # the first read from it; or, at the second look at the file (the
        # one before its first bytes are read to tell what it is), puts a
        # PNG in the place of what was no BMP.
        image = os.path.join(self.dir, IMAGE_NAME)
        self.addCleanup(lambda: os.path.exists(image) and os.remove(image))
        plain = dict(os.environ)

        def put(data):
            with open(image, 'wb') as f:
                f.write(data)

        def left_alone():
            shutil.copy(IMAGE, image)
            return plain

        def touched():
            shutil.copy(IMAGE, image)
            return dict(plain, LD_PRELOAD=IMAGE_PLACE, IMAGE_PLACE_TOUCH='1')

        def swapped_for_a_png():
            put(b'hello\n')
            with open(image + '.png', 'wb') as f:
                f.write(image_bytes('PNG'))
            return dict(plain, LD_PRELOAD=IMAGE_PLACE, IMAGE_PLACE_SWAP=image + '.png', IMAGE_PLACE_SWAP_AT='2')

        shows = f'{IMAGE_NAME}: shows on the cuboid: 128x128, 24 bits, BITMAPINFOHEADER (40 bytes)'
        changed = f'{IMAGE_NAME}: refused: changed while read: being written?'
        for what, make, code, line, reason in (
                ('left alone', left_alone, 0, shows, None),
                ('touched while read', touched, 1, changed, 'changed_while_read'),
                ('no BMP, and a PNG in its place before its kind is looked at', swapped_for_a_png, 1, changed,
                 'changed_while_read')):
            with self.subTest(what):
                p = subprocess.run([CHECK, IMAGE_NAME], cwd=self.dir, capture_output=True, text=True,
                                   timeout=60, env=make())
                self.assertEqual((p.returncode, p.stdout), (code, line + '\n'))
                got = check_json(IMAGE_NAME, cwd=self.dir, env=make())
                self.assertEqual((got[0], got[1][0]['reason'], said(got[1][0])), (code, reason, line))

    def test_every_well_formed_file_shows_and_exits_0(self):
        names = sorted(n for n in os.listdir(self.dir) if n.startswith('good-'))
        code, lines, _ = check(*names, cwd=self.dir)
        self.assertEqual(code, 0, '\n'.join(lines))
        self.assertEqual(len(lines), len(names))
        for line in lines:
            self.assertRegex(line, r'^good-\d+\.bmp: shows on the cuboid: \d+x\d+, (1 bit|([02-9]|\d\d+) bits), ')

    def test_the_shipped_image_and_a_rewritten_one_say_what_they_are(self):
        # The rewrite is for scripts only; the digest is of the picture's
        # 128x128 pixels, red, green and blue, from the top row.
        files = IMAGE, os.path.join(self.dir, self.good['V5 24-bit'])
        code, lines, _ = check(*files)
        self.assertEqual(code, 0)
        self.assertEqual(lines[0], f'{IMAGE}: shows on the cuboid: 128x128, 24 bits, BITMAPINFOHEADER (40 bytes)')
        self.assertRegex(lines[1], r': 5x3, 24 bits, BITMAPV5HEADER \(124 bytes\)(, top-down rows)?$')
        code, objects, _ = check_json(*files)
        self.assertEqual((code, [o['rewritten'] for o in objects]), (0, [False, True]))
        with Image.open(IMAGE) as picture:
            self.assertEqual(objects[0]['digest'], fnv1a64(picture.convert('RGB').tobytes()))

    def test_it_says_what_stream_it_decoded_and_what_became_of_the_colours(self):
        v5, v4 = 'BITMAPV5HEADER (124 bytes)', 'BITMAPV4HEADER (108 bytes)'
        said = {
            'JPEG in a 40-byte header, top-down height':
                f'21x13, 24 bits, BITMAPINFOHEADER (40 bytes), a JPEG inside',
            'V4 PNG 16-bit grey and alpha, top-down height': f'21x13, 32 bits, {v4}, a PNG inside',
            'V5 24-bit, ICC profile swapping red and green':
                f'5x3, 24 bits, {v5}, colours from its ICC profile (red and green swapped)',
            'V5 JPEG, ICC profile swapping red and green':
                f'21x13, 24 bits, {v5}, a JPEG inside, colours from its ICC profile (red and green swapped)',
            'V5 24-bit, sRGB ICC profile':
                f'5x3, 24 bits, {v5}, colours from its ICC profile (sRGB as the test makes it)',
            "V4 24-bit, calibrated RGB of sRGB's primaries and gamma 2.2":
                f'5x3, 24 bits, {v4}, calibrated RGB converted to sRGB',
            'V5 24-bit, grey ICC profile': f'5x3, 24 bits, {v5}, ICC profile unusable, colours as stored',
            'V5 4-bit, profile between palette and pixels':
                f'7x3, 4 bits, {v5}, ICC profile unusable, colours as stored',
            'V5 24-bit, linked profile':
                f'5x3, 24 bits, {v5}, linked profile not opened, colours as stored',
            'V5 24-bit, colour space of no known kind':
                f'5x3, 24 bits, {v5}, unknown colour space, colours as stored',
            # Seconds of work each: the reader gives up on them after its
            # budget, and the files after them are read all the same.
            'V5 24-bit, ICC profile of a curve set of 20000-segment curves and a table':
                f'5x3, 24 bits, {v5}, ICC profile too costly, colours as stored',
            'V5 24-bit, ICC profile of a 15-input float table':
                f'5x3, 24 bits, {v5}, ICC profile too costly, colours as stored',
            'V5 24-bit': f'5x3, 24 bits, {v5}',
            "V4 24-bit bright colours, calibrated RGB of sRGB's primaries and gamma 2.2":
                f'5x3, 24 bits, {v4}, calibrated RGB converted to sRGB',
            'V4 24-bit, calibrated RGB with a red x of 1.2':
                f'5x3, 24 bits, {v4}, calibrated RGB chromaticity outside 0..1, colours as stored',
            'V4 24-bit, calibrated RGB with a green y below 0':
                f'5x3, 24 bits, {v4}, calibrated RGB chromaticity outside 0..1, colours as stored',
            'V4 24-bit, calibrated RGB with its primaries in a line':
                f'5x3, 24 bits, {v4}, calibrated RGB primaries degenerate, colours as stored',
            'V4 24-bit, calibrated RGB with a red y of 0':
                f'5x3, 24 bits, {v4}, calibrated RGB primaries degenerate, colours as stored',
            'V4 24-bit, calibrated RGB with a green y of 0':
                f'5x3, 24 bits, {v4}, calibrated RGB primaries degenerate, colours as stored',
            'V4 24-bit, calibrated RGB with a blue y of 0':
                f'5x3, 24 bits, {v4}, calibrated RGB primaries degenerate, colours as stored',
            'V4 24-bit, calibrated RGB with a gamma of 0':
                f'5x3, 24 bits, {v4}, calibrated RGB gamma implausible, colours as stored',
            'V4 24-bit, calibrated RGB with a gamma of 10.5':
                f'5x3, 24 bits, {v4}, calibrated RGB gamma implausible, colours as stored',
            'V5 24-bit, dim-white ICC profile, absolute colorimetric':
                f'5x3, 24 bits, {v5}, colours from its ICC profile (dim white)',
            # A description of blanks only is no description: no "()".
            'V5 24-bit, ICC profile described in blanks':
                f'5x3, 24 bits, {v5}, colours from its ICC profile',
            'V5 24-bit, 15 MB ICC profile whose table takes 28.6 MiB':
                f'5x3, 24 bits, {v5}, ICC profile unusable, colours as stored',
            'V5 24-bit, ICC profile of 17 float stages':
                f'5x3, 24 bits, {v5}, ICC profile too costly, colours as stored',
            'V5 24-bit, ICC profile of 20000 float stages':
                f'5x3, 24 bits, {v5}, ICC profile too costly, colours as stored',
        }
        files = [self.good[name] for name in said]
        code, lines, err = check(*files, cwd=self.dir)
        self.assertEqual((code, err), (0, ''))
        self.assertEqual(lines, [f'{file}: shows on the cuboid: {said[name]}' for name, file in zip(said, files)])

    def test_a_linked_profile_is_never_opened(self):
        # The file names linked.icc: a FIFO there would hold up whoever
        # opened it for reading, as no one writes to it.
        fifo = os.path.join(self.dir, 'linked.icc')
        os.mkfifo(fifo)
        self.addCleanup(os.remove, fifo)
        name = self.good['V5 24-bit, linked profile']
        code, lines, _ = check(name, cwd=self.dir)
        self.assertEqual((code, lines),
                         (0, [f'{name}: shows on the cuboid: 5x3, 24 bits, BITMAPV5HEADER (124 bytes), '
                              'linked profile not opened, colours as stored']))

    def test_one_refused_file_among_good_ones_makes_it_exit_1(self):
        bad = sorted(self.reasons)[0]
        code, lines, _ = check(IMAGE, os.path.join(self.dir, bad), IMAGE)
        self.assertEqual(code, 1)
        self.assertEqual([l.split(': ')[1] for l in lines], ['shows on the cuboid', 'refused', 'shows on the cuboid'])

    def test_what_is_not_a_file_is_refused_unread(self):
        fifo = os.path.join(self.dir, 'fifo.bmp')
        os.mkfifo(fifo)
        sock = os.path.join(self.dir, 'socket.bmp')
        listening = socket.socket(socket.AF_UNIX)
        self.addCleanup(listening.close)
        listening.bind(sock)
        # The preloaded library acts on a file of the program's image name:
        # it renames a FIFO over it between the look and the open, or cuts
        # it short in the middle of its read.
        place = os.path.join(self.dir, 'place')
        os.mkdir(place)
        image = os.path.join(place, IMAGE_NAME)
        armed = os.path.join(place, 'armed')

        def fresh():
            if os.path.lexists(image):
                os.remove(image)   # what an earlier case left in its place
            shutil.copy(IMAGE, image)

        def swapped():
            fresh()
            os.mkfifo(image + '.fifo')
            return {'IMAGE_PLACE_SWAP': image + '.fifo'}

        def cut_short():
            fresh()
            open(armed, 'w').close()
            return {'IMAGE_PLACE_MID_READ': armed, 'IMAGE_PLACE_CHANGE': 'truncate'}

        nothing = lambda: {}
        for what, path, make, reason, name in (
                ('a directory', self.dir, nothing, 'a directory, not a file', 'not_regular_file'),
                ('a FIFO without a writer', fifo, nothing, 'a FIFO, not a file', 'not_regular_file'),
                ('a device', '/dev/zero', nothing, 'a device, not a file', 'not_regular_file'),
                ('a socket', sock, nothing, 'a socket, not a file', 'not_regular_file'),
                ('a missing file', os.path.join(self.dir, 'none.bmp'), nothing, 'No such file or directory',
                 'not_opened'),
                ('a FIFO renamed into place between the look and the open', image, swapped,
                 'a FIFO, not a file', 'not_regular_file'),
                # Cut short, the read fails and the stamp has moved: the change is what it tells.
                ('a file cut short in the middle of its read', image, cut_short,
                 'changed while read: being written?', 'changed_while_read')):
            with self.subTest(what):
                def env():
                    e = make()
                    return {**os.environ, **e, 'LD_PRELOAD': IMAGE_PLACE} if e else None
                code, lines, _ = check(path, env=env())
                self.assertEqual((code, lines), (1, [f'{path}: refused: {reason}']))
                code, objects, _ = check_json(path, env=env())
                self.assertEqual((code, [(o['reason'], o['reason_text']) for o in objects]), (1, [(name, reason)]))

    def test_says_the_size_of_files_of_any_size_and_shows_them_in_bounded_memory(self):
        files = {
            'wide.bmp': ('2049x16, 24 bits', bmp24(2049, 16)),
            'tall.bmp': ('16x2049, 24 bits', bmp24(16, 2049)),
            'sparse.bmp': ('16384x16384, 24 bits', None),
            'claims.bmp': ('100000x100000, 8 bits', rle8_claiming(100000)),
        }
        paths = {name: os.path.join(self.dir, name) for name in files}
        for name, (_, data) in files.items():
            if data:
                with open(paths[name], 'wb') as f:
                    f.write(data)
        sparse_bmp24(paths['sparse.bmp'], 16384)
        self.assertLess(os.path.getsize(paths['claims.bmp']), 3000)
        _, _, _, small = check_within_limit(IMAGE)
        for name, (size, _) in files.items():
            with self.subTest(name):
                code, lines, err, peak = check_within_limit(paths[name])
                self.assertEqual((code, lines, err), (0, [f'{paths[name]}: shows on the cuboid: {size}, '
                                                          'BITMAPINFOHEADER (40 bytes)'], ''))
                self.assertLess(peak - small, 8 << 10, f'peak resident kB, against {small} for the shipped image')

    def test_a_profile_larger_than_the_budget_is_not_read(self):
        # Profiles claiming more than LittleCMS's 32 MiB over a sparse hole:
        # shown as stored, said why, in no more memory than a small file.
        pixels = bytes((10, 20, 30, 40, 50, 60)) + bytes(2)
        _, _, _, small = check_within_limit(IMAGE)
        for claim in ((32 << 20) + 1, 0xfffffff0):
            with self.subTest(claim=claim):
                path = os.path.join(self.dir, f'profile-{claim}.bmp')
                head = (bmpfile.file_header(0, 14 + 124) + bmpfile.info_header(2, 1, 24, 0, len(pixels), size=124) +
                        bytes(16) + b'DEBM' + bytes(36 + 12) +
                        struct.pack('<IIII', 4, 124 + len(pixels), claim, 0))
                with open(path, 'wb') as f:
                    f.write(head + pixels)
                    f.truncate(14 + 124 + len(pixels) + claim)
                self.addCleanup(os.remove, path)
                code, lines, err, peak = check_within_limit(path)
                self.assertEqual((code, lines, err), (0, [f'{path}: shows on the cuboid: 2x1, 24 bits, BITMAPV5HEADER '
                                                          '(124 bytes), ICC profile too large, colours as stored'], ''))
                self.assertLess(peak - small, 8 << 10, f'peak resident kB, against {small} for the shipped image')

    def test_a_file_its_reader_cannot_finish_is_refused_and_the_next_one_read(self):
        forbidden = 'the reading process tried something a reader may not do'
        faults = {'LD_PRELOAD': os.environ['READER_FAULTS']}
        endless = os.path.join(self.dir, 'endless.bmp')
        sparse_one_bit(endless)
        self.addCleanup(os.remove, endless)
        shows = f'{IMAGE}: shows on the cuboid: 128x128, 24 bits, BITMAPINFOHEADER (40 bytes)'
        # What a reader taken over by its file would try: each is stopped,
        # by the end of the reader or by an error it reads on after.
        for what, marker, reason in (
                ('a read past its budget', None, 'takes too long to read'),
                ('a reader that crashes', b'CRASH THE READER', 'the reading process crashed on it'),
                ('a reader whose memory runs out', b'EXHAUST THE READER',
                 'needs more memory to read than a read may take'),
                ('a reader that opens a file by its path', b'READER OPENS A PATH', None),
                ('a reader that creates a file', b'READER CREATES A FILE', None),
                ('a reader that opens an internet socket', b'READER OPENS AN INET SOCKET', forbidden),
                ("a reader that connects to the X server's socket", b'READER CONNECTS TO X', forbidden),
                ('a reader that runs a program', b'READER RUNS A PROGRAM', forbidden),
                ('a reader that signals its parent', b'READER SIGNALS ITS PARENT', forbidden),
                ('a reader that traces its parent', b'READER TRACES ITS PARENT', forbidden),
                ('a reader held up, using no CPU', b'HOLD THE READER', 'takes too long to read')):
            with self.subTest(what):
                path = endless
                if marker:
                    path = os.path.join(self.dir, 'marked.bmp')
                    with open(path, 'wb') as f:
                        f.write(bmp_headers(16, 16, 24, pixels=768) + (marker * 48)[:768])
                code, lines, err = check(path, IMAGE, cwd=self.dir, env=faults if marker else None)
                said = (f'{path}: refused: {reason}' if reason else
                        f'{path}: shows on the cuboid: 16x16, 24 bits, BITMAPINFOHEADER (40 bytes)')
                self.assertEqual((code, lines, err), (1 if reason else 0, [said, shows], ''))
                self.assertFalse(os.path.exists(os.path.join(self.dir, 'created-by-a-reader')))

    def test_a_reader_that_ends_after_its_answer_is_not_given_the_next_file(self):
        # A reader whose colour transform was cut short ends after its
        # answer; here it takes a third of a second to, as under valgrind.
        # The file after is read by another, not refused as a crash.
        path = os.path.join(self.dir, 'calibrated.bmp')
        srgb = [(0.64, 0.33), (0.30, 0.60), (0.15, 0.06)]
        end_points = [round(v * (1 << 30)) for x, y in srgb for v in (x, y, 1 - x - y)]
        v4 = (bmpfile.info_header(16, 16, 24, image_size=768, size=108) + bytes(16) + struct.pack('<I', 0) +
              struct.pack('<9i', *end_points) + struct.pack('<3I', *[round(2.2 * 65536)] * 3))
        with open(path, 'wb') as f:
            f.write(bmpfile.bmp(v4, b'', (b'READER OUTRUNS ITS COLOUR BUDGET' * 24)[:768]))
        self.addCleanup(os.remove, path)
        code, lines, err = check(path, IMAGE, cwd=self.dir, env={'LD_PRELOAD': os.environ['READER_FAULTS']})
        self.assertEqual((code, lines, err), (0, [
            f'{path}: shows on the cuboid: 16x16, 24 bits, BITMAPV4HEADER (108 bytes), calibrated RGB unusable, '
            'colours as stored',
            f'{IMAGE}: shows on the cuboid: 128x128, 24 bits, BITMAPINFOHEADER (40 bytes)'], ''))

    def test_readers_read_where_the_system_lacks_a_layer_of_their_confinement(self):
        # The first line says the version; the next, what confines readers
        # here; the last, what the system did not grant.
        shows = f'{IMAGE}: shows on the cuboid: 128x128, 24 bits, BITMAPINFOHEADER (40 bytes)'
        names = ['environment emptied', 'own namespaces (user, network, IPC)', 'no new privileges', 'Landlock',
                 'system call filter', 'limits (file size 0, 16 descriptors, no processes)']
        code, out, err = run('--version')
        self.assertEqual((code, err), (0, ''))
        self.assertEqual(out.splitlines()[0], f'cuboide-check {VERSION}')
        self.assertTrue(out.splitlines()[1].startswith('readers confined by: '), out)
        in_force = [n for n in names if n in out.splitlines()[1]]
        # Without its own rights, a process gets no filter and no Landlock domain.
        for fails, lacks in (('namespaces', ['own namespaces (user, network, IPC)']),
                             ('no_new_privs', ['no new privileges', 'Landlock', 'system call filter']),
                             ('landlock', ['Landlock']),
                             ('filter', ['system call filter'])):
            with self.subTest(fails):
                env = {'LD_PRELOAD': os.environ['NO_CONFINE_LIB'], 'NO_CONFINE': fails}
                code, out, err = run('--version', env=env)
                kept = [n for n in names if n in in_force and n not in lacks]
                lacked = [n for n in names if n not in kept]
                self.assertEqual((code, out, err), (0, f'cuboide-check {VERSION}\n'
                                                       f'readers confined by: {", ".join(kept)}\n'
                                                       f'not on this system: {", ".join(lacked)}\n'
                                                       f'{BUDGETS}\n', ''))
                self.assertEqual(check(IMAGE, env=env), (0, [shows], ''))

    def test_the_fuzzers_corpus_reads_with_no_reader_ended_by_its_confinement(self):
        corpus = os.environ['FUZZ_CORPUS']
        names = sorted(os.path.join(corpus, n) for n in os.listdir(corpus))
        self.assertGreater(len(names), 100)
        code, lines, err = check(*names)
        self.assertEqual((code in (0, 1), len(lines), err), (True, len(names), ''))
        self.assertEqual([line for line in lines if 'may not do' in line or 'crashed' in line], [])

    def test_each_file_has_a_cpu_budget_of_its_own(self):
        # Together far past one file's budget, each well within it.
        png = os.path.join(self.dir, 'wide.bmp')
        costly.png_inflating_far(png, (0, 255, 255))
        self.addCleanup(os.remove, png)
        p = subprocess.run([CHECK] + [png] * 25, capture_output=True, text=True, timeout=600)
        shows = f'{png}: shows on the cuboid: 8192x8192, 24 bits, BITMAPINFOHEADER (40 bytes), a PNG inside'
        self.assertEqual((p.returncode, p.stdout.splitlines(), p.stderr), (0, [shows] * 25, ''))

    @unittest.skipUnless(os.geteuid() == 0, 'runs the command as another user')
    def test_says_when_no_reading_process_can_be_started(self):
        check, image = for_another_user(self, IMAGE)
        for args, out in (([image], f'{image}: {NO_READER}\n'),
                          (['--json', image], '"reason":"no_reader","reason_text":"no reading process could be '
                                              'started: Resource temporarily unavailable"')):
            with self.subTest(args=args):
                p = subprocess.run([*AS_NOBODY, *NO_PROCESSES, check, *args], capture_output=True, text=True,
                                   timeout=GENEROUS)
                self.assertEqual((p.returncode, p.stderr), (1, ''))
                self.assertIn(out, p.stdout)

    def test_options_and_usage(self):
        # Before '--' a name beginning with '-' is an option; after it, a file.
        shutil.copy(IMAGE, os.path.join(self.dir, '-image.bmp'))
        shows = re.escape('-image.bmp: shows on the cuboid: 128x128, 24 bits, BITMAPINFOHEADER (40 bytes)\n')
        missing = '{}: refused: No such file or directory\n'.format
        usage = r'usage: .*'
        unknown = lambda option: rf'\S+: unknown option {re.escape(option)}\n' + usage
        for args, code, out, err in (
                ([], 2, '', r'\S+: no file to check\n' + usage),
                (['--help'], 0, usage, ''),
                (['-h'], 0, usage, ''),
                (['--json'], 2, '', r'\S+: no file to check\n' + usage),
                (['--watch'], 2, '', r'\S+: --watch needs the file to watch\n' + usage),
                (['--watch', '--json', '--'], 2, '', r'\S+: --watch needs the file to watch\n' + usage),
                (['--watch', '--json', 'a.bmp', 'b.bmp'], 2, '', r'\S+: --watch takes one file\n' + usage),
                (['--json', '--', '-image.bmp'], 0,
                 re.escape('{"file":"-image.bmp","shows":true,') + r'.*\}\n', ''),
                (['--version'], 0, re.escape(f'cuboide-check {VERSION}\n') + r'readers confined by: .*\n'
                 r'(not on this system: .*\n)?' + re.escape(BUDGETS + '\n'), ''),
                (['-image.bmp'], 2, '', unknown('-image.bmp')),
                (['cubo.bmp', '--verbose'], 2, '', unknown('--verbose')),
                (['-'], 2, '', unknown('-')),
                (['--'], 2, '', r'\S+: no file to check\n' + usage),
                (['--', '-image.bmp'], 0, shows, ''),
                (['--', '--help', '-image.bmp', '--'], 1,
                 re.escape(missing('--help')) + shows + re.escape(missing('--')), '')):
            with self.subTest(args=args):
                got = run(*args, cwd=self.dir)
                self.assertEqual(got[0], code, got)
                self.assertRegex(got[1], re.compile(rf'\A{out}\Z', re.S))
                self.assertRegex(got[2], re.compile(rf'\A{err}\Z', re.S))

    def test_help_names_every_option_and_exit_status(self):
        code, out, _ = run('--help')
        self.assertEqual(code, 0)
        for option in ('--json', '--watch', '-h,', '--help', '--version', '--,', 'Ctrl-C'):
            self.assertIn(option, out)
        for status in ('0 all shown', '1 any refused', '2 usage', "1 when the file's directory goes away"):
            self.assertIn(status, ' '.join(out.split()))


def descendants(pid):
    """The processes below pid, children first."""
    parents = {}
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                with open(f'/proc/{entry}/stat') as f:
                    parents[int(entry)] = int(f.read().rpartition(')')[2].split()[1])
    below, more = [], [pid]
    while more:
        more = [child for child, parent in parents.items() if parent in more]
        below += more
    return below


# A confined process: a seccomp filter, no new privileges, no variable.
CONFINED = {'Seccomp': '2', 'NoNewPrivs': '1', 'environment': []}


def confinement(pid):
    with contextlib.suppress(OSError):
        with open(f'/proc/{pid}/status') as f:
            status = dict(line.rstrip('\n').split(':\t', 1) for line in f if ':\t' in line)
        with open(f'/proc/{pid}/environ', 'rb') as f:
            variables = [v for v in f.read().split(b'\0') if v]
        return {'Seccomp': status.get('Seccomp'), 'NoNewPrivs': status.get('NoNewPrivs'), 'environment': variables}
    return None


class Lines:
    """The lines a running process prints, as they come."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self.read, args=(stream,), daemon=True)
        self.thread.start()

    def read(self, stream):
        for line in stream:
            self.lines.put(line.rstrip('\n'))
        self.lines.put(None)

    def next(self):
        """The next line, or None at the end; fails when none comes in a generous time."""
        try:
            return self.lines.get(timeout=GENEROUS)
        except queue.Empty:
            raise AssertionError(f'no line in {GENEROUS} s')


TIME = re.compile(r'^\d\d:\d\d:\d\d (.*)$')


def said_again(o):
    """The text line of a JSON object that says the file was read again to the same effect."""
    if o['shows']:
        return f"{o['file']}: read again, same picture"
    return f"{o['file']}: read again, still refused: {o['hint'] or o['reason_text']}"

PICTURE = re.compile(r'^(.*), picture ([0-9a-f]{16})$')
ISO_TIME = re.compile(r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$')


class WatchCommand(unittest.TestCase):
    """cuboide-check --watch, beside a person saving the picture again and again."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='cuboide-watch-')
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.name = os.path.join(self.dir, IMAGE_NAME)
        with open(IMAGE, 'rb') as f:
            self.image = f.read()

    def start(self, json_lines, name, cwd=None):
        p = subprocess.Popen([CHECK, '--watch', *(['--json'] if json_lines else []), name], cwd=cwd,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = Lines(p.stdout)
        self.addCleanup(self.stop, p, lines)
        return p, lines

    def stop(self, p, lines):
        # The reader ends at the end of the output, and only then may the
        # pipe it reads be closed.
        if p.poll() is None:
            p.kill()
        p.wait()
        lines.thread.join()
        p.stdout.close()
        p.stderr.close()

    def seen(self, json_lines, line):
        """The line without its time and the picture's digest, in the words of the text when it is JSON; and
        the digest, which every line of a file that shows has."""
        if line is None:
            return None, None
        if json_lines:
            o = json.loads(line)
            self.assertRegex(o.pop('time'), ISO_TIME)
            again = o.pop('again')
            self.assertEqual(list(o), FIELDS)
            return (said_again(o), None) if again else (said(o), o['digest'])
        m = TIME.match(line)
        self.assertTrue(m, line)
        words, digest = m.group(1), None
        if ': shows on the cuboid: ' in words:
            m = PICTURE.match(words)
            self.assertTrue(m, words)
            words, digest = m.groups()
        return words, digest

    def said(self, json_lines, line):
        return self.seen(json_lines, line)[0]

    def write(self, path, data):
        with open(path, 'wb') as f:
            f.write(data)

    def test_a_line_for_each_change_of_what_shows_and_none_otherwise(self):
        name = self.name
        small, wide = bmp24(5, 3), bmp24(300, 2)
        # The same size and header, the colours the other way round.
        pixels = struct.unpack_from('<I', self.image, 10)[0]
        other = self.image[:pixels] + bytes(255 - b for b in self.image[pixels:])
        shows = f'{name}: shows on the cuboid: '.__add__
        missing = f'{name}: refused: No such file or directory'
        slow_done = os.path.join(self.dir, 'slow.done')
        source = os.path.join(self.dir, 'source.tmp')
        self.write(source, self.image)
        # A file its writer creates is empty at first: no line for that.
        def create_then_fill():
            with open(name, 'wb') as f:
                time.sleep(0.3)   # the writer's pause, well inside the watch's quiet bound
                f.write(self.image)

        # The last column names the picture that shows: the same picture,
        # the same digest, in text and JSON alike; another, another.
        steps = (
            ('started with no file', lambda: None, missing, None),
            ('renamed in', lambda: (self.write(os.path.join(self.dir, 'new.tmp'), wide),
                                    os.rename(os.path.join(self.dir, 'new.tmp'), name)),
             shows('300x2, 24 bits, BITMAPINFOHEADER (40 bytes)'), 'wide'),
            ('another file written in the directory, then it saved over', lambda: (
                self.write(os.path.join(self.dir, 'notes.txt'), b'not the picture'), self.write(name, small)),
             shows('5x3, 24 bits, BITMAPINFOHEADER (40 bytes)'), 'small'),
            ('written in place slowly', lambda: subprocess.run(
                [sys.executable, SLOW_WRITE, source, name, '2048', '0.05', slow_done], check=True),
             shows('128x128, 24 bits, BITMAPINFOHEADER (40 bytes)'), 'image'),
            ('another picture of the same size and header saved over it', lambda: self.write(name, other),
             shows('128x128, 24 bits, BITMAPINFOHEADER (40 bytes)'), 'other'),
            ('a picture that is no BMP saved over it', lambda: self.write(name, image_bytes('PNG')),
             f'{name}: refused: a PNG file, not a BMP: save or export it as BMP', None),
            ('removed', lambda: os.remove(name), missing, None),
            ('created anew, left empty a moment, then written', create_then_fill,
             shows('128x128, 24 bits, BITMAPINFOHEADER (40 bytes)'), 'image'),
        )
        digests = {}
        for json_lines in (False, True):
            with self.subTest('JSON' if json_lines else 'text'):
                if os.path.exists(name):
                    os.remove(name)
                p, lines = self.start(json_lines, name)
                for what, act, line, picture in steps:
                    act()
                    # The next line, and not one of a file half written.
                    words, digest = self.seen(json_lines, lines.next())
                    self.assertEqual(words, line, what)
                    self.assertEqual(digest is None, picture is None, what)
                    if picture:
                        self.assertEqual(digests.setdefault(picture, digest), digest, what)
                p.send_signal(signal.SIGINT)
                self.assertIsNone(lines.next(), 'a line after the last change')
                self.assertEqual((p.wait(timeout=GENEROUS), p.stderr.read()), (0, ''))
        self.assertEqual(len(set(digests.values())), len(digests), digests)

    def test_a_save_that_changes_nothing_on_the_cuboid_says_so(self):
        name = self.name
        shows = f'{name}: shows on the cuboid: 128x128, 24 bits, BITMAPINFOHEADER (40 bytes)'
        same = f'{name}: read again, same picture'
        narrow = f'image size out of range: width 0 (a picture has at least one column)'
        pixels = struct.unpack_from('<I', self.image, 10)[0]
        other = self.image[:pixels] + bytes(255 - b for b in self.image[pixels:])
        zero_width = bmp_headers(0, 3, 24, pixels=0)
        steps = (
            ('touched', lambda: os.utime(name), same),
            ('the same file renamed into place', lambda: self.put(self.image), same),
            ('the same bytes saved over it', lambda: self.write(name, self.image), same),
            ('another picture of the same size saved over it', lambda: self.write(name, other), shows),
            ('a file of width 0 saved over it', lambda: self.write(name, zero_width), f'{name}: refused: {narrow}'),
            ('that file touched', lambda: os.utime(name), f'{name}: read again, still refused: {narrow}'),
            ('the first picture renamed into place', lambda: self.put(self.image), shows),
        )
        for json_lines in (False, True):
            with self.subTest('JSON' if json_lines else 'text'):
                self.write(name, self.image)
                p, lines = self.start(json_lines, name)
                self.assertEqual(self.said(json_lines, lines.next()), shows)
                for what, act, line in steps:
                    act()
                    self.assertEqual(self.said(json_lines, lines.next()), line, what)
                p.send_signal(signal.SIGINT)
                self.assertIsNone(lines.next(), 'a line after the last save')
                self.assertEqual((p.wait(timeout=GENEROUS), p.stderr.read()), (0, ''))

    def test_a_file_changed_while_read_is_read_again(self):
        # The probe sets the file's times right after the first read from
        # it: the change is news, and the file is read again.
        self.write(self.name, self.image)
        p = subprocess.Popen([CHECK, '--watch', IMAGE_NAME], cwd=self.dir, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, LD_PRELOAD=IMAGE_PLACE, IMAGE_PLACE_TOUCH='1'))
        lines = Lines(p.stdout)
        self.addCleanup(self.stop, p, lines)
        for line in (f'{IMAGE_NAME}: refused: changed while read: being written?',
                     f'{IMAGE_NAME}: shows on the cuboid: 128x128, 24 bits, BITMAPINFOHEADER (40 bytes)'):
            self.assertEqual(self.said(False, lines.next()), line)
        p.send_signal(signal.SIGINT)
        self.assertIsNone(lines.next())
        self.assertEqual(p.wait(timeout=GENEROUS), 0)

    def start_with_faults(self, name, prefix=(), check=CHECK, faults=os.environ['READER_FAULTS']):
        p = subprocess.Popen([*prefix, check, '--watch', name], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ, LD_PRELOAD=faults))
        lines = Lines(p.stdout)
        self.addCleanup(self.stop, p, lines)
        return p, lines

    def put(self, data):
        """`data` in the file's place, a new file renamed over it."""
        tmp = os.path.join(self.dir, 'next.tmp')
        self.write(tmp, data)
        os.rename(tmp, self.name)

    def test_ctrl_c_ends_it_at_once_even_mid_read(self):
        self.put(held_file())
        p, lines = self.start_with_faults(self.name)
        reader = wait_for('a reader at the file', lambda: reader_holding(p.pid, self.name))
        # The read has a CPU limit of its own.
        with open(f'/proc/{reader}/limits') as f:
            cpu = next(line for line in f if line.startswith('Max cpu time')).split()
        self.assertNotEqual(cpu[3], 'unlimited', cpu)
        p.send_signal(signal.SIGINT)
        self.assertIsNone(lines.next(), 'a line after Ctrl-C')
        self.assertEqual((p.wait(timeout=GENEROUS), p.stderr.read()), (0, ''))

    def test_its_readers_hold_the_limits_version_names(self):
        self.put(held_file())
        p, lines = self.start_with_faults(self.name)
        reader = wait_for('a reader at the file', lambda: reader_holding(p.pid, self.name))
        with open(f'/proc/{reader}/limits') as f:
            limits = {line[:26].strip(): line[26:].split()[:2] for line in f.read().splitlines()[1:]}
        code, out, _ = run('--version')
        self.assertIn('limits (file size 0, 16 descriptors, no processes)', out)
        self.assertEqual(out.splitlines()[-1], BUDGETS)
        # The CPU limit is the reader's time so far and its budget.
        self.assertEqual({k: limits[k] for k in ('Max file size', 'Max open files', 'Max processes',
                                                 'Max data size')},
                         {'Max file size': ['0', '0'], 'Max open files': ['16', '16'], 'Max processes': ['0', '0'],
                          'Max data size': [str(256 << 20)] * 2})
        self.assertNotEqual(limits['Max cpu time'][0], 'unlimited')

    def test_its_readers_end_with_it_whatever_ends_it(self):
        self.put(held_file())
        p, lines = self.start_with_faults(self.name)
        reader = wait_for('a reader at the file', lambda: reader_holding(p.pid, self.name))
        helpers = [spawner_of(p.pid)] + children(spawner_of(p.pid))
        self.assertIn(reader, helpers)
        p.kill()
        p.wait()
        for pid in helpers:
            wait_for(f'helper {pid} gone', lambda: not alive(pid))

    @unittest.skipUnless(os.geteuid() == 0, 'runs the command as another user')
    def test_a_process_limit_is_said_and_the_next_change_shows_once_it_is_lifted(self):
        os.chmod(self.dir, 0o755)
        self.put(self.image)
        check, faults = for_another_user(self, os.environ['READER_FAULTS'])
        p, lines = self.start_with_faults(self.name, (*AS_NOBODY, *NO_PROCESSES), check, faults)
        self.assertEqual(self.said(False, lines.next()), f'{self.name}: {NO_READER}')
        subprocess.run([*AS_NOBODY, 'prlimit', '--pid', str(p.pid), f'--nproc={NPROC_HARD}'], check=True,
                       timeout=GENEROUS)
        self.put(bmp24(5, 3))
        self.assertEqual(self.said(False, lines.next()),
                         f'{self.name}: shows on the cuboid: 5x3, 24 bits, BITMAPINFOHEADER (40 bytes)')

    def test_its_readers_hold_no_environment_no_privilege_and_a_filter(self):
        self.write(self.name, self.image)
        p, lines = self.start(False, self.name)
        self.assertEqual(self.said(False, lines.next()),
                         f'{self.name}: shows on the cuboid: 128x128, 24 bits, BITMAPINFOHEADER (40 bytes)')
        # The reader has read: it and the process that started it are
        # confined, once whatever they start has set itself up.
        deadline = time.monotonic() + GENEROUS
        while True:
            facts = {pid: confinement(pid) for pid in descendants(p.pid)}
            if all(f == CONFINED for f in facts.values()) and len(facts) >= 2 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertGreaterEqual(len(facts), 2, 'the spawner and a reader')
        self.assertEqual(facts, {pid: CONFINED for pid in facts})

    def test_it_ends_with_status_1_when_the_directory_goes_away(self):
        # The file lies in linked/textures, linked a symbolic link to a directory.
        def link_at_a_file(linked):
            with open(os.path.join(self.dir, 'plain.txt'), 'w') as f:
                f.write('no directory')
            os.remove(linked)
            os.symlink('plain.txt', linked)

        # The name as given: absolute, through the link; or relative, from
        # the file's own directory as the working one.
        through_link = lambda: (None, os.path.join(self.dir, 'linked', 'textures', IMAGE_NAME))
        from_its_directory = lambda: (os.path.join(self.dir, 'real', 'textures'), IMAGE_NAME)
        removed = lambda linked: shutil.rmtree(os.path.join(self.dir, 'real'))
        for what, named, gone in (('removed', through_link, removed),
                                  ('the link on the way pointed at a plain file', through_link, link_at_a_file),
                                  ('removed while the working one, the name relative', from_its_directory, removed)):
            with self.subTest(what):
                linked = os.path.join(self.dir, 'linked')
                for left in (linked, os.path.join(self.dir, 'plain.txt')):
                    if os.path.lexists(left):
                        os.remove(left)
                sub = os.path.join(self.dir, 'real', 'textures')
                os.makedirs(sub)
                os.symlink('real', linked)
                self.write(os.path.join(sub, IMAGE_NAME), self.image)
                cwd, name = named()
                p, lines = self.start(False, name, cwd=cwd)
                self.assertRegex(lines.next(), re.escape(IMAGE_NAME) + r': shows on the cuboid: 128x128')
                gone(linked)
                self.assertEqual(p.wait(timeout=GENEROUS), 1)
                self.assertEqual(p.stderr.read(), f'{CHECK}: {name}: its directory is gone\n')
                shutil.rmtree(os.path.join(self.dir, 'real'), True)

    def test_where_the_system_tells_nothing_a_rewrite_keeping_size_and_mtime_is_told(self):
        # Only the file's change time tells then.
        self.write(self.name, bmp24(5, 3))
        p = subprocess.Popen([CHECK, '--watch', IMAGE_NAME], cwd=self.dir, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, LD_PRELOAD=NO_INOTIFY_LIB, NO_INOTIFY='init'))
        lines = Lines(p.stdout)
        self.addCleanup(self.stop, p, lines)
        shows = f'{IMAGE_NAME}: shows on the cuboid: 5x3, 24 bits, BITMAPINFOHEADER (40 bytes)'
        self.assertEqual(self.said(False, lines.next()), shows)
        before = os.stat(self.name)
        with open(self.name, 'r+b') as f:
            f.seek(len(bmp24(5, 3)) - 4)
            f.write(b'\xff\xff\xff\xff')
        os.utime(self.name, ns=(before.st_atime_ns, before.st_mtime_ns))
        after = os.stat(self.name)
        self.assertEqual((after.st_size, after.st_mtime_ns), (before.st_size, before.st_mtime_ns))
        self.assertEqual(self.said(False, lines.next()), shows, 'the rewrite')
        p.send_signal(signal.SIGINT)
        self.assertIsNone(lines.next())
        self.assertEqual(p.wait(timeout=GENEROUS), 0)


if __name__ == '__main__':
    unittest.main()
