"""The result interpreter run through its real command line."""

import json
import os
import pickle
import subprocess
import sys

import pytest

from vorn_encoder.batchsolver import BatchSolver
from vorn_encoder.scripts.result_interpreter import create_vorn_encoder

from fake_solvers.helpers import fake

MODULE = "vorn_encoder.scripts.result_interpreter"
ABC = {"a": 1, "b": 2, "c": 3}
AUX = {"a": 1, "_bxpr_aux[0, 1, 0]": 2, "_pbct_aux[3, 1, 0]": 3}


def run(cwd, *args, env=None):
    return subprocess.run(
        [sys.executable, "-m", MODULE, *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        env=env,
    )


def write_mapping(path, mapping):
    with open(path, "wb") as file:
        pickle.dump(mapping, file, protocol=pickle.HIGHEST_PROTOCOL)


@pytest.fixture
def work(tmp_path):
    """A working directory holding the mapping a -> 1, b -> 2, c -> 3 as m.pckl."""
    write_mapping(tmp_path / "m.pckl", ABC)
    return tmp_path


def interpret(work, text, *options, mapping="m.pckl"):
    (work / "in.txt").write_bytes(text.encode())
    return run(work, "in.txt", mapping, "out.txt", *options)


# ---------------------------------------------------------------------------
# Command line


def test_the_parser_defines_the_five_arguments_in_order_with_their_help_texts():
    actions = [a for a in create_vorn_encoder()._actions if a.dest != "help"]
    assert [(a.option_strings, a.dest, a.default, a.help) for a in actions] == [
        ([], "input_file", None, "Path to interpreted file"),
        ([], "mapper", None, "Path to file with substitutions"),
        ([], "output_file", None, "Path to output file in text format for cnf and json format for sat"),
        (["-c", "--cnf"], "cnf", False, "Use cnf interpreter"),
        (["-s", "--stat"], "stat", None, "Path to statistics file (use only with -c)"),
    ]
    args = create_vorn_encoder().parse_args(["i", "m", "o", "-c", "-s", "st"])
    assert (args.input_file, args.mapper, args.output_file, args.cnf, args.stat) == ("i", "m", "o", True, "st")


def test_help_lists_every_argument_with_its_help_text(tmp_path):
    result = run(tmp_path, "--help", env={**os.environ, "COLUMNS": "200"})
    assert result.returncode == 0
    for text in (
        "Path to interpreted file",
        "Path to file with substitutions",
        "Path to output file in text format for cnf and json format for sat",
        "-c, --cnf",
        "Use cnf interpreter",
        "-s STAT, --stat STAT",
        "Path to statistics file (use only with -c)",
    ):
        assert text in result.stdout


def test_loading_the_module_does_nothing_but_define_the_parser(tmp_path):
    code = f"import {MODULE} as m; assert callable(m.create_vorn_encoder)"
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["in.txt", "m.pckl"],
        ["in.txt", "m.pckl", "out.txt", "surplus"],
        ["in.txt", "m.pckl", "out.txt", "--unknown"],
        ["in.txt", "m.pckl", "out.txt", "--stat"],
    ],
    ids=["nothing", "missing_output", "surplus", "unknown_option", "stat_without_value"],
)
def test_a_usage_error_exits_with_status_2_before_touching_any_file(work, args):
    (work / "in.txt").write_text("s SATISFIABLE\nv 1 0\n")
    result = run(work, *args)
    assert result.returncode == 2
    assert "usage:" in result.stderr
    assert sorted(p.name for p in work.iterdir()) == ["in.txt", "m.pckl"]


# ---------------------------------------------------------------------------
# SAT mode

ABC_ANSWER = {"a": 1, "b": 0, "c": 1}


@pytest.mark.parametrize(
    "answer, expected",
    [
        ("s SATISFIABLE\nv 1 -2 3 0\n", ABC_ANSWER),
        ("s SATISFIABLE\nv 1 -2\nv 3 0\nc done\n", ABC_ANSWER),
        ("c solver banner\ns SATISFIABLE\nv 1 -2 3 0\nc statistics\n", ABC_ANSWER),
        ("s SATISFIABLE\nc comment\nv 1 -2 3 0\n", ABC_ANSWER),
        ("s SATISFIABLE\nv 1\nc progress\n\nv -2 3 0\n", ABC_ANSWER),
        ("s SATISFIABLE\nv 1 -2 3\nv 0\n", ABC_ANSWER),
        ("s SATISFIABLE\r\nv 1 -2 3 0\r\n", ABC_ANSWER),
        ("s SATISFIABLE\rv 1 -2 3 0\r", ABC_ANSWER),
        ("s SATISFIABLE\nv 1 -2 +3 0\n", ABC_ANSWER),
        ("c formula: 3 vars\ns OPTIMUM FOUND\no 1\nv 1 -2 3\nc oracle time\n", ABC_ANSWER),
        ("s OPTIMUM FOUND\no 1\nv 101\n", ABC_ANSWER),
        ("s SATISFIABLE\no 4\nv 001\n", {"a": 0, "b": 0, "c": 1}),
        # a variable that occurs in no clause needs no value: only the formula tells
        ("s SATISFIABLE\nv 1 2 0\n", {"a": 1, "b": 1}),
        ("s OPTIMUM FOUND\no 1\nv 1 -2\n", {"a": 1, "b": 0}),
        ("s OPTIMUM FOUND\no 1\nv 10\n", {"a": 1, "b": 0}),
        ("s SATISFIABLE\nv 1 1 -2 3 0\n", ABC_ANSWER),
    ],
    ids=[
        "one_value_line",
        "values_spread_over_lines_then_a_comment",
        "solver_comments_around_the_answer",
        "comment_between_result_and_values",
        "comment_and_empty_line_between_value_lines",
        "terminator_on_a_line_of_its_own",
        "crlf_line_breaks",
        "lone_cr_line_breaks",
        "a_plus_sign",
        "maxsat_optimum_with_literals",
        "maxsat_optimum_with_a_string_of_bits",
        "maxsat_solution_with_a_string_of_bits",
        "a_variable_without_value_is_left_out",
        "maxsat_literals_leaving_out_a_variable",
        "maxsat_bits_leaving_out_a_variable",
        "a_value_given_twice",
    ],
)
def test_a_satisfiable_answer_is_written_as_names_with_their_values(work, answer, expected):
    result = interpret(work, answer)
    assert result.returncode == 0, result.stderr
    text = (work / "out.txt").read_text()
    assert json.loads(text) == expected
    assert text.endswith("\n}\n")


@pytest.mark.parametrize(
    "answer",
    ["s UNSATISFIABLE\n", "c solver banner\nUNSATISFIABLE\n", "s UNSATISFIABLE\nv 1 0\n", "c cost\ns UNSATISFIABLE\n"],
    ids=["unsatisfiable", "minisat_bare_line", "unsatisfiable_with_a_value_line", "maxsat_hard_clauses_unsatisfiable"],
)
def test_an_unsatisfiable_answer_is_written_as_unsatisfiable(work, answer):
    result = interpret(work, answer)
    assert result.returncode == 0, result.stderr
    assert (work / "out.txt").read_text() == "UNSATISFIABLE\n"


def test_the_json_form_orders_keys_by_code_point_and_escapes_non_ascii(work):
    write_mapping(work / "m.pckl", {"x[2, 0]": 1, "x[10, 0]": 2, "\u00e9t\u00e9": 3})
    assert interpret(work, "s SATISFIABLE\nv 1 -2 3 0\n").returncode == 0
    assert (work / "out.txt").read_text() == '{\n  "x[10, 0]": 0,\n  "x[2, 0]": 1,\n  "\\u00e9t\\u00e9": 1\n}\n'


def test_the_json_form_of_two_values_is_four_lines(work):
    write_mapping(work / "m.pckl", {"x[0]": 1, "x[1]": 2})
    assert interpret(work, "s SATISFIABLE\nv 1 -2 0\n").returncode == 0
    assert (work / "out.txt").read_text() == '{\n  "x[0]": 1,\n  "x[1]": 0\n}\n'


def test_auxiliary_variables_are_left_out_of_the_answer(work):
    write_mapping(work / "m.pckl", AUX)
    assert interpret(work, "s SATISFIABLE\nv -1 2 -3 0\n").returncode == 0
    assert (work / "out.txt").read_text() == '{\n  "a": 0\n}\n'
    write_mapping(work / "m.pckl", {name: key - 1 for name, key in AUX.items() if key > 1})
    assert interpret(work, "s SATISFIABLE\nv 1 -2 0\n").returncode == 0
    assert (work / "out.txt").read_text() == "{}\n"


def test_of_two_names_with_one_number_the_later_one_is_shown(work):
    write_mapping(work / "m.pckl", {"first": 1, "second": 1, "c": 2})
    assert interpret(work, "s SATISFIABLE\nv 1 -2 0\n").returncode == 0
    assert json.loads((work / "out.txt").read_text()) == {"second": 1, "c": 0}
    assert interpret(work, "p cnf 2 1\n-1 2 0\n", "--cnf").returncode == 0
    assert (work / "out.txt").read_text() == "~second c\n"


def test_stat_without_cnf_writes_no_statistics_file(work):
    result = interpret(work, "s SATISFIABLE\nv 1 -2 3 0\n", "--stat", "st.json")
    assert result.returncode == 0, result.stderr
    assert json.loads((work / "out.txt").read_text()) == ABC_ANSWER
    assert not (work / "st.json").exists()


@pytest.mark.parametrize(
    "answer, message",
    [
        ("s SATISFIABLE\nv 1 x 0\n", "holds 'x', which is not an integer literal"),
        ("s SATISFIABLE\nv 1.0 0\n", "holds '1.0', which is not an integer literal"),
        ("s SATISFIABLE\nv 1 -4 0\n", "variable 4 is not in the mapping file"),
        ("s OPTIMUM FOUND\nv 1011\n", "variable 4 is not in the mapping file"),
        ("s SATISFIABLE\n", "gives no 'v' line"),
        ("s SATISFIABLE", "gives no 'v' line"),
        ("s OPTIMUM FOUND\no 1", "its cost may be cut short"),
        ("v 1 -2 3 0\ns SATISFIABLE\n", "gives values (line 1) before its result line (line 2)"),
        ("SATISFIABLE\n", "gives no 'v' line"),
        ("c values lost\ns OPTIMUM FOUND\no 3\n", "gives no 'v' line"),
        ("s SATISFIABLE and more\nv 1 0\n", "reports no result: 's SATISFIABLE and more'"),
        ("", "has no result line"),
        ("c interrupted\n", "has no result line"),
        ("c UNKNOWN\n", "has no result line"),
        ("p cnf 3 1\n1 -2 0\n", "has no result line"),
        ("s UNKNOWN\n", "reports no result: 's UNKNOWN'"),
        ("s SATISFIABLE\nv 1 2 -1", "do not end with the closing 0"),
        ("s SATISFIABLE\nv 1 -2\nv 3\n", "do not end with the closing 0"),
        ("s SATISFIABLE\nv 11\n", "do not end with the closing 0"),
        ("s OPTIMUM FOUND\no 1\nv 1 -2", "cut short"),
        ("s OPTIMUM FOUND\no 1\nv 101", "cut short"),
        ("s SATISFIABLE\nv 1 0 -2 0\n", "go on after the closing 0"),
        ("s SATISFIABLE\nv 1 0\ns UNSATISFIABLE\n", "more than one result line"),
        ("s SATISFIABLE\nv -1 1 -2 3 0\n", "give variable 1 both signs"),
        ("s OPTIMUM FOUND\no 1\nv 1 -2 3 -1\n", "give variable 1 both signs"),
        ("s OPTIMUM FOUND\no 1\nv 101\nv 101\n", "two strings of values"),
        ("s OPTIMUM FOUND\no 1\nv 011\nv 1 2\n", "mixes a string of values with other values"),
        ("s OPTIMUM FOUND\no 1\nv\n", "holds no value: the answer is cut short"),
        ("s SATISFIABLE\nv 1 -2\nv\nv 3 0\n", "holds no value"),
        ("s OPTIMUM FOUND\no\nv 101\n", "does not hold one cost"),
        ("s SATISFIABLE \xe9\nv 1 -2 3 0\n", "result line is not ASCII text: 's SATISFIABLE \\xc3\\xa9'"),
        ("s SATISFIABLE\nv 1 -2 3 \xe9 0\n", "value line is not ASCII text"),
    ],
    ids=[
        "word_among_values",
        "decimal_point",
        "number_outside_the_mapping",
        "bit_string_longer_than_the_mapping",
        "result_line_without_values",
        "result_line_ending_the_text",
        "cost_line_ending_the_text",
        "values_before_the_result_line",
        "minisat_bare_line_without_values",
        "optimum_without_values",
        "text_after_the_result",
        "empty",
        "comment_only",
        "cadical_out_of_time",
        "a_cnf_given_without_-c",
        "unknown",
        "cut_inside_the_last_literal",
        "cut_after_a_line",
        "a_sat_answer_is_no_string_of_bits",
        "maxsat_literals_cut_short",
        "maxsat_bits_cut_short",
        "values_after_the_closing_0",
        "two_result_lines",
        "both_signs",
        "maxsat_both_signs",
        "two_bit_strings",
        "a_bit_string_among_literals",
        "maxsat_empty_value_line",
        "empty_value_line_between_values",
        "cost_line_without_its_cost",
        "non_ascii_result_line",
        "non_ascii_value_line",
    ],
)
def test_an_answer_that_cannot_be_read_fails_and_leaves_the_output_as_it_was(work, answer, message):
    (work / "out.txt").write_text("earlier\n")
    result = interpret(work, answer)
    assert result.returncode == 1
    assert message in result.stderr
    assert (work / "out.txt").read_text() == "earlier\n"
    assert sorted(p.name for p in work.iterdir()) == ["in.txt", "m.pckl", "out.txt"]


@pytest.mark.parametrize(
    "answer, expected",
    [
        ("s UNSATISFIABLE", "UNSATISFIABLE\n"),
        ("s SATISFIABLE\nv 1 -2 3 0", ABC_ANSWER),
        ("s SATISFIABLE\r\nv 1 -2\r\nv 3 0", ABC_ANSWER),
        ("s OPTIMUM FOUND\no 1\nv 1 -2 3 0", ABC_ANSWER),
        ("s OPTIMUM FOUND\no 1\nv 101\nc done", ABC_ANSWER),
    ],
    ids=["unsatisfiable", "closed_values", "closed_values_crlf", "closed_maxsat_values", "a_comment_after_bits"],
)
def test_a_whole_answer_is_read_without_its_final_line_break(work, answer, expected):
    result = interpret(work, answer)
    assert result.returncode == 0, result.stderr
    written = (work / "out.txt").read_text()
    assert (json.loads(written) if isinstance(expected, dict) else written) == expected


def test_the_batch_solvers_time_out_text_reads_as_unsatisfiable(work):
    # a program that reports no result once the time limit has run out: the run's substitute
    late = fake("--sleep", "1.2", "--say", "c UNKNOWN")
    (work / "f.cnf").write_text("p cnf 3 1\n1 -2 0\n")
    text = BatchSolver([late], timeout=1).run_for_cnf(work / "f.cnf")
    assert text == "s UNSATISFIABLE"
    with open(work / "saved.txt", "w") as saved:
        saved.write(text)
    result = run(work, "saved.txt", "m.pckl", "out.txt")
    assert result.returncode == 0, result.stderr
    assert (work / "out.txt").read_text() == "UNSATISFIABLE\n"


def test_the_names_of_the_values_given_are_written_and_the_others_left_out(work):
    write_mapping(work / "m.pckl", {"x{}".format(n): n for n in range(1, 13)})
    assert interpret(work, "s SATISFIABLE\nv 1 2 -12 0\n").returncode == 0
    assert json.loads((work / "out.txt").read_text()) == {"x1": 1, "x2": 1, "x12": 0}


def test_a_sat_answer_reads_its_values_as_literals_never_as_bits(work):
    write_mapping(work / "m.pckl", {"x11": 11})
    assert interpret(work, "s SATISFIABLE\nv 11 0\n").returncode == 0
    assert json.loads((work / "out.txt").read_text()) == {"x11": 1}


# ---------------------------------------------------------------------------
# CNF mode


@pytest.mark.parametrize(
    "cnf, lines, counts",
    [
        ("p cnf 3 2\n1 -2 0\n-3 0\n", "a ~b\n~c\n", {"a": 1, "b": 1, "c": 1}),
        ("# note\n\n1 0 -2 0\n", "\na ~b\n", {"a": 1, "b": 1}),
        ("c made by hand\np cnf 3 2\nc first clause\n1 2 3 0\n-1 0\n", "a b c\n~a\n", {"a": 2, "b": 1, "c": 1}),
        ("p cnf 3 2\r\n1 -1 0\r\n3 0\r\n", "a ~a\nc\n", {"a": 2, "c": 1}),
        ("p cnf 3 0\n", "", {}),
    ],
    ids=["header_and_clauses", "hash_line_blank_line_two_clauses", "comment_lines", "crlf", "header_only"],
)
def test_cnf_lines_are_written_with_names_and_counted(work, cnf, lines, counts):
    result = interpret(work, cnf, "--cnf", "--stat", "st.json")
    assert result.returncode == 0, result.stderr
    assert (work / "out.txt").read_text() == lines
    assert json.loads((work / "st.json").read_text()) == counts


def test_cnf_mode_without_stat_writes_no_statistics(work):
    result = interpret(work, "p cnf 3 1\n1 -2 3 0\n", "-c")
    assert result.returncode == 0, result.stderr
    assert (work / "out.txt").read_text() == "a ~b c\n"
    assert sorted(p.name for p in work.iterdir()) == ["in.txt", "m.pckl", "out.txt"]


def test_an_auxiliary_variable_is_named_in_the_clause_but_not_counted(work):
    write_mapping(work / "m.pckl", AUX)
    result = interpret(work, "p cnf 3 1\n1 -2 3 0\n", "-c", "-s", "st.json")
    assert result.returncode == 0, result.stderr
    assert (work / "out.txt").read_text() == "a ~_bxpr_aux[0, 1, 0] _pbct_aux[3, 1, 0]\n"
    assert (work / "st.json").read_text() == '{\n  "a": 1\n}\n'


def test_header_only_gives_empty_statistics_written_as_braces(work):
    assert interpret(work, "p cnf 3 0\n", "-c", "-s", "st.json").returncode == 0
    assert (work / "st.json").read_text() == "{}\n"


@pytest.mark.parametrize(
    "cnf, message",
    [
        ("p wcnf 3 2\n1 0\nh 2 0\n3 0\n", "this is a WCNF file; CNF mode reads CNF files only"),
        ("h 1 2 0\n3 -1 0\n", "'h' is not an integer literal"),
        (" p cnf 3 1\n1 0\n", "'p' is not an integer literal"),
        ("p cnf 4 2\n1 0\n-4 0\n", "variable 4 is not in the mapping file"),
        ("p cnf 3 2\n1 -2 0\n-3", "does not end with its closing 0"),
        ("p cnf 3 2\n1 -2 0\n-3 2", "does not end with its closing 0"),
        ("p cnf 3 2\n1 -2 0\n", "holds 1 clauses where its header promises 2"),
        ("p cnf 3\n1 0\n", "is not a header of the form 'p cnf VARIABLES CLAUSES'"),
        ("p cnf 3 1\n1 0\np cnf 3 1\n", "a second header line"),
    ],
    ids=[
        "weighted_file_with_header",
        "weighted_file_without_header",
        "header_after_a_blank",
        "number_outside_the_mapping",
        "cut_inside_the_last_clause",
        "cut_before_the_closing_0",
        "cut_after_a_clause",
        "damaged_header",
        "second_header",
    ],
)
def test_a_cnf_that_cannot_be_read_whole_fails_and_leaves_both_outputs_as_they_were(work, cnf, message):
    (work / "out.txt").write_text("earlier\n")
    (work / "st.json").write_text("{}\n")
    result = interpret(work, cnf, "-c", "-s", "st.json")
    assert result.returncode == 1
    assert message in result.stderr
    assert (work / "out.txt").read_text() == "earlier\n"
    assert (work / "st.json").read_text() == "{}\n"
    assert sorted(p.name for p in work.iterdir()) == ["in.txt", "m.pckl", "out.txt", "st.json"]


def links(work):
    """Other names of in.txt and m.pckl: a symbolic link and a hard link."""
    os.symlink("in.txt", work / "in_link.txt")
    os.link(work / "m.pckl", work / "m_hard.pckl")


@pytest.mark.parametrize(
    "mode, output, stat, other",
    [
        ("sat", "in.txt", None, "the input file 'in.txt'"),
        ("sat", "./in.txt", None, "the input file 'in.txt'"),
        ("sat", "m.pckl", None, "the mapping file 'm.pckl'"),
        ("sat", "in_link.txt", None, "the input file 'in.txt'"),
        ("sat", "m_hard.pckl", None, "the mapping file 'm.pckl'"),
        ("cnf", "in.txt", None, "the input file 'in.txt'"),
        ("cnf", "m.pckl", None, "the mapping file 'm.pckl'"),
        ("cnf", "in_link.txt", None, "the input file 'in.txt'"),
        ("cnf", "out.txt", "in.txt", "the input file 'in.txt'"),
        ("cnf", "out.txt", "m.pckl", "the mapping file 'm.pckl'"),
        ("cnf", "out.txt", "m_hard.pckl", "the mapping file 'm.pckl'"),
        ("cnf", "out.txt", "out.txt", "the output file 'out.txt'"),
    ],
)
def test_an_output_that_is_an_input_is_refused_also_through_links(work, mode, output, stat, other):
    text = "s SATISFIABLE\nv 1 -2 0\n" if mode == "sat" else "p cnf 3 1\n1 -2 0\n"
    (work / "in.txt").write_text(text)
    links(work)
    mapping = (work / "m.pckl").read_bytes()
    args = ["in.txt", "m.pckl", output] + (["-c"] if mode == "cnf" else []) + ([] if stat is None else ["-s", stat])
    result = run(work, *args)
    assert result.returncode == 1
    assert f"'{stat or output}' is {other}: it is not written over" in result.stderr
    assert (work / "in.txt").read_text() == text
    assert (work / "m.pckl").read_bytes() == mapping
    assert not (work / "out.txt").exists()


def test_an_output_given_as_a_link_replaces_the_file_it_points_to(work):
    (work / "answers").mkdir()
    (work / "answers" / "real.json").write_text("earlier\n")
    os.symlink("answers/real.json", work / "out.txt")
    assert interpret(work, "s SATISFIABLE\nv 1 -2 3 0\n").returncode == 0
    assert (work / "out.txt").is_symlink()
    assert json.loads((work / "answers" / "real.json").read_text()) == ABC_ANSWER
    assert sorted(p.name for p in (work / "answers").iterdir()) == ["real.json"]


def test_the_command_starts_without_the_modelling_side_of_the_package(work):
    (work / "in.txt").write_text("s SATISFIABLE\nv 1 -2 3 0\n")
    result = subprocess.run(
        [sys.executable, "-X", "importtime", "-m", MODULE, "in.txt", "m.pckl", "out.txt"],
        cwd=work, capture_output=True, text=True,
    )
    assert result.returncode == 0, result.stderr
    loaded = {line.split("|")[-1].strip() for line in result.stderr.splitlines() if line.startswith("import time:")}
    ours = sorted(name for name in loaded if name.startswith(("vorn_encoder", "zantor")))
    assert ours == [
        "vorn_encoder", "vorn_encoder._solving", "vorn_encoder._solving.answer", "vorn_encoder.scripts",
        "vorn_encoder.version",
    ]


# ---------------------------------------------------------------------------
# Files that cannot be read or written


def test_a_missing_input_fails_before_the_output_is_created(work):
    result = run(work, "missing.txt", "m.pckl", "out.txt")
    assert result.returncode == 1
    assert "FileNotFoundError" in result.stderr
    assert not (work / "out.txt").exists()


@pytest.mark.parametrize("options", [[], ["-c"]], ids=["sat", "cnf"])
def test_an_output_that_cannot_be_created_fails(work, options):
    (work / "in.txt").write_text("s SATISFIABLE\nv 1 -2 3 0\n" if not options else "1 0\n")
    result = run(work, "in.txt", "m.pckl", "no/such/dir/out.txt", *options)
    assert result.returncode == 1
    # The missing folder is named, not the hidden temporary file meant to go in it.
    assert "FileNotFoundError: [Errno 2] No such file or directory: 'no/such/dir'" in result.stderr
    assert ".tmp" not in result.stderr


def test_a_statistics_file_that_cannot_be_created_fails_after_the_output_is_complete(work):
    result = interpret(work, "p cnf 3 2\n1 -2 0\n-3 0\n", "-c", "-s", "no/such/dir/st.json")
    assert result.returncode == 1
    assert (work / "out.txt").read_text() == "a ~b\n~c\n"


# ---------------------------------------------------------------------------
# Mapping file


class _RunsCommand:
    """Unpickling this object would run a shell command."""

    def __init__(self, command):
        self.command = command

    def __reduce__(self):
        return (os.system, (self.command,))


class _CreatesFile:
    """Unpickling this object would create a file through a builtin."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("make", [_RunsCommand, _CreatesFile], ids=["shell_command", "builtin_open"])
@pytest.mark.parametrize("options", [[], ["-c"]], ids=["sat", "cnf"])
def test_a_mapping_file_that_would_run_code_is_refused_and_runs_nothing(work, protocol, make, options):
    marker = work / "marker"
    payload = make(f"touch {marker}") if make is _RunsCommand else make(str(marker))
    # Inside a dictionary too, where a careless check of the outer type would pass it.
    with open(work / "evil.pckl", "wb") as file:
        pickle.dump({"a": 1, "b": payload}, file, protocol=protocol)
    result = interpret(work, "s SATISFIABLE\nv 1 0\n", *options, mapping="evil.pckl")
    assert result.returncode == 1
    assert "Mapping file 'evil.pckl' is refused" in result.stderr
    assert not marker.exists()
    assert not (work / "out.txt").exists()


@pytest.mark.parametrize(
    "content, message",
    [
        (pickle.dumps([("a", 1)]), "does not hold a dictionary"),
        (pickle.dumps({"a": "1"}), "does not hold a dictionary"),
        (pickle.dumps({1: 1}), "does not hold a dictionary"),
        (pickle.dumps({"a": True}), "does not hold a dictionary"),
        (pickle.dumps({"a": 0}), "does not hold a dictionary"),
        (pickle.dumps({"a": 1.0}), "does not hold a dictionary"),
        (pickle.dumps({"a": 1}, protocol=pickle.HIGHEST_PROTOCOL)[:-4], "cannot be read"),
        (b"", "cannot be read"),
        (b"a -> 1\n", "cannot be read"),
    ],
    ids=["list", "text_values", "number_keys", "truth_values", "zero", "real_values", "truncated", "empty", "text"],
)
def test_a_mapping_file_without_a_mapping_is_refused_before_the_input_is_read(work, content, message):
    (work / "bad.pckl").write_bytes(content)
    result = interpret(work, "s SATISFIABLE\nv 1 0\n", mapping="bad.pckl")
    assert result.returncode == 1
    assert f"Mapping file 'bad.pckl' {message}" in result.stderr
    assert not (work / "out.txt").exists()


def test_a_missing_mapping_file_fails(work):
    result = interpret(work, "s SATISFIABLE\nv 1 0\n", mapping="missing.pckl")
    assert result.returncode == 1
    assert "FileNotFoundError" in result.stderr
    assert not (work / "out.txt").exists()


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_pickle_protocol_of_a_plain_mapping_is_read(work, protocol):
    mapping = {f"x[{i}, {j}]": 1 + i + 7 * j for i in range(7) for j in range(40)}
    mapping["_pbct_aux[0, 0, 0]"] = 2**40
    with open(work / "m.pckl", "wb") as file:
        pickle.dump(mapping, file, protocol=protocol)
    values = " ".join(str(-key if key == 1 else key) for key in mapping.values())
    result = interpret(work, f"s SATISFIABLE\nv {values} 0\n")
    assert result.returncode == 0, result.stderr
    written = json.loads((work / "out.txt").read_text())
    assert len(written) == 7 * 40 and written["x[0, 0]"] == 0 and written["x[6, 39]"] == 1


@pytest.mark.parametrize(
    "text, options, expected",
    [("s SATISFIABLE\nv 1 -2 3 0\n", [], '{\n  "a": 1,\n  "b": 0,\n  "c": 1\n}\n'), ("p cnf 3 1\n1 -2 0\n", ["-c"], "a ~b\n")],
    ids=["sat", "cnf"],
)
def test_an_output_that_is_no_regular_file_is_written_to_directly(work, text, options, expected):
    (work / "in.txt").write_text(text)
    result = run(work, "in.txt", "m.pckl", "/dev/stdout", *options)
    assert result.returncode == 0, result.stderr
    assert result.stdout == expected
