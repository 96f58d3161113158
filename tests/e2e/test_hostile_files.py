"""Broken, hostile and half-written image files put in place while the program runs."""
import os
import sys
import unittest

import bmpfile
from harness import CENTRE, IMAGE_NAME, ProgramTest, centre_colour, rle8_bmp, rle8_rows, solid_bmp

TOLERANCE = 3
CYAN, YELLOW = (0, 255, 255), (255, 255, 0)


def header(width, height, bits=24, compression=0, body=b''):
    return bmpfile.headers(width, height, bits, compression, pixels=len(body), resolution=0) + body


GOOD_RLE8 = rle8_bmp(16, 16, rle8_rows(16, 16))

# Each would otherwise make the library's reader write past its bitmap,
# return garbage or an empty bitmap, or fail outright.
BAD_FILES = {
    'rle8 cut short mid-save': GOOD_RLE8[:-20],
    'rle8 runs overrunning the bitmap': rle8_bmp(16, 16, bytes((255, 1)) * 40 + b'\0\1'),
    'huge size, tiny body': header(4096, 4096, 32, body=bytes(10)),
    'width 0': header(0, 128, body=bytes(128 * 4)),
    'headers only': header(16, 16)[:54],
    'empty': b'',
    'not a bmp': b'this is not an image\n' * 10,
}


class HostileFiles(ProgramTest):
    def test_bad_files_leave_the_last_good_image_on_screen(self):
        self.put_image(solid_bmp(CYAN))
        swaps, frame = {}, 0
        for n, (what, data) in enumerate(BAD_FILES.items()):
            frame += 3
            swaps[frame] = (what, self.put_image(data, name=f'bad{n}.bmp'))
        frame += 3
        swaps[frame] = ('a directory', None)
        last_bad = frame
        frame += 3
        swaps[frame] = ('good again', self.put_image(solid_bmp(YELLOW), name='good.bmp'))

        commands = {k: f'rm -rf {IMAGE_NAME} && ' + (f'mkdir {IMAGE_NAME}' if path is None else
                                                       f'cp {path} {IMAGE_NAME}')
                    for k, (_, path) in swaps.items()}
        shown = [k + 1 for k in swaps] + [k + 2 for k in swaps]
        run = self.run_program(esc=frame + 3, snap=shown, at=commands)

        self.assertEqual((run.returncode, run.frames), (0, frame + 3), run.stderr)
        self.assertEqual(run.stderr, '', 'prints nothing for a bad file')
        for k, (what, _) in swaps.items():
            colour = YELLOW if k > last_bad else CYAN
            for after in (k + 1, k + 2):
                self.assertColour(run.frame(after).pixel(*CENTRE), centre_colour(after, colour), TOLERANCE,
                                  f'frame {after}, after {what}')

    def test_a_file_rewritten_in_place_never_shows_half_and_shows_in_full_once_written(self):
        self.put_image(solid_bmp(YELLOW, 128, 128))
        new = self.put_image(solid_bmp(CYAN, 128, 128), name='new.bmp')
        writer = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'slow_write.py')
        start, check = 5, 150
        during = list(range(start + 1, check, 4))
        run = self.run_program(esc=check + 2, snap=during + [check + 1], at={
            start: f'{sys.executable} {writer} {new} {IMAGE_NAME} 512 0.002 written &',
            check: 'while [ ! -e written ]; do sleep 0.01; done',
        })
        self.assertEqual((run.returncode, run.frames), (0, check + 2), run.stderr)
        for k in during:
            centre = run.frame(k).pixel(*CENTRE)
            old, new_ = centre_colour(k, YELLOW), centre_colour(k, CYAN)
            off = min(max(abs(a - e) for a, e in zip(centre, c)) for c in (old, new_))
            self.assertLessEqual(off, TOLERANCE, f'frame {k} shows {centre}: neither image')
        self.assertColour(run.frame(check + 1).pixel(*CENTRE), centre_colour(check + 1, CYAN), TOLERANCE,
                          'once written')


if __name__ == '__main__':
    unittest.main()
