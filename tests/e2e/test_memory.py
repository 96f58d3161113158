"""The program runs for long without growing: each refresh lets go of what it replaced."""
import unittest

from harness import ProgramTest

FRAMES = 10000
SAMPLES = (1000, 5000, FRAMES)


class Memory(ProgramTest):
    def test_memory_stays_flat_over_ten_thousand_frames(self):
        self.put_image()
        run = self.run_program(esc=FRAMES, rss=SAMPLES)
        self.assertEqual((run.returncode, run.frames), (0, FRAMES))
        # A texture kept every frame would add some 64 kB a frame, over 500 MB
        # here. The driver pools its allocations in chunks of 512 kB to 1 MB,
        # so the heap in use and the resident size step up and back down by
        # a couple of megabytes over a run without growing; 4 MB leaves room
        # for that and still catches anything kept every frame of 450 bytes
        # or more.
        self.assertLess(run.heap[FRAMES] - run.heap[1000], 4 << 20, f'heap in use by frame: {run.heap}')
        self.assertLess(run.rss[FRAMES] - run.rss[1000], 4 << 10, f'resident kB by frame: {run.rss}')


if __name__ == '__main__':
    unittest.main()
