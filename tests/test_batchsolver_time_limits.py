"""A run that ends without an answer: its time limit ran out, or its programs failed.

Real solver programs stopped by their own time limit on a formula they cannot
decide in a second (pigeons into too few holes) report no result: the run's
time limit has run out, which is no failure. The border they were to decide
counts as unsatisfiable, and the search says it is not proven. A program that
fails at once is a failure, even with a time limit set.
"""

import itertools
import pickle

import pytest

from vorn_encoder import batchsolver
from vorn_encoder._exceptions import SolverError
from vorn_encoder._solving import portfolio
from vorn_encoder.batchsolver import BatchSolver, SolverProgram

from helpers.programs import installed


def pigeons_into_holes(pigeons, holes):
    """A CNF that no program decides in a second: every pigeon in a hole, no two in one."""
    number = {(p, h): p * holes + h + 1 for p in range(pigeons) for h in range(holes)}
    clauses = [[number[p, h] for h in range(holes)] for p in range(pigeons)]
    for h in range(holes):
        for p, q in itertools.combinations(range(pigeons), 2):
            clauses.append([-number[p, h], -number[q, h]])
    return "p cnf {} {}\n".format(len(number), len(clauses)) + "".join(
        " ".join(map(str, clause)) + " 0\n" for clause in clauses
    )


HARD_CNF = pigeons_into_holes(11, 10)



# Each program told a time limit of its own: the run's limit, given as NAME=SECONDS.
# cadical takes "-t SECONDS" only, so a shell hands it over.
TIME_LIMITED = {
    "minisat": lambda: SolverProgram(installed("minisat"), [], "-cpu-lim"),
    "cryptominisat5": lambda: SolverProgram(installed("cryptominisat5"), [], "--maxtime"),
    "cadical": lambda: SolverProgram("/bin/sh", ["-c", 'exec "$0" -t "${1#*=}" "$2"', installed("cadical")], "t"),
}


@pytest.mark.parametrize("name", sorted(TIME_LIMITED))
def test_a_program_stopped_by_its_own_time_limit_gives_the_time_limits_substitute(tmp_path, logged, name):
    formula = tmp_path / "hard.cnf"
    formula.write_text(HARD_CNF)
    assert BatchSolver([TIME_LIMITED[name]()], timeout=1).run_for_cnf(formula) == "s UNSATISFIABLE"
    assert ("warning", "Reached time limit for CNF solution with no results") in logged
    assert not any(level in ("warning", "critical") and "failed" in message for level, message in logged)


def test_a_time_limit_option_the_program_refuses_fails_the_run_with_its_words(tmp_path, logged):
    formula = tmp_path / "hard.cnf"
    formula.write_text(HARD_CNF)
    cadical = installed("cadical")
    with pytest.raises(SolverError) as failed:
        BatchSolver([SolverProgram(cadical, [], "-t")], timeout=30).run_for_cnf(formula)
    assert "'{}': exit status 1, last line of its error stream: ".format(cadical) in str(failed.value)
    assert "-t=30" in str(failed.value)  # cadical names the option it refused
    assert ("warning", "Reached time limit for CNF solution with no results") not in logged


class HardAtSomeBorders:
    """A model whose border CNF is satisfiable from `best` up, and too hard to decide at `hard` borders."""

    use_target = True

    def __init__(self, best, hard):
        self.best = best
        self.hard = hard

    def cnf_storage(self):
        return None

    def build_cnf(self, dump_mapping=False, border=None, minimization=None, output_base=None):
        if border in self.hard:
            text = HARD_CNF
        else:
            text = "p cnf 1 1\n1 0\n" if border >= self.best else "p cnf 1 2\n1 0\n-1 0\n"
        with open(output_base + ".cnf", "w") as cnf:
            cnf.write(text)
        with open(output_base + "_mapping.pckl", "wb") as mapping:
            pickle.dump({"x[0]": 1}, mapping)


@pytest.mark.parametrize(
    "parallel, best, hard, border, unproven",
    [
        # 50 timed out: the search goes on above it and finds 51, not proven best
        (False, 37, {50}, 51, [50]),
        (False, 37, {25}, 37, [25]),
        # the first pass tries 12, 37, 62 and 87: 37 timed out, so 62 is the best of the pass
        (True, 37, {37}, 38, [37]),
        # passes of 12, 37, 62, 87, then 1, 4, 7, 10, then 1 and 3: 1 (the interval's
        # left end) timed out in two passes, and is listed once
        (True, 2, {1}, 2, [1]),
    ],
)
def test_a_border_search_records_the_borders_only_its_time_limit_made_unsatisfiable(
    tmp_path, logged, monkeypatch, parallel, best, hard, border, unproven
):
    monkeypatch.setattr(batchsolver, "_processor_count", lambda: 4)
    solver = BatchSolver([SolverProgram(installed("minisat"), [], "-cpu-lim")], timeout=1)
    search = solver.run_parallel_binary_search if parallel else solver.run_binary_search
    result = search(HardAtSomeBorders(best, hard), 0, 100, tmp_path, True)
    assert (result.border, result.unproven_borders) == (border, unproven)
    warnings = [message for level, message in logged if level == "warning" and "only because" in message]
    assert warnings == [
        "The search counted borders {} as unsatisfiable only because their time limit ran out: "
        "the best border found, {}, is not proven best".format(unproven, border)
    ]


@pytest.mark.parametrize("elapsed, time_limit, expected", [
    # a program stopped by its own 1 s CPU limit, 0.7 ms early by our clock (seen)
    (0.9992783819998294, 1, True),
    (1.0, 1, True),
    (99.9, 100, True),
    (0.9, 1, False),
    (99.8, 100, False),
    (0.0, 0, True),
])
def test_a_programs_own_limit_counts_as_run_out_by_its_clock_a_little_ahead_of_ours(
        elapsed, time_limit, expected):
    assert portfolio._out_of_time(elapsed, time_limit) is expected
