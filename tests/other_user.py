"""Commands run as another user, for the limits root is not held to (a process limit).

Root's build may lie where no other user can reach it (a clone under a home
folder of mode 0700), so what such a command runs is copied first into a
fresh folder of mode 0755 under the system's temporary directory.
"""
import os
import shutil
import tempfile

AS_NOBODY = ('setpriv', '--reuid', 'nobody', '--regid', 'nogroup', '--clear-groups')


def reachable_copies(test, *paths):
    """Copies of the files at `paths`, side by side, where any user can read and run them; gone after the test."""
    folder = tempfile.mkdtemp(prefix='cuboide-any-user-')
    test.addCleanup(shutil.rmtree, folder, True)
    os.chmod(folder, 0o755)
    copies = []
    for path in paths:
        copy = os.path.join(folder, os.path.basename(path))
        shutil.copy2(path, copy)
        os.chmod(copy, os.stat(copy).st_mode | 0o444)
        copies.append(copy)
    return copies
