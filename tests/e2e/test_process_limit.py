"""The program under a process limit, as a user it holds to it (root is not held to one)."""
import os
import signal
import subprocess
import time
import unittest

from harness import (BINARY, CENTRE, PROBE, ColourAssertions, Frame, centre_colour, press_escape, program_env,
                     put_image, release_escape, solid_bmp)
from other_user import reachable_copies, unused_uid, user_processes

HELPER = os.path.join(os.path.dirname(BINARY), 'cuboide-reader')   # found beside the program
CYAN = (0, 255, 255)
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


if __name__ == '__main__':
    unittest.main()
