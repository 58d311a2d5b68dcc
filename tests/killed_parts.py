"""A file-mode build with many part files, to be killed; run as a program by the tests:

    python killed_parts.py SIZE PARTS [--hold] [--fork]

builds, in the working directory, the model "m" of one family of SIZE + 1
variables and PARTS formulas of SIZE two-literal clauses each: every
formula gets a part file of its own in "tmp". It prints "start" once the
package is imported, "built SECONDS" (from the start) after the build, and
ends once its model is released.

--hold: once every formula is added (their part files written but the
last, which the build writes), print "holding" and the paths of the files
in "tmp", and wait for a line on standard input before the build.
--fork: before that, fork a child that sleeps until it is killed, and print
"child PID": it keeps whatever a child inherits.
"""

import os
import sys
import time


def main(argv):
    size, parts = int(argv[0]), int(argv[1])
    from vorn_encoder import Model

    start = time.monotonic()
    print("start", flush=True)
    m = Model(None, {"use_storage": False}, "m")
    x = m.get_variables("x", n=size + 1)
    i = m.get_indexes(["i"])
    for _ in range(parts):
        m.add_constraint(x[i] | ~x[i + 1], i=range(size))
    if "--fork" in argv:
        pid = os.fork()
        if pid == 0:
            time.sleep(600)
            os._exit(0)
        print("child", pid, flush=True)
    if "--hold" in argv:
        print("holding", *sorted(os.listdir("tmp")), flush=True)
        sys.stdin.readline()
    m.build_cnf()
    print("built", time.monotonic() - start, flush=True)
    del m


if __name__ == "__main__":
    main(sys.argv[1:])
