"""Counting which dump jobs the compiled path takes (its output is the evaluator's, so only a
count tells the two paths apart)."""

from vorn_encoder.core import _compiled_dump


def count_compiled_jobs(monkeypatch, counts):
    """Tallies in counts["taken"] and counts["declined"] the jobs the compiled path is offered."""
    real = _compiled_dump.try_dump

    def spy(a):
        result = real(a)
        counts["taken" if result is not None else "declined"] += 1
        return result

    monkeypatch.setattr(_compiled_dump, "try_dump", spy)
