"""SIGTERM (or SIGINT) at random moments of real file-mode builds.

A process builds a model of one family of SIZE names and SIZE - 1
two-literal clauses, with its mapping file, under one name in one folder;
the signal is sent at a random moment from the build's start to a little
past its end, ROUNDS times, each round a new process on the same name. A
round that has not ended WAIT seconds after its signal counts as hung (and
is killed). Printed: how the rounds ended, how many of those whose signal
came during the build left a file beside the pair (part files, siblings,
the lock file), and the time from the signal to the end of the process
(median and slowest). A signal after the build, as the process ends, meets
the default disposition again: the model's part files stay then, as
documented, and are cleared before the next round.

    python bench/bench_build_signals.py [--size 1000000] [--rounds 40] [--signal TERM] [--smoke]
"""

import argparse
import os
import platform
import shutil
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time

WAIT = 30.0
NAME = "m"

_BUILD = """
import sys, time
from vorn_encoder import Model
size = int(sys.argv[1])
model = Model(None, {"use_storage": False}, "m")
x = model.get_variables("x", i=size)
i = model.get_indexes("i")
model.add_constraint(x[i] | ~x[i + 1], i=range(size - 1))
print("building", flush=True)
start = time.perf_counter()
model.build_cnf(True)
print("built", time.perf_counter() - start, flush=True)
"""


def start(size, folder, errors=subprocess.DEVNULL):
    return subprocess.Popen([sys.executable, "-c", _BUILD, str(size)], cwd=folder,
                            stdout=subprocess.PIPE, stderr=errors, text=True)


def beside_the_pair(folder):
    found = []
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.relpath(os.path.join(root, name), folder)
            if path not in (NAME + ".cnf", NAME + "_mapping.pckl"):
                found.append(path)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=10 ** 6)
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--signal", choices=["TERM", "INT"], default="TERM")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--smoke", action="store_true", help="tiny size, a few rounds")
    args = parser.parse_args()
    if args.smoke:
        args.size, args.rounds = 1000, 3
    signum = getattr(signal, "SIG" + args.signal)
    rng = random.Random(args.seed)
    print("machine: {} {}, {} processors, Python {}".format(
        platform.system(), platform.machine(), os.cpu_count(), platform.python_version()))
    with tempfile.TemporaryDirectory(dir=os.getcwd()) as folder:
        process = start(args.size, folder, errors=subprocess.PIPE)
        out, err = process.communicate(timeout=600)
        if process.returncode != 0:
            sys.exit("the build failed: " + err)
        took = float(out.split()[-1])
        ends, during, left, to_end = {}, 0, 0, []
        for _ in range(args.rounds):
            process = start(args.size, folder)
            process.stdout.readline()
            time.sleep(rng.uniform(0, 1.5 * took))
            sent = time.perf_counter()
            process.send_signal(signum)
            try:
                # read through the same buffer as the first line: both may be in it
                process.wait(timeout=WAIT)
                out = process.stdout.read()
                to_end.append(time.perf_counter() - sent)
                code = process.returncode
                end = ("by the signal" if code == -signum else
                       "completed" if code == 0 else
                       "KeyboardInterrupt" if code == 1 else "exit {}".format(code))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                out = process.stdout.read()
                end = "hung"
            process.stdout.close()
            ends[end] = ends.get(end, 0) + 1
            if "built" not in out:
                during += 1
                left += bool(beside_the_pair(folder))
            shutil.rmtree(os.path.join(folder, "tmp"), ignore_errors=True)
    print("{:,} clauses, one build {:.2f} s; {} rounds of SIG{} at a random moment".format(
        args.size - 1, took, args.rounds, args.signal))
    print("ended: " + ", ".join("{} {}".format(count, end) for end, count in sorted(ends.items())))
    print("signals during the build: {}, of which left a file beside the pair: {}".format(
        during, left))
    if to_end:
        print("signal to end of process: median {:.3f} s, slowest {:.3f} s".format(
            statistics.median(to_end), max(to_end)))


if __name__ == "__main__":
    main()
