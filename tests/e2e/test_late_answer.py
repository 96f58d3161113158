"""A picture the file thread answers after the frame stopped waiting for it."""
import os
import subprocess
import time
import unittest

from harness import IMAGE_NAME, ProgramTest, read_textures, solid_bmp

LATE_ANSWER = os.environ['LATE_ANSWER']
YELLOW, CYAN = (255, 255, 0), (0, 255, 255)
GENEROUS = 60   # a hang guard only


def wait_for(event):
    """Whether the event comes, looked for until a generous hang guard."""
    deadline = time.monotonic() + GENEROUS
    while not event():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class LateAnswer(ProgramTest):
    def test_a_picture_answered_late_is_not_lost_to_the_next_answer(self):
        # The new picture's answer is held until two frames have gone on
        # without it, and the file thread has answered the next refresh
        # ("nothing new") before a frame may take it: it shows all the same.
        self.put_image(solid_bmp(YELLOW))
        self.put_image(solid_bmp(CYAN), name='next.tmp')
        gate = os.path.join(self.dir, 'gate')
        started = self.start_program(at={10: f'touch gate && mv next.tmp {IMAGE_NAME}'},
                                     env={'LATE_ANSWER_GATE': gate, 'PROBE_TEXTURES': '1'}, preload=[LATE_ANSWER])
        self.assertTrue(wait_for(lambda: os.path.exists(gate + '.let-go')), 'no answer was held')
        out = started.out
        self.assertTrue(wait_for(lambda: any(c == (CYAN,) for _, c in read_textures(out))),
                        f'the new picture never showed: {sorted({c for _, c in read_textures(out)})}')
        subprocess.run(['xdotool', 'mousemove', '320', '240', 'keydown', 'Escape'], check=True)
        self.assertEqual(started.finish(timeout=GENEROUS), (0, '', ''))


if __name__ == '__main__':
    unittest.main()
