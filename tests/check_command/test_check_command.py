"""cuboide-check, run as a person would on their own files."""
import os
import re
import resource
import shutil
import struct
import subprocess
import tempfile
import unittest

CHECK = os.environ['CUBOIDE_CHECK']
TABLES = os.environ['BMP_TABLES']
IMAGE = os.environ['CUBOIDE_IMAGE']
VERSION = os.environ['CUBOIDE_VERSION']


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


def bmp_headers(width, height, bits, compression=0, palette=b'', pixels=0):
    offset = 54 + len(palette)
    return (struct.pack('<2sIHHI', b'BM', (offset + pixels) & 0xffffffff, 0, 0, offset) +
            struct.pack('<IiiHHIIiiII', 40, width, height, 1, bits, compression, pixels & 0xffffffff, 2835, 2835,
                        len(palette) // 4, 0) + palette)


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


class CheckCommand(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='cuboide-check-')
        subprocess.run([TABLES, cls.dir], check=True)
        with open(os.path.join(cls.dir, 'reasons.txt')) as f:
            cls.reasons = dict(line.rstrip('\n').split('\t') for line in f)
        with open(os.path.join(cls.dir, 'names.txt')) as f:
            cls.good = {name: file for file, name in (line.rstrip('\n').split('\t') for line in f)}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def test_names_the_reason_for_every_malformed_file(self):
        names = sorted(self.reasons)
        code, lines, err = check(*names, cwd=self.dir)
        self.assertEqual((code, err), (1, ''))
        self.assertEqual(lines, [f'{n}: refused: {self.reasons[n]}' for n in names])

    def test_every_well_formed_file_shows_and_exits_0(self):
        names = sorted(n for n in os.listdir(self.dir) if n.startswith('good-'))
        code, lines, _ = check(*names, cwd=self.dir)
        self.assertEqual(code, 0, '\n'.join(lines))
        self.assertEqual(len(lines), len(names))
        for line in lines:
            self.assertRegex(line, r'^good-\d+\.bmp: shows on the cuboid: \d+x\d+, \d+ bits, ')

    def test_the_shipped_image_and_a_rewritten_one_say_what_they_are(self):
        code, lines, _ = check(IMAGE, os.path.join(self.dir, self.good['V5 24-bit']))
        self.assertEqual(code, 0)
        self.assertEqual(lines[0], f'{IMAGE}: shows on the cuboid: 128x128, 24 bits, BITMAPINFOHEADER (40 bytes)')
        self.assertRegex(lines[1], r'BITMAPV5HEADER \(124 bytes\)(, top-down rows)?, rewritten for the reader$')

    def test_it_says_what_stream_it_decoded_and_what_became_of_the_colours(self):
        v5, v4 = 'BITMAPV5HEADER (124 bytes)', 'BITMAPV4HEADER (108 bytes)'
        rewritten = 'rewritten for the reader'
        said = {
            'JPEG in a 40-byte header, top-down height':
                f'21x13, 24 bits, BITMAPINFOHEADER (40 bytes), a JPEG inside, {rewritten}',
            'V4 PNG 16-bit grey and alpha, top-down height': f'21x13, 32 bits, {v4}, a PNG inside, {rewritten}',
            'V5 24-bit, ICC profile swapping red and green':
                f'5x3, 24 bits, {v5}, {rewritten}, colours from its ICC profile (red and green swapped)',
            'V5 JPEG, ICC profile swapping red and green':
                f'21x13, 24 bits, {v5}, a JPEG inside, {rewritten}, colours from its ICC profile (red and green swapped)',
            'V5 24-bit, sRGB ICC profile':
                f'5x3, 24 bits, {v5}, {rewritten}, colours from its ICC profile (sRGB as the test makes it)',
            "V4 24-bit, calibrated RGB of sRGB's primaries and gamma 2.2":
                f'5x3, 24 bits, {v4}, {rewritten}, calibrated RGB converted to sRGB',
            'V5 24-bit, grey ICC profile': f'5x3, 24 bits, {v5}, {rewritten}, ICC profile unusable, colours as stored',
            'V5 4-bit, profile between palette and pixels':
                f'7x3, 4 bits, {v5}, {rewritten}, ICC profile unusable, colours as stored',
            'V5 24-bit, linked profile':
                f'5x3, 24 bits, {v5}, {rewritten}, linked profile not opened, colours as stored',
            'V5 24-bit, colour space of no known kind':
                f'5x3, 24 bits, {v5}, {rewritten}, unknown colour space, colours as stored',
            'V5 24-bit': f'5x3, 24 bits, {v5}, {rewritten}',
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
                              'rewritten for the reader, linked profile not opened, colours as stored']))

    def test_one_refused_file_among_good_ones_makes_it_exit_1(self):
        bad = sorted(self.reasons)[0]
        code, lines, _ = check(IMAGE, os.path.join(self.dir, bad), IMAGE)
        self.assertEqual(code, 1)
        self.assertEqual([l.split(': ')[1] for l in lines], ['shows on the cuboid', 'refused', 'shows on the cuboid'])

    def test_what_is_not_a_file_is_refused_unread(self):
        fifo = os.path.join(self.dir, 'fifo.bmp')
        os.mkfifo(fifo)
        for what, path, reason in (('a directory', self.dir, 'not a regular file'),
                                   ('a FIFO without a writer', fifo, 'not a regular file'),
                                   ('a device', '/dev/zero', 'not a regular file'),
                                   ('a missing file', os.path.join(self.dir, 'none.bmp'),
                                    'No such file or directory')):
            with self.subTest(what):
                code, lines, _ = check(path)
                self.assertEqual((code, lines), (1, [f'{path}: refused: {reason}']))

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
                                                          'BITMAPINFOHEADER (40 bytes), rewritten for the reader'],
                                                      ''))
                self.assertLess(peak - small, 8 << 10, f'peak resident kB, against {small} for the shipped image')

    def test_a_file_its_reader_cannot_finish_is_refused_and_the_next_one_read(self):
        marked = {}
        for fault, marker in (('crash', b'CRASH THE READER'), ('exhaust', b'EXHAUST THE READER')):
            marked[fault] = os.path.join(self.dir, f'{fault}.bmp')
            with open(marked[fault], 'wb') as f:
                f.write(bmp_headers(16, 16, 24, pixels=768) + (marker * 48)[:768])
        faults = {'LD_PRELOAD': os.environ['READER_FAULTS']}
        endless = os.path.join(self.dir, 'endless.bmp')
        sparse_one_bit(endless)
        self.addCleanup(os.remove, endless)
        shows = f'{IMAGE}: shows on the cuboid: 128x128, 24 bits, BITMAPINFOHEADER (40 bytes)'
        for what, path, env, reason in (
                ('a read past its budget', endless, None, 'takes too long to read'),
                ('a reader that crashes', marked['crash'], faults, 'the reading process crashed on it'),
                ('a reader whose memory runs out', marked['exhaust'], faults,
                 'needs more memory to read than a read may take')):
            with self.subTest(what):
                code, lines, err = check(path, IMAGE, env=env)
                self.assertEqual((code, lines, err), (1, [f'{path}: refused: {reason}', shows], ''))

    def test_options_and_usage(self):
        # Before '--' a name beginning with '-' is an option; after it, a file.
        shutil.copy(IMAGE, os.path.join(self.dir, '-image.bmp'))
        shows = re.escape('-image.bmp: shows on the cuboid: 128x128, 24 bits, BITMAPINFOHEADER (40 bytes)\n')
        missing = '{}: refused: No such file or directory\n'.format
        usage = r'usage: .*'
        unknown = lambda option: rf'\S+: unknown option {re.escape(option)}\n' + usage
        for args, code, out, err in (
                ([], 2, '', usage),
                (['--help'], 0, usage, ''),
                (['--version'], 0, re.escape(f'cuboide-check {VERSION}\n'), ''),
                (['-image.bmp'], 2, '', unknown('-image.bmp')),
                (['cubo.bmp', '--verbose'], 2, '', unknown('--verbose')),
                (['-'], 2, '', unknown('-')),
                (['--'], 2, '', usage),
                (['--', '-image.bmp'], 0, shows, ''),
                (['--', '--help', '-image.bmp', '--'], 1,
                 re.escape(missing('--help')) + shows + re.escape(missing('--')), '')):
            with self.subTest(args=args):
                got = run(*args, cwd=self.dir)
                self.assertEqual(got[0], code, got)
                self.assertRegex(got[1], re.compile(rf'\A{out}\Z', re.S))
                self.assertRegex(got[2], re.compile(rf'\A{err}\Z', re.S))


if __name__ == '__main__':
    unittest.main()
