"""How cuboide-check keeps its readers: each rule of their supervision on its own, seen from outside."""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import bmpfile
from test_check_command import (CHECK, GENEROUS, IMAGE, IMAGE_NAME, Lines, bmp24, children,
                                alive, spawner_of, wait_for)

FAULTS = os.environ['READER_FAULTS']
SHOWS = f'{IMAGE}: shows on the cuboid: 128x128, 24 bits, BITMAPINFOHEADER (40 bytes)'


def marked(path, marker):
    with open(path, 'wb') as f:
        f.write(bmpfile.headers(16, 16, 24, pixels=768) + (marker * 48)[:768])


def mappings(pid, name):
    with open(f'/proc/{pid}/maps') as f:
        return sum(1 for line in f if name in line)


class Supervision(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='cuboide-supervision-')
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start(self, *args, env=None, prefix=()):
        p = subprocess.Popen([*prefix, CHECK, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, LD_PRELOAD=FAULTS, **(env or {})))
        lines = Lines(p.stdout)

        def stop():
            if p.poll() is None:
                p.kill()
            p.wait()
            lines.thread.join()
            p.stdout.close()
            p.stderr.close()
        self.addCleanup(stop)
        return p, lines

    def put(self, name, data):
        tmp = os.path.join(self.dir, 'next.tmp')
        with open(tmp, 'wb') as f:
            f.write(data)
        os.rename(tmp, name)

    def test_an_answer_that_is_no_answer_drops_its_reader_at_once(self):
        # A reader that lies lives on, waiting for its next job: only the
        # program ends it. Held for 30 s, it would be refused as too long.
        path = os.path.join(self.dir, 'lies.bmp')
        for marker in (b'READER ANSWERS SHORT', b'READER ANSWERS TOO LONG', b'READER ANSWERS WITH 200 DESCRIPTORS'):
            with self.subTest(marker.decode()):
                marked(path, marker)
                p = subprocess.run([CHECK, path, IMAGE], capture_output=True, text=True, timeout=GENEROUS,
                                   env=dict(os.environ, LD_PRELOAD=FAULTS))
                self.assertEqual((p.returncode, p.stdout.splitlines(), p.stderr),
                                 (1, [f'{path}: refused: the reading process crashed on it', SHOWS], ''))

    def test_a_stopped_spawner_is_replaced(self):
        name = os.path.join(self.dir, IMAGE_NAME)
        self.put(name, bmp24(5, 3))
        p, lines = self.start('--watch', name)
        self.assertIn('shows on the cuboid: 5x3', lines.next())
        # Its readers gone, the file changed: the readers it is asked for
        # must come from another.
        spawner = spawner_of(p.pid)
        os.kill(spawner, signal.SIGSTOP)
        for r in children(spawner):
            os.kill(r, signal.SIGKILL)
            wait_for(f'reader {r} ended', lambda: not alive(r))
        self.put(name, bmp24(3, 5))
        self.assertIn('shows on the cuboid: 3x5', lines.next())
        self.assertNotEqual(spawner_of(p.pid), spawner)

    def test_a_reader_dropped_leaves_no_rows_buffer_mapped(self):
        name = os.path.join(self.dir, IMAGE_NAME)
        crash = os.path.join(self.dir, 'crash.bmp')
        marked(crash, b'CRASH THE READER')
        with open(crash, 'rb') as f:
            crashing = f.read()
        self.put(name, bmp24(5, 3))
        p, lines = self.start('--watch', name)
        self.assertIn('shows on the cuboid', lines.next())
        for k in range(10):
            self.put(name, crashing)
            self.assertIn('refused: the reading process crashed on it', lines.next())
            self.put(name, bmp24(5 + k, 3))
            self.assertIn('shows on the cuboid', lines.next())
        # Only the current reader's and the spare's, once those dropped are let go.
        wait_for('two rows buffers mapped, not twelve', lambda: mappings(p.pid, 'cuboide-rows') <= 2)

if __name__ == '__main__':
    unittest.main()
