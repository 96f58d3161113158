"""The program under a process limit, as a user it holds to it (root is not held to one)."""
import os
import resource
import signal
import subprocess
import time
import unittest

from harness import (BINARY, CENTRE, IMAGE_NAME, PROBE, ColourAssertions, Frame, centre_colour, colour_text,
                     press_escape, program_env, put_image, release_escape, solid_bmp)
from other_user import reachable_copies, unused_uid, user_processes

HELPER = os.path.join(os.path.dirname(BINARY), 'cuboide-reader')   # found beside the program
CYAN, YELLOW = (0, 255, 255), (255, 255, 0)
# Every limit from the tightest up to where nothing is short, and a few with processes to spare.
SHORT_UP_TO = 24
LIMITS = (*range(1, SHORT_UP_TO + 1), 32, 48, 64)
GENEROUS = 120   # a hang guard only


def without_reader_for_good(program, uid, limit):
    """Whether the user's every task is taken while no reader runs: no reader can start until something
    ends, and nothing of the program's ends while it runs."""
    processes = user_processes(uid)
    readers = [p for p, (parent, _) in processes.items() if parent in processes and parent != program]
    return not readers and sum(threads for _, threads in processes.values()) >= limit


class ProcessLimit(unittest.TestCase, ColourAssertions):
    def run_limited(self, folder, program, uid, limit):
        """(returncode, stdout, stderr, frames, whether the picture showed) of one run under `limit`;
        None if it hung. Escape is pressed by the probe at the first frame from 3 on that shows the
        picture, or here once no reader can ever start."""
        out = os.path.join(folder, f'out-{limit}')
        os.mkdir(out)
        os.chown(out, uid, uid)
        env = program_env(out, esc=3, esc_until={CYAN})
        env['LD_PRELOAD'] = os.path.join(folder, os.path.basename(PROBE))
        p = subprocess.Popen(['setpriv', f'--reuid={uid}', f'--regid={uid}', '--clear-groups',
                              'prlimit', f'--nproc={limit}', program], cwd=folder, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + GENEROUS
            pressed = False
            while p.poll() is None and time.monotonic() < deadline:
                if not pressed and without_reader_for_good(p.pid, uid, limit):
                    press_escape()
                    pressed = True
                time.sleep(0.05)
            if p.poll() is None:
                return None
            stdout, stderr = p.communicate()
        finally:
            if p.poll() is None:
                for pid in user_processes(uid):   # the hung program and its helpers
                    os.kill(pid, signal.SIGKILL)
                p.communicate()
            release_escape()
        try:
            with open(os.path.join(out, 'frames.txt')) as f:
                frames = int(f.read())
        except FileNotFoundError:
            frames = 0
        shown = not pressed and p.returncode == 0
        if shown:   # the frame the probe read back when the picture came
            snap, = (name for name in os.listdir(out) if name.startswith('frame-'))
            k = int(snap[len('frame-'):-len('.ppm')])
            centre = Frame(os.path.join(out, snap)).pixel(*CENTRE)
            self.assertColour(centre, centre_colour(k, CYAN), 3, f'--nproc={limit}, frame {k}')
        return p.returncode, stdout, stderr, frames, shown

    def test_at_every_process_limit_it_ends_on_escape_and_shows_its_picture_where_readers_can_be_had(self):
        program, _, _ = reachable_copies(self, BINARY, HELPER, PROBE)
        folder = os.path.dirname(program)
        os.chmod(put_image(folder, solid_bmp(CYAN)), 0o644)
        uid = 0
        outcomes = {}
        for limit in LIMITS:
            uid = unused_uid(max(uid + 1, 300000 + 64 * os.getpid()))
            outcome = self.run_limited(folder, program, uid, limit)
            if outcome is None:
                self.fail(f'under --nproc={limit} it hung (Escape did not end it)')
            outcomes[limit] = outcome
        for limit, (code, stdout, stderr, frames, shown) in outcomes.items():
            with self.subTest(limit=limit):
                if code == 1:
                    self.assertEqual((frames, stdout, len(stderr.splitlines())), (0, '', 1), stderr)
                    self.assertRegex(stderr, r'^cuboide: ')
                else:
                    self.assertEqual((code, stdout, stderr), (0, '', ''))
                    self.assertGreaterEqual(frames, 3 if shown else 1)
        said = {limit: ('one line' if code == 1 else 'picture' if shown else 'plain', frames)
                for limit, (code, _, _, frames, shown) in outcomes.items()}
        # The readers are started first, as the display opens, so which of
        # the tight limits end at start-up, turn without the picture or
        # show it depends on how far they got before Allegro's and Mesa's
        # threads: a race. With processes to spare, the picture always shows.
        plenty = [limit for limit in LIMITS if limit > SHORT_UP_TO]
        self.assertTrue(plenty)
        self.assertEqual([limit for limit in plenty if not outcomes[limit][4]], [],
                         f'the picture shows with processes to spare: {said}')

    def test_a_file_that_found_no_reader_shows_once_one_can_start(self):
        # Run as a user of its own, the program shows its picture. Then its
        # spawner is held to one process and its readers are killed: none
        # can start. A new file comes, and each start tried for it fails.
        # The spawner's limit is lifted again, with the file unchanged:
        # its picture comes, and Escape waits for it.
        program, _, _ = reachable_copies(self, BINARY, HELPER, PROBE)
        uid = unused_uid(300000 + 64 * os.getpid() + 40)
        work = os.path.join(os.path.dirname(program), 'work')
        os.mkdir(work)
        put_image(work, solid_bmp(CYAN))
        put_image(work, solid_bmp(YELLOW), 'yellow.bmp')
        out = os.path.join(work, 'out')
        env = program_env(out, esc=50, esc_until={YELLOW}, at={
            5: f'{SPAWNER}; prlimit --pid $S --nproc=1:{NPROC_HARD}; '
               'for r in $(pgrep -P $S); do kill -KILL $r; done; while pgrep -P $S >/dev/null; do sleep 0.01; done',
            6: f'ln -f yellow.bmp next.bmp && mv -f next.bmp {IMAGE_NAME}',
            40: f'{SPAWNER}; prlimit --pid $S --nproc={NPROC_HARD}:{NPROC_HARD}'})
        env.update(LD_PRELOAD=os.path.join(os.path.dirname(program), os.path.basename(PROBE)),
                   PROBE_COUNT_FROM=colour_text((CYAN,)))
        for path in (work, out, *(os.path.join(work, name) for name in os.listdir(work))):
            os.chown(path, uid, uid)
        try:
            p = subprocess.run(['setpriv', f'--reuid={uid}', f'--regid={uid}', '--clear-groups', program], cwd=work,
                               env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=GENEROUS)
        except subprocess.TimeoutExpired:
            self.fail('the new picture never came once a reader could start again')
        finally:
            for pid in user_processes(uid):
                os.kill(pid, signal.SIGKILL)
            release_escape()
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, '', ''))


# The readers' spawner, as a frame's command finds it: the program's child of that name.
SPAWNER = 'S=$(pgrep -P $PPID -x cuboide-reader)'
_hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
NPROC_HARD = 'unlimited' if _hard == resource.RLIM_INFINITY else str(_hard)


if __name__ == '__main__':
    unittest.main()
