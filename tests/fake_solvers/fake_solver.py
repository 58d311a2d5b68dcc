"""A stand-in for a solver program, driven by its arguments.

The last argument is the formula file, as for a real solver. The options
before it are carried out in order:
  --say TEXT        print TEXT and a line break
  --error TEXT      print TEXT and a line break to the error stream
  --exit STATUS     end with exit status STATUS
  --cat PATH        print the content of the file PATH exactly as it is
  --sleep SECONDS   sleep
  --ignore-term     ignore SIGTERM from here on
  --crash           die by a signal (abort)
  --non-ascii       print a line that is not ASCII
  --record PATH     write the argument vector as JSON to PATH
  --pid PATH        write the process id to PATH
  --group PATH      write the process group id to PATH
  --session PATH    write the session id to PATH
  --child MARKER    start a long-sleeping child whose command line holds MARKER
  --fork-loop       start short-sleeping children without end, as fast as it can
  --flood           print comment lines without end, about 6 MB a second
  --follow-file     carry out the options found in the formula file's
                    lines that begin with "c fake "
  --error-bytes N   write N bytes of comment lines to the error stream
  --cpu-limit SECONDS  set its own CPU time limit (SIGXCPU once it is spent)
  --spin            use the CPU without end
  --endless-values  print "s SATISFIABLE" and then values without end, fast
  --sat-or-sleep PROGRAM SECONDS  run PROGRAM on the formula; print its
                    answer when it finds a solution, otherwise sleep and
                    end without a result (a program that cannot prove
                    unsatisfiability in time)
Other words that do not begin with "--", and options with a value joined
by "=" (a time-limit option, --time=SECONDS), are accepted and ignored.
"""

import json
import os
import resource
import shlex
import signal
import subprocess
import sys
import time


def act(options, formula_path):
    options = list(options)
    while options:
        option = options.pop(0)
        if option == "--say":
            print(options.pop(0), flush=True)
        elif option == "--error":
            print(options.pop(0), file=sys.stderr, flush=True)
        elif option == "--exit":
            sys.stdout.flush()
            raise SystemExit(int(options.pop(0)))
        elif option == "--cat":
            with open(options.pop(0), "rb") as text:
                sys.stdout.buffer.write(text.read())
            sys.stdout.flush()
        elif option == "--sleep":
            time.sleep(float(options.pop(0)))
        elif option == "--ignore-term":
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        elif option == "--crash":
            sys.stdout.flush()
            os.abort()
        elif option == "--non-ascii":
            sys.stdout.buffer.write(b"s SATISFIABLE \xff\n")
            sys.stdout.flush()
        elif option == "--record":
            with open(options.pop(0), "w") as record:
                json.dump(sys.argv, record)
        elif option == "--pid":
            with open(options.pop(0), "w") as pid_file:
                pid_file.write(str(os.getpid()))
        elif option == "--group":
            with open(options.pop(0), "w") as group_file:
                group_file.write(str(os.getpgrp()))
        elif option == "--session":
            with open(options.pop(0), "w") as session_file:
                session_file.write(str(os.getsid(0)))
        elif option == "--fork-loop":
            while True:
                if os.fork() == 0:
                    time.sleep(30)
                    os._exit(0)
        elif option == "--flood":
            block = b"c " + b"x" * 1021 + b"\n"
            while True:
                sys.stdout.buffer.write(block * 64)
                sys.stdout.flush()
                time.sleep(0.01)
        elif option == "--child":
            subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)", options.pop(0)])
        elif option == "--error-bytes":
            line = b"c " + b"e" * 97 + b"\n"
            count = int(options.pop(0))
            sys.stderr.buffer.write(line * (count // len(line)))
            sys.stderr.flush()
        elif option == "--cpu-limit":
            seconds = int(options.pop(0))
            resource.setrlimit(resource.RLIMIT_CPU, (seconds, seconds + 10))
        elif option == "--spin":
            while True:
                pass
        elif option == "--endless-values":
            sys.stdout.buffer.write(b"s SATISFIABLE\n")
            block = b"v " + b" ".join(b"%d" % n for n in range(1, 20000)) + b"\n"
            while True:
                sys.stdout.buffer.write(block)
        elif option == "--sat-or-sleep":
            program, seconds = options.pop(0), float(options.pop(0))
            run = subprocess.run([program, formula_path], stdout=subprocess.PIPE)
            if run.returncode == 20:
                time.sleep(seconds)
                raise SystemExit(0)
            sys.stdout.buffer.write(run.stdout)
            sys.stdout.flush()
            raise SystemExit(run.returncode)
        elif option == "--follow-file":
            with open(formula_path) as formula:
                for line in formula:
                    if line.startswith("c fake "):
                        act(shlex.split(line[len("c fake "):]), formula_path)
        elif option.startswith("--") and "=" not in option:
            raise SystemExit("unknown option " + option)
        # Any other word is taken as a parameter without meaning here.


if __name__ == "__main__":
    act(sys.argv[1:-1], sys.argv[-1])
