"""The GL call stream of a recorded run: start-up state, every frame, every refresh."""
import math
import struct
import tempfile
import unittest

from harness import parse_calls, put_image, run_program

FRAMES = 5

START_UP = [
    ('glEnable', {'cap': 'GL_COLOR_MATERIAL'}),
    ('glClearColor', {'red': '0', 'green': '0.5', 'blue': '0', 'alpha': '0.5'}),
    ('glShadeModel', {'mode': 'GL_SMOOTH'}),
    ('glEnable', {'cap': 'GL_DEPTH_TEST'}),
    ('glHint', {'target': 'GL_PERSPECTIVE_CORRECTION_HINT', 'mode': 'GL_NICEST'}),
    ('glLightfv', {'light': 'GL_LIGHT0', 'pname': 'GL_DIFFUSE', 'params': '{1, 0, 0, 1}'}),
    ('glLightfv', {'light': 'GL_LIGHT0', 'pname': 'GL_POSITION', 'params': '{1, 1, 1, 0}'}),
    ('glEnable', {'cap': 'GL_LIGHT0'}),
    ('glEnable', {'cap': 'GL_LIGHTING'}),
]

CAMERA = [
    ('glMatrixMode', {'mode': 'GL_PROJECTION'}),
    ('glLoadIdentity', {}),
    ('glFrustum', {'left': '-1', 'right': '1', 'bottom': '-1', 'top': '1', 'zNear': '1', 'zFar': '10000'}),
    ('glMatrixMode', {'mode': 'GL_MODELVIEW'}),
    ('glLoadIdentity', {}),
]

# Element k of the cuboid, as (u, v), normal, position: two counter-clockwise
# triangles a face, faces in the order x-, y-, z-, y+, z+, x+.
H = 2.5
ELEMENTS = [
    ((1, 1), (-1, 0, 0), (-H, H, H)), ((0, 0), (-1, 0, 0), (-H, -H, -H)), ((1, 0), (-1, 0, 0), (-H, -H, H)),
    ((1, 1), (-1, 0, 0), (-H, H, H)), ((0, 1), (-1, 0, 0), (-H, H, -H)), ((0, 0), (-1, 0, 0), (-H, -H, -H)),
    ((0, 0), (0, -1, 0), (-H, -H, -H)), ((1, 1), (0, -1, 0), (H, -H, H)), ((0, 1), (0, -1, 0), (-H, -H, H)),
    ((0, 0), (0, -1, 0), (-H, -H, -H)), ((1, 0), (0, -1, 0), (H, -H, -H)), ((1, 1), (0, -1, 0), (H, -H, H)),
    ((0, 1), (0, 0, -1), (-H, H, -H)), ((1, 0), (0, 0, -1), (H, -H, -H)), ((0, 0), (0, 0, -1), (-H, -H, -H)),
    ((0, 1), (0, 0, -1), (-H, H, -H)), ((1, 1), (0, 0, -1), (H, H, -H)), ((1, 0), (0, 0, -1), (H, -H, -H)),
    ((1, 1), (0, 1, 0), (H, H, H)), ((0, 0), (0, 1, 0), (-H, H, -H)), ((0, 1), (0, 1, 0), (-H, H, H)),
    ((1, 1), (0, 1, 0), (H, H, H)), ((1, 0), (0, 1, 0), (H, H, -H)), ((0, 0), (0, 1, 0), (-H, H, -H)),
    ((1, 0), (0, 0, 1), (H, -H, H)), ((0, 1), (0, 0, 1), (-H, H, H)), ((0, 0), (0, 0, 1), (-H, -H, H)),
    ((1, 0), (0, 0, 1), (H, -H, H)), ((1, 1), (0, 0, 1), (H, H, H)), ((0, 1), (0, 0, 1), (-H, H, H)),
    ((0, 0), (1, 0, 0), (H, -H, -H)), ((1, 1), (1, 0, 0), (H, H, H)), ((1, 0), (1, 0, 0), (H, -H, H)),
    ((0, 0), (1, 0, 0), (H, -H, -H)), ((0, 1), (1, 0, 0), (H, H, -H)), ((1, 1), (1, 0, 0), (H, H, H)),
]


def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]


def name_of(call, key):
    """The texture name in an argument such as 'texture = 3' or 'textures = &3'."""
    return int(call.args[key].lstrip('&'))


class CallStream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory(prefix='cuboide-') as workdir:
            put_image(workdir)
            run = run_program(workdir, esc=FRAMES, trace=True)
            cls.calls = parse_calls(run.trace_dump())
        cls.returncode, cls.recorded = run.returncode, run.frames

        first = next(i for i, c in enumerate(cls.calls)
                     if c.name == 'glEnable' and c.args['cap'] == 'GL_COLOR_MATERIAL')
        cls.before = cls.calls[:first]
        cls.start_up = cls.calls[first:first + len(START_UP)]
        # Each frame runs from its projection to its swap; its refresh follows
        # up to the next frame, or to the end of the GL work at exit.
        cls.frames, cls.refreshes = [], []
        i = first + len(START_UP)
        while i < len(cls.calls) and cls.calls[i].name == 'glMatrixMode':
            swap = next(j for j in range(i, len(cls.calls)) if cls.calls[j].name == 'glXSwapBuffers')
            end = next((j for j in range(swap, len(cls.calls))
                        if cls.calls[j].name in ('glMatrixMode', 'glXWaitGL', 'glXMakeCurrent')), len(cls.calls))
            cls.frames.append(cls.calls[i:swap + 1])
            cls.refreshes.append(cls.calls[swap + 1:end])
            i = end

    def assertCall(self, call, name, args, what):
        self.assertEqual(call.name, name, f'{what}: {call}')
        for key, want in args.items():
            got = call.args.get(key)
            try:
                same = math.isclose(float(got), float(want), rel_tol=1e-6, abs_tol=1e-6)
            except (TypeError, ValueError):
                same = got == want
            self.assertTrue(same, f'{what}: {call}: {key} = {got}, expected {want}')

    def test_ends_after_the_escape_frame(self):
        self.assertEqual(self.returncode, 0)
        self.assertEqual(self.recorded, FRAMES)
        self.assertEqual(len(self.frames), FRAMES)
        self.assertEqual(len(self.refreshes), FRAMES)

    def test_start_up_state_in_order_once(self):
        self.assertIn(('glViewport', {'x': '0', 'y': '0', 'width': '640', 'height': '480'}),
                      [(c.name, c.args) for c in self.before])
        self.assertEqual(len(self.start_up), len(START_UP))
        for k, (call, (name, args)) in enumerate(zip(self.start_up, START_UP)):
            self.assertCall(call, name, args, f'start-up call {k}')
        for name, times in (('glLightfv', 2), ('glClearColor', 1), ('glShadeModel', 1)):
            self.assertEqual(sum(c.name == name for c in self.calls), times, name)

    def test_every_frame_projects_turns_and_draws_the_mesh(self):
        for k, frame in enumerate(self.frames, start=1):
            expected = CAMERA + [
                ('glClear', {'mask': 'GL_DEPTH_BUFFER_BIT | GL_COLOR_BUFFER_BIT'}),
                ('glLoadIdentity', {}),
                ('glTranslatef', {'x': 0, 'y': 0, 'z': -7}),
                ('glRotatef', {'angle': k, 'x': 0, 'y': 1, 'z': 0}),
                ('glRotatef', {'angle': f32(k / 3), 'x': 1, 'y': 0, 'z': 0}),
                ('glBindTexture', {'target': 'GL_TEXTURE_2D'}),
                ('glBegin', {'mode': 'GL_TRIANGLES'}),
            ]
            for (u, v), (nx, ny, nz), (x, y, z) in ELEMENTS:
                expected += [('glTexCoord2f', {'s': u, 't': v}),
                             ('glNormal3f', {'nx': nx, 'ny': ny, 'nz': nz}),
                             ('glVertex3f', {'x': x, 'y': y, 'z': z})]
            expected += [('glEnd', {}), ('glFlush', {}), ('glXSwapBuffers', {})]
            self.assertEqual(len(frame), len(expected), f'frame {k}: {[c.name for c in frame[:12]]}...')
            for n, (call, (name, args)) in enumerate(zip(frame, expected)):
                self.assertCall(call, name, args, f'frame {k} call {n}')

    def made(self, refresh):
        return name_of(next(c for c in refresh if c.name == 'glGenTextures'), 'textures')

    def test_each_frame_binds_the_texture_the_refresh_before_it_made(self):
        bound = [name_of(next(c for c in f if c.name == 'glBindTexture'), 'texture') for f in self.frames]
        made = [self.made(r) for r in self.refreshes]
        self.assertEqual(bound, [0] + made[:-1])
        self.assertEqual(len(set(made)), len(made), 'every refresh makes a new texture')
        self.assertNotIn(0, made)

    def test_every_refresh_makes_a_mipmapped_128_texture_and_deletes_the_one_it_replaces(self):
        previous = 0
        for k, refresh in enumerate(self.refreshes, start=1):
            new = self.made(refresh)
            self.assertCall(refresh[0], 'glDisable', {'cap': 'GL_DITHER'}, f'refresh {k}')
            self.assertCall(refresh[1], 'glEnable', {'cap': 'GL_TEXTURE_2D'}, f'refresh {k}')
            self.assertCall(refresh[2], 'glTexEnvi', {'target': 'GL_TEXTURE_ENV', 'pname': 'GL_TEXTURE_ENV_MODE',
                                                      'param': 'GL_MODULATE'}, f'refresh {k}')
            image = [c for c in refresh if c.name == 'glTexImage2D']
            self.assertEqual(len(image), 1, f'refresh {k}')
            self.assertCall(image[0], 'glTexImage2D', {'target': 'GL_TEXTURE_2D', 'level': 0,
                                                       'width': 128, 'height': 128}, f'refresh {k}')
            self.assertTrue(any(c.name == 'glTexParameteri' and c.args['pname'] == 'GL_GENERATE_MIPMAP'
                                and c.args['param'] == '1' for c in refresh), f'refresh {k}: no mipmaps')
            # After the library made it: bind the new texture, set its filter,
            # then let the replaced one go.
            tail = refresh[-3:] if previous else refresh[-2:]
            self.assertCall(tail[0], 'glBindTexture', {'target': 'GL_TEXTURE_2D', 'texture': new}, f'refresh {k}')
            self.assertCall(tail[1], 'glTexParameteri', {'target': 'GL_TEXTURE_2D', 'pname': 'GL_TEXTURE_MIN_FILTER',
                                                         'param': 'GL_LINEAR_MIPMAP_NEAREST'}, f'refresh {k}')
            if previous:
                self.assertCall(tail[2], 'glDeleteTextures', {'n': 1, 'textures': f'&{previous}'}, f'refresh {k}')
            self.assertFalse([c for c in refresh[:-1] if c.name == 'glDeleteTextures'],
                             f'refresh {k} deletes before the new texture is in place')
            previous = new


if __name__ == '__main__':
    unittest.main()
