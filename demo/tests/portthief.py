"""Another program on a busy machine, taking loopback ports: it keeps a churn of ephemeral ports bound, and
takes the port of each agent of the network ROOT it sees started (its "/port:N" argument) before the agent
binds it, once per computer. Runs until SIGTERM, then writes the ports it took to OUT.
    portthief.py ROOT OUT"""
import os
import random
import signal
import socket
import sys
import time

root, out = os.fsencode(sys.argv[1]), sys.argv[2]
stop = False


def on_term(*_):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_term)


def listener(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        s.listen(1)
        return s
    except OSError:
        s.close()
        return None


def agents():
    """(computer, port) of each agentwright of the root started with /port:N."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
            if not args or not args[0].endswith(b"agentwright"):
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
        except OSError:
            continue
        if env.get(b"KESTRAVA_ROOT") != root:
            continue
        computer = env.get(b"KESTRAVA_COMPUTERNAME", b"").decode()
        for arg in args:
            if arg.lower().startswith(b"/port:") and arg[6:].isdigit():
                yield computer, int(arg[6:])


held, churn, taken = [], [], []
seen = set()
while not stop:
    for computer, port in agents():
        if computer in seen:
            continue
        seen.add(computer)
        s = listener(port)
        if s:
            held.append(s)
            taken.append(f"{computer} {port}")
    # The ephemeral ports other programs come and go on.
    if len(churn) > 64:
        churn.pop(random.randrange(len(churn))).close()
    s = listener(0)
    if s:
        churn.append(s)
    time.sleep(0.001)

with open(out, "w") as f:
    f.write("".join(line + "\n" for line in taken))
