"""The benchmark's own judgement: a wrong result or a crash must never pass
as a figure, and one crash must not end the run."""

import importlib.util
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench" / "bench.py"


@pytest.fixture(scope="module")
def bench():
    spec = importlib.util.spec_from_file_location("bench_under_test", BENCH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def nested(depth, leaf):
    value = leaf
    for level in range(depth):
        value = {"a": value} if level % 2 else [value]
    return value


CHECKS = [
    # op, result, reference, exact, sound
    ("loads", {"a": [1, 2.5, "x", None]}, {"a": [1, 2.5, "x", None]}, True, True),
    ("loads", {"b": 2, "a": 1}, {"a": 1, "b": 2}, True, True),
    ("loads", 1.0, 1, False, False),
    ("loads", True, 1, False, False),
    ("loads", [None], [False], False, False),
    ("loads", [1, 2], [1, 2, 3], False, False),
    ("loads", {"a": 1}, {"a": 1, "b": 1}, False, False),
    ("loads", "y", "x", False, False),
    ("loads", [1.0000000000001], [1.0], False, True),
    ("loads", [1.0000000000001], [1.0], True, False),
    ("loads", -0.0, 0.0, True, False),
    ("loads", nested(900, 1), nested(900, 1), True, True),
    ("loads", nested(900, 1), nested(900, 2), False, False),
    ("dumps", '{"a":1}', {"a": 1}, True, True),
    ("dumps", b'{"a":1}', {"a": 1}, True, True),
    ("dumps", '{"a":1,"b":2}', {"b": 2, "a": 1}, True, True),
    ("dumps", '{"a":1.0}', {"a": 1}, False, False),
    ("dumps", '{"a":0.1000000001}', {"a": 0.1}, False, True),
    ("dumps", '{"a":0.1000000001}', {"a": 0.1}, True, False),
    ("dumps", '{"a":1', {"a": 1}, False, False),
    ("dumps", 17, 17, False, False),
]


@pytest.mark.parametrize("op, result, reference, exact, sound", CHECKS)
def test_check_against_json(bench, op, result, reference, exact, sound):
    problem = bench.checkResult(op, result, bench.Input(reference=reference), exact)
    assert (problem == "") == sound, problem


def smallRun(bench, results):
    cell = {"cid": "small|loads|loads(b'1')|ns", "table": "small", "section": "loads",
            "row": "loads(b'1')", "column": "ns", "op": "loads", "unit": "ns", "results": results}
    return {"meta": {"python": "3.x"}, "cells": [cell], "memory": []}


def timing(median, problem=""):
    return {"median": median, "min": median, "max": median, "number": 1, "problem": problem}


@pytest.mark.parametrize("kelvo, peer, verdict", [
    (timing(1e-7), timing(2e-7), "PASS"),
    (timing(3e-7), timing(2e-7), "FAIL"),
    (timing(1e-7, "result differs from json.loads at $: 'y' vs 'x'"), timing(2e-7), "FAIL"),
    ({"error": "crashed (SIGKILL)"}, timing(2e-7), "FAIL"),
    (timing(1e-7), timing(5e-8, "wrong"), "FAIL"),  # a wrong peer is no peer: nothing to beat
])
def test_small_call_verdicts(bench, kelvo, peer, verdict):
    lines = bench.targetLines(smallRun(bench, {"kelvo": kelvo, "orjson": peer}))
    assert len(lines) == 1 and lines[0].startswith(verdict + " Python 3.x: small loads(b'1')"), lines


def test_keyword_verdict_takes_the_slowest_and_skips_absent_options(bench):
    lines = bench.targetLines(smallRun(bench, {
        "kelvo": timing(1e-7), "orjson": timing(2e-7),
        "kelvo precise_float=False": timing(3e-7),
        "kelvo exact_floats=False": {"na": "kelvo has no such option"}}))
    assert lines[0].startswith("PASS")
    assert lines[1].startswith("FAIL") and "slowest (precise_float=False) 0.67x" in lines[1]
    assert "not in kelvo: exact_floats=False" in lines[1]


FAKE_KELVO = """
    import json, os, signal
    __version__ = "fake"
    def loads(s, precise_float=False):
        if s == b"1":
            os.kill(os.getpid(), signal.SIGKILL)  # no handler (ASan, faulthandler) can turn it into an exit
        if s == b'"x"':
            return "y"
        return json.loads(s)
    def dumps(v, **kw):
        return json.dumps(v)
"""


def test_a_crash_fails_its_cells_and_the_run_goes_on(tmp_path):
    (tmp_path / "kelvo.py").write_text(textwrap.dedent(FAKE_KELVO))
    out = tmp_path / "run.json"
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    proc = subprocess.run([sys.executable, str(BENCH), "--table", "small", "--only", "loads", "--lib", "json",
                           "--samples", "1", "--target-ms", "1", "--json", str(out)],
                          capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    cells = {c["row"]: c["results"] for c in json.loads(out.read_text())["runs"][0]["cells"]}
    assert cells["loads(b'1')"]["kelvo"] == {"error": "crashed (SIGKILL)"}
    assert cells["loads(b'1')"]["kelvo precise_float=False"] == {"error": "crashed (SIGKILL)"}
    assert "'y' vs 'x'" in cells["""loads(b'"x"')"""]["kelvo"]["problem"]
    for row in ("loads(b'[]')", "loads('[]')"):  # before and after the crash
        assert cells[row]["kelvo"]["median"] > 0 and not cells[row]["kelvo"]["problem"]
    verdicts = [line for line in proc.stdout.splitlines() if line.startswith(("PASS", "FAIL"))]
    assert any(line.startswith("FAIL") and "loads(b'1'): no figure: crashed" in line for line in verdicts)
    assert any(line.startswith("FAIL") and """loads(b'"x"'): its result failed""" in line for line in verdicts)
