"""Time a run whose program writes much to its error stream, for each kind of host error stream.

The program writes MEGABYTES MB of comment lines to its error stream, then
answers. The host's error stream is /dev/null, a file, or a pipe that a
reader empties as it comes. Prints the run's wall time in each case (the
best of REPEATS), measured inside a host process of its own.

    python bench/bench_error_stream.py [MEGABYTES] [REPEATS]
    python bench/bench_error_stream.py --smoke    (1 MB, once)
"""

import os
import subprocess
import sys
import tempfile
import textwrap

HOST = textwrap.dedent(
    """
    import logging, sys, time
    logging.disable(logging.CRITICAL)
    from vorn_encoder.batchsolver import BatchSolver, SolverProgram
    megabytes, repeats, formula = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    writer = ("import sys; line = b'c ' + b'e' * 1021 + b'\\\\n'; "
              "sys.stderr.buffer.write(line * (1024 * {})); sys.stderr.flush(); "
              "print('s UNSATISFIABLE'); sys.exit(20)").format(megabytes)
    solver = BatchSolver([SolverProgram(sys.executable, ["-c", writer])], timeout=600)
    best = None
    for _ in range(repeats):
        started = time.perf_counter()
        assert solver.run_for_cnf(formula) == "s UNSATISFIABLE\\n"
        elapsed = time.perf_counter() - started
        best = elapsed if best is None else min(best, elapsed)
    print("{:.3f}".format(best))
    """
)


def main() -> None:
    if sys.argv[1:] == ["--smoke"]:
        megabytes, repeats = 1, 1
    else:
        megabytes = int(sys.argv[1]) if len(sys.argv) > 1 else 64
        repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as folder:
        formula = os.path.join(folder, "f.cnf")
        with open(formula, "w") as text:
            text.write("p cnf 1 2\n1 0\n-1 0\n")
        arguments = [sys.executable, "-c", HOST, str(megabytes), str(repeats), formula]
        with open(os.devnull, "wb") as null:
            seconds = subprocess.run(arguments, stderr=null, stdout=subprocess.PIPE, check=True).stdout.decode().strip()
        print("host error stream /dev/null:    {} s for {} MB".format(seconds, megabytes))
        with open(os.path.join(folder, "errors.txt"), "wb") as errors:
            seconds = subprocess.run(arguments, stderr=errors, stdout=subprocess.PIPE, check=True).stdout.decode().strip()
        print("host error stream a file:       {} s for {} MB".format(seconds, megabytes))
        host = subprocess.Popen(arguments, stderr=subprocess.PIPE, stdout=subprocess.PIPE)
        drained = subprocess.Popen(["cat"], stdin=host.stderr, stdout=subprocess.DEVNULL)
        host.stderr.close()
        seconds = host.stdout.read().decode().strip()
        host.wait()
        drained.wait()
        print("host error stream a read pipe:  {} s for {} MB".format(seconds, megabytes))


if __name__ == "__main__":
    main()
