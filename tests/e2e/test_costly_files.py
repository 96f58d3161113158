"""Costly and hostile image files put in place while the program runs: the frames go on, the last good
picture stays until a newer file takes its place, Escape ends the program, and the display process's peak
resident size does not move, whatever a file costs to read; a reader that crashes or runs out of memory
costs only that file.

The files are a few kilobytes over sparse holes, or small streams that decode to vast pictures. Each
costly file that shows at all is cyan, the colour of the good file before it, so a frame shows cyan
whether or not its reading has ended by then.
"""
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import costly
from bmpfile import headers
from harness import CENTRE, IMAGE_NAME, NO_INOTIFY_LIB, ProgramTest, centre_colour

TOLERANCE = 3
NO_READER_HOLDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'no_reader_holds.py')
CYAN, YELLOW, MAGENTA = (0, 255, 255), (255, 255, 0), (255, 0, 255)
SWAP_IN, FRAMES = 10, 210
PEAK_SLACK_KB = 16 << 10

# The tables' files whose profile takes LittleCMS seconds to make a
# transform of, and where a V5 header says which colour space it is in.
TABLES = os.environ['BMP_TABLES']
OVER_BUDGET = ('V5 24-bit, ICC profile of a curve set of 20000-segment curves and a table',
               'V5 24-bit, ICC profile of a 15-input float table')
COLOUR_SPACE_AT, SRGB = 14 + 56, b'BGRs'


COSTLY = {
    'a 1-bit file of one palette entry over a 4 GB hole': costly.one_bit_short_palette,
    'RLE8 end-of-line codes over a 4 GB hole': costly.rle8_end_of_lines,
    'an 8192x8192 PNG inflating from a few hundred kB': costly.png_inflating_far,
    'an 8192x8192 JPEG': costly.big_jpeg,
    'a profile claiming 4 GB over a hole': costly.profile_claiming_gigabytes,
}


def solid(colour):
    """A 16x16 file of one colour."""
    return headers(16, 16, 24, pixels=768) + bytes(colour[::-1]) * 256


def swap_in(path):
    """A shell command that puts `path` in the image's place, whole, by a hard link renamed over it."""
    return f'ln -f {path} next.bmp && mv -f next.bmp {IMAGE_NAME}'


def pictures_since(run, frame):
    """The pictures the textures uploaded from `frame` on held, in turn: each colour once for as long as it
    stayed."""
    shown = []
    for k, colours in run.textures:
        if k >= frame and shown[-1:] != [colours]:
            shown.append(colours)
    return shown


class CostlyFiles(ProgramTest):
    def test_frames_go_on_and_the_last_good_picture_stays_while_a_costly_file_is_read(self):
        yellow = self.put_image(solid(YELLOW), 'yellow.bmp')
        for what, make in COSTLY.items():
            with self.subTest(what):
                # The last run left the yellow file's link in the image's place.
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(self.dir, IMAGE_NAME))
                self.put_image(solid(CYAN))
                path = os.path.join(self.dir, 'costly.bmp')
                make(path, CYAN)
                shutil.rmtree(os.path.join(self.dir, 'out'), True)   # the textures the run before saw
                # The file after it shows from the next frame on an idle
                # machine, a few frames later on a loaded one: Escape waits.
                run = self.run_program(esc=FRAMES, esc_until=(YELLOW,), textures=True,
                                       snap=(SWAP_IN + 2, FRAMES - 4), rss=(SWAP_IN - 1, FRAMES - 1),
                                       at={SWAP_IN: swap_in(path), FRAMES - 3: swap_in(yellow)})
                self.assertEqual((run.returncode, run.stderr), (0, ''))
                self.assertGreaterEqual(run.frames, FRAMES)
                # How fast frames come while it is read is the benchmark's
                # to say (its costly-file rows), not a test's.
                for k in (SWAP_IN + 2, FRAMES - 4):
                    self.assertColour(run.frame(k).pixel(*CENTRE), centre_colour(k, CYAN), TOLERANCE, f'frame {k}')
                # The file after it shows once read, and stays.
                self.assertIn(pictures_since(run, FRAMES - 3), ([(CYAN,), (YELLOW,)], [(YELLOW,)]))
                k = run.frames
                self.assertColour(run.frame(k).pixel(*CENTRE), centre_colour(k, YELLOW), TOLERANCE, f'frame {k}')

                grew = run.hwm[FRAMES - 1] - run.hwm[SWAP_IN - 1]
                self.assertLess(grew, PEAK_SLACK_KB, f'peak resident kB by frame: {run.hwm}')
                os.remove(path)

    def test_a_long_read_shows_once_it_ends_unless_a_newer_file_came_meanwhile(self):
        # The PNG's read begins after frame 10. The newer file comes in
        # frame 11, and its command then holds the frame loop until that
        # read is over, however loaded the machine, so that what it read is
        # on its way. Escape waits for the picture that must come.
        png = os.path.join(self.dir, 'magenta.bmp')
        costly.png_inflating_far(png, MAGENTA)
        yellow = self.put_image(solid(YELLOW), 'yellow.bmp')
        newer = {10: swap_in(png), 11: f'{swap_in(yellow)} && {sys.executable} {NO_READER_HOLDS} {png}'}
        for what, at, colour, env in (
                ('the long read alone', {10: swap_in(png)}, MAGENTA, {}),
                ('a newer file after it', newer, YELLOW, {}),
                # Only the newer file's stamp tells then.
                ('a newer file after it, where the system tells nothing', newer, YELLOW, {'NO_INOTIFY': 'init'})):
            with self.subTest(what):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(self.dir, IMAGE_NAME))
                shutil.rmtree(os.path.join(self.dir, 'out'), True)   # the textures the run before saw
                self.put_image(solid(CYAN))
                run = self.run_program(esc=16, esc_until=(colour,), textures=True, at=at, env=env,
                                       preload=[NO_INOTIFY_LIB] if env else [])
                self.assertEqual((run.returncode, run.stderr), (0, ''))
                self.assertGreaterEqual(run.frames, 16)
                self.assertIn(pictures_since(run, 11), ([(CYAN,), (colour,)], [(colour,)]))
                k = run.frames
                self.assertColour(run.frame(k).pixel(*CENTRE), centre_colour(k, colour), TOLERANCE, f'frame {k}')

    def test_a_helper_process_killed_or_stopped_costs_no_picture(self):
        # A shell at the end of a frame is the program's child: the spawner
        # is its child of that name, the readers are the spawner's. Each
        # command waits until what it did has taken hold.
        spawner = 'S=$(pgrep -P $PPID -x cuboide-reader)'
        readers = f'{spawner}; R=$(pgrep -P $S)'
        dead = 'for p in {}; do while grep -qs "^State:.*[RSD]" /proc/$p/status; do sleep 0.01; done; done'
        stopped = 'for p in {}; do until grep -qs "^State:.*T" /proc/$p/status; do sleep 0.01; done; done'
        png = os.path.join(self.dir, 'magenta.bmp')
        costly.png_inflating_far(png, MAGENTA)
        yellow = self.put_image(solid(YELLOW), 'yellow.bmp')
        last = 40
        for what, fault in (
                ('the spawner killed', f'{spawner}; kill -KILL $S; {dead.format("$S")}'),
                ('the spawner stopped', f'{spawner}; kill -STOP $S; {stopped.format("$S")}'),
                ('the idle readers killed', f'{readers}; kill -KILL $R; {dead.format("$R")}'),
                ('the idle readers stopped', f'{readers}; kill -STOP $R; {stopped.format("$R")}')):
            with self.subTest(what):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(self.dir, IMAGE_NAME))
                shutil.rmtree(os.path.join(self.dir, 'out'), True)   # the textures the run before saw
                self.put_image(solid(CYAN))
                # A long read begun after the fault is abandoned for the
                # file after it, which shows once fresh helpers have started,
                # however long that takes: Escape waits for it.
                run = self.run_program(esc=last, esc_until=(YELLOW,), snap=(19,), textures=True, timeout=120,
                                       at={10: fault, 20: swap_in(png), 30: swap_in(yellow)})
                self.assertEqual((run.returncode, run.stderr), (0, ''))
                self.assertGreaterEqual(run.frames, last)
                self.assertIn(pictures_since(run, 30), ([(CYAN,), (YELLOW,)], [(YELLOW,)]))
                for k, colour in ((19, CYAN), (run.frames, YELLOW)):
                    self.assertColour(run.frame(k).pixel(*CENTRE), centre_colour(k, colour), TOLERANCE,
                                      f'frame {k}')

    def test_a_reader_stopped_mid_read_is_replaced_and_its_file_shows(self):
        png = os.path.join(self.dir, 'magenta.bmp')
        costly.png_inflating_far(png, MAGENTA)
        self.put_image(solid(CYAN))
        # Frame 11's shell stops the reader at the file; another reads it,
        # however long that takes: Escape waits for its picture.
        stop = ('S=$(pgrep -P $PPID -x cuboide-reader); I=$(stat -c %i magenta.bmp); '
                'until R=$(for r in $(pgrep -P $S); do for f in /proc/$r/fd/*; do '
                '[ "$(stat -L -c %i $f 2>/dev/null)" = $I ] && echo $r; done; done | head -1); [ -n "$R" ]; '
                'do sleep 0.01; done; kill -STOP $R; until grep -qs "^State:.*T" /proc/$R/status; '
                'do sleep 0.01; done')
        run = self.run_program(esc=16, esc_until=(MAGENTA,), textures=True, timeout=120,
                               at={10: swap_in(png), 11: stop})
        self.assertEqual((run.returncode, run.stderr), (0, ''))
        self.assertGreaterEqual(run.frames, 16)
        self.assertIn(pictures_since(run, 10), ([(CYAN,), (MAGENTA,)], [(MAGENTA,)]))
        k = run.frames
        self.assertColour(run.frame(k).pixel(*CENTRE), centre_colour(k, MAGENTA), TOLERANCE, f'frame {k}')

    def test_abandoned_readers_end_and_leave_nothing_open(self):
        # Ten reads abandoned, each of a file its reader is held on for
        # ever, for the file after it. The counts are taken by shells at the
        # end of a frame, the program's children.
        held = self.put_image(headers(16, 16, 24, pixels=768) + (b'HOLD THE READER' * 52)[:768], 'held.bmp')
        yellow = self.put_image(solid(YELLOW), 'yellow.bmp')
        self.put_image(solid(CYAN))
        spawner = 'S=$(pgrep -P $PPID -x cuboide-reader)'
        count = '{}; pgrep -P $S | wc -l > {}readers; ls /proc/$S/fd | wc -l > {}spawner; ls /proc/$PPID/fd | wc -l > {}own'
        at_held = (f'{spawner}; I=$(stat -c %i held.bmp); until for r in $(pgrep -P $S); do '
                   'stat -L -c %i /proc/$r/fd/* 2>/dev/null; done | grep -qx $I; do sleep 0.01; done')
        # Long enough for any loaded machine: a shorter wait is no pass.
        settled = (f'{spawner}; for i in $(seq 3000); do [ $(pgrep -P $S | wc -l) -le 2 ] && break; '
                   'sleep 0.02; done')
        at = {9: count.format(spawner, *['before.'] * 3)}
        swaps = 10
        for k in range(swaps):
            at[10 + 3 * k] = swap_in(held)
            at[11 + 3 * k] = at_held
            at[12 + 3 * k] = swap_in(yellow)
        end = 10 + 3 * swaps + 5
        at[end - 2] = f'{settled}; {count.format(spawner, *["after."] * 3)}'
        run = self.run_program(esc=end, snap=(end,), at=at, preload=(os.environ['READER_FAULTS'],))
        self.assertEqual((run.returncode, run.frames, run.stderr), (0, end, ''))
        self.assertColour(run.frame(end).pixel(*CENTRE), centre_colour(end, YELLOW), TOLERANCE, f'frame {end}')

        def counted(name):
            with open(os.path.join(self.dir, name)) as f:
                return int(f.read())
        # The current reader and the spare, no more, and none left unreaped.
        self.assertLessEqual(counted('after.readers'), 2)
        self.assertEqual(counted('after.spawner'), counted('before.spawner'))
        # At most a spare's hand-over in flight either time.
        self.assertLess(counted('after.own') - counted('before.own'), 4)

    def first_texture(self, data):
        """The digest of the first texture the file of these bytes gives, put in place after a cyan one."""
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(self.dir, IMAGE_NAME))
        self.put_image(solid(CYAN))
        path = self.put_image(data, 'costly.bmp')
        run = self.run_program(esc=SWAP_IN + 1, esc_until_not=(CYAN,), textures=True,
                               at={SWAP_IN: swap_in(path)}, timeout=60)
        self.assertEqual((run.returncode, run.stderr), (0, ''))
        return dict(run.digests)[run.frames - 1]

    def test_a_profile_too_costly_to_apply_shows_with_its_colours_as_stored(self):
        # The reader gives up on the transform past its budget: the picture
        # is the one the same file gives when it says it is sRGB.
        tables = tempfile.mkdtemp(dir=self.dir)
        subprocess.run([TABLES, tables], check=True)
        with open(os.path.join(tables, 'names.txt')) as f:
            files = {name: file for file, name in (line.rstrip('\n').split('\t') for line in f)}
        for name in OVER_BUDGET:
            with self.subTest(name):
                with open(os.path.join(tables, files[name]), 'rb') as f:
                    data = f.read()
                srgb = data[:COLOUR_SPACE_AT] + SRGB + data[COLOUR_SPACE_AT + 4:]
                self.assertEqual(self.first_texture(data), self.first_texture(srgb))

    def test_a_reader_that_crashes_runs_out_of_memory_or_breaks_its_filter_refuses_that_file_and_runs_on(self):
        yellow = self.put_image(solid(YELLOW), 'yellow.bmp')
        last = 30
        for what, marker in (('a crash', b'CRASH THE READER'), ('a failed allocation', b'EXHAUST THE READER'),
                             ('a call a reader may not make: to the X server', b'READER CONNECTS TO X')):
            with self.subTest(what):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(self.dir, IMAGE_NAME))
                self.put_image(solid(CYAN))
                marked = self.put_image(headers(16, 16, 24, pixels=768) + (marker * 48)[:768], 'marked.bmp')
                run = self.run_program(esc=last, snap=(11, 12, 19, 21, last),
                                       preload=(os.environ['READER_FAULTS'],),
                                       at={10: swap_in(marked), 20: swap_in(yellow)})
                self.assertEqual((run.returncode, run.frames, run.stderr), (0, last, ''))
                for k, colour in ((11, CYAN), (12, CYAN), (19, CYAN), (21, YELLOW), (last, YELLOW)):
                    self.assertColour(run.frame(k).pixel(*CENTRE), centre_colour(k, colour), TOLERANCE,
                                      f'frame {k}')


if __name__ == '__main__':
    unittest.main()
