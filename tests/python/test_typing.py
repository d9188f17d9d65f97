"""The kelvo-stubs package: mypy accepts correct calls, rejects wrong ones, and
the stub agrees with the extension it describes."""

import ast
import io
import os
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
STUB = REPO / "stubs" / "kelvo-stubs" / "__init__.pyi"

# Every call a user might write, with the result types the stub promises.
GOOD_USER_FILE = """\
import io
from typing import Any, assert_type

import kelvo

value: Any = {"a": [1, 2.5, "x/y"]}
assert_type(kelvo.__version__, str)
assert_type(kelvo.encode(value), str)
assert_type(kelvo.dumps(value), str)
assert_type(
    kelvo.dumps(obj=value, ensure_ascii=False, double_precision=15, encode_html_chars=True,
                escape_forward_slashes=True, sort_keys=True, indent=2, exact_floats=True),
    str,
)
assert_type(kelvo.encode(value, True, 10, False, False, False, 0), str)
assert_type(kelvo.encode(value, True, 10, False, False, False, 0, exact_floats=True), str)

out = io.StringIO()
kelvo.dump(value, out)
kelvo.dump(value, out, ensure_ascii=False, double_precision=3, encode_html_chars=True,
           escape_forward_slashes=True, sort_keys=True, indent=4, exact_floats=True)

assert_type(kelvo.decode("[1]"), Any)
assert_type(kelvo.loads(b"[1]"), Any)
assert_type(kelvo.loads(obj="0.3", precise_float=True), Any)
assert_type(kelvo.decode("0.3", True), Any)
assert_type(kelvo.load(io.StringIO("[1]")), Any)
assert_type(kelvo.load(io.BytesIO(b"[1]"), precise_float=True), Any)
with open(__file__, "rb") as handle:
    kelvo.load(handle)
"""

# Each line marked "# wrong" is a call that fails at run time too; mypy must
# report every one of them, and nothing else.
BAD_USER_FILE = """\
import io

import kelvo

kelvo.dumps([1], indnet=2)  # wrong: misspelt keyword
kelvo.encode([1], double_precision=1.5)  # wrong: float precision
kelvo.dumps([1], True, 10, False, False, False, 0, 1)  # wrong: too many arguments
kelvo.encode([1], exact_float=True)  # wrong: misspelt keyword
kelvo.dump(obj=[1], fp=io.StringIO())  # wrong: obj and fp are positional-only
kelvo.dump([1], io.StringIO(), True)  # wrong: options of dump are keyword-only
kelvo.dump([1], io.BytesIO())  # wrong: dump writes str
kelvo.dump([1])  # wrong: no file
kelvo.loads(1)  # wrong: not str or bytes
kelvo.decode("1", precise=True)  # wrong: misspelt keyword
kelvo.load(io.StringIO("1"), True)  # wrong: precise_float is keyword-only
kelvo.load(fp=io.StringIO("1"))  # wrong: fp is positional-only
kelvo.load("data.json")  # wrong: a path is not a file
size: int = kelvo.dumps(1)  # wrong: dumps gives str
kelvo.__version__ + 1  # wrong: the version is a str
"""


@pytest.fixture(scope="module")
def mypyRun(tmp_path_factory):
    pytest.importorskip("mypy")
    root = tmp_path_factory.mktemp("typing")
    # mypy finds "-stubs" packages only in site-packages, so MYPYPATH gets a
    # directory in which the source tree's stub package appears as "kelvo".
    searchPath = root / "stubpath"
    searchPath.mkdir()
    (searchPath / "kelvo").symlink_to(STUB.parent, target_is_directory=True)
    env = dict(os.environ, MYPYPATH=str(searchPath))

    def run(source):
        userFile = root / "user.py"
        userFile.write_text(source)
        result = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
             "--hide-error-context", "--no-pretty", "--config-file", os.devnull,
             "--cache-dir", str(root / "cache"), str(userFile)],
            cwd=root, env=env, capture_output=True, text=True, timeout=300,
        )
        return result

    return run


def test_mypy_accepts_every_function(mypyRun):
    result = mypyRun(GOOD_USER_FILE)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_rejects_wrong_calls(mypyRun):
    result = mypyRun(BAD_USER_FILE)
    assert result.returncode == 1, result.stdout + result.stderr
    errorLines = {
        int(line.split(":")[1])
        for line in result.stdout.splitlines()
        if ": error:" in line
    }
    wrongLines = {
        number
        for number, line in enumerate(BAD_USER_FILE.splitlines(), start=1)
        if "# wrong" in line
    }
    assert errorLines == wrongLines, result.stdout


def stubFunctions():
    """name -> list of (kind, name, default) read from the stub's source."""
    functions = {}
    for node in ast.parse(STUB.read_text()).body:
        if not isinstance(node, ast.FunctionDef):
            continue
        arguments = node.args
        parameters = []
        positional = arguments.posonlyargs + arguments.args
        defaults = [None] * (len(positional) - len(arguments.defaults)) + arguments.defaults
        for index, (argument, default) in enumerate(zip(positional, defaults)):
            kind = "positional" if index < len(arguments.posonlyargs) else "either"
            parameters.append((kind, argument.arg, default))
        for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults):
            parameters.append(("keyword", argument.arg, default))
        functions[node.name] = [
            (kind, name, None if default is None else ast.literal_eval(default))
            for kind, name, default in parameters
        ]
    return functions


# A value and a text on which every option changes the result, so that a wrong
# default in the stub shows as a different output.
SAMPLE_VALUE = {"b": "\u00e9 </> &", "a": [0.1234567890123456789, 2]}
SAMPLE_TEXT = "[0.3, 0.1234567890123456789]"


def explicitArguments(parameters, values):
    """Split the stub's parameters into positional values and keyword options,
    every option given its stub default."""
    positional = [values[name] for kind, name, _ in parameters if kind == "positional"]
    keywords = {name: values.get(name, default)
                for kind, name, default in parameters if kind != "positional"}
    return positional, keywords


@pytest.mark.parametrize("name", ["encode", "dumps"])
def test_encoder_keywords_and_defaults_match_the_stub(name):
    kelvo = pytest.importorskip("kelvo")
    function = getattr(kelvo, name)
    positional, keywords = explicitArguments(stubFunctions()[name], {"obj": SAMPLE_VALUE})
    assert function(*positional, **keywords) == function(SAMPLE_VALUE)


@pytest.mark.parametrize("name", ["decode", "loads"])
def test_decoder_keywords_and_defaults_match_the_stub(name):
    kelvo = pytest.importorskip("kelvo")
    function = getattr(kelvo, name)
    positional, keywords = explicitArguments(stubFunctions()[name], {"obj": SAMPLE_TEXT})
    assert function(*positional, **keywords) == function(SAMPLE_TEXT)


def test_dump_keywords_defaults_and_positional_only_match_the_stub():
    kelvo = pytest.importorskip("kelvo")
    parameters = stubFunctions()["dump"]
    withDefaults, plain = io.StringIO(), io.StringIO()
    positional, keywords = explicitArguments(parameters, {"obj": SAMPLE_VALUE, "fp": withDefaults})
    kelvo.dump(*positional, **keywords)
    kelvo.dump(SAMPLE_VALUE, plain)
    assert withDefaults.getvalue() == plain.getvalue() == kelvo.dumps(SAMPLE_VALUE)
    with pytest.raises(TypeError):
        kelvo.dump(obj=SAMPLE_VALUE, fp=io.StringIO())


def test_load_keywords_defaults_and_positional_only_match_the_stub():
    kelvo = pytest.importorskip("kelvo")
    parameters = stubFunctions()["load"]
    positional, keywords = explicitArguments(parameters, {"fp": io.StringIO(SAMPLE_TEXT)})
    assert kelvo.load(*positional, **keywords) == kelvo.loads(SAMPLE_TEXT)
    with pytest.raises(TypeError):
        kelvo.load(fp=io.StringIO(SAMPLE_TEXT))


def test_stubtest_finds_no_difference_from_the_runtime(tmp_path):
    pytest.importorskip("mypy")
    pytest.importorskip("kelvo")
    searchPath = tmp_path / "stubpath"
    searchPath.mkdir()
    (searchPath / "kelvo").symlink_to(STUB.parent, target_is_directory=True)
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "kelvo", "--mypy-config-file", str(config)],
        cwd=tmp_path, env=dict(os.environ, MYPYPATH=str(searchPath)),
        capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
