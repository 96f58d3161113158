"""How the program starts, ends and follows its image file."""
import os
import unittest

from harness import (CENTRE, IMAGE_NAME, ProgramTest, centre_colour, display_without_glx, front_colour,
                     solid_bmp)

TOLERANCE = 3
CYAN, YELLOW = (0, 255, 255), (255, 255, 0)


def unused_display():
    """A display number that no X server answers to."""
    n = 99
    while os.path.exists(f'/tmp/.X11-unix/X{n}') or os.path.exists(f'/tmp/.X{n}-lock'):
        n += 1
    return f':{n}'


class Lifecycle(ProgramTest):
    def test_escape_ends_the_program_after_that_frame_with_status_0(self):
        self.put_image()
        run = self.run_program(esc=3)
        self.assertEqual((run.returncode, run.frames), (0, 3))
        self.assertEqual((run.stdout, run.stderr), ('', ''), 'prints nothing')

    def test_without_a_display_it_says_so_and_exits_1(self):
        self.put_image()
        with display_without_glx() as no_glx:
            nobody = unused_display()
            for what, display, message in (
                    ('no DISPLAY', None, r'^cuboide: cannot start Allegro: DISPLAY is not set$'),
                    ('a display nobody serves', nobody, rf'^cuboide: cannot start Allegro on the display {nobody}$'),
                    ('a display without OpenGL', no_glx, r'^cuboide: cannot open the 640x480 OpenGL display: \S')):
                with self.subTest(what):
                    run = self.run_program(env={'DISPLAY': display}, timeout=60)
                    self.assertEqual((run.returncode, run.frames), (1, 0))
                    lines = run.stderr.splitlines()
                    self.assertEqual(len(lines), 1, run.stderr)
                    self.assertRegex(lines[0], message)

    def test_without_its_image_it_runs_untextured_and_still_ends_on_escape(self):
        run = self.run_program(esc=5, snap=(5,))
        self.assertEqual((run.returncode, run.frames), (0, 5))
        self.assertColour(run.frame(5).pixel(*CENTRE), front_colour(5), TOLERANCE, 'frame 5 centre')

    def test_an_image_put_in_place_shows_from_the_next_frame(self):
        self.put_image(solid_bmp(YELLOW))
        self.put_image(solid_bmp(CYAN), name='next.bmp')
        run = self.run_program(esc=12, snap=(10, 11), at={10: f'mv next.bmp {IMAGE_NAME}'})
        self.assertEqual(run.returncode, 0)
        self.assertColour(run.frame(10).pixel(*CENTRE), centre_colour(10, YELLOW), TOLERANCE, 'frame 10')
        self.assertColour(run.frame(11).pixel(*CENTRE), centre_colour(11, CYAN), TOLERANCE, 'frame 11')

    def test_an_image_that_appears_later_is_picked_up(self):
        run = self.run_program(esc=8, snap=(6, 7), at={6: f'cp {self.put_image(solid_bmp(CYAN), "next.bmp")} '
                                                           f'{IMAGE_NAME}'})
        self.assertEqual(run.returncode, 0)
        self.assertColour(run.frame(6).pixel(*CENTRE), front_colour(6), TOLERANCE, 'frame 6: untextured')
        self.assertColour(run.frame(7).pixel(*CENTRE), centre_colour(7, CYAN), TOLERANCE, 'frame 7')


if __name__ == '__main__':
    unittest.main()
