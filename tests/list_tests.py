"""Lists the tests of unittest modules, one per line, as `module.Class.method`, for CTest to run one by one.

A class that sets up a fixture for all its tests at once (setUpClass) is
listed whole, as `module.Class`, so that the fixture is made once. The
modules are read, not imported: importing them needs the environment the
tests run in.
    list_tests.py test_a.py [test_b.py ...]
"""
import ast
import os
import sys


def tests_of(path):
    with open(path) as f:
        tree = ast.parse(f.read(), path)
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def methods(cls):
        """The class's own methods, then those it has from classes of the same module."""
        own = [n.name for n in cls.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]
        inherited = [m for base in cls.bases if isinstance(base, ast.Name) and base.id in classes
                     for m in methods(classes[base.id])]
        return own + [m for m in inherited if m not in own]

    module = os.path.splitext(os.path.basename(path))[0]
    for name, cls in classes.items():
        all_methods = methods(cls)
        tests = sorted(m for m in all_methods if m.startswith('test'))
        if not tests:
            continue
        if 'setUpClass' in all_methods:
            yield f'{module}.{name}'
        else:
            yield from (f'{module}.{name}.{t}' for t in tests)


if __name__ == '__main__':
    for path in sys.argv[1:]:
        for test in tests_of(path):
            print(test)
