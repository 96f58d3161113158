"""What chosen frames look like, worked out from the scene rather than from a screenshot."""
import tempfile
import unittest

from harness import (BACKGROUND, CENTRE, HEIGHT, WIDTH, ColourAssertions, bmp24, front_colour,
                     face_on_pixel, image_pixel, put_image, run_program)

# The shipped image: four quadrants under a black arrow pointing up.
WHITE, BLUE, YELLOW, MAGENTA, BLACK = (255, 255, 255), (0, 0, 255), (255, 255, 0), (255, 0, 255), (0, 0, 0)
QUADRANTS = [((32, 32), WHITE), ((96, 32), BLUE), ((32, 96), YELLOW), ((96, 96), MAGENTA)]

# Ry(1080) . Rx(360) is the identity: the face z = 2.5 looks straight at the viewer.
FACE_ON = 1080

# Lighting is worked out per vertex in 8-bit colour: a few levels either way.
TOLERANCE = 3


class Frames(unittest.TestCase, ColourAssertions):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory(prefix='cuboide-') as workdir:
            put_image(workdir)
            run = run_program(workdir, esc=FACE_ON, snap=(1, 2, FACE_ON))
            cls.returncode = run.returncode
            cls.frame = {k: run.frame(k) for k in (1, 2, FACE_ON)}

    def test_frames_fill_the_display(self):
        self.assertEqual(self.returncode, 0)
        for k, f in self.frame.items():
            self.assertEqual((f.width, f.height), (WIDTH, HEIGHT), f'frame {k}')

    def test_background_is_the_clear_colour(self):
        for k, f in self.frame.items():
            for x, y in ((0, 0), (WIDTH - 1, 0), (0, HEIGHT - 1), (WIDTH - 1, HEIGHT - 1), (10, CENTRE[1])):
                self.assertColour(f.pixel(x, y), BACKGROUND, 1, f'frame {k} at {(x, y)}')

    def test_first_frame_is_lit_but_untextured(self):
        # The middle of the image is the arrow's black shaft: an untextured
        # face shows the plain lit colour there.
        self.assertColour(self.frame[1].pixel(*CENTRE), front_colour(1), TOLERANCE, 'frame 1 centre')

    def test_second_frame_carries_the_image(self):
        f = self.frame[2]
        self.assertColour(f.pixel(*CENTRE), BLACK, TOLERANCE, 'frame 2 centre: the arrow')
        for (ix, iy), texel in QUADRANTS:
            x, y = image_pixel(ix, iy)
            self.assertColour(f.pixel(x, y), front_colour(2, texel), TOLERANCE + 2,
                              f'frame 2 image pixel {(ix, iy)}')

    def test_face_on_frame_shows_a_centred_4_to_3_rectangle(self):
        f = self.frame[FACE_ON]
        inside = [i for i, p in enumerate(f.row(CENTRE[1])) if p[1] < 100 or p[0] > 0]
        rows = [i for i, p in enumerate(f.column(CENTRE[0] - 30)) if p[1] < 100 or p[0] > 0]
        (left, top), (right, bottom) = face_on_pixel(0, 1), face_on_pixel(1, 0)
        self.assertAlmostEqual(inside[0], left, delta=1)
        self.assertAlmostEqual(inside[-1], right, delta=1)
        self.assertAlmostEqual(rows[0], top, delta=1)
        self.assertAlmostEqual(rows[-1], bottom, delta=1)
        self.assertEqual(len(inside), inside[-1] - inside[0] + 1, 'one unbroken face across')
        self.assertAlmostEqual((inside[-1] - inside[0] + 1) / (rows[-1] - rows[0] + 1), 4 / 3, delta=0.02)
        self.assertAlmostEqual((inside[0] + inside[-1]) / 2, (WIDTH - 1) / 2, delta=1)
        self.assertAlmostEqual((rows[0] + rows[-1]) / 2, (HEIGHT - 1) / 2, delta=1)

    def test_face_on_frame_shows_the_image_the_right_way_up(self):
        f = self.frame[FACE_ON]
        for (ix, iy), texel in QUADRANTS + [((54, 28), BLACK), ((64, 100), BLACK)]:
            x, y = image_pixel(ix, iy)
            self.assertColour(f.pixel(x, y), front_colour(FACE_ON, texel), TOLERANCE,
                              f'image pixel {(ix, iy)}')


class Edges(unittest.TestCase, ColourAssertions):
    def test_face_on_frame_shows_every_edge_of_the_image_to_its_last_texel(self):
        # A one-pixel border of its own colour: an image scaled a row or a
        # column short of 128 leaves a band along an edge that shows
        # something else. Each edge texel is sampled at a point that leans,
        # if at all, outwards, where the texture wraps round to the border
        # on the other side.
        size = 128
        with tempfile.TemporaryDirectory(prefix='cuboide-') as workdir:
            put_image(workdir, bmp24(size, size, lambda x, y: WHITE if min(x, y, size - 1 - x, size - 1 - y) == 0
                                     else BLACK))
            run = run_program(workdir, esc=FACE_ON, snap=(FACE_ON,))
            f = run.frame(FACE_ON)
        self.assertEqual(run.returncode, 0)
        self.assertColour(f.pixel(*image_pixel(64, 64)), front_colour(FACE_ON, BLACK), TOLERANCE, 'the inside')
        last = size - 1
        for t in range(size):
            for ix, iy in ((0, t), (last, t), (t, 0), (t, last)):
                self.assertColour(f.pixel(*image_pixel(ix, iy)), front_colour(FACE_ON, WHITE), TOLERANCE,
                                  f'image pixel {(ix, iy)}')


if __name__ == '__main__':
    unittest.main()
