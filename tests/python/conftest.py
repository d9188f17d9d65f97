"""Shared fixtures of the module tests: corpus files, bytes/str inputs, a
decimal-comma locale, and failing allocations."""
import contextlib
import locale
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

try:
    import _testcapi
except ImportError:  # interpreters built without the test modules
    _testcapi = None

# The corpus files are part of the repository (corpus/ at its top).
CORPUS_DIR = pathlib.Path(__file__).resolve().parents[2] / "corpus"
CORPUS_NAMES = ("twitter", "citm_catalog", "canada")

_corpus_cache = {}


def read_corpus(name):
    """The bytes of corpus file `name` (without .json)."""
    if name not in _corpus_cache:
        path = CORPUS_DIR / f"{name}.json"
        if not path.is_file():
            pytest.fail(f"corpus file {path} not found: the tests run from a whole checkout")
        _corpus_cache[name] = path.read_bytes()
    return _corpus_cache[name]


@contextlib.contextmanager
def failing_allocation(index):
    """Fails the index-th allocation of the interpreter inside the block
    (_testcapi.set_nomemory) and no other thread runs meanwhile.

    The hook counts the allocations of every thread: a thread of pytest-xdist
    that wakes to read the worker's next orders would meet the failure meant
    for the code under test, die, and leave the worker deaf. Within a long
    switch interval the interpreter is not handed over unless this thread
    blocks, and the code under test does not.
    """
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e4)
    # A thread already waiting for the interpreter (asking for it under the
    # short interval) gets it now, before the hook is set.
    time.sleep(0)
    _testcapi.set_nomemory(index, index + 1)
    try:
        yield
    finally:
        _testcapi.remove_mem_hooks()
        sys.setswitchinterval(previous)


@pytest.fixture(params=["bytes", "str"])
def as_input(request):
    """Turns a str text into the input kind under test (bytes as UTF-8)."""
    if request.param == "bytes":
        return lambda text: text.encode("utf-8") if isinstance(text, str) else text
    return lambda text: text.decode("utf-8") if isinstance(text, bytes) else text


DECIMAL_COMMA_LOCALE = "de_DE.UTF-8"


def _build_locale(directory):
    """Compiles de_DE.UTF-8 into `directory`; True when it worked."""
    localedef = shutil.which("localedef")
    if localedef is None:
        return False
    subprocess.run(
        [localedef, "-i", "de_DE", "-f", "UTF-8", str(directory / DECIMAL_COMMA_LOCALE)],
        capture_output=True,
        check=False,
    )
    # localedef exits 1 for mere warnings, so judge by the result.
    return (directory / DECIMAL_COMMA_LOCALE).is_dir()


@pytest.fixture
def decimal_comma_locale(tmp_path_factory):
    """Sets LC_NUMERIC to de_DE.UTF-8 (decimal point ',') for one test.

    When the system lacks the locale it is compiled into a temporary
    directory named by LOCPATH, which glibc reads on every setlocale. Skips
    when neither works; restores the previous locale and LOCPATH afterwards.
    """
    previous = locale.setlocale(locale.LC_NUMERIC)
    previous_locpath = os.environ.get("LOCPATH")
    try:
        locale.setlocale(locale.LC_NUMERIC, DECIMAL_COMMA_LOCALE)
    except locale.Error:
        directory = tmp_path_factory.mktemp("locale")
        if not _build_locale(directory):
            pytest.skip(f"locale {DECIMAL_COMMA_LOCALE} cannot be built")
        os.environ["LOCPATH"] = str(directory)
        try:
            locale.setlocale(locale.LC_NUMERIC, DECIMAL_COMMA_LOCALE)
        except locale.Error:
            _restore_locpath(previous_locpath)
            pytest.skip(f"locale {DECIMAL_COMMA_LOCALE} cannot be set")
    try:
        assert locale.localeconv()["decimal_point"] == ","
        yield DECIMAL_COMMA_LOCALE
    finally:
        locale.setlocale(locale.LC_NUMERIC, previous)
        _restore_locpath(previous_locpath)


def _restore_locpath(value):
    if value is None:
        os.environ.pop("LOCPATH", None)
    else:
        os.environ["LOCPATH"] = value
