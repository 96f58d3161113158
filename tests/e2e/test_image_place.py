"""What stands in the image's place, and every way of changing the file shows on the next frame."""
import contextlib
import itertools
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

from harness import (CENTRE, GENEROUS, IMAGE_NAME, NO_INOTIFY_LIB, WATCH_FALLBACKS, Frame, ProgramTest, bmp24,
                     centre_colour, front_colour, image_pixel, press_escape, put_image, read_count, read_textures,
                     run_program, solid_bmp, wait_for)

IMAGE_PLACE = os.environ['IMAGE_PLACE']

TOLERANCE = 3
CYAN, WHITE, YELLOW, MAGENTA = (0, 255, 255), (255, 255, 255), (255, 255, 0), (255, 0, 255)
FRAMES = 10

# A file changed this long ago can still share its stamp with a change to
# come; the program reads it again until it is older.
RACY = int(os.environ['CUBOIDE_RACY_WINDOW_MS']) / 1000

# A program that read any of these would block for good (a FIFO), read on
# without end (a device) or read gigabytes only to refuse them (the device,
# the sparse file, which is no BMP), and hold that much more memory from
# then on: more than the 4 MB the program's own threads may touch between
# its first frames and its tenth on a busy machine.
NOT_READ = 16 << 20


def fifo(test, path):
    os.mkfifo(path)


def fifo_held_open(test, path):
    os.mkfifo(path)
    fd = os.open(path, os.O_RDWR)   # a writer that never writes, opened without waiting for a reader
    test.addCleanup(os.close, fd)


def urandom(test, path):
    os.symlink('/dev/urandom', path)


def sparse(test, path):
    with open(path, 'wb') as f:
        f.truncate(3 << 30)


def fifo_swapped_in(test, path):
    # The look finds the image; the preloaded library then renames a FIFO
    # over it before the program opens it.
    put_image(os.path.dirname(path))
    os.mkfifo(path + '.fifo')
    return {'IMAGE_PLACE_SWAP': path + '.fifo'}


# What stands there, and how often the program opens it: never, but for
# the one open a race lets through after the look (to find out at once,
# unblocked, what it opened).
IN_ITS_PLACE = {
    'a FIFO with no writer': (fifo, 0),
    'a FIFO a writer holds open and never writes to': (fifo_held_open, 0),
    'a symlink to /dev/urandom': (urandom, 0),
    'a 3 GB sparse file': (sparse, 0),
    'a FIFO renamed into place between the look and the open': (fifo_swapped_in, 1),
}

# Sets the red byte of every pixel from a file offset on to a value, in
# place, and gives the file back its times: same size, same mtime.
POKE = '''import os, sys
path, start, value = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
times = os.stat(path)
with open(path, 'r+b') as f:
    f.seek(start)
    data = bytearray(f.read())
    data[2::3] = bytes([value]) * len(data[2::3])
    f.seek(start)
    f.write(data)
os.utime(path, ns=(times.st_atime_ns, times.st_mtime_ns))
'''

# Changes to the image file, run as frame commands: `change.py how FILE...`
# puts the files' bytes in the image's place, the last one to stay; "times
# back" gives the file the times it had before.
CHANGE = f'''import os, sys
how, files = sys.argv[1], sys.argv[2:]
path = {IMAGE_NAME!r}

def rewrite(name):
    with open(name, 'rb') as f:
        data = f.read()
    with open(path, 'r+b') as f:
        f.write(data)

before = os.stat(path)
if how == 'rename':
    os.rename(files[0], path)
elif how == 'rewrite':
    rewrite(files[0])
elif how == 'rewrite, times back':
    rewrite(files[0])
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
elif how == 'two rewrites, first mtime':
    rewrite(files[0])
    first = os.stat(path)
    rewrite(files[1])
    os.utime(path, ns=(first.st_atime_ns, first.st_mtime_ns))
'''

# Each: the changes, by frame after CHANGE_AT, and the colour each frame
# from CHANGE_AT on must show. All files are 16x16, so rewrites keep the size.
CHANGE_AT = 10
CHANGES = {
    'a new file renamed into place': ({0: 'rename cyan.bmp'}, (YELLOW, CYAN)),
    'a rewrite in place keeping the size': ({0: 'rewrite cyan.bmp'}, (YELLOW, CYAN)),
    'a rewrite in place, its times then put back': ({0: "'rewrite, times back' cyan.bmp"}, (YELLOW, CYAN)),
    'two rewrites back to back, the mtime then set to the first one\'s':
        ({0: "'two rewrites, first mtime' magenta.bmp cyan.bmp"}, (YELLOW, CYAN)),
    'a rewrite once the one before is shown, its times then put back to that one\'s':
        ({0: 'rewrite magenta.bmp', 1: "'rewrite, times back' cyan.bmp"}, (YELLOW, MAGENTA, CYAN)),
}

# 128x512: rows of 384 bytes, bottom row first, so the image's top quarter
# (the texture's rows 0 to 31) is the file's last 48 kB, past its first
# 144 kB.
TALL_W, TALL_H = 128, 512
TOP_QUARTER = 54 + TALL_W * 3 * (TALL_H - TALL_H // 4)
FACE_ON = 1080   # the front face looks straight at the viewer

# Changes made halfway through a read of a 128x512 cyan file, and what the
# two frames after that read show: the last picture, then the file as it
# is now (a yellow one of the same size, or one cut to its file header,
# refused).
MID_READ = {
    'a rewrite in place keeping the size': ('rewrite', (CYAN, YELLOW)),
    'the file cut short': ('truncate', (CYAN, CYAN)),
}


class ImagePlace(ProgramTest):
    def test_what_is_no_regular_file_or_no_bmp_is_not_read_and_the_program_runs_on(self):
        for n, (what, (make, opens)) in enumerate(IN_ITS_PLACE.items()):
            with self.subTest(what):
                workdir = os.path.join(self.dir, f'case{n}')
                os.mkdir(workdir)
                log = os.path.join(workdir, 'opens.txt')
                env = {'IMAGE_PLACE_OPENS': log, **(make(self, os.path.join(workdir, IMAGE_NAME)) or {})}
                try:
                    run = run_program(workdir, esc=FRAMES, snap=(FRAMES,), rss=(1, FRAMES), env=env,
                                      preload=[IMAGE_PLACE], timeout=60)
                except subprocess.TimeoutExpired:
                    self.fail('hung')
                self.assertEqual((run.returncode, run.frames), (0, FRAMES), run.stderr)
                with open(log, 'a+') as f:
                    f.seek(0)
                    self.assertEqual(len(f.readlines()), opens, 'opened what is not a regular file')
                self.assertEqual((run.stdout, run.stderr), ('', ''), 'prints nothing')
                self.assertColour(run.frame(FRAMES).pixel(*CENTRE), front_colour(FRAMES), TOLERANCE,
                                  f'frame {FRAMES}: untextured')
                self.assertLess(run.rss[FRAMES] - run.rss[1], NOT_READ >> 10, f'resident kB by frame: {run.rss}')

    def test_a_file_system_that_stops_answering_holds_up_neither_the_frames_nor_escape(self):
        # After frame 5 the image is replaced and the program's looks at it
        # and opens of it are held, as on a file system that stops
        # answering, until the test lets them go (or never).
        for how, let_go, status in (('Escape while held', False, 0), ('SIGTERM while held', False, -signal.SIGTERM),
                                    ('let go, then Escape', True, 0)):
            with self.subTest(how):
                shutil.rmtree(os.path.join(self.dir, 'out'), True)
                self.put_image(solid_bmp(YELLOW))
                self.put_image(solid_bmp(CYAN), name='cyan.tmp')
                hold = os.path.join(self.dir, 'hold')
                drawn = os.path.join(self.dir, 'frame-300')
                for left in (hold, hold + '.held', drawn):   # by the run before
                    with contextlib.suppress(FileNotFoundError):
                        os.remove(left)
                started = self.start_program(
                    at={5: f'touch hold && mv cyan.tmp {IMAGE_NAME}', 300: f'touch {drawn}'},
                    env={'IMAGE_PLACE_HOLD': hold, 'PROBE_SNAP': '300', 'PROBE_TEXTURES': '1'},
                    preload=[IMAGE_PLACE])
                self.assertTrue(wait_for(lambda: os.path.exists(hold + '.held')), 'no call was held')
                # Frames go on while the call is held, the last picture on them.
                self.assertTrue(wait_for(lambda: os.path.exists(drawn)), 'frames stopped while a call was held')
                self.assertTrue(os.path.exists(hold))
                out = started.out
                self.assertColour(Frame(os.path.join(out, 'frame-00300.ppm')).pixel(*CENTRE),
                                  centre_colour(300, YELLOW), TOLERANCE, 'frame 300')
                if let_go:
                    os.remove(hold)
                    # The picture shows once the file system answers.
                    self.assertTrue(wait_for(lambda: any(c == (CYAN,) for _, c in read_textures(out))),
                                    f'the new picture never showed: {read_textures(out)}')
                if status:
                    started.process.send_signal(-status)
                else:
                    press_escape()
                ended = started.finish(timeout=GENEROUS)
                self.assertIsNotNone(ended, f'{how}: it did not end')
                self.assertEqual(ended, (status, '', ''))
                if not status:   # ended by a signal, the probe writes no count
                    self.assertGreaterEqual(read_count(out), 300)
                textures = [c for _, c in read_textures(out)]
                self.assertEqual(textures[0], (YELLOW,))
                self.assertEqual(set(textures), {(YELLOW,), (CYAN,)} if let_go else {(YELLOW,)}, textures)

    def test_a_change_in_place_keeping_size_and_mtime_shows_on_the_next_frame(self):
        path = self.put_image(bmp24(TALL_W, TALL_H, lambda x, y: CYAN))
        before = os.stat(path)
        with open(os.path.join(self.dir, 'poke.py'), 'w') as f:
            f.write(POKE)
        poke = f'{sys.executable} poke.py {IMAGE_NAME} {TOP_QUARTER}'
        # White from the frame after 1078, cyan again, byte for byte as first
        # decoded, from the frame after 1079.
        run = self.run_program(esc=FACE_ON, snap=(FACE_ON - 2, FACE_ON - 1, FACE_ON),
                               at={FACE_ON - 2: f'{poke} 255', FACE_ON - 1: f'{poke} 0'})
        self.assertEqual((run.returncode, run.frames), (0, FACE_ON), run.stderr)
        after = os.stat(path)
        self.assertEqual((after.st_size, after.st_mtime_ns), (before.st_size, before.st_mtime_ns))

        top = image_pixel(64, 16)
        for k, colour in ((FACE_ON - 2, CYAN), (FACE_ON - 1, WHITE), (FACE_ON, CYAN)):
            self.assertColour(run.frame(k).pixel(*top), front_colour(k, colour), TOLERANCE, f'frame {k}, top')
            self.assertColour(run.frame(k).pixel(*CENTRE), centre_colour(k, CYAN), TOLERANCE, f'frame {k}, centre')

    def test_a_change_in_the_middle_of_a_read_never_shows_a_torn_picture(self):
        # The refresh after frame FACE_ON - 2 reads the file (its stamp was
        # just touched); the preloaded library changes it halfway through
        # that read. That picture is never shown: the frame after keeps the
        # last one, and the next refresh reads the file as it now is.
        # Where the system tells nothing, only the file's stamp tells.
        top, bottom = image_pixel(64, 16), image_pixel(64, 112)   # the file's last rows, its first
        for (what, (change, colours)), (how, watch) in itertools.product(
                MID_READ.items(), (('with the watch', {}), ('without it', {'NO_INOTIFY': 'init'}))):
            with self.subTest(what, how=how):
                shutil.rmtree(os.path.join(self.dir, 'out'), True)
                self.put_image(bmp24(TALL_W, TALL_H, lambda x, y: CYAN))
                yellow = os.path.join(self.dir, 'yellow.bmp')
                with open(yellow, 'wb') as f:
                    f.write(bmp24(TALL_W, TALL_H, lambda x, y: YELLOW))
                armed = os.path.join(self.dir, 'armed')
                env = {'IMAGE_PLACE_MID_READ': armed, 'IMAGE_PLACE_CHANGE': yellow if change == 'rewrite' else change,
                       **watch}
                try:
                    run = self.run_program(esc=FACE_ON, snap=(FACE_ON - 1, FACE_ON), env=env,
                                           preload=[IMAGE_PLACE] + ([NO_INOTIFY_LIB] if watch else []),
                                           at={FACE_ON - 2: f'touch {IMAGE_NAME} {armed}'}, timeout=120)
                except subprocess.TimeoutExpired:
                    self.fail('hung')
                self.assertEqual((run.returncode, run.frames), (0, FACE_ON), run.stderr)
                self.assertFalse(os.path.exists(armed), 'the change was never made')
                for k, colour in zip((FACE_ON - 1, FACE_ON), colours):
                    for where, pixel in (('top', top), ('bottom', bottom)):
                        self.assertColour(run.frame(k).pixel(*pixel), front_colour(k, colour), TOLERANCE,
                                          f'frame {k}, {where}')

    def test_every_change_shows_on_the_next_frame(self):
        # The first file is older than the racy window when the program
        # starts, so its stamp is trusted: a change that kept it would not
        # be seen.
        dirs = {}
        for n, what in enumerate(CHANGES):
            workdir = dirs[what] = os.path.join(self.dir, f'case{n}')
            os.mkdir(workdir)
            for name, colour in ((IMAGE_NAME, YELLOW), ('cyan.bmp', CYAN), ('magenta.bmp', MAGENTA)):
                with open(os.path.join(workdir, name), 'wb') as f:
                    f.write(solid_bmp(colour))
            with open(os.path.join(workdir, 'change.py'), 'w') as f:
                f.write(CHANGE)
        time.sleep(RACY + 0.2)
        for what, (changes, colours) in CHANGES.items():
            with self.subTest(what):
                last = CHANGE_AT + len(colours) - 1
                run = run_program(dirs[what], esc=last, snap=range(CHANGE_AT, last + 1),
                                  at={CHANGE_AT + k: f'{sys.executable} change.py {c}' for k, c in changes.items()})
                self.assertEqual((run.returncode, run.frames, run.stderr), (0, last, ''))
                for k, colour in enumerate(colours, CHANGE_AT):
                    self.assertColour(run.frame(k).pixel(*CENTRE), centre_colour(k, colour), TOLERANCE, f'frame {k}')

    def test_without_the_watch_a_file_is_read_again_only_while_its_stamp_is_racy(self):
        # Changed after frame 1, it is read after every frame; once its
        # change is older than the window (frame 5 waits that long), once
        # more and then no more. Either of its times tells when it changed.
        for what, touch in (('touched', 'touch'),
                            ('its modification time set long back, so only its change time is new',
                             'touch -m -d 2001-01-01T00:00:00')):
            for how, mode in WATCH_FALLBACKS.items():
                with self.subTest(what, without=how):
                    workdir = os.path.join(self.dir, mode)
                    shutil.rmtree(workdir, True)
                    os.mkdir(workdir)
                    put_image(workdir, solid_bmp(CYAN))
                    run = run_program(workdir, esc=30, reads=range(1, 31), snap=(30,),
                                      at={1: f'{touch} {IMAGE_NAME}', 5: f'sleep {RACY + 0.2}'},
                                      env={'NO_INOTIFY': mode}, preload=[NO_INOTIFY_LIB])
                    self.assertEqual((run.returncode, run.frames), (0, 30), run.stderr)
                    reads = [run.reads[k + 1] - run.reads[k] for k in range(1, 30)]   # by each refresh 1 to 29
                    self.assertTrue(all(reads[:5]), f'reads of the image by each refresh: {reads}')
                    self.assertEqual(reads[5:], [0] * 24, f'reads of the image by each refresh: {reads}')
                    self.assertColour(run.frame(30).pixel(*CENTRE), centre_colour(30, CYAN), TOLERANCE, 'frame 30')

    def test_with_the_watch_a_young_file_is_read_once_for_each_change(self):
        # Written just before the start, touched after frame 3 and
        # rewritten after frame 10: read first after frame 1, then after
        # frames 3 and 10, when something happened to it, and after no
        # other, however young its stamp.
        self.put_image(solid_bmp(CYAN))
        self.put_image(solid_bmp(MAGENTA), name='magenta.bmp')
        run = self.run_program(esc=20, reads=range(1, 21), snap=(20,),
                               at={3: f'touch {IMAGE_NAME}', 10: f'cp magenta.bmp {IMAGE_NAME}'})
        self.assertEqual((run.returncode, run.frames), (0, 20), run.stderr)
        reads = [run.reads[k + 1] - run.reads[k] for k in range(1, 20)]   # by each refresh 1 to 19
        self.assertEqual([k for k, n in enumerate(reads, 1) if n], [1, 3, 10], f'reads by each refresh: {reads}')
        self.assertColour(run.frame(20).pixel(*CENTRE), centre_colour(20, MAGENTA), TOLERANCE, 'frame 20')


if __name__ == '__main__':
    unittest.main()
