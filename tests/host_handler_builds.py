"""Builds cut short by a signal handler of the host's own, at random moments.

Run as a program by the tests:

    python host_handler_builds.py FOLDER MODE SEED BUILDS

In FOLDER, it builds a small file-mode model (50 names, the mapping file)
BUILDS times, each a new model, with a real interval timer set before each
build to a random moment within 1.2 times the length of a build (SEED picks
the moments). What the SIGALRM handler does is MODE:

- "raise": it raises `TimeOut`, as a host that time-limits a step does; the
  loop catches it and builds again;
- "checkpoint": it builds a small checkpoint model of its own (5 names, under
  another name in the same folder) and returns;
- "rebuild": as "raise", but one model with a target is built again and
  again for a border, as a border search does; its formulas are added
  under the timer too, a few before each build.

    python host_handler_builds.py FOLDER exit SEED BUILDS

builds the "rebuild" model BUILDS times with a SIGTERM handler that calls
`sys.exit(3)`, as a host that ends cleanly on SIGTERM does; it prints
"ready" before the first build, and "completed" if the loop ends.

    python host_handler_builds.py FOLDER once SEED 0

builds the model once, as a fresh process after one that exited.

At the end of the timer modes it prints one JSON line:

- "builds", "fired" (handler runs), "caught" (TimeOuts that reached the
  loop): every TimeOut the handler raised must reach the loop;
- "checkpoints": the checkpoint builds that completed;
- "left": what stands in FOLDER beside the two pairs once a last build has
  run and every model is gone;
- "cnf", "checkpoint_cnf": whether the last formulas equal the ones of a
  clean build in a fresh folder (header and clauses).

A build that waits for good on a lock is ended by faulthandler after WAIT
seconds, with exit status 1 and the stacks on stderr.
"""

import faulthandler
import gc
import json
import os
import random
import signal
import sys
import time

from vorn_encoder import Model, Sum

WAIT = 60
NAME = "m"
CHECKPOINT = "checkpoint"


class TimeOut(Exception):
    pass


def model(name, size):
    m = Model(None, {"use_storage": False}, name)
    x = m.get_variables("x", n=size)
    i = m.get_indexes(["i"])
    m.add_constraint(Sum(x[i], i=range(size)) <= size // 2)
    m.add_constraint(x[i] | ~x[i + 1], i=range(size - 1))
    return m


def build(name, size):
    m = model(name, size)
    m.build_cnf(True)
    return m


class Rebuilt:
    """One model, its formulas added a few at a time, built for a border
    each time; every step may be cut short and is tried again."""

    FORMULAS = 12

    def __init__(self):
        self.model = Model(None, {"use_storage": False}, NAME)
        self.x = self.model.get_variables("x", n=50)
        self.i = self.model.get_indexes(["i"])

    @property
    def added(self):
        # A time-out may come out of a call whose formula was taken already
        # (it came as the call ended): the model's count tells.
        container = self.model._formula_container
        return 0 if container is None else container._num_formula

    def add(self, count):
        x, i = self.x, self.i
        while self.added < min(count, self.FORMULAS):
            k = self.added
            # alternately a comparison and a clause over an index range
            if k % 2:
                self.model.add_constraint(x[i] | ~x[i + k], i=range(50 - k))
            else:
                self.model.add_constraint(Sum(x[i], i=range(k, 50)) <= 40 - k)

    def build(self, border):
        self.model.build_cnf(True, border, True)

    def target(self):
        self.model.add_target(Sum(self.x[self.i], i=range(50)))


def rebuilt_formula(border):
    r = Rebuilt()
    r.add(Rebuilt.FORMULAS)
    r.target()
    r.build(border)
    del r
    gc.collect()
    return formula(NAME + ".cnf")


def formula(path):
    with open(path) as f:
        header = f.readline()
        return header, sorted(f)


def clean_formulas(mode):
    """The formulas of clean builds, in a fresh folder of their own."""
    here = os.getcwd()
    folder = os.path.join(here, "clean")
    os.mkdir(folder)
    os.chdir(folder)
    try:
        if mode == "rebuild":
            main_formula = rebuilt_formula(BORDER)
        else:
            build(NAME, 50)
            main_formula = formula(NAME + ".cnf")
        build(CHECKPOINT, 5)
        gc.collect()
        return main_formula, formula(CHECKPOINT + ".cnf")
    finally:
        os.chdir(here)


BORDER = 20


def until_exit(builds):
    """Build until a SIGTERM's `sys.exit` ends the process."""
    def on_sigterm(signum, frame):
        sys.exit(3)

    signal.signal(signal.SIGTERM, on_sigterm)
    rebuilt = Rebuilt()
    print("ready", flush=True)
    for k in range(builds):
        rebuilt.add(k + 1)
        if rebuilt.added == Rebuilt.FORMULAS:
            if not rebuilt.model.use_target:
                rebuilt.target()
            rebuilt.build(BORDER + k % 5)
    print("completed", flush=True)


def main(folder, mode, seed, builds):
    faulthandler.dump_traceback_later(WAIT, exit=True)
    os.chdir(folder)
    if mode == "exit":
        until_exit(builds)
        return
    if mode == "once":
        rebuilt_formula(BORDER)
        print("completed", flush=True)
        return
    clean, clean_checkpoint = clean_formulas(mode)
    counts = {"builds": builds, "fired": 0, "caught": 0, "checkpoints": 0}

    def on_alarm(signum, frame):
        counts["fired"] += 1
        if mode != "checkpoint":
            raise TimeOut()
        build(CHECKPOINT, 5)
        counts["checkpoints"] += 1

    signal.signal(signal.SIGALRM, on_alarm)
    start = time.perf_counter()
    for _ in range(10):
        if mode == "rebuild":
            rebuilt_formula(BORDER)
        else:
            build(NAME, 50)
    length = (time.perf_counter() - start) / 10
    rng = random.Random(seed)
    rebuilt = Rebuilt() if mode == "rebuild" else None
    for k in range(builds):
        m = None
        try:
            signal.setitimer(signal.ITIMER_REAL, rng.uniform(1e-6, 1.2 * length))
            if rebuilt is None:
                m = model(NAME, 50)
                m.build_cnf(True)
            else:
                rebuilt.add(k // 4 + 1)
                if rebuilt.added == Rebuilt.FORMULAS:
                    if not rebuilt.model.use_target:
                        rebuilt.target()
                    rebuilt.build(rng.randrange(10, 30))
            # a moment for a timer that is still to come, with nothing of
            # the package under way
            time.sleep(1.3 * length)
        except TimeOut:
            counts["caught"] += 1
        signal.setitimer(signal.ITIMER_REAL, 0)
        # dropped with the timer off: an exception within a destructor is
        # the host's to drop, not the package's
        del m
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    if rebuilt is None:
        last = build(NAME, 50)
    else:
        rebuilt.add(Rebuilt.FORMULAS)
        if not rebuilt.model.use_target:
            rebuilt.target()
        rebuilt.build(BORDER)
        last = rebuilt
    written = formula(NAME + ".cnf")
    counts["cnf"] = written == clean
    if not counts["cnf"]:
        # what differs, for the failure's message
        counts["cnf_headers"] = [written[0], clean[0]]
        counts["cnf_lines"] = [sorted(set(written[1]) - set(clean[1]))[:5],
                               sorted(set(clean[1]) - set(written[1]))[:5],
                               len(written[1]), len(clean[1])]
    counts["checkpoint_cnf"] = (not os.path.exists(CHECKPOINT + ".cnf")
                                or formula(CHECKPOINT + ".cnf") == clean_checkpoint)
    del last, rebuilt
    gc.collect()
    counts["left"] = sorted(set(os.listdir(".")) - {
        "clean", NAME + ".cnf", NAME + "_mapping.pckl",
        CHECKPOINT + ".cnf", CHECKPOINT + "_mapping.pckl"})
    print(json.dumps(counts))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
