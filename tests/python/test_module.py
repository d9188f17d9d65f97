"""The module as the interpreter sees it: attributes, docstrings, the method
table's calling convention, the exported symbols and start-up."""
import os
import shutil
import subprocess
import sys

import pytest

import kelvo

ENCODER_DOC = (
    "Converts arbitrary object recursivly into JSON. Use ensure_ascii=false to output UTF-8. "
    "Pass in double_precision to alter the maximum digit precision of doubles. "
    "Set encode_html_chars=True to encode < > & as unicode escape sequences. "
    "Set escape_forward_slashes=False to prevent escaping / characters."
)
DECODER_DOC = (
    "Converts JSON as string to dict object structure. "
    "Use precise_float=True to use high precision float decoder."
)
DUMP_DOC = (
    "Converts arbitrary object recursively into JSON file. Use ensure_ascii=false to output UTF-8. "
    "Pass in double_precision to alter the maximum digit precision of doubles. "
    "Set encode_html_chars=True to encode < > & as unicode escape sequences. "
    "Set escape_forward_slashes=False to prevent escaping / characters."
)
LOAD_DOC = (
    "Converts JSON as file to dict object structure. "
    "Use precise_float=True to use high precision float decoder."
)

FUNCTION_NAMES = ("encode", "decode", "dumps", "loads", "dump", "load")


def test_version_and_module_doc():
    assert type(kelvo.__version__) is str
    assert kelvo.__version__ == "1.34"
    assert kelvo.__doc__ is None


@pytest.mark.parametrize(
    "name, doc",
    [
        ("encode", ENCODER_DOC),
        ("dumps", ENCODER_DOC),
        ("decode", DECODER_DOC),
        ("loads", DECODER_DOC),
        ("dump", DUMP_DOC),
        ("load", LOAD_DOC),
    ],
)
def test_docstrings(name, doc):
    assert getattr(kelvo, name).__doc__ == doc


def test_aliases_share_docstrings():
    assert kelvo.encode.__doc__ == kelvo.dumps.__doc__
    assert kelvo.decode.__doc__ == kelvo.loads.__doc__


def test_functions_are_builtins_with_their_names():
    public = sorted(name for name in dir(kelvo) if not name.startswith("_"))
    assert public == sorted(FUNCTION_NAMES)
    for name in FUNCTION_NAMES:
        function = getattr(kelvo, name)
        assert type(function).__name__ == "builtin_function_or_method"
        assert function.__name__ == name


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_functions_accept_keywords(name):
    # A function registered without keywords is refused by the interpreter
    # with "takes no keyword arguments" before it runs; ours run and judge
    # the keyword themselves.
    with pytest.raises(Exception) as info:
        getattr(kelvo, name)(no_such_keyword=1)
    assert "takes no keyword arguments" not in str(info.value)


def test_decoding_functions_take_keywords_by_name():
    assert kelvo.loads(obj="[1]", precise_float=True) == [1]
    assert kelvo.decode(obj=b"[1]", precise_float=False) == [1]


def test_module_file_name():
    assert kelvo.__file__.endswith("kelvo.so")


def test_only_the_initialiser_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    output = subprocess.run(
        [nm, "-D", "--defined-only", kelvo.__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    names = [line.split()[-1] for line in output.splitlines() if line.strip()]
    assert names == ["PyInit_kelvo"]


def _run_python(code):
    # A fresh interpreter without site, so that no .pth file imports
    # anything first; this one's path finds kelvo.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run(
        [sys.executable, "-S", "-c", code], capture_output=True, text=True, env=env, timeout=60
    )


def test_import_without_decimal():
    result = _run_python(
        "import sys\n"
        "sys.modules['decimal'] = None\n"
        "import kelvo\n"
        "assert 'decimal' not in sys.modules or sys.modules['decimal'] is None\n"
        "print(kelvo.__version__, kelvo.loads('[1, 2.5, \"x\"]'))\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "1.34 [1, 2.5, 'x']\n"


def test_import_without_datetime_raises_its_import_error():
    # The capsule's own ImportError, not a SystemError over a module that
    # was returned with an exception pending.
    result = _run_python(
        "import sys\n"
        "sys.modules['datetime'] = None\n"
        "try:\n"
        "    import kelvo\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, 'kelvo' in sys.modules)\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ImportError False\n"


def test_import_loads_decimal_and_datetime():
    result = _run_python(
        "import sys\n"
        "before = ('decimal' in sys.modules, 'datetime' in sys.modules)\n"
        "import kelvo\n"
        "print(before, ('decimal' in sys.modules, 'datetime' in sys.modules))\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "(False, False) (True, True)\n"


def test_each_module_object_has_its_own_state():
    # Importing again after the module has left sys.modules makes a second
    # module object with a state of its own; reloading runs nothing again;
    # the first module's functions keep working after it is gone from view.
    result = _run_python(
        "import decimal, gc, importlib, sys\n"
        "import kelvo\n"
        "first = kelvo.dumps\n"
        "del sys.modules['kelvo']\n"
        "import kelvo as second\n"
        "assert second is not kelvo and second.dumps is not first\n"
        "assert importlib.reload(second) is second\n"
        "del kelvo\n"
        "gc.collect()\n"
        "value = [decimal.Decimal('1.25')]\n"
        "print(first(value, sort_keys=True), second.dumps(value, indent=1).replace(chr(10), '|'))\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[1.25] [| 1.25|]\n"


# ---------------------------------------------------------------------------
# Introspection

ENCODE_SIGNATURE = ("(obj, ensure_ascii=True, double_precision=10, encode_html_chars=False, "
                    "escape_forward_slashes=False, sort_keys=False, indent=0, *, exact_floats=False)")
SIGNATURES = {
    "encode": ENCODE_SIGNATURE,
    "dumps": ENCODE_SIGNATURE,
    "dump": ("(obj, fp, /, *, ensure_ascii=True, double_precision=10, encode_html_chars=False, "
             "escape_forward_slashes=False, sort_keys=False, indent=0, exact_floats=False)"),
    "decode": "(obj, precise_float=False)",
    "loads": "(obj, precise_float=False)",
    "load": "(fp, /, *, precise_float=False)",
}


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_signatures(name):
    import inspect

    function = getattr(kelvo, name)
    signature = inspect.signature(function)
    assert str(signature) == SIGNATURES[name]
    # The module is the bound first parameter, hidden from the signature.
    assert function.__text_signature__ == "($module, " + SIGNATURES[name][1:]
    # The defaults are the values the call really applies when the option
    # is left out.
    defaults = {p.name: p.default for p in signature.parameters.values()
                if p.default is not inspect.Parameter.empty}
    if name in ("encode", "dumps"):
        value = {"b": "/\u00e9<", "a": 0.126}
        assert function(value, **defaults) == function(value)
    elif name in ("decode", "loads"):
        assert function("[0.3]", **defaults) == function("[0.3]")


class _Writer:
    def write(self, text):
        pass


class _Reader:
    def read(self):
        return b"1"


def _calls(name):
    """Every call of up to len+1 positional values and up to two keywords
    among the parameter names and two others, with values that no option
    refuses."""
    import itertools

    import inspect

    parameters = list(inspect.signature(getattr(kelvo, name)).parameters)
    first = {"dump": [1, _Writer()], "load": [_Reader()], "decode": ["1"], "loads": ["1"]}.get(name, [1])
    keywords = sorted(set(parameters) | {"obj", "fp", "x"})
    for count in range(len(parameters) + 2):
        positional = (first + [1] * count)[:count]
        for size in range(3):
            for chosen in itertools.combinations(keywords, size):
                yield positional, {k: (b"1" if k == "obj" else 1) for k in chosen}


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_signatures_accept_exactly_the_calls_the_functions_accept(name):
    # Binding to the signature succeeds exactly when the function gets past
    # its argument handling: the signature describes the parser, not a
    # hope of it.
    import inspect

    function = getattr(kelvo, name)
    signature = inspect.signature(function)
    checked = 0
    for positional, keywords in _calls(name):
        try:
            signature.bind(*positional, **keywords)
            binds = True
        except TypeError:
            binds = False
        try:
            function(*positional, **keywords)
            accepted = True
        except TypeError as error:
            accepted = False
            assert f"{name}()" in str(error), (positional, keywords, error)
        assert binds == accepted, (positional, keywords)
        checked += 1
    assert checked >= 40
