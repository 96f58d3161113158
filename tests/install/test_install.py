"""What `cmake --install` puts in a staging directory (DESTDIR), read as
its user meets it, and the uninstall target taking it all away again."""
import os
import subprocess
import tempfile
import unittest

from installed import IMAGE_NAME, TREE, files_under, readme_problems

CMAKE = os.environ['CMAKE']
BUILD = os.environ['BUILD']
MANDOC = os.environ['MANDOC']
PREFIX = '/usr/local'


class InstallTree(unittest.TestCase):
    def test_install_then_uninstall(self):
        with tempfile.TemporaryDirectory() as stage:
            env = dict(os.environ, DESTDIR=stage)
            subprocess.run([CMAKE, '--install', BUILD, '--prefix', PREFIX], env=env, check=True,
                           stdout=subprocess.DEVNULL, timeout=600)
            root = stage + PREFIX
            self.assertEqual(sorted(files_under(stage)), sorted(os.path.join(PREFIX[1:], f) for f in TREE))

            for name in ('cuboide', 'cuboide-check'):
                self.assertTrue(os.access(os.path.join(root, 'bin', name), os.X_OK), name)
            self.assertEqual(readme_problems(os.path.join(root, 'share/doc/cuboide/README.md')), [])
            with open(os.path.join(root, 'share/doc/cuboide/copyright'), encoding='utf-8') as f:
                self.assertIn('Copyright: 2026 the cuboide authors', f.read())
            for page in ('cuboide.1.gz', 'cuboide-check.1.gz'):
                with self.subTest(page=page):
                    p = subprocess.run([MANDOC, '-Tlint', '-Wall', os.path.join(root, 'share/man/man1', page)],
                                       capture_output=True, text=True, timeout=60)
                    self.assertEqual((p.stdout + p.stderr).strip(), '')

            # The installed check command reads the installed image, from anywhere.
            p = subprocess.run([os.path.join(root, 'bin/cuboide-check'), IMAGE_NAME],
                               cwd=os.path.join(root, 'share/cuboide'), capture_output=True, text=True,
                               timeout=60)
            self.assertEqual((p.returncode, p.stdout.split(':')[1:2]), (0, [' shows on the cuboid']), p)

            # Something of the user's own beside the installed files stays.
            mine = os.path.join(root, 'share', 'mine.txt')
            with open(mine, 'w') as f:
                f.write('not the program\'s\n')
            subprocess.run([CMAKE, '--build', BUILD, '--target', 'uninstall'], env=env, check=True,
                           stdout=subprocess.DEVNULL, timeout=600)
            self.assertEqual(sorted(files_under(stage)), [os.path.join(PREFIX[1:], 'share', 'mine.txt')])
            for d in ('share/cuboide', 'share/doc/cuboide'):
                self.assertFalse(os.path.exists(os.path.join(root, d)), d)


class Readme(unittest.TestCase):
    def test_problems_are_seen(self):
        # The README check itself finds a broken link and a word of the clone.
        with tempfile.TemporaryDirectory() as d:
            readme = os.path.join(d, 'README.md')
            with open(readme, 'w', encoding='utf-8') as f:
                f.write('![x](missing.gif) run ./run.sh [ok](README.md) [web](https://example.org/)\n')
            self.assertEqual(readme_problems(readme), ['mentions ./run.sh', 'broken link missing.gif'])


if __name__ == '__main__':
    unittest.main()
