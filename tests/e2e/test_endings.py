"""How the program ends other than by Escape: signals, a lost display or window, a start-up that cannot go on."""
import contextlib
import os
import random
import signal
import subprocess
import time
import unittest

from harness import BINARY, ProgramTest, private_display

NO_KEYBOARD = os.environ['NO_KEYBOARD']
KILL_SERVER = os.environ['KILL_SERVER']
MODE_SET_FAULT = os.environ['MODE_SET_FAULT']

# Only a hang takes this long: every ending here is over in a fraction of it.
HANG = 10
REPEATS = 20
NAME = f'^{os.path.basename(BINARY)}$'


def xdotool(server, *args):
    return subprocess.run(['xdotool', *args], env=dict(os.environ, DISPLAY=server.display),
                          check=True, capture_output=True, text=True, timeout=HANG).stdout.split()


def gl_window(server):
    """The window the frames go to: the program's one window on view."""
    return xdotool(server, 'search', '--sync', '--onlyvisible', '--name', NAME)[0]


def hidden_window(server):
    """The library's own window, made beside the GL one and never shown: the program's other
    top-level window."""
    shown = gl_window(server)
    others = [w for w in xdotool(server, 'search', '--name', NAME) if w != shown]
    assert len(others) == 1, f'top-level windows besides {shown}: {others}'
    return others[0]


def close_window(server):
    xdotool(server, 'windowclose', gl_window(server))


def close_hidden_window(server):
    xdotool(server, 'windowclose', hidden_window(server))


def kill_connection(server):
    xdotool(server, 'windowkill', gl_window(server))


def kill_server(server):
    server.process.kill()


class Endings(ProgramTest):
    def setUp(self):
        super().setUp()
        self.put_image()

    def ended(self, started):
        ended = started.finish(HANG)
        if ended is None:
            self.fail(f'still running after {HANG} s')
        return ended

    def test_an_ending_signal_at_any_moment_ends_it_by_that_signal(self):
        rng = random.Random()
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
            for run in range(REPEATS):
                delay = rng.uniform(0, 0.25)
                with self.subTest(sig.name, run=run, delay=f'{delay:.3f} s after frame 1'):
                    started = self.start_program()
                    self.assertTrue(started.wait_for_first_frame(), 'no first frame')
                    time.sleep(delay)
                    started.process.send_signal(sig)
                    self.assertEqual(self.ended(started), (-sig, '', ''), f'ended by {sig.name}, quietly')

    def test_a_signal_ends_it_once_its_frame_is_done_or_at_once_when_it_must(self):
        # Commands run at the end of frame 3, inside it, with $PPID the
        # program. A command that sleeps holds the frame up.
        cases = (
            ('SIGHUP: the frame finishes, no frame follows', {3: 'kill -HUP $PPID'}, (), -signal.SIGHUP),
            # Ended by the watchdog instead, it would end by the last signal
            # it had, the third, two seconds after that.
            ('a second signal ends it at once, by that signal, before a third comes',
             {3: 'kill -TERM $PPID; sleep 0.5; kill -HUP $PPID; sleep 0.5; kill -TERM $PPID; sleep 30'}, (),
             -signal.SIGHUP),
            ('a frame that does not finish: the watchdog ends it by the signal',
             {3: 'kill -TERM $PPID; sleep 30'}, (), -signal.SIGTERM),
            ('the same after SIGHUP: the watchdog ends it by SIGHUP',
             {3: 'kill -HUP $PPID; sleep 30'}, (), -signal.SIGHUP),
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

    def lose_display(self, lose, env=None, ignore=(), preload=(), indirect=False, tcp=False):
        """(returncode, stdout, stderr, display) of a run whose display `lose` takes away after
        frame 1, or which a preloaded library loses by itself; over TCP, if asked."""
        with private_display(indirect=indirect, tcp=tcp) as server:
            env = {'DISPLAY': server.display, 'KILL_SERVER_PID': str(server.process.pid), **(env or {})}
            if indirect:
                env['LIBGL_ALWAYS_INDIRECT'] = '1'
            started = self.start_program(env=env, ignore=ignore, preload=preload)
            if lose:
                if indirect:
                    self.skip_unless_indirect(started)
                self.assertTrue(started.wait_for_first_frame(), 'no first frame')
                lose(server)
            return (*self.ended(started), server.display)

    def skip_unless_indirect(self, started):
        if not started.wait_for_first_frame():
            self.skipTest(f'this machine cannot run it under indirect GLX: {started.finish(HANG)}')
        with open(os.path.join(started.out, 'context.txt')) as f:
            context = f.read().strip()
        if context != 'indirect':
            self.skipTest(f"this machine's Mesa renders {context} when asked for indirect GLX")

    def test_losing_the_display_or_a_window_ends_it_with_one_line_and_status_1(self):
        mid_write = {'KILL_SERVER_AT': 'write', 'KILL_SERVER_FRAME': '3'}
        # The window watch's own connection would otherwise find out first.
        unwatched = {**mid_write, 'KILL_SERVER_NO_WATCH': '1'}
        cases = (
            ('its X server killed', kill_server, {}, (), False, 'lost the display {}'),
            # Once in a hundred runs the server goes while the program writes
            # to it; the preloaded library makes that moment every time.
            ('its X server killed while the program writes to it', None, mid_write, (), False,
             'lost the display {}'),
            ('the same, started with SIGPIPE ignored', None, mid_write, (signal.SIGPIPE,), False,
             'lost the display {}'),
            ('the same, started as from a shell, its window watch without a connection', None, unwatched, (),
             False, 'lost the display {}'),
            ('its connection killed by another client', kill_connection, {}, (), False, 'lost the display {}'),
            # A TCP connection closed by the server only half hangs up.
            ('its connection over TCP killed by another client', kill_connection, {}, (), True,
             'lost the display {}'),
            ('its window destroyed by another client', close_window, {}, (), False,
             'lost its window on the display {}'),
            ("the library's hidden window destroyed by another client", close_hidden_window, {}, (), False,
             'lost its window on the display {}'),
        )
        for what, lose, env, ignore, tcp, message in cases:
            with self.subTest(what):
                *ended, display = self.lose_display(lose, env, ignore, [KILL_SERVER], tcp=tcp)
                self.assertEqual(tuple(ended), (1, '', f'cuboide: {message.format(display)}\n'))

    def test_a_display_lost_at_any_moment_of_start_up_ends_it_with_one_line_and_status_1(self):
        # The preloaded library kills the server at that very moment.
        cases = (
            ('as the library opens the display', 'open', 'cannot start Allegro on the display {}'),
            ('as the mode set starts', 'mode_set', 'lost the display {}'),
            # These three in the GLX warm-up, before the mode set.
            ('in the first GLX request', 'glx_version', 'lost the display {}'),
            # Mesa's driver then reads an answer that never came.
            ("in the GL driver's first question to the server", 'gl_driver', 'lost the display {}'),
            ('as the first GLX context is made', 'context', 'lost the display {}'),
        )
        for what, moment, message in cases:
            with self.subTest(what):
                *ended, display = self.lose_display(None, {'KILL_SERVER_AT': moment}, preload=[KILL_SERVER])
                self.assertEqual(tuple(ended), (1, '', f'cuboide: {message.format(display)}\n'))

    def test_under_indirect_glx_a_destroyed_window_ends_it_with_one_line_and_status_1(self):
        for what, lose in (('its window', close_window), ("the library's hidden window", close_hidden_window)):
            with self.subTest(what):
                *ended, display = self.lose_display(lose, indirect=True)
                self.assertEqual(tuple(ended), (1, '', f'cuboide: lost its window on the display {display}\n'))

    def test_a_crash_stays_a_plain_crash(self):
        # After frame 1 nothing of the library's or the mode set's own
        # handling is left on the crash signals; a fault of the program's own
        # in the mode set, with its display alive, is no lost display.
        cases = [(f'{sig.name} after frame 1', sig, ()) for sig in
                 (signal.SIGSEGV, signal.SIGFPE, signal.SIGABRT, signal.SIGILL)]
        cases.append(('a null write as the mode set starts', signal.SIGSEGV, (MODE_SET_FAULT,)))
        for what, sig, preload in cases:
            with self.subTest(what):
                started = self.start_program(preload=preload)
                if not preload:
                    self.assertTrue(started.wait_for_first_frame(), 'no first frame')
                    started.process.send_signal(sig)
                self.assertEqual(self.ended(started), (-sig, '', ''), f'ended by {sig.name}, quietly')

    def test_a_keyboard_that_cannot_be_installed_is_said_so_alone(self):
        run = self.run_program(preload=[NO_KEYBOARD], timeout=60)
        self.assertEqual((run.returncode, run.frames, run.stderr), (1, 0, 'cuboide: cannot install the keyboard\n'))


if __name__ == '__main__':
    unittest.main()
