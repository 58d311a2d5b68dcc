"""Time of file-mode builds whose formulas each have a part file of their own.

A model of one family of SIZE + 1 variables and FORMULAS formulas of SIZE
two-literal clauses each. "min_clauses_for_parallel" keeps its default, so
each formula is written to a part file of its own in "tmp" when the next one
is added; the build writes the last one and assembles the CNF file from them
all, and the model's release removes them. Printed: seconds of the adds, of
the build and of the release, median and fastest of RUNS runs, each in a
folder of its own; then the same build with "tmp" holding what KILLED
processes killed by SIGKILL left there (each FORMULAS part files and its
owner file), which the build removes first.

    python bench/bench_part_files.py [--size 20] [--formulas 20000] [--runs 5]
        [--killed 4] [--smoke]
    python bench/bench_part_files.py --child [--size 20] [--formulas 20000]

The second form is one build in the working directory and nothing printed:
what a timing of the whole process measures.
"""

import argparse
import os
import platform
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def build(size, formulas):
    """Seconds of the adds, the build and the release of one model in the working directory."""
    import gc

    from vorn_encoder import Model

    start = time.perf_counter()
    m = Model(None, {"use_storage": False}, "m")
    x = m.get_variables("x", n=size + 1)
    i = m.get_indexes(["i"])
    for _ in range(formulas):
        m.add_constraint(x[i] | ~x[i + 1], i=range(size))
    added = time.perf_counter()
    m.build_cnf()
    built = time.perf_counter()
    del m
    gc.collect()
    released = time.perf_counter()
    return added - start, built - added, released - built


def killed_builds(folder, size, formulas, count):
    """Leave in `folder` what `count` processes killed by SIGKILL with every part file written leave."""
    for _ in range(count):
        program = subprocess.Popen(
            [sys.executable, "-c", _HOLD, str(size), str(formulas)], cwd=folder,
            stdout=subprocess.PIPE, text=True)
        assert program.stdout.readline() == "holding\n"
        program.send_signal(signal.SIGKILL)
        program.wait(timeout=60)


_HOLD = """
import sys, time
from vorn_encoder import Model
size, formulas = map(int, sys.argv[1:])
m = Model(None, {"use_storage": False}, "k")
x = m.get_variables("x", n=size + 1)
i = m.get_indexes(["i"])
for _ in range(formulas):
    m.add_constraint(x[i] | ~x[i + 1], i=range(size))
print("holding", flush=True)
time.sleep(600)
"""


def measure(args, killed):
    rows = []
    for _ in range(args.runs):
        with tempfile.TemporaryDirectory(dir=os.getcwd()) as folder:
            killed_builds(folder, args.size, args.formulas, killed)
            here = os.getcwd()
            os.chdir(folder)
            try:
                rows.append(build(args.size, args.formulas))
                assert os.listdir(".") == ["m.cnf"], os.listdir(".")
            finally:
                os.chdir(here)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=20)
    parser.add_argument("--formulas", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--killed", type=int, default=4)
    parser.add_argument("--child", action="store_true", help="one build, nothing printed")
    parser.add_argument("--smoke", action="store_true", help="a tiny run that only checks the script works")
    args = parser.parse_args()
    if args.smoke:
        args.formulas, args.runs, args.killed = 50, 1, 1
    if args.child:
        build(args.size, args.formulas)
        return
    print("machine: {} {}, {} processors, Python {}".format(
        platform.system(), platform.machine(), os.cpu_count(), platform.python_version()))
    print("{} formulas of {} clauses, one part file each".format(args.formulas, args.size))
    print("{:<22} {:>16} {:>16} {:>16}".format("", "adds s", "build s", "release s"))
    for label, killed in (("alone", 0), ("after {} killed".format(args.killed), args.killed)):
        rows = measure(args, killed)
        cells = ["{:.3f} ({:.3f})".format(statistics.median(column), min(column))
                 for column in zip(*rows)]
        print("{:<22} {:>16} {:>16} {:>16}".format(label, *cells))
    print("(median, fastest in parentheses)")


if __name__ == "__main__":
    main()
