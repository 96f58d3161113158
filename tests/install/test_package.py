"""The Debian package as a packager makes it: a Release build, `cpack -G
DEB`, then the .deb read as dpkg and lintian read it."""
import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from installed import IMAGE_NAME, TREE, files_under, readme_problems

CMAKE = os.environ['CMAKE']
CPACK = os.environ['CPACK']
SOURCE = os.environ['SOURCE']
WORK = os.environ['WORK']
LINTIAN = os.environ['LINTIAN']
DPKG_DEB = os.environ['DPKG_DEB']
FILE_COMMAND = os.environ['FILE_COMMAND']
VERSION = os.environ['VERSION']
HARDENING_CHECK = os.environ['HARDENING_CHECK']
OBJDUMP = os.environ['OBJDUMP']

# Where each binary lies in the package, and under what name in the build.
BINARIES = (('bin/cuboide', 'cuboide'), ('bin/cuboide-check', 'cuboide-check'),
            ('libexec/cuboide/cuboide-reader', 'cuboide-reader'))


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, timeout=3000, **kw).stdout


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build = os.path.join(WORK, 'release')
        for old in glob.glob(os.path.join(build, '*.deb')):
            os.remove(old)
        run(CMAKE, '-S', SOURCE, '-B', build, '-DCMAKE_BUILD_TYPE=Release', '-DCMAKE_INSTALL_PREFIX=/usr',
            '-DCUBOIDE_TESTS=OFF')
        run(CMAKE, '--build', build, '-j', str(min(4, len(os.sched_getaffinity(0)))))
        run(CPACK, '-G', 'DEB', cwd=build)
        cls.build = build
        arch = run('dpkg', '--print-architecture').strip()
        cls.deb = os.path.join(build, f'cuboide_{VERSION}-1_{arch}.deb')
        cls.tree = tempfile.mkdtemp()
        run(DPKG_DEB, '-x', cls.deb, cls.tree)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree, ignore_errors=True)

    def field(self, name):
        return run(DPKG_DEB, '-f', self.deb, name).strip()

    def test_control(self):
        self.assertEqual(self.field('Package'), 'cuboide')
        self.assertEqual(self.field('Section'), 'graphics')
        depends = self.field('Depends')
        for library in ('liballegro4.4', 'liballeggl4.4', 'libc6', 'libjpeg62-turbo', 'libpng16-16', 'liblcms2-2',
                        'libseccomp2'):
            self.assertIn(library, depends)

    def test_files(self):
        self.assertEqual(sorted(files_under(self.tree)), sorted(os.path.join('usr', f) for f in TREE))
        self.assertEqual(readme_problems(os.path.join(self.tree, 'usr/share/doc/cuboide/README.md')), [])

    def test_manual_names_the_packaged_image(self):
        with gzip.open(os.path.join(self.tree, 'usr/share/man/man1/cuboide.1.gz'), 'rt', encoding='utf-8') as f:
            page = f.read()
        self.assertIn(f'/usr/share/cuboide/{IMAGE_NAME}', page)
        self.assertNotIn('/usr/local', page)

    def test_binaries_are_stripped(self):
        for name in ('bin/cuboide', 'bin/cuboide-check', 'libexec/cuboide/cuboide-reader'):
            with self.subTest(binary=name):
                said = run(FILE_COMMAND, '-b', os.path.join(self.tree, 'usr', name))
                self.assertIn('ELF', said)
                self.assertNotIn('not stripped', said)
                self.assertIn('stripped', said)

    def test_binaries_are_hardened_as_debians_are(self):
        probes = 0
        for packaged, built in BINARIES:
            with self.subTest(binary=packaged):
                path = os.path.join(self.tree, 'usr', packaged)
                # Debian 12's own C start files (Scrt1.o, crti.o) carry no
                # IBT and SHSTK note, so no program linked there has one
                # (hardening-check says so of /usr/bin/ls too): that check is
                # left out, and the instructions -fcf-protection puts in are
                # looked for below instead.
                p = subprocess.run([HARDENING_CHECK, '--nocfprotection', path], capture_output=True, text=True,
                                   timeout=600)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                for feature in ('Position Independent Executable', 'Stack protected', 'Fortify Source functions',
                                'Read-only relocations', 'Immediate binding'):
                    self.assertRegex(p.stdout, rf'\n {re.escape(feature)}: yes', feature)
                # Unstripped, as built: no frame takes more than a page of
                # stack at once (-fstack-clash-protection probes a larger one
                # page by page; hardening-check looks for the probes of a
                # variable-sized frame only, which GCC 12 writes another
                # way), and main begins where an indirect branch may land
                # (-fcf-protection).
                unstripped = os.path.join(self.build, built)
                code = run(OBJDUMP, '-d', unstripped)
                frames = [int(n, 16) for n in re.findall(r'\ssub\s+\$0x([0-9a-f]+),%rsp\n', code)]
                # (A "sub" of a negative number gives stack back.)
                self.assertEqual([hex(n) for n in frames if 0x1000 < n < 1 << 63], [], 'frames taken at once')
                probes += len(re.findall(r'\ssub\s+\$0x1000,%rsp\n[^\n]*\s(orq|movq)\s+\$0x0,\(%rsp\)', code))
                start = run(OBJDUMP, '-d', '--disassemble=main', unstripped)
                self.assertRegex(start, r'<main>:\n[^\n]*\sendbr64\n')
        # Frames of more than a page there are: cuboide-check's buffers.
        self.assertGreater(probes, 0)

    def test_lintian_pedantic_tells_of_no_hardening_missing(self):
        p = subprocess.run([LINTIAN, '--pedantic', '-I', '--tag-display-limit', '0', self.deb], capture_output=True,
                           text=True, timeout=3000)
        print(p.stdout, p.stderr)
        tags = {re.search(r'\b(hardening-[\w-]+)', line).group(1) for line in p.stdout.splitlines()
                if 'hardening-' in line}
        # Debian 12's C library fortifies printf and its kin in C++ for GCC
        # only (through __va_arg_pack): a Clang build of the program calls
        # no function lintian counts as fortified. Debian builds with GCC.
        clang = 'clang' in os.path.basename(os.environ['CXX'])
        self.assertEqual(tags - ({'hardening-no-fortify-functions'} if clang else set()), set())

    def test_refused_for_a_build_not_for_usr(self):
        if os.environ['PREFIX'] == '/usr':
            self.skipTest('this build is configured for /usr')
        with tempfile.TemporaryDirectory() as out:
            p = subprocess.run([CPACK, '-G', 'DEB', '--config', os.path.join(os.environ['BUILD'], 'CPackConfig.cmake'),
                                '-B', out], capture_output=True, text=True, timeout=600)
            self.assertNotEqual(p.returncode, 0)
            self.assertIn('-DCMAKE_INSTALL_PREFIX=/usr', p.stdout + p.stderr)
            self.assertEqual(glob.glob(os.path.join(out, '*.deb')), [])

    def test_lintian_finds_no_error(self):
        p = subprocess.run([LINTIAN, '--tag-display-limit', '0', self.deb], capture_output=True, text=True,
                           timeout=3000)
        print(p.stdout, p.stderr)
        errors = [line for line in p.stdout.splitlines() if line.startswith('E:')]
        self.assertEqual(errors, [])
        self.assertNotIn('E:', p.stderr)


if __name__ == '__main__':
    unittest.main()
