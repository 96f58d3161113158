"""Writers at work on the image while the program runs: what they write shows once they are done with it,
and never a part of it; where the system cannot watch the file, its stamp still tells every change."""
import os
import subprocess
import sys
import tempfile
import unittest

from harness import (CENTRE, IMAGE_NAME, NO_INOTIFY_LIB, SYSTEM_WATCH, WATCH_FALLBACKS, ProgramTest, centre_colour,
                     colour_text, run_program, solid_bmp)

SLOW_ONE_WRITE = os.environ['SLOW_ONE_WRITE']
WRITE = f'{sys.executable} {os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_write.py")}'

TOLERANCE = 3
OLD, NEW = (255, 255, 0), (0, 255, 255)

# A file its writer keeps open is taken as written once left alone this
# long (seconds).
QUIET = 1.0

START = 5           # the frame after which the writers begin
CHECK = START + 100  # the frame that waits until the writer is done

WAIT_DONE = 'while [ ! -e done ]; do sleep 0.01; done'
# How the test waits for the writer, and the first refresh that must read
# the new picture (which then shows on the next frame, or on a loaded
# machine a few frames later). Closed: the refresh after CHECK is the first
# after the writer closed the file. Held open: the refresh after CHECK takes
# in the last writes, the one after CHECK + 1 comes once the file was left
# alone past the quiet bound; the writer lets go of it only after that one.
CLOSES = ({CHECK: WAIT_DONE}, CHECK)
HOLDS = ({CHECK: WAIT_DONE, CHECK + 1: f'sleep {QUIET + 0.5}', CHECK + 2: 'touch close'}, CHECK + 1)
# A writer the system tells nothing of: the refresh after CHECK may still
# see its last step, the one after CHECK + 1 comes once the file's stamp
# has stayed still past the quiet bound.
UNTOLD = ({CHECK: WAIT_DONE, CHECK + 1: f'sleep {QUIET + 0.5}'}, CHECK + 1)


def put(workdir, name, data):
    path = os.path.join(workdir, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def plain(side):
    def setup(workdir):
        put(workdir, IMAGE_NAME, solid_bmp(OLD, side, side))
        put(workdir, 'new.bmp', solid_bmp(NEW, side, side))
    return setup


def linked(workdir):
    """The image's name a link to textures/wood.bmp; other/next.bmp the same picture elsewhere."""
    for name, colour in (('textures/wood.bmp', OLD), ('textures/new.bmp', NEW), ('other/next.bmp', OLD),
                         ('new.bmp', NEW)):
        put(workdir, name, solid_bmp(colour, 128, 128))
    os.symlink('textures/wood.bmp', os.path.join(workdir, IMAGE_NAME))


def hard_linked(workdir):
    """plain(256), the image also linked as other/link.bmp."""
    plain(256)(workdir)
    os.mkdir(os.path.join(workdir, 'other'))
    os.link(os.path.join(workdir, IMAGE_NAME), os.path.join(workdir, 'other/link.bmp'))


LINKS = 6


def chained(workdir):
    """The image's name the first of a chain of LINKS symbolic links, each in a directory of its own, to
    target/wood.bmp."""
    names = [IMAGE_NAME] + [f'l{k}/next.bmp' for k in range(1, LINKS)] + ['target/wood.bmp']
    put(workdir, names[-1], solid_bmp(OLD, 128, 128))
    put(workdir, 'new.bmp', solid_bmp(NEW, 128, 128))
    for name, to in zip(names, names[1:]):
        os.makedirs(os.path.join(workdir, os.path.dirname(name)), exist_ok=True)
        os.symlink(('../' if '/' in name else '') + to, os.path.join(workdir, name))


def paced(commands):
    """The commands, and the frames after the writer starts held back a twentieth of a second each for three
    seconds, so that the program looks at the file again and again while a slow writer is at work."""
    return {**{k: 'sleep 0.05' for k in range(1, 61)}, **commands}


def in_place(target, chunk=4096, pause=0.005, hold=False):
    return f'{WRITE} --in-place {"--hold-until close " if hold else ""}new.bmp {target} {chunk} {pause} done &'


# Each: how the directory starts, the commands by frame after START, how the
# test waits for the writer, and whether the stamp alone, without the watch,
# can see the change at all (a write whose stamp is set as it begins and
# which lasts past the racy window cannot be told from no change by it).
WRITERS = {
    'small writes close together, in place': (plain(128), {0: in_place(IMAGE_NAME)}, CLOSES, True),
    'dd conv=notrunc, each block synced': (
        plain(128), {0: f'(dd if=new.bmp of={IMAGE_NAME} bs=1024 conv=notrunc oflag=dsync status=none; '
                        'touch done) &'}, CLOSES, True),
    'large writes far apart, in place, the file open between them': (
        plain(512), {0: in_place(IMAGE_NAME, 256 << 10, 0.25)}, CLOSES, True),
    # The program looks on past the racy window while the write lasts, so
    # the stamp alone takes the old picture for the last word.
    'one slow write(2), its times set as it begins': (
        plain(128), {0: f'{SLOW_ONE_WRITE} new.bmp {IMAGE_NAME} 4 done &', 1: 'sleep 2.6'}, CLOSES, False),
    'a writer that keeps the file open after writing': (
        plain(128), {0: in_place(IMAGE_NAME, hold=True)}, HOLDS, True),
    "the symlink's target rewritten in place": (linked, {0: in_place('textures/wood.bmp')}, CLOSES, True),
    'the symlink pointed at another picture': (
        linked, {0: f'ln -sfn textures/new.bmp {IMAGE_NAME} && touch done'}, CLOSES, True),
    'the symlink pointed at a file elsewhere, which is then rewritten in place': (
        linked, {0: f'ln -sfn other/next.bmp {IMAGE_NAME}', 2: in_place('other/next.bmp')}, CLOSES, True),
    "the target's directory renamed away and back, the target then rewritten in place": (
        linked, {0: 'mv textures away', 2: 'mv away textures', 4: in_place('textures/wood.bmp')}, CLOSES, True),
    f'the last of a chain of {LINKS} symbolic links rewritten in place': (
        chained, {0: in_place('target/wood.bmp')}, CLOSES, True),
    # Writers the system tells no watch of, slower than the quiet bound in all.
    'written through a shared mapping, 4 kB steps 30 ms apart': (
        plain(256), paced({0: f'{WRITE} --mmap new.bmp {IMAGE_NAME} 4096 0.03 done &'}), UNTOLD, True),
    'written through a hard link in another directory, steps half a second apart': (
        hard_linked, paced({0: in_place('other/link.bmp', 64 << 10, 0.5)}), UNTOLD, True),
}

def file_systems():
    """A scratch directory on a disk and one on tmpfs, where the machine has them: {what: directory}."""
    found = {}
    for d in ('/var/tmp', '/tmp', '/dev/shm'):
        if not os.path.isdir(d):
            continue
        kind = subprocess.run(['stat', '-f', '-c', '%T', d], capture_output=True, text=True).stdout.strip()
        found.setdefault('tmpfs' if kind == 'tmpfs' else 'disk', d)
    return found


class Writers(ProgramTest):
    def run_writer(self, base, what, env=None, preload=()):
        setup, commands, (wait, first_new), _ = WRITERS[what]
        workdir = tempfile.mkdtemp(prefix='cuboide-', dir=base)
        self.addCleanup(subprocess.run, ['rm', '-rf', workdir])
        setup(workdir)
        last = max(wait) + 1
        at = {START + k: c for k, c in commands.items()}
        at.update(wait)
        # The reader's picture comes on the refresh after the writer is done
        # on an idle machine, a frame or more later on a loaded one: Escape
        # waits for it. The frames are counted from the first drawn with the
        # old picture, so that the writer begins once it shows.
        env = {**(env or {}), 'PROBE_COUNT_FROM': colour_text((OLD,))}
        run = run_program(workdir, esc=last, esc_until=(NEW,), at=at, textures=True, env=env, preload=preload,
                          timeout=120)
        shown = run.frames
        self.assertEqual((run.returncode, run.stderr), (0, ''))
        self.assertGreaterEqual(shown, last)
        self.assertEqual(run.textures[0][1], (OLD,), 'the first texture')
        # Until then the picture before stays, whatever it was: no read of
        # the file once its writer is done gives anything but the new one.
        before = dict(run.digests).get(first_new - 1)
        after = [(k, colours, digest) for (k, colours), (_, digest) in zip(run.textures, run.digests)
                 if k >= first_new]
        arrived = next(i for i, (_, colours, _) in enumerate(after) if colours == (NEW,))
        self.assertEqual([(k, colours) for k, colours, digest in after[:arrived] if digest != before], [],
                         f'textures after frame {first_new} that are neither the picture before nor the new one')
        self.assertEqual(set(colours for _, colours, _ in after[arrived:]), {(NEW,)},
                         f'textures once the new picture came: {after[arrived:]}')
        self.assertColour(run.frame(shown).pixel(*CENTRE), centre_colour(shown, NEW), TOLERANCE, f'frame {shown}')
        return run

    # Each file system and each way of being without the watch is a test
    # of its own, so that they run side by side.
    def no_writer_shown_half_done(self, fs):
        if not SYSTEM_WATCH:
            self.skipTest('this build has no system watch: what the stamp alone promises is the next test')
        base = file_systems().get(fs)
        if base is None:
            self.skipTest(f'no scratch directory on {fs} here')
        for what in WRITERS:
            with self.subTest(what, fs=fs):
                run = self.run_writer(base, what)
                torn = [(k, colours) for k, colours in run.textures if colours not in ((OLD,), (NEW,))]
                self.assertEqual(torn, [], 'textures of neither picture')

    def test_no_writer_is_ever_shown_half_done_and_each_shows_once_done_on_a_disk(self):
        self.no_writer_shown_half_done('disk')

    def test_no_writer_is_ever_shown_half_done_and_each_shows_once_done_on_tmpfs(self):
        self.no_writer_shown_half_done('tmpfs')

    def stamp_tells_every_change_it_can(self, how):
        base = file_systems().get('disk', self.dir)
        for what, (_, _, _, stamp_tells) in WRITERS.items():
            if stamp_tells:
                with self.subTest(what, without=how):
                    self.run_writer(base, what, env={'NO_INOTIFY': WATCH_FALLBACKS[how]}, preload=[NO_INOTIFY_LIB])

    def test_without_the_watch_the_stamp_still_tells_every_change_it_can_with_no_inotify(self):
        self.stamp_tells_every_change_it_can('no inotify')

    def test_without_the_watch_the_stamp_still_tells_every_change_it_can_with_no_watches_left(self):
        self.stamp_tells_every_change_it_can('no watches left')

    def test_without_the_watch_the_stamp_still_tells_every_change_it_can_on_a_remote_file_system(self):
        self.stamp_tells_every_change_it_can('a remote file system')

    def test_a_working_directory_removed_is_a_missing_file(self):
        # Removed with the image in it, the directory the watch is on is
        # gone for good: the last picture stays and the program runs on.
        for how, (env, preload) in {'with the watch': ({}, []),
                                    'without it': ({'NO_INOTIFY': 'init'}, [NO_INOTIFY_LIB])}.items():
            with self.subTest(how):
                workdir = tempfile.mkdtemp(prefix='case-', dir=self.dir)
                cwd = os.path.join(workdir, 'run')
                put(cwd, IMAGE_NAME, solid_bmp(OLD, 16, 16))
                run = run_program(workdir, cwd=cwd, esc=20, snap=(20,), at={5: 'rm -rf "$PWD"'}, env=env,
                                  preload=preload, timeout=120)
                self.assertFalse(os.path.exists(cwd))
                self.assertEqual((run.returncode, run.frames, run.stdout, run.stderr), (0, 20, '', ''))
                self.assertColour(run.frame(20).pixel(*CENTRE), centre_colour(20, OLD), TOLERANCE, 'frame 20')


if __name__ == '__main__':
    unittest.main()
