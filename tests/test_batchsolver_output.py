"""What solver programs print: paths in any encoding, values cut short, output without end.

Real solvers echo the formula's path in their comments; in a folder whose
name is not ASCII the answer must still be read, by a portfolio run, by both
border searches and by the result interpreter on the saved answer. A MaxSAT
program stopped while it printed its values must not win with part of them.
A program that prints without end is stopped once its output passes what an
answer to its file can hold.
"""

import json
import shutil
import subprocess
import sys

import pytest

from vorn_encoder import batchsolver
from vorn_encoder._exceptions import SolverError
from vorn_encoder._solving import output_collector, portfolio
from vorn_encoder._solving.answer import read_answer
from vorn_encoder._solving.output_collector import OutputCollector, answer_size_limit
from vorn_encoder.batchsolver import BatchSolver, SolverProgram

from fake_solvers.helpers import assert_no_process_left, fake
from helpers.problems import SET_COVER

model_module = pytest.importorskip("vorn_encoder.interface.model")

ECHOING_SOLVERS = ["cadical", "cryptominisat5"]
FOLDER = "donn\u00e9es"
# x1 or x2, not x1 or x3, not x2 or not x3, not x3: only x1 false, x2 true, x3 false
SAT_CNF = "p cnf 3 4\n1 2 0\n-1 3 0\n-2 -3 0\n-3 0\n"
UNSAT_CNF = "p cnf 2 4\n1 2 0\n-1 2 0\n1 -2 0\n-1 -2 0\n"


def echoing(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip("{} is not installed".format(name))
    return SolverProgram(path, [])


def satisfies(literals, cnf_text):
    chosen = set(literals)
    clauses = [[int(n) for n in line.split()[:-1]] for line in cnf_text.splitlines()[1:]]
    return all(any(literal in chosen for literal in clause) for clause in clauses)


# ---------------------------------------------------------------------------
# A formula in a folder whose name is not ASCII


@pytest.mark.parametrize("name", ECHOING_SOLVERS)
@pytest.mark.parametrize("satisfiable", [True, False], ids=["sat", "unsat"])
def test_a_real_solver_that_echoes_a_non_ascii_path_is_read(tmp_path, name, satisfiable):
    folder = tmp_path / FOLDER
    folder.mkdir()
    cnf_text = SAT_CNF if satisfiable else UNSAT_CNF
    (folder / "f.cnf").write_text(cnf_text)
    output = BatchSolver([echoing(name)], timeout=60).run_for_cnf(folder / "f.cnf")
    assert FOLDER in output  # the solver's own output, with the path it echoed
    answer = read_answer(output)
    assert answer.solved == satisfiable
    if satisfiable:
        assert satisfies(answer.values, cnf_text)
    assert_no_process_left(str(tmp_path))


@pytest.mark.parametrize("name", ECHOING_SOLVERS)
@pytest.mark.parametrize("parallel", [False, True], ids=["sequential", "parallel"])
def test_both_searches_find_the_best_border_in_a_non_ascii_folder(workdir, monkeypatch, name, parallel):
    monkeypatch.setattr(batchsolver, "_processor_count", lambda: 4)
    model = model_module.Model(None, {"use_storage": False}, "cover")
    SET_COVER.add_to(model)
    solver = BatchSolver([echoing(name)], timeout=60)
    search = solver.run_parallel_binary_search if parallel else solver.run_binary_search
    result = search(model, 0, len(SET_COVER.sets), FOLDER, True)
    assert result is not None and result.border == SET_COVER.best()
    # The saved answer holds the echoed path, and the result interpreter reads it.
    with open(result.solver_result_path, encoding="utf-8") as saved:
        assert FOLDER in saved.read()
    subprocess.run(
        [sys.executable, "-m", "vorn_encoder.scripts.result_interpreter", result.solver_result_path,
         result.mapping_path, "answer.json"],
        check=True,
    )
    with open("answer.json") as named:
        assert SET_COVER.answer_size(json.load(named)) == SET_COVER.best()


# ---------------------------------------------------------------------------
# MaxSAT values cut short

# Hard: x1 or x2; soft: not x1 (3), not x2 (1), x3, x4, x5 (1 each): the optimum is -1 2 3 4 5, cost 1.
WCNF = "p wcnf 5 6\nh 1 2 0\n3 -1 0\n1 -2 0\n1 3 0\n1 4 0\n1 5 0\n"

CUT_SHORT = {
    # a wrapper whose solver was stopped after its first two values, at a line break
    "values cut at a line break": 'rc2.py -vv "$1" | sed "s/^\\(v [^ ]* [^ ]*\\).*/\\1/"',
    "part of the values, then a failure": 'printf "s OPTIMUM FOUND\\no 1\\nv -1 2 3\\n"; exit 1',
    "an empty value line": 'printf "s OPTIMUM FOUND\\no 1\\nv\\n"',
    "two strings of bits": 'printf "s OPTIMUM FOUND\\no 1\\nv 11111\\nv 10111\\n"',
}


@pytest.mark.parametrize("cut_short", sorted(CUT_SHORT))
def test_a_maxsat_answer_cut_short_loses_to_a_whole_one(tmp_path, cut_short):
    rc2 = shutil.which("rc2.py")
    if rc2 is None:
        pytest.skip("rc2.py is not installed")
    wcnf = tmp_path / "f.wcnf"
    wcnf.write_text(WCNF)
    quick = SolverProgram("/bin/sh", ["-c", CUT_SHORT[cut_short].replace("rc2.py", rc2)])
    whole = SolverProgram("/bin/sh", ["-c", 'sleep 1; exec "$0" -vv "$1"', rc2])
    answer = read_answer(BatchSolver([quick, whole], timeout=60).run_for_wcnf(wcnf))
    assert sorted(answer.values, key=abs) == [-1, 2, 3, 4, 5]
    assert_no_process_left(str(tmp_path))


# ---------------------------------------------------------------------------
# Output without end


@pytest.mark.parametrize(
    "chunks, limit, kept, exceeded",
    [
        ([b"ab", b"cd"], 4, b"abcd", False),
        ([b"ab", b"cde"], 4, b"ab", True),
        ([b"abcde", b"f"], 4, b"", True),
        ([b"ab", b"cde", b"f"], 4, b"ab", True),  # nothing more once past the limit
        ([], 0, b"", False),
    ],
)
def test_a_collector_keeps_output_up_to_its_limit_and_nothing_past_it(chunks, limit, kept, exceeded):
    collector = OutputCollector(limit)
    accepted = [collector.feed(chunk) for chunk in chunks]
    assert collector.output == kept
    assert collector.exceeded == exceeded
    assert accepted == [len(b"".join(chunks[: i + 1])) <= limit for i in range(len(chunks))]


@pytest.mark.parametrize("variables", [0, 1, 9, 10, 99, 12345])
def test_the_widest_answer_to_a_formula_fits_its_limit(monkeypatch, variables):
    # every value negative, on a line of its own, with two-byte line breaks
    monkeypatch.setattr(output_collector, "_MARGIN_BYTES", 64)
    widest = "s SATISFIABLE\r\n" + "".join("v -{}\r\n".format(n) for n in range(1, variables + 1)) + "v 0\r\n"
    assert len(widest.encode()) <= answer_size_limit(variables)


@pytest.fixture
def small_margin(monkeypatch):
    monkeypatch.setattr(output_collector, "_MARGIN_BYTES", 4096)
    monkeypatch.setattr(portfolio, "EXTRA_WAIT_SECONDS", 0)


def test_a_program_that_prints_without_end_is_stopped_and_counts_as_failed(tmp_path, small_margin, logged):
    cnf = tmp_path / "f.cnf"
    cnf.write_text(SAT_CNF)
    with pytest.raises(SolverError, match="Every solver program failed"):
        BatchSolver([fake("--flood")], timeout=20).run_for_cnf(cnf)
    stopped = [message for level, message in logged if level == "warning" and "printed more than" in message]
    assert len(stopped) == 1 and str(cnf) in stopped[0]
    assert_no_process_left(str(tmp_path))


def test_a_flooding_program_does_not_hold_up_a_real_solver(tmp_path, small_margin):
    cnf = tmp_path / "f.cnf"
    cnf.write_text(SAT_CNF)
    solver = shutil.which("cadical") or shutil.which("picosat")
    if solver is None:
        pytest.skip("no SAT solver program installed")
    delayed = SolverProgram("/bin/sh", ["-c", 'sleep 1; exec "$0" "$1"', solver])
    output = BatchSolver([fake("--flood"), delayed], timeout=20).run_for_cnf(cnf)
    assert satisfies(read_answer(output).values, SAT_CNF)
    assert_no_process_left(str(tmp_path))


@pytest.mark.parametrize("declared, whole", [(30000, True), (10, False)])
def test_the_limit_follows_the_variable_count_of_the_files_header(tmp_path, small_margin, declared, whole):
    # One whole answer of 30,000 values (about 200 kB): an answer to a file of 30,000
    # variables, far more than one to a file of 10 can hold.
    answer = tmp_path / "answer.txt"
    answer.write_text("s SATISFIABLE\nv " + " ".join(str(-n) for n in range(1, 30001)) + " 0\n")
    cnf = tmp_path / "f.cnf"
    cnf.write_text("c made by hand\np cnf {} 1\n-1 0\n".format(declared))
    solver = BatchSolver([fake("--cat", str(answer))], timeout=20)
    if whole:
        assert solver.run_for_cnf(cnf) == answer.read_text()
    else:
        with pytest.raises(SolverError, match="Every solver program failed"):
            solver.run_for_cnf(cnf)
