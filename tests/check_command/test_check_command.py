"""cuboide-check, run as a person would on their own files."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

CHECK = os.environ['CUBOIDE_CHECK']
TABLES = os.environ['BMP_TABLES']
IMAGE = os.environ['CUBOIDE_IMAGE']
VERSION = os.environ['CUBOIDE_VERSION']


def run(*args, cwd=None):
    p = subprocess.run([CHECK, *args], cwd=cwd, capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def check(*files, cwd=None):
    code, out, err = run(*files, cwd=cwd)
    return code, out.splitlines(), err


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

    def test_the_shipped_image_and_a_rewritten_one_say_what_they_are(self):
        v5 = next(n for n in os.listdir(self.dir) if n.startswith('good-') and
                  open(os.path.join(self.dir, n), 'rb').read()[14] == 124)
        code, lines, _ = check(IMAGE, os.path.join(self.dir, v5))
        self.assertEqual(code, 0)
        self.assertEqual(lines[0], f'{IMAGE}: shows on the cuboid: 128x128, 24 bits, BITMAPINFOHEADER (40 bytes)')
        self.assertRegex(lines[1], r'BITMAPV5HEADER \(124 bytes\)(, top-down rows)?, rewritten for the reader$')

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
