"""Rewrites a file in place in small chunks, as an editor saving it slowly would.

    slow_write.py SOURCE TARGET CHUNK PAUSE DONE
Truncates TARGET, writes SOURCE into it CHUNK bytes at a time with PAUSE
seconds between chunks, then creates DONE.
"""
import sys
import time

source, target, chunk, pause, done = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
with open(source, 'rb') as f:
    data = f.read()
with open(target, 'wb') as f:
    for at in range(0, len(data), chunk):
        f.write(data[at:at + chunk])
        f.flush()
        time.sleep(pause)
open(done, 'w').close()
