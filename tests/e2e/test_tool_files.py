"""Files real tools save, swapped in while the program runs, each show on the next frame.

The face z = 2.5 looks straight at the viewer every 1080 frames: file i is
renamed into place at the end of frame 1080 i - 1 and frame 1080 i must show
it. Half way between, the shipped image goes back, so a file the program
refused would leave that on screen rather than the previous file's picture,
which is the same for all of them.
"""
import os
import shlex
import shutil
import unittest

from harness import IMAGE, IMAGE_NAME, ProgramTest, front_colour, image_pixel

TOOL_FILES = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tool_files')

FACE_ON = 1080

# One of each kind people's tools save that the reader could not take as
# it stands, and one it could.
FILES = (
    'gimp_rgb.bmp',              # GIMP's export: BITMAPV5HEADER, 24 bits
    'im_default.bmp',            # ImageMagick's default: BITMAPV5HEADER, 24 bits
    'ffmpeg_rgb444le.bmp',       # 16 bits with 4-4-4 bit fields
    'top_down_im_bmp3.bmp',      # 24 bits, rows top-down
    'gimp_indexed_rle.bmp',      # 4-bit palette, RLE4
)

# The middle of some regions of the 64x48 source picture (tool_files.py's
# main_pixel), in its own continuous coordinates, and their colours.
SIZE = (64, 48)
REGIONS = (
    ((26, 10.5), (255, 0, 0)),      # top left, beside the F
    ((48, 10.5), (0, 255, 0)),      # top right
    ((26, 37.5), (0, 0, 255)),      # bottom left, beside the checkerboard
    ((37, 37.5), (255, 255, 0)),    # bottom right, left of the diagonal
    ((12, 4.5), (255, 255, 255)),   # the F's top bar
)

# Lighting is worked out per vertex in 8-bit colour: a few levels either way.
TOLERANCE = 3


def texel(x, y):
    """The 128x128 image's texel under point (x, y) of the picture, which is stretched to it."""
    return int(x * 128 / SIZE[0]), int(y * 128 / SIZE[1])


def manifest_tolerances():
    with open(os.path.join(TOOL_FILES, 'manifest.txt')) as f:
        rows = [line.rstrip('\n').split('\t') for line in f if not line.startswith('#')]
    return {r[0]: int(r[2]) for r in rows}


class ToolFiles(ProgramTest):
    def test_each_tool_file_shows_on_the_next_frame(self):
        tolerance = manifest_tolerances()
        self.put_image()
        at = {}
        for i, name in enumerate(FILES, 1):
            shutil.copyfile(os.path.join(TOOL_FILES, name), os.path.join(self.dir, name))
            at[FACE_ON * i - FACE_ON // 2] = f'cp {shlex.quote(IMAGE)} next.bmp && mv next.bmp {IMAGE_NAME}'
            at[FACE_ON * i - 1] = f'cp {name} next.bmp && mv next.bmp {IMAGE_NAME}'
        snaps = [FACE_ON * i for i in range(1, len(FILES) + 1)]
        run = self.run_program(esc=snaps[-1], snap=snaps, at=at)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stderr, '')
        for name, k in zip(FILES, snaps):
            frame = run.frame(k)
            for (x, y), colour in REGIONS:
                self.assertColour(frame.pixel(*image_pixel(*texel(x, y))), front_colour(k, colour),
                                  TOLERANCE + tolerance[name], f'{name} in frame {k}, picture point {(x, y)}')


if __name__ == '__main__':
    unittest.main()
