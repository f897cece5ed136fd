#!/usr/bin/env python3
"""An interactive bash on a pseudo-terminal of its own, driven like a user.

    pty_session.py STEPS.json

STEPS is a list of [kind, text]: ["send", keys] types keys (a \\x03 is
Ctrl-C, \\x1a Ctrl-Z); ["expect", regex] waits (at most 20 s) until the
transcript, from where the last expect matched, holds a match. The shell
starts with job control, an empty prompt and a 33x111 terminal. Prints the
transcript; exits 1 when an expect timed out (naming it on stderr), 0
otherwise.
"""
import fcntl
import json
import os
import pty
import re
import select
import struct
import sys
import termios
import time

steps = json.load(open(sys.argv[1]))
pid, fd = pty.fork()
if pid == 0:
    os.environ["PS1"] = ""
    os.environ["PS2"] = ""
    os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 33, 111, 0, 0))

transcript = b""
seen = 0  # where the next expect starts looking


def read_some(timeout):
    global transcript
    r, _, _ = select.select([fd], [], [], timeout)
    if not r:
        return False
    try:
        data = os.read(fd, 65536)
    except OSError:
        return False
    transcript += data
    return bool(data)


status = 0
for kind, text in steps:
    if kind == "send":
        os.write(fd, text.encode())
        continue
    pattern = re.compile(text.encode())
    deadline = time.monotonic() + 20
    while True:
        m = pattern.search(transcript, seen)
        if m:
            seen = m.end()
            break
        left = deadline - time.monotonic()
        if left <= 0 or not read_some(left):
            sys.stderr.write("timed out waiting for %r\n" % text)
            status = 1
            break
    if status:
        break

os.write(fd, b"\nexit\n")
deadline = time.monotonic() + 10
while time.monotonic() < deadline and read_some(0.2):
    pass
try:
    os.kill(pid, 9)
except ProcessLookupError:
    pass
os.waitpid(pid, 0)
sys.stdout.write(transcript.decode(errors="replace"))
sys.exit(status)
