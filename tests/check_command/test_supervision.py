"""How cuboide-check keeps its readers: each rule of their supervision on its own, seen from outside."""
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import bmpfile
from other_user import reachable_copies, user_of_its_own
from test_check_command import (CHECK, GENEROUS, HELPER, IMAGE, IMAGE_NAME, NO_READER, NPROC_HARD, Lines, alive,
                                bmp24, children, held_file, proc_stat, spawner_of, wait_for)

FAULTS = os.environ['READER_FAULTS']
SHOWS = f'{IMAGE}: shows on the cuboid: 128x128, 24 bits, BITMAPINFOHEADER (40 bytes)'


def marked(path, marker):
    with open(path, 'wb') as f:
        f.write(bmpfile.headers(16, 16, 24, pixels=768) + (marker * 48)[:768])


def mappings(pid, name):
    with open(f'/proc/{pid}/maps') as f:
        return sum(1 for line in f if name in line)


def readers_at(pid, path):
    """The readers of `pid` that have the file now at `path` open."""
    want = os.stat(path)
    spawner = spawner_of(pid)
    found = set()
    for r in children(spawner) if spawner else ():
        try:
            for fd in os.listdir(f'/proc/{r}/fd'):
                st = os.stat(f'/proc/{r}/fd/{fd}')
                if (st.st_dev, st.st_ino) == (want.st_dev, want.st_ino):
                    found.add(r)
        except OSError:
            pass
    return found


def in_timed_wait(pid):
    """Whether the main thread of `pid` waits in poll with a time limit. Between sending a job and that wait,
    the command looks once at the reader it sent it to."""
    try:
        with open(f'/proc/{pid}/task/{pid}/syscall') as f:
            call = f.read().split()
    except OSError:
        return False
    return len(call) > 3 and call[0] == '7' and int(call[3], 16) > 0


LIBC = ctypes.CDLL(None, use_errno=True)
PTRACE_SEIZE, PTRACE_INTERRUPT = 0x4206, 0x4207


def trace_stop(pid):
    """`pid` held in a tracing stop, as a debugger attached to it holds it."""
    for request in (PTRACE_SEIZE, PTRACE_INTERRUPT):
        if LIBC.ptrace(request, pid, None, None) != 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    # Or already ended by the command (a zombie until its tracer, this test, would reap it).
    wait_for(f'reader {pid} in a tracing stop', lambda: (proc_stat(pid) or ('X',))[0] in 'tXZ')


STOPS = (('a stop signal', lambda pid: os.kill(pid, signal.SIGSTOP)),
         ('a tracing stop', trace_stop))


class Supervision(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='cuboide-supervision-')
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start(self, *args, prefix=(), check=CHECK, faults=FAULTS):
        p = subprocess.Popen([*prefix, check, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, LD_PRELOAD=faults))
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

    def test_a_read_goes_to_two_fresh_readers_at_most_when_each_reader_given_it_stops(self):
        # Each reader given the held file is stopped once the command has
        # looked at it with the job: the job goes to a fresh reader twice,
        # then the file is refused.
        path = os.path.join(self.dir, 'held.bmp')
        with open(path, 'wb') as f:
            f.write(held_file())
        for how, stop in STOPS:
            with self.subTest(how):
                p, lines = self.start(path)
                stopped = set()
                while len(stopped) <= 3:
                    reader = wait_for('another reader at the file, or the command ended',
                                      lambda: p.poll() is not None or (readers_at(p.pid, path) - stopped))
                    if reader is True:
                        break
                    reader = min(reader)
                    wait_for('the command waiting, its reader looked at', lambda: in_timed_wait(p.pid))
                    stop(reader)
                    stopped.add(reader)
                self.assertEqual(len(stopped), 3, 'readers given the file')
                self.assertEqual(lines.next(), f'{path}: refused: takes too long to read')

    def test_a_reader_ends_with_its_spawner_even_one_that_cannot_end_it(self):
        # The spawner stopped, the command killed: the spawner ends by its
        # parent-death signal, and a reader held at a file, which nothing
        # else would end, by its own.
        path = os.path.join(self.dir, 'held.bmp')
        with open(path, 'wb') as f:
            f.write(held_file())
        p, lines = self.start(path)
        wait_for('a reader at the file', lambda: readers_at(p.pid, path))
        spawner = spawner_of(p.pid)
        helpers = [spawner, *children(spawner)]
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in helpers if alive(pid)])
        os.kill(spawner, signal.SIGSTOP)
        wait_for('the spawner stopped', lambda: (proc_stat(spawner) or ('X',))[0] in 'TX')
        p.kill()
        p.wait()
        for pid in helpers:
            wait_for(f'helper {pid} gone', lambda: not alive(pid))

    @unittest.skipUnless(os.geteuid() == 0, 'runs the command as another user')
    def test_a_start_that_failed_before_a_file_is_no_answer_for_it(self):
        # Its spawner may start no reader: the first file is refused. Then
        # the limit is lifted and the spawner stopped, so that no reader
        # comes before it is replaced: the next file waits for that one.
        os.chmod(self.dir, 0o755)
        name = os.path.join(self.dir, IMAGE_NAME)
        self.put(name, bmp24(5, 3))
        check, _ = reachable_copies(self, CHECK, HELPER)
        user = user_of_its_own()
        p, lines = self.start('--watch', name, check=check, faults='',
                              prefix=(*user, 'prlimit', f'--nproc=2:{NPROC_HARD}'))
        self.assertIn(f'{name}: {NO_READER}', lines.next())
        spawner = spawner_of(p.pid)
        os.kill(spawner, signal.SIGSTOP)
        wait_for('the spawner stopped', lambda: (proc_stat(spawner) or ('X',))[0] in 'TX')
        subprocess.run([*user, 'prlimit', '--pid', str(p.pid), f'--nproc={NPROC_HARD}'], check=True, timeout=GENEROUS)
        self.put(name, bmp24(3, 5))
        self.assertIn(f'{name}: shows on the cuboid: 3x5', lines.next())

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
