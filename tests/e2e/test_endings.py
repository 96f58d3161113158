"""How the program ends other than by Escape: signals, a lost display, a start-up that cannot go on."""
import contextlib
import os
import random
import signal
import subprocess
import time
import unittest

from harness import BINARY, ProgramTest, private_display

NO_KEYBOARD = os.environ['NO_KEYBOARD']

# Only a hang takes this long: every ending here is over in a fraction of it.
HANG = 10
REPEATS = 20


def xdotool(server, *args):
    subprocess.run(['xdotool', *args], env=dict(os.environ, DISPLAY=server.display),
                   check=True, capture_output=True, timeout=HANG)


def close_window(server):
    xdotool(server, 'search', '--sync', '--onlyvisible', '--name', f'^{os.path.basename(BINARY)}$', 'windowclose')


def kill_connection(server):
    xdotool(server, 'search', '--sync', '--onlyvisible', '--name', f'^{os.path.basename(BINARY)}$', 'windowkill')


class Endings(ProgramTest):
    def setUp(self):
        super().setUp()
        self.put_image()

    def ended(self, started):
        ended = started.finish(HANG)
        if ended is None:
            self.fail(f'still running after {HANG} s')
        return ended

    def assert_ends_by_at_random_moments(self, sig):
        rng = random.Random()
        for run in range(REPEATS):
            delay = rng.uniform(0, 0.25)
            with self.subTest(run=run, delay=f'{delay:.3f} s after frame 1'):
                started = self.start_program()
                self.assertTrue(started.wait_for_first_frame(), 'no first frame')
                time.sleep(delay)
                started.process.send_signal(sig)
                self.assertEqual(self.ended(started), (-sig, '', ''), f'ended by {sig.name}, quietly')

    def test_sigterm_at_any_moment_ends_it_by_sigterm(self):
        self.assert_ends_by_at_random_moments(signal.SIGTERM)

    def test_sigint_at_any_moment_ends_it_by_sigint(self):
        self.assert_ends_by_at_random_moments(signal.SIGINT)

    def test_a_signal_ends_it_once_its_frame_is_done_or_at_once_when_it_must(self):
        # Commands run at the end of frame 3, inside it, with $PPID the
        # program; the program ignores SIGINT while one runs, so they send
        # the others. A command that sleeps holds the frame up.
        cases = (
            ('SIGHUP: the frame finishes, no frame follows', {3: 'kill -HUP $PPID'}, (), -signal.SIGHUP),
            ('a second signal ends it at once, by that signal',
             {3: 'kill -TERM $PPID; sleep 0.5; kill -HUP $PPID; sleep 30'}, (), -signal.SIGHUP),
            ('a frame that does not finish: the watchdog ends it by the signal',
             {3: 'kill -TERM $PPID; sleep 30'}, (), -signal.SIGTERM),
            ('SIGHUP ignored from the start stays ignored',
             {3: 'kill -HUP $PPID', 30: 'kill -TERM $PPID'}, (signal.SIGHUP,), -signal.SIGTERM),
        )
        for what, at, ignore, returncode in cases:
            with self.subTest(what):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(self.dir, 'frame-4'))
                started = self.start_program(at={**at, 4: 'touch frame-4'}, ignore=ignore)
                self.assertEqual(self.ended(started), (returncode, '', ''))
                self.assertEqual(os.path.exists(os.path.join(self.dir, 'frame-4')), bool(ignore),
                                 'a frame after the signal')

    def test_losing_the_display_ends_it_with_one_line_and_status_1(self):
        for what, lose, message in (
                ('its X server killed', lambda server: server.process.kill(), 'lost the display {}'),
                ('its connection killed by another client', kill_connection, 'lost the display {}'),
                ('its window destroyed by another client', close_window, 'lost its window on the display {}')):
            with self.subTest(what), private_display() as server:
                started = self.start_program(env={'DISPLAY': server.display})
                self.assertTrue(started.wait_for_first_frame(), 'no first frame')
                lose(server)
                self.assertEqual(self.ended(started), (1, '', f'cuboide: {message.format(server.display)}\n'))

    def test_a_keyboard_that_cannot_be_installed_is_said_so_alone(self):
        run = self.run_program(preload=[NO_KEYBOARD], timeout=60)
        self.assertEqual((run.returncode, run.frames, run.stderr), (1, 0, 'cuboide: cannot install the keyboard\n'))


if __name__ == '__main__':
    unittest.main()
