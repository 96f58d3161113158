"""For a frame's command, which holds the frame up: waits until the file at a path is open in some process
(`begun`: a read of it has begun), or until no process has it open (`over`), however long the machine takes.
    read_through.py begun|over path
"""
import contextlib
import os
import sys
import time


def held(want):
    """Whether any process has the file open."""
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        with contextlib.suppress(OSError):
            for fd in os.listdir(f'/proc/{pid}/fd'):
                with contextlib.suppress(OSError):
                    st = os.stat(f'/proc/{pid}/fd/{fd}')
                    if (st.st_dev, st.st_ino) == want:
                        return True
    return False


mode, path = sys.argv[1:]
st = os.stat(path)
want = (st.st_dev, st.st_ino)
while held(want) != (mode == 'begun'):
    time.sleep(0.01)
