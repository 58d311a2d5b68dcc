"""A small file-mode build, stopped by a signal at every line of the package's own code.

Run as a program by the tests:

    python signal_builds.py FOLDER SIGNAL WHERE K...

WHERE is "alone" for a build of its own, or "search" for a build the way a
parallel border search makes it: between runs of the batch solver's event
loop, whose handlers then stand in for the host's. For each K it forks a copy of itself that builds one small model in a
folder of its own under FOLDER, with a trace function that counts the line
events of the package's own code and sends SIGNAL (TERM or INT) to the
process at the K-th. Then a fresh copy builds the same name in the same
folder. One JSON line a K tells what happened:

- "stop": how the stopped build ended: "signal N", "interrupted" (a
  KeyboardInterrupt reached the caller), "completed" (the build's path was
  shorter than K) or "hung" (it had not ended after a while, and was killed);
- "handler": whether the build's own SIGTERM handler was in place when the
  signal was sent (outside of it a SIGTERM ends the process at once);
- "left": what stood in the folder after the stopped build (its process
  ended, or, after an interrupt, its model released), the pair left out;
- "again": for a build of the name in the process that was interrupted
  (SIGINT), "completed" and the files beside the pair; or the way it ended;
- "next": the same for a build in a fresh process, after a SIGTERM.

It gives up after MAX_HANGS hangs: each costs WAIT seconds.

    python signal_builds.py FOLDER count WHERE

prints the number of line events of the build's path instead.
"""

import json
import os
import signal
import sys
import time

import vorn_encoder
from vorn_encoder import Model, Sum
from vorn_encoder._solving.host_loop import HostLoop
from vorn_encoder.core import termination

PACKAGE = os.path.dirname(os.path.abspath(vorn_encoder.__file__)) + os.sep
NAME = "m"
PAIR = {NAME + ".cnf", NAME + "_mapping.pckl"}
# a build of this model takes milliseconds; far beyond it is a hang
WAIT = 10.0
MAX_HANGS = 3


def model():
    m = Model(None, {"use_storage": False}, NAME)
    x = m.get_variables("x", n=6)
    i = m.get_indexes(["i"])
    m.add_constraint(Sum(x[i], i=range(6)) <= 4)
    m.add_constraint(x[i] | ~x[i + 1], i=range(5))
    m.add_target(Sum(x[i], i=range(6)))
    return m


def build_alone(m):
    m.build_cnf(True, 3, False)


def build_in_search(m):
    with termination.files_removed_on_sigterm(), HostLoop():
        m.build_cnf(True, 3, False)


BUILDS = {"alone": build_alone, "search": build_in_search}
build = build_alone


class StopAt:
    """A trace function that sends `signum` at the `k`-th line event of the package."""

    def __init__(self, k, signum, record):
        self.k = k
        self.signum = signum
        self.record = record
        self.lines = 0

    def __call__(self, frame, event, arg):
        if not frame.f_code.co_filename.startswith(PACKAGE):
            return None
        return self.local

    def local(self, frame, event, arg):
        if event == "line":
            self.lines += 1
            if self.lines == self.k:
                self.record(signal.getsignal(signal.SIGTERM) not in (signal.SIG_DFL, None))
                os.kill(os.getpid(), self.signum)
        return self.local


def beside_the_pair(folder):
    """Every file and folder under `folder` but the pair, relative to it."""
    found = []
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.relpath(os.path.join(root, name), folder)
            if path not in PAIR:
                found.append(path)
    return sorted(found)


def in_a_copy(run, wait=WAIT):
    """`run()` in a forked copy: its exit status ("exit N", "signal N") or "hung"."""
    pid = os.fork()
    if pid == 0:
        code = 70
        try:
            code = run()
        finally:
            os._exit(code)
    deadline = time.monotonic() + wait
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.002)
    if os.WIFSIGNALED(status):
        return "signal {}".format(os.WTERMSIG(status))
    return "exit {}".format(os.WEXITSTATUS(status))


def stopped_build(folder, k, signum, state):
    def record(handler):
        with open(state, "w") as f:
            json.dump({"handler": handler}, f)

    def run():
        os.chdir(folder)
        m = model()
        sys.settrace(StopAt(k, signum, record))
        try:
            build(m)
            stop = "completed"
        except KeyboardInterrupt:
            stop = "interrupted"
        finally:
            sys.settrace(None)
        del m
        report = _read(state)
        report.update(stop=stop, left=beside_the_pair("."))
        # the interrupted process builds the name again: nothing of the
        # stopped build may hold it
        report["again"] = _build_again()
        with open(state, "w") as f:
            json.dump(report, f)
        return 0

    return in_a_copy(run)


def _build_again():
    signal.alarm(int(WAIT / 2))
    m = model()
    build(m)
    del m
    signal.alarm(0)
    return ["completed"] + beside_the_pair(".")


def _read(path):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def next_build(folder):
    def run():
        os.chdir(folder)
        signal.alarm(int(WAIT))
        m = model()
        build(m)
        del m
        return 0

    ended = in_a_copy(run)
    if ended != "exit 0":
        return [ended]
    return ["completed"] + beside_the_pair(folder)


def count(folder):
    os.chdir(folder)
    m = model()
    tracer = StopAt(0, signal.SIGTERM, lambda handler: None)
    sys.settrace(tracer)
    try:
        build(m)
    finally:
        sys.settrace(None)
    return tracer.lines


def main(argv):
    global build
    top = os.path.abspath(argv[0])
    build = BUILDS[argv[2]]
    if argv[1] == "count":
        os.makedirs(os.path.join(top, "count"))
        print(count(os.path.join(top, "count")))
        return
    signum = getattr(signal, "SIG" + argv[1])
    # as in an interactive program, whatever the starting shell left
    signal.signal(signal.SIGINT, signal.default_int_handler)
    hangs = 0
    for k in map(int, argv[3:]):
        folder = os.path.join(top, str(k))
        state = folder + ".json"
        os.makedirs(folder)
        ended = stopped_build(folder, k, signum, state)
        report = _read(state)
        report.setdefault("handler", None)
        report["k"] = k
        if ended != "exit 0":
            # it ended before it could tell: by the signal, or a hang
            report["stop"] = ended
            report["left"] = beside_the_pair(folder)
        if signum == signal.SIGTERM or "again" not in report:
            report["next"] = next_build(folder)
        print(json.dumps(report), flush=True)
        hangs += "hung" in (report["stop"], report.get("next", [None])[0])
        if hangs >= MAX_HANGS:
            break


if __name__ == "__main__":
    main(sys.argv[1:])
