"""For a frame's command, which holds the frame up: waits until none of the program's reader processes has the
file at a path open (a read of it begun is over), however long the machine takes. (The program itself may keep
the file it read last open.)
    no_reader_holds.py path
"""
import contextlib
import os
import sys
import time

READER = 'cuboide-reader'


def held(want):
    """Whether any reader has the file open."""
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        with contextlib.suppress(OSError):
            with open(f'/proc/{pid}/comm') as f:
                if f.read().strip() != READER:
                    continue
            for fd in os.listdir(f'/proc/{pid}/fd'):
                with contextlib.suppress(OSError):
                    st = os.stat(f'/proc/{pid}/fd/{fd}')
                    if (st.st_dev, st.st_ino) == want:
                        return True
    return False


st = os.stat(sys.argv[1])
while held((st.st_dev, st.st_ino)):
    time.sleep(0.01)
