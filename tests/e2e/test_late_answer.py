"""A picture the file thread answers after the frame stopped waiting for it."""
import os
import unittest

from harness import GENEROUS, IMAGE_NAME, ProgramTest, press_escape, read_textures, solid_bmp, wait_for

LATE_ANSWER = os.environ['LATE_ANSWER']
YELLOW, CYAN = (255, 255, 0), (0, 255, 255)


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
        press_escape()
        self.assertEqual(started.finish(timeout=GENEROUS), (0, '', ''))


if __name__ == '__main__':
    unittest.main()
