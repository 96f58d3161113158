"""cuboide-check, run as a person would on their own files."""
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

CHECK = os.environ['CUBOIDE_CHECK']
TABLES = os.environ['BMP_TABLES']
IMAGE = os.environ['CUBOIDE_IMAGE']


def bmp24(width, height):
    """A grey 24-bit BMP of that size, bottom-up."""
    row = (width * 3 + 3) & ~3
    body = bytes([128]) * (row * height)
    return (struct.pack('<2sIHHI', b'BM', 54 + len(body), 0, 0, 54) +
            struct.pack('<IiiHHIIiiII', 40, width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0) + body)


def check(*files, cwd=None):
    p = subprocess.run([CHECK, *files], cwd=cwd, capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout.splitlines(), p.stderr


class CheckCommand(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='cuboide-check-')
        subprocess.run([TABLES, cls.dir], check=True)
        with open(os.path.join(cls.dir, 'reasons.txt')) as f:
            cls.reasons = dict(line.rstrip('\n').split('\t') for line in f)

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

    def test_the_shipped_image_a_rewritten_one_and_one_wider_than_tall_say_what_they_are(self):
        v5 = next(n for n in os.listdir(self.dir) if n.startswith('good-') and
                  open(os.path.join(self.dir, n), 'rb').read()[14] == 124)
        wide = os.path.join(self.dir, 'wide.bmp')
        with open(wide, 'wb') as f:
            f.write(bmp24(5, 3))
        code, lines, _ = check(IMAGE, os.path.join(self.dir, v5), wide)
        self.assertEqual(code, 0)
        self.assertEqual(lines[0], f'{IMAGE}: shows on the cuboid: 128x128, 24 bits, BITMAPINFOHEADER (40 bytes)')
        self.assertRegex(lines[1], r'BITMAPV5HEADER \(124 bytes\)(, top-down rows)?, rewritten for the reader$')
        self.assertEqual(lines[2], f'{wide}: shows on the cuboid: 5x3, 24 bits, BITMAPINFOHEADER (40 bytes)')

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

    def test_without_files_it_says_how_to_use_it(self):
        code, lines, err = check()
        self.assertEqual((code, lines), (2, []))
        self.assertIn('usage:', err)


if __name__ == '__main__':
    unittest.main()
