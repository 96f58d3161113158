"""cuboide-check, run as a person would on their own files."""
import os
import shutil
import subprocess
import tempfile
import unittest

CHECK = os.environ['CUBOIDE_CHECK']
TABLES = os.environ['BMP_TABLES']
IMAGE = os.environ['CUBOIDE_IMAGE']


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

    def test_without_files_it_says_how_to_use_it(self):
        code, lines, err = check()
        self.assertEqual((code, lines), (2, []))
        self.assertIn('usage:', err)


if __name__ == '__main__':
    unittest.main()
