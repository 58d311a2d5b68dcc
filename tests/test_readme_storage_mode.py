"""The README's storage-mode walk-through runs as written and prints what it shows."""

import ast
import importlib.metadata
import itertools
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
HEADING = "## Storage mode, end to end"


def readme_section():
    with open(README, encoding="utf-8") as file:
        text = file.read()
    assert HEADING in text, "the README has no storage-mode section"
    section = text.split(HEADING, 1)[1]
    return section.split("\n## ", 1)[0]


def fenced_blocks(section):
    """(language, body) of each fenced block, in order."""
    return re.findall(r"^```(\w*)\n(.*?)^```$", section, flags=re.M | re.S)


@pytest.fixture
def walkthrough(workdir, capsys):
    """Runs the section's code block; its names and its printed lines, beside the shown ones."""
    blocks = fenced_blocks(readme_section())
    assert [language for language, _ in blocks] == ["python", ""]
    (_, code), (_, shown) = blocks
    names = {"__name__": "__readme__"}
    exec(compile(code, "README.md", "exec"), names)
    return names, capsys.readouterr().out.splitlines(), shown.splitlines()


def test_the_walkthrough_prints_what_the_readme_shows_and_writes_no_file(walkthrough, workdir):
    _, printed, shown = walkthrough
    assert printed == shown
    assert os.listdir(workdir) == []


def test_the_stored_clauses_have_exactly_the_seating_the_walkthrough_prints(walkthrough):
    names, printed, _ = walkthrough
    storage, model = names["storage"], names["model"]
    assert storage is model.cnf_storage()
    mapping = model.var_mapping().get_var_map()
    clauses = storage.get_hard_clauses()
    count = storage.max_variable()
    assert sorted(mapping.values()) == list(range(1, count + 1)), "no auxiliaries in this model"

    def satisfied(bits):
        return all(any((lit > 0) == bits[abs(lit) - 1] for lit in clause) for clause in clauses)

    models = [bits for bits in itertools.product([False, True], repeat=count) if satisfied(bits)]
    # Guest 1 takes chair 2; guest 0 may not take chair 0, so chair 1; guest 2 is left chair 0.
    assert len(models) == 1
    seated = sorted(name for name, number in mapping.items() if models[0][number - 1])
    assert seated == ["x[0, 1]", "x[1, 2]", "x[2, 0]"]
    assert printed[-1] == repr(seated)
    assert names["values"] == {name: models[0][number - 1] for name, number in mapping.items()}


def test_every_module_the_walkthrough_imports_comes_with_the_first_command_or_is_named_beside_it():
    # The first command installs the package with its own requirements only
    # (no extra); whatever else the walk-through needs, its text must say how
    # to install.
    with open(README, encoding="utf-8") as file:
        commands = [line.strip() for line in file if line.startswith("    apt-get ")]
    assert "pip install -e . " in commands[0]
    section = readme_section()
    (_, code), _ = fenced_blocks(section)
    modules = set()
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Import):
            modules.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            modules.add(node.module.split(".")[0])
    own = set(os.listdir(os.path.join(ROOT, "src")))
    required = {re.split(r"[<>=!; ]", r)[0] for r in importlib.metadata.requires("vorn_encoder")
                if "extra ==" not in r}
    distributions = importlib.metadata.packages_distributions()
    for module in sorted(modules - own):
        for distribution in distributions[module]:
            assert distribution in required or "pip install " + distribution in section, module
