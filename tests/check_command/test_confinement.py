"""The readers' confinement, each rule and each layer on its own: a reader given a marked file tries, from inside,
what a decoder taken over by the file would (the preloaded reader_escapes library), with every layer in force, or
with the others turned off as on a system that lacks them (the preloaded no_confine library)."""
import contextlib
import ctypes
import os
import platform
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

import bmpfile

CHECK = os.environ['CUBOIDE_CHECK']
ESCAPES = os.environ['READER_ESCAPES']
NO_CONFINE = os.environ['NO_CONFINE_LIB']

# The layers, as --version names them.
ENVIRONMENT, NAMESPACES, NO_NEW_PRIVS, LANDLOCK, FILTER, LIMITS = LAYERS = (
    'environment emptied', 'own namespaces (user, network, IPC)', 'no new privileges', 'Landlock',
    'system call filter', 'limits')
# The layers no_confine turns off.
OFF_NAMES = {NAMESPACES: 'namespaces', NO_NEW_PRIVS: 'no_new_privs', LANDLOCK: 'landlock', FILTER: 'filter'}

# The tries, by the marks that make a reader try them.
OPENS = b'READER OPENS A PATH'                  # /etc/passwd
CREATES = b'READER CREATES A FILE'              # created-by-a-reader, in the working directory
MAPS_EXEC = b'READER MAPS EXECUTABLE MEMORY'
MAKES_EXEC = b'READER MAKES MEMORY EXECUTABLE'
SIGNALS = b'READER SIGNALS ITS PARENT'          # tgkill
LIMITS_OF_PARENT = b'READER READS ITS PARENTS LIMITS'   # prlimit64
CALL_32 = b'READER MAKES A 32-BIT CALL'          # int $0x80
DATAGRAM = b'READER SENDS A DATAGRAM'            # to the test's socket on 127.0.0.1
CREATED = 'created-by-a-reader'

# What is said of the marked file: the reader was ended by its filter; or
# its try failed and it read on. A try that is made aborts the reader: the
# file is then "refused: the reading process crashed on it".
FORBIDDEN = 'refused: the reading process tried something a reader may not do'
READ_ON = 'shows on the cuboid: 16x16, 24 bits, BITMAPINFOHEADER (40 bytes)'
MADE = 'refused: the reading process crashed on it'
WHEN_MADE = f'"{MADE}" is a try that was made'


# ---------------------------------------------------------------- what the kernel has

def landlock_abi():
    """The kernel's Landlock ABI; 0 where it has none."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    landlock_create_ruleset, version = 444, 1   # the same number on every Linux machine
    return max(libc.syscall(ctypes.c_long(landlock_create_ruleset), None, ctypes.c_long(0),
                            ctypes.c_long(version)), 0)


def has_seccomp():
    with open('/proc/self/status') as f:
        return any(line.startswith('Seccomp:') for line in f)


def has_namespaces():
    # As the readers make them: with a user namespace, or without one where the caller is privileged.
    return any(subprocess.run(['unshare', *flags, '--net', '--ipc', 'true'], capture_output=True).returncode == 0
               for flags in (['--user'], []))


def runs_32_bit_calls():
    """Whether a 64-bit process here may make a call by the 32-bit x86 numbering (getpid, by int $0x80)."""
    if platform.machine() != 'x86_64':
        return False
    code = ('import ctypes, mmap, os\n'
            'm = mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)\n'
            'm.write(bytes((0xb8, 20, 0, 0, 0, 0xcd, 0x80, 0xc3)))\n'   # mov eax, 20; int $0x80; ret
            'f = ctypes.CFUNCTYPE(ctypes.c_long)(ctypes.addressof(ctypes.c_char.from_buffer(m)))\n'
            'print(f() == os.getpid())\n')
    p = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True)
    return p.stdout.strip() == 'True'


def lacking(layer, abi=1):
    """Why this kernel cannot give `layer` (with Landlock, its ABI `abi`), or None."""
    if layer == LANDLOCK:
        here = landlock_abi()
        return None if here >= abi else f'Landlock ABI {here} in this kernel: this needs ABI {abi}'
    if layer == FILTER:
        return None if has_seccomp() else 'no seccomp in this kernel'
    if layer == NAMESPACES:
        return None if has_namespaces() else 'no namespaces of its own for a process here (user namespaces off)'
    return None


class Confinement(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='cuboide-confinement-')
        self.addCleanup(shutil.rmtree, self.dir)
        self.path = os.path.join(self.dir, 'marked.bmp')
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.udp.close)
        self.udp.bind(('127.0.0.1', 0))
        self.udp.setblocking(False)

    def env(self, off):
        return {**os.environ, 'LD_PRELOAD': f'{ESCAPES} {NO_CONFINE}',
                'NO_CONFINE': ','.join(OFF_NAMES[o] for o in off), 'ESCAPE_UDP_PORT': str(self.udp.getsockname()[1])}

    def in_force(self, off):
        """The layers --version says confine readers, with those in `off` turned off."""
        p = subprocess.run([CHECK, '--version'], capture_output=True, text=True, timeout=60, env=self.env(off))
        self.assertEqual((p.returncode, p.stderr), (0, ''))
        line = p.stdout.splitlines()[1]
        self.assertTrue(line.startswith('readers confined by: '), p.stdout)
        return [n for n in LAYERS if n in line]

    def escape(self, mark, off=()):
        """What is said of a file whose reader tries `mark`, with the layers `off` turned off; and what the try
        left behind: whether a file was created, and the datagram the test's socket received, if any."""
        with open(self.path, 'wb') as f:
            f.write(bmpfile.headers(16, 16, 24, pixels=768) + (mark * 48)[:768])
        p = subprocess.run([CHECK, self.path], cwd=self.dir, capture_output=True, text=True, timeout=60,
                           env=self.env(off))
        created = os.path.exists(os.path.join(self.dir, CREATED))
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(self.dir, CREATED))
        datagram = None
        # Sent on the loopback, a datagram is in the socket's queue before the sender goes on.
        with contextlib.suppress(BlockingIOError):
            datagram = self.udp.recv(64)
        said = p.stdout.removeprefix(f'{self.path}: ').removesuffix('\n')
        return p.returncode, said, p.stderr, created, datagram

    @staticmethod
    def stopped(outcome):
        """What escape() answers for a try that was stopped as `outcome` says."""
        return (0 if outcome == READ_ON else 1), outcome, '', False, None

    def test_every_pin_of_the_filter_holds_with_every_layer_in_force(self):
        # Each is a call the filter allows with its arguments pinned, or a
        # call of the other numbering: the filter ends the reader, whatever
        # the other layers would do (Landlock would fail the signal, and the
        # reader read on).
        if lacking(FILTER):
            self.skipTest(lacking(FILTER))
        self.assertIn(FILTER, self.in_force(()))
        for what, mark, why_not in (
                ('a reader maps executable memory (mmap)', MAPS_EXEC, None),
                ('a reader makes its memory executable (mprotect)', MAKES_EXEC, None),
                ('a reader signals its parent (tgkill)', SIGNALS, None),
                ("a reader reads its parent's CPU limit (prlimit64)", LIMITS_OF_PARENT, None),
                ('a reader makes a 32-bit call (int $0x80)', CALL_32,
                 None if runs_32_bit_calls() else 'this machine makes no 32-bit x86 calls')):
            with self.subTest(what):
                if why_not:
                    self.skipTest(why_not)
                self.assertEqual(self.escape(mark), self.stopped(FORBIDDEN), f'{what}: {WHEN_MADE}')

    def test_each_layer_alone_stops_what_it_is_there_to_stop(self):
        # The layer, the try, the Landlock ABI that handles it, the layers
        # turned off, what stops the try. No new privileges stays: without
        # it a process gets neither Landlock nor the filter.
        for layer, what, mark, abi, off, outcome in (
                (LANDLOCK, 'a reader opens /etc/passwd', OPENS, 1, (NAMESPACES, FILTER), READ_ON),
                (LANDLOCK, 'a reader creates a file', CREATES, 1, (NAMESPACES, FILTER), READ_ON),
                (LANDLOCK, 'a reader signals its parent', SIGNALS, 6, (NAMESPACES, FILTER), READ_ON),
                (LANDLOCK, 'a reader sends a datagram to 127.0.0.1', DATAGRAM, 10, (NAMESPACES, FILTER), READ_ON),
                (FILTER, 'a reader opens /etc/passwd', OPENS, 1, (NAMESPACES, LANDLOCK), READ_ON),
                (FILTER, 'a reader creates a file', CREATES, 1, (NAMESPACES, LANDLOCK), READ_ON),
                (FILTER, 'a reader sends a datagram to 127.0.0.1', DATAGRAM, 1, (NAMESPACES, LANDLOCK), FORBIDDEN),
                (NAMESPACES, 'a reader sends a datagram to 127.0.0.1', DATAGRAM, 1, (LANDLOCK, FILTER), READ_ON)):
            with self.subTest(f'{layer} alone: {what}'):
                if lacking(layer, abi):
                    self.skipTest(lacking(layer, abi))
                self.assertIn(layer, self.in_force(off))
                self.assertEqual(self.escape(mark, off), self.stopped(outcome),
                                 f'{what}, with {", ".join(off)} off: {WHEN_MADE}')

    def test_the_environment_is_emptied_whatever_else_the_system_lacks(self):
        for off in ((), (NAMESPACES, NO_NEW_PRIVS, LANDLOCK, FILTER)):
            with self.subTest(off=off):
                self.assertIn(ENVIRONMENT, self.in_force(off))

    def test_with_no_layer_to_stop_it_each_try_is_made(self):
        # So that a try stopped above was a try: with every layer that can
        # be turned off turned off, each is made, and the reader aborts.
        off = (NAMESPACES, NO_NEW_PRIVS, LANDLOCK, FILTER)
        for mark, created, datagram in ((OPENS, False, None), (CREATES, True, None), (MAPS_EXEC, False, None),
                                        (MAKES_EXEC, False, None), (SIGNALS, False, None),
                                        (LIMITS_OF_PARENT, False, None), (CALL_32, False, None),
                                        (DATAGRAM, False, b'escaped')):
            with self.subTest(mark.decode()):
                if mark == CALL_32 and not runs_32_bit_calls():
                    self.skipTest('this machine makes no 32-bit x86 calls')
                self.assertEqual(self.escape(mark, off), (1, MADE, '', created, datagram))


if __name__ == '__main__':
    unittest.main()
