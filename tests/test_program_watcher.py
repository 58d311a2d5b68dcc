"""The watcher of the solver programs: nothing the host runs holds its pipe, so only the host's end closes it."""

import os
import sys

from vorn_encoder._solving import program_watcher
from vorn_encoder.batchsolver import BatchSolver, SolverProgram

from fake_solvers.helpers import children_of_this_process


def watcher_pipe():
    program_watcher.ensure_started()
    return os.readlink("/proc/self/fd/{}".format(program_watcher._writing_end))


def test_a_solver_program_holds_no_end_of_the_watchers_pipe(tmp_path):
    pipe = watcher_pipe()
    formula = tmp_path / "f.cnf"
    formula.write_text("p cnf 1 1\n1 0\n")
    # prints the files it holds, then an answer
    program = SolverProgram(sys.executable, ["-c", (
        "import os\n"
        "for fd in os.listdir('/proc/self/fd'):\n"
        "    try: print('c', os.readlink('/proc/self/fd/' + fd))\n"
        "    except OSError: pass\n"
        "print('s SATISFIABLE')\n"
    )])
    output = BatchSolver([program], timeout=30).run_for_cnf(formula)
    assert "s SATISFIABLE" in output
    assert pipe not in output
    # the watcher is no child of the host: there is nothing to reap
    assert children_of_this_process() == []


def test_a_forked_copy_of_the_host_closes_its_end_of_the_watchers_pipe():
    watcher_pipe()
    writing_end = program_watcher._writing_end
    child = os.fork()
    if child == 0:
        try:
            os.fstat(writing_end)
            os._exit(1)  # still open: this copy would keep the watcher waiting
        except OSError:
            os._exit(0 if program_watcher._writing_end is None else 2)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
