"""The manual pages as the build writes them, read as mandoc and a reader
would: no warnings, the usual sections, the same options and exit statuses
as the commands' own --help, and the refusal reasons of the program's list."""
import os
import re
import subprocess
import tempfile
import unittest

MANDOC = os.environ['MANDOC']
MANUAL = os.environ['MANUAL']
CHECK = os.environ['CUBOIDE_CHECK']
REASONS_LIST = os.environ['REASONS_LIST']
IMAGES_DOC = os.environ['IMAGES_DOC']
SOURCE = os.environ['SOURCE']

PAGES = ('cuboide.1', 'cuboide-check.1')
SECTIONS = ('NAME', 'SYNOPSIS', 'DESCRIPTION', 'EXIT STATUS', 'EXAMPLES', 'SEE ALSO')
# An option as a command line would spell it: -h, --json, or -- alone.
OPTION = re.compile(r'(?<![\w-])(--?[A-Za-z][\w-]*|--)(?![\w-])')


def page(name):
    with open(os.path.join(MANUAL, name), encoding='utf-8') as f:
        return f.read()


def sections(source):
    """Each .SH section's roff lines, by title."""
    found, title = {}, None
    for line in source.splitlines():
        if line.startswith('.SH '):
            title = line[4:].strip().strip('"')
            found[title] = []
        elif title is not None:
            found[title].append(line)
    return found


def plain(roff_line):
    """A roff line's words: requests, font changes and quotes taken out, \\- made -."""
    line = re.sub(r'^\.[A-Za-z]+\s*', '', roff_line)
    line = line.replace('\\-', '-').replace('\\&', '').replace('\\|', '')
    line = re.sub(r'\\f[BIRP]', '', line)
    return line.replace('"', ' ')


def man_options(source):
    """The options the SYNOPSIS and OPTIONS sections name."""
    s = sections(source)
    lines = s.get('SYNOPSIS', []) + s.get('OPTIONS', [])
    return {o for line in lines if not line.startswith('.\\"') for o in OPTION.findall(plain(line))}


def man_statuses(source):
    """The exit statuses EXIT STATUS tags with .TP."""
    lines = sections(source).get('EXIT STATUS', [])
    return {int(plain(lines[i + 1]).split()[0]) for i, line in enumerate(lines[:-1])
            if line.startswith('.TP') and plain(lines[i + 1]).split()[:1] and plain(lines[i + 1]).split()[0].isdigit()}


def help_text():
    p = subprocess.run([CHECK, '--help'], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p
    return p.stdout


def help_statuses(text):
    """The numbers from the first word of exit on: the statuses the help names."""
    at = re.search(r'\bexit', text, re.IGNORECASE)
    return {int(n) for n in re.findall(r'\b\d+\b', text[at.start():])} if at else set()


def reasons_of(markdown):
    i = markdown.index('BEGIN reasons')
    j = markdown.index('END reasons')
    return [line[2:] for line in markdown[i:j].splitlines() if line.startswith('- ')]


class Lint(unittest.TestCase):
    def test_mandoc_warns_of_nothing(self):
        for name in PAGES:
            with self.subTest(page=name):
                p = subprocess.run([MANDOC, '-Tlint', '-Wall', os.path.join(MANUAL, name)],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual((p.stdout + p.stderr).strip(), '')
                self.assertEqual(p.returncode, 0)

    def test_usual_sections(self):
        for name in PAGES:
            with self.subTest(page=name):
                found = sections(page(name))
                for title in SECTIONS:
                    self.assertIn(title, found)

    def test_display_is_told(self):
        self.assertIn('DISPLAY', '\n'.join(sections(page('cuboide.1')).get('ENVIRONMENT', [])))

    def test_pages_are_compressed_for_install(self):
        for name in PAGES:
            with self.subTest(page=name):
                p = subprocess.run(['gzip', '-dc', os.path.join(MANUAL, name + '.gz')], capture_output=True,
                                   text=True, timeout=60)
                self.assertEqual(p.stdout, page(name))


class HelpAgainstManual(unittest.TestCase):
    def test_same_options_both_ways(self):
        text = help_text()
        in_help = set(OPTION.findall(text))
        in_man = man_options(page('cuboide-check.1'))
        self.assertIn('--help', in_help)
        self.assertEqual(sorted(in_help - in_man), [], 'options --help names that the manual does not')
        self.assertEqual(sorted(in_man - in_help), [], 'options the manual names that --help does not')

    def test_same_exit_statuses_both_ways(self):
        in_help = help_statuses(help_text())
        in_man = man_statuses(page('cuboide-check.1'))
        self.assertIn(1, in_man)
        self.assertEqual(sorted(in_help - in_man), [], 'statuses --help names that the manual does not')
        self.assertEqual(sorted(in_man - in_help), [], 'statuses the manual names that --help does not')

    def test_program_has_no_options(self):
        # cuboide ignores its arguments and has no --help: its synopsis names none.
        self.assertEqual(man_options(page('cuboide.1')), set())
        self.assertEqual(man_statuses(page('cuboide.1')), {0, 1})


def broken_links(path):
    """The relative links of a markdown file that lead to no file, or to no heading of one."""
    with open(path, encoding='utf-8') as f:
        text = f.read()
    broken = []
    for target in re.findall(r'\]\(([^)\s]+)\)', text):
        if re.match(r'[a-z]+:', target):
            continue
        name, _, anchor = target.partition('#')
        linked = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
        if not os.path.exists(linked):
            broken.append(target)
        elif anchor:
            with open(linked, encoding='utf-8') as f:
                headings = {re.sub(r'[^\w\- ]', '', h.strip().lower()).replace(' ', '-')
                            for h in re.findall(r'^#+ (.*)$', f.read(), re.MULTILINE)}
            if anchor not in headings:
                broken.append(target)
    return broken


class Documents(unittest.TestCase):
    def test_links_resolve(self):
        docs = [os.path.join(SOURCE, 'README.md')] + [
            os.path.join(SOURCE, 'docs', f) for f in sorted(os.listdir(os.path.join(SOURCE, 'docs')))
            if f.endswith('.md')]
        for path in docs:
            with self.subTest(document=os.path.relpath(path, SOURCE)):
                self.assertEqual(broken_links(path), [])

    def test_broken_links_are_seen(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'a.md')
            with open(path, 'w', encoding='utf-8') as f:
                f.write('# A heading\n[x](a.md#a-heading) [y](a.md#none) [z](gone.md) [w](https://example.org/)\n')
            self.assertEqual(broken_links(path), ['a.md#none', 'gone.md'])


class Reasons(unittest.TestCase):
    def test_committed_list_is_the_programs(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, 'images.md')
            subprocess.run([REASONS_LIST, 'markdown', IMAGES_DOC, out], check=True, timeout=60)
            with open(out, encoding='utf-8') as f:
                made = f.read()
        with open(IMAGES_DOC, encoding='utf-8') as f:
            committed = f.read()
        self.assertEqual(committed, made, 'docs/images.md is behind bmp/reasons.h: build the images-doc target')

    def test_manual_lists_the_same_reasons(self):
        with open(IMAGES_DOC, encoding='utf-8') as f:
            want = reasons_of(f.read())
        self.assertGreater(len(want), 10)
        lines = page('cuboide-check.1').splitlines()
        got = [plain(lines[i + 1]) for i, line in enumerate(lines[:-1]) if line.startswith('.IP \\(bu')]
        self.assertEqual(got, want)


if __name__ == '__main__':
    unittest.main()
