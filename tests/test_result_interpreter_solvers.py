"""The result interpreter on the answers of real SAT and MaxSAT solver programs.

The formulas are written here by name, so the assignment read back is checked
against the clauses it must satisfy, not against our own output.
"""

import itertools
import json
import pickle
import shutil
import subprocess
import sys

import pytest

from helpers.programs import interpret, solve

SAT_SOLVERS = ["cadical", "picosat", "cryptominisat5"]


def require(program):
    if shutil.which(program) is None:
        pytest.skip(f"{program} is not installed")
    return program


class NamedFormula:
    """Clauses over names, numbered like a build: first index fastest, auxiliaries after."""

    def __init__(self):
        self.name2key = {}
        self.clauses = []  # lists of (name, sign)

    def var(self, name):
        return self.name2key.setdefault(name, len(self.name2key) + 1)

    def add(self, *literals):
        for name, _ in literals:
            self.var(name)
        self.clauses.append(list(literals))

    def dimacs_line(self, clause):
        numbers = sorted(((self.name2key[n], s) for n, s in clause), key=lambda e: e[0])
        return "".join(f"{k if s else -k} " for k, s in numbers) + "0\n"

    def write(self, path, mapping_path):
        with open(path, "w") as file:
            file.write(f"p cnf {len(self.name2key)} {len(self.clauses)}\n")
            file.writelines(self.dimacs_line(c) for c in self.clauses)
        with open(mapping_path, "wb") as file:
            pickle.dump(self.name2key, file, protocol=pickle.HIGHEST_PROTOCOL)


def colouring(vertices, edges, colours=3):
    """Proper colouring of a graph; vertex 0 is fixed to colour 0 through a Tseytin auxiliary."""
    formula = NamedFormula()
    for k in range(colours):
        for v in range(vertices):
            formula.var(f"x[{v}, {k}]")
    for v in range(vertices):
        formula.add(*[(f"x[{v}, {k}]", True) for k in range(colours)])
        for k, l in itertools.combinations(range(colours), 2):
            formula.add((f"x[{v}, {k}]", False), (f"x[{v}, {l}]", False))
    for (v, w), k in itertools.product(edges, range(colours)):
        formula.add((f"x[{v}, {k}]", False), (f"x[{w}, {k}]", False))
    aux = "_bxpr_aux[0, 0, 0]"  # aux <-> x[0, 0], then aux asserted
    formula.add((aux, False), ("x[0, 0]", True))
    formula.add((aux, True), ("x[0, 0]", False))
    formula.add((aux, True))
    return formula


def cycle(n):
    return [(v, (v + 1) % n) for v in range(n)]


@pytest.mark.parametrize("solver", SAT_SOLVERS)
def test_a_solved_cnf_reads_back_as_a_colouring_by_name(tmp_path, solver):
    vertices = 41  # an odd cycle needs all three colours; long value lines wrap
    formula = colouring(vertices, cycle(vertices))
    formula.write(tmp_path / "g.cnf", tmp_path / "g_mapping.pckl")
    output = solve([require(solver)], "g.cnf", "answer.txt", cwd=tmp_path)
    assert "s SATISFIABLE" in output

    interpret("answer.txt", "g_mapping.pckl", "answer.json", cwd=tmp_path)
    answer = json.loads((tmp_path / "answer.json").read_text())

    assert set(answer) == {n for n in formula.name2key if not n.startswith("_")}
    for clause in formula.clauses:
        if all(name in answer for name, _ in clause):
            assert any(answer[name] == int(sign) for name, sign in clause), clause
    colour = {v: [k for k in range(3) if answer[f"x[{v}, {k}]"]] for v in range(vertices)}
    assert all(len(c) == 1 for c in colour.values())
    assert all(colour[v] != colour[w] for v, w in cycle(vertices))
    assert colour[0] == [0]


@pytest.mark.parametrize("solver", SAT_SOLVERS)
def test_an_unsatisfiable_cnf_reads_back_as_unsatisfiable(tmp_path, solver):
    formula = colouring(4, list(itertools.combinations(range(4), 2)))  # K4 has no 3-colouring
    formula.write(tmp_path / "k4.cnf", tmp_path / "k4_mapping.pckl")
    output = solve([require(solver)], "k4.cnf", "answer.txt", cwd=tmp_path)
    assert "s UNSATISFIABLE" in output

    interpret("answer.txt", "k4_mapping.pckl", "answer.json", cwd=tmp_path)
    assert (tmp_path / "answer.json").read_text() == "UNSATISFIABLE\n"


@pytest.mark.parametrize("solver", SAT_SOLVERS + ["rc2.py"])
def test_the_answer_to_a_smaller_formula_names_only_the_variables_it_gives(tmp_path, solver):
    # An odd cycle of 5 is solved, then read with the mapping of the cycle of 7: the
    # numbers the answer gives all exist there. With the mapping alone a variable left
    # out cannot be told from one that occurs in no clause: its name is left out.
    colouring(7, cycle(7)).write(tmp_path / "big.cnf", tmp_path / "big_mapping.pckl")
    small = colouring(5, cycle(5))
    small.write(tmp_path / "small.cnf", tmp_path / "small_mapping.pckl")
    if solver == "rc2.py":
        text = (tmp_path / "small.cnf").read_text().replace("p cnf", "p wcnf", 1).split("\n", 1)
        (tmp_path / "small.wcnf").write_text(text[0] + "\n" + "".join("h " + line + "\n" for line in text[1].splitlines()))
        output = solve([require(solver), "-vv"], "small.wcnf", "answer.txt", cwd=tmp_path)
    else:
        output = solve([require(solver)], "small.cnf", "answer.txt", cwd=tmp_path)
    assert "SATISFIABLE" in output or "OPTIMUM FOUND" in output
    interpret("answer.txt", "small_mapping.pckl", "answer.json", cwd=tmp_path)

    interpret("answer.txt", "big_mapping.pckl", "big_answer.json", cwd=tmp_path)
    with open(tmp_path / "big_mapping.pckl", "rb") as mapping:
        big_numbers = pickle.load(mapping)
    written = json.loads((tmp_path / "big_answer.json").read_text())
    given = {abs(int(token)) for line in output.splitlines() if line.startswith("v ") for token in line.split()[1:]}
    named = {name for name, number in big_numbers.items() if not name.startswith("_bxpr_aux")}
    assert set(written) == {name for name in named if big_numbers[name] in given} != named


def test_cnf_mode_names_every_clause_and_counts_every_occurrence(tmp_path):
    formula = colouring(5, cycle(5))
    formula.write(tmp_path / "g.cnf", tmp_path / "g_mapping.pckl")
    interpret("g.cnf", "g_mapping.pckl", "g.txt", "--cnf", "--stat", "g_stat.json", cwd=tmp_path)

    def shown(clause):
        numbers = sorted(((formula.name2key[n], n, s) for n, s in clause))
        return " ".join(n if s else "~" + n for _, n, s in numbers) + "\n"

    assert (tmp_path / "g.txt").read_text() == "".join(shown(c) for c in formula.clauses)
    counts = {}
    for clause in formula.clauses:
        for name, _ in clause:
            if not name.startswith("_bxpr_aux"):
                counts[name] = counts.get(name, 0) + 1
    assert json.loads((tmp_path / "g_stat.json").read_text()) == counts


# ---------------------------------------------------------------------------
# MaxSAT

# Pick a vertex cover of a small graph at least cost; one soft clause per vertex.
COVER_EDGES = [(0, 1), (1, 2), (2, 3), (3, 0), (1, 4), (4, 5), (5, 2), (0, 5)]
COVER_WEIGHTS = [3, 2, 4, 1, 2, 5]


def write_cover(path, mapping_path):
    name2key = {f"y[{v}]": v + 1 for v in range(len(COVER_WEIGHTS))}
    lines = [f"p wcnf {len(name2key)} {len(COVER_EDGES) + len(COVER_WEIGHTS)}\n"]
    lines += [f"h {v + 1} {w + 1} 0\n" for v, w in COVER_EDGES]
    lines += [f"{weight} -{v + 1} 0\n" for v, weight in enumerate(COVER_WEIGHTS)]
    path.write_text("".join(lines))
    with open(mapping_path, "wb") as file:
        pickle.dump(name2key, file, protocol=pickle.HIGHEST_PROTOCOL)


def cover_cost(chosen):
    if not all(chosen[v] or chosen[w] for v, w in COVER_EDGES):
        return None
    return sum(weight for weight, c in zip(COVER_WEIGHTS, chosen) if c)


@pytest.mark.parametrize("options", [["-vv"], ["-vv", "--vnew"]], ids=["literals", "string_of_bits"])
def test_a_maxsat_optimum_reads_back_as_a_cheapest_cover(tmp_path, options):
    write_cover(tmp_path / "cover.wcnf", tmp_path / "cover_mapping.pckl")
    output = solve([require("rc2.py"), *options], "cover.wcnf", "answer.txt", cwd=tmp_path)
    assert "s OPTIMUM FOUND" in output

    interpret("answer.txt", "cover_mapping.pckl", "answer.json", cwd=tmp_path)
    answer = json.loads((tmp_path / "answer.json").read_text())

    chosen = [answer[f"y[{v}]"] for v in range(len(COVER_WEIGHTS))]
    costs = [cover_cost(c) for c in itertools.product([0, 1], repeat=len(COVER_WEIGHTS))]
    assert cover_cost(chosen) == min(c for c in costs if c is not None)
