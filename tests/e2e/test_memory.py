"""The program runs for long without growing: each refresh lets go of what it replaced."""
import unittest

from harness import ProgramTest

FRAMES = 10000


class Memory(ProgramTest):
    def test_resident_memory_stays_flat_over_ten_thousand_frames(self):
        self.put_image()
        run = self.run_program(esc=FRAMES, rss=(100, 1000, FRAMES))
        self.assertEqual((run.returncode, run.frames), (0, FRAMES))
        # A texture kept every frame would add 64 kB a frame, over 500 MB here.
        growth = run.rss[FRAMES] - run.rss[1000]
        self.assertLess(growth, 1024, f'resident memory in kB: {run.rss}')


if __name__ == '__main__':
    unittest.main()
