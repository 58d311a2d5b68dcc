"""A signal at any line of a build ends it cleanly, and frees the name at once.

`signal_builds` stops one small file-mode build (hard constraints, a target,
the mapping file) with SIGTERM or SIGINT at the K-th line event of the
package's own code, for every K along the build's path, each in a forked
copy of one process. Every stopped build must end as the signal asks (by
SIGTERM, or with KeyboardInterrupt in the caller), within a time that only a
hang exceeds; leave nothing behind; and let the next build of the name run
to its end at once, in a fresh process and in the one that was interrupted.
"""

import json
import os
import subprocess
import sys

import pytest

import signal_builds

SCRIPT = os.path.abspath(signal_builds.__file__)
# processes that share the values of K
SHARES = 2

# What a stopped build may leave: the lock file when it had not taken the
# lock yet (it may be another build's; the next build removes it).
NOT_YET_TAKEN = {"m_build.lock"}


def run(folder, *args):
    return subprocess.Popen([sys.executable, SCRIPT, str(folder), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def path_length(folder, where):
    process = run(folder, "count", where)
    out, err = process.communicate(timeout=60)
    assert process.returncode == 0, err
    return int(out)


def faults(report, signame):
    """What is wrong with one stopped build, as text (empty: nothing)."""
    stop, left = report["stop"], set(report["left"])
    found = []
    ended_by_it = "signal 15" if signame == "TERM" else "interrupted"
    if stop not in (ended_by_it, "completed"):
        found.append("ended: " + stop)
    part_files = {name for name in left if name == "tmp" or name.startswith("tmp/")}
    if signame == "TERM" and report["handler"] is False:
        # outside the writes SIGTERM ends the process at once: the model's
        # part files stay, as documented; nothing else can exist then
        left -= part_files
    if left - NOT_YET_TAKEN:
        found.append("left: " + ", ".join(sorted(left)))
    for build in ("again", "next"):
        if build in report:
            beside = set(report[build][1:]) - (part_files if build == "next" else set())
            if report[build][0] != "completed" or beside:
                found.append(build + " build: " + " ".join(report[build]))
    return found


@pytest.mark.parametrize("where", ["alone", "search"])
@pytest.mark.parametrize("signame", ["TERM", "INT"])
def test_a_signal_at_any_line_of_a_build_ends_it_and_leaves_the_name_free(tmp_path, signame, where):
    lines = path_length(tmp_path / "count", where)
    assert lines > 500  # the whole build, lock and pair included
    # one past the end too: the build completes untouched
    values = list(range(1, lines + 2))
    processes = [run(tmp_path / str(share), signame, where, *map(str, values[share::SHARES]))
                 for share in range(SHARES)]
    reports, errors = [], []
    for process in processes:
        out, err = process.communicate(timeout=600)
        errors.append(err)
        reports.extend(json.loads(line) for line in out.splitlines())
    found = {report["k"]: faults(report, signame) for report in reports}
    wrong = {k: what for k, what in sorted(found.items()) if what}
    assert not wrong, "{} of {} lines: {}".format(len(wrong), lines, list(wrong.items())[:10])
    assert sorted(found) == values, "the stopping gave up: " + "".join(errors)[-2000:]
    # past the end of the path no signal is sent: the build is the same one
    assert [r["stop"] for r in reports if r["k"] == lines + 1] == ["completed"]
