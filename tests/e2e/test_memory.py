"""The program runs for long without growing: each refresh lets go of what it replaced."""
import unittest

from harness import ProgramTest

FRAMES = 10000
SAMPLES = (100, 1000, 5000, FRAMES)


class Memory(ProgramTest):
    def test_memory_stays_flat_over_ten_thousand_frames(self):
        self.put_image()
        run = self.run_program(esc=FRAMES, rss=SAMPLES)
        self.assertEqual((run.returncode, run.frames), (0, FRAMES))
        # A texture kept every frame would add some 64 kB a frame, over 500 MB
        # here; anything kept every frame of 100 bytes or more shows too.
        self.assertLess(run.heap[FRAMES] - run.heap[100], 1 << 20, f'heap in use by frame: {run.heap}')
        self.assertLess(run.rss[FRAMES] - run.rss[100], 1 << 10, f'resident kB by frame: {run.rss}')


if __name__ == '__main__':
    unittest.main()
