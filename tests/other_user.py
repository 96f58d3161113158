"""Commands run as another user, for the limits root is not held to (a process limit).

Root's build may lie where no other user can reach it (a clone under a home
folder of mode 0700), so what such a command runs is copied first into a
fresh folder of mode 0755 under the system's temporary directory.
"""
import os
import pwd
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


def unused_uid(start):
    """A user id from `start` up with no passwd entry and no process: its process count is this run's alone."""
    uid = start
    while True:
        try:
            pwd.getpwuid(uid)
        except KeyError:
            if not user_processes(uid):
                return uid
        uid += 1


def user_processes(uid):
    """{pid: (parent pid, threads)} of every process whose real user is `uid`."""
    found = {}
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        fields = {}
        try:
            with open(f'/proc/{name}/status') as f:
                for line in f:
                    key, _, value = line.partition(':')
                    fields[key] = value.split()
        except OSError:
            continue   # gone meanwhile
        if fields.get('Uid', [None])[0] == str(uid):
            found[int(name)] = (int(fields['PPid'][0]), int(fields['Threads'][0]))
    return found


def user_of_its_own():
    """setpriv's arguments for a user id (with no name) that no process has, for a process limit that counts
    only the processes of the test that asks."""
    uid = unused_uid(60000 + os.getpid() % 4000)
    return ('setpriv', f'--reuid={uid}', f'--regid={uid}', '--clear-groups')
