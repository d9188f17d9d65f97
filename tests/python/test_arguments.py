"""Argument handling of the six functions: every form a call may take, and
every TypeError (and conversion error) of a call that does not fit, with its
text and in the order the checks find them. The texts are the interpreter's
own for a parser that names the function; the wording of an unknown keyword
is the one thing that differs between 3.11/3.12 and 3.13."""
import io
import sys

import pytest

import kelvo

AFTER_313 = sys.version_info >= (3, 13)


def unknown(function, key, suggestion=None):
    if not AFTER_313:
        return f"'{key}' is an invalid keyword argument for {function}()"
    text = f"{function}() got an unexpected keyword argument '{key}'"
    return f"{text}. Did you mean '{suggestion}'?" if suggestion else text


class Raising:
    """An object whose truth test raises its own error."""

    def __init__(self, tag):
        self.tag = tag

    def __bool__(self):
        raise LookupError(self.tag)


class Index:
    """An int by __index__, as the "i" conversion accepts it."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Writer:
    def __init__(self):
        self.calls = []

    def write(self, text):
        self.calls.append(text)


class Reader:
    def __init__(self, text):
        self.text = text
        self.calls = 0

    def read(self):
        self.calls += 1
        return self.text


class NoFile:
    pass


class KeyName(str):
    """A keyword name that is not the interned str of the same text."""


def dynamic(name):
    # Built at run time, so not the interned object the module keeps: the
    # parser's comparison by address misses and the one by text must match.
    built = "".join(list(name))
    assert built == name and sys.intern(built) is not built
    return built


NINE_KEYWORDS = {f"k{i}": i for i in range(9)}
FLOAT_REFUSED = (TypeError, "'float' object cannot be interpreted as an integer")
STR_REFUSED = (TypeError, "'str' object cannot be interpreted as an integer")
TOO_BIG = (OverflowError, "signed integer is greater than maximum")
TOO_SMALL = (OverflowError, "signed integer is less than minimum")
NOT_LONG = (OverflowError, "Python int too large to convert to C long")


def encode_errors(f):
    """(args, kwargs, exception type, text) for encode and dumps named f."""
    return [
        ((), {}, TypeError, f"{f}() missing required argument 'obj' (pos 1)"),
        # obj is looked for first: a bad later option is not converted.
        ((), {"indent": 1.5}, TypeError, f"{f}() missing required argument 'obj' (pos 1)"),
        # exact_floats is keyword-only; eight values by position are one too
        # many, but only after the seven that fit have been converted.
        ((1, True, 10, False, False, False, 0, True), {}, TypeError,
         f"{f}() takes at most 7 positional arguments (8 given)"),
        ((1, True, 1.5, False, False, False, 0, True), {}, *FLOAT_REFUSED),
        # More values than parameters is found before anything else.
        ((1, True, 1.5, False, False, False, 0, True, 9), {}, TypeError,
         f"{f}() takes at most 8 arguments (9 given)"),
        ((1,), {"indent": 2, **dict(list(NINE_KEYWORDS.items())[:7])}, TypeError,
         f"{f}() takes at most 8 arguments (9 given)"),
        ((), NINE_KEYWORDS, TypeError, f"{f}() takes at most 8 keyword arguments (9 given)"),
        ((1,), {"obj": 2}, TypeError, f"argument for {f}() given by name ('obj') and position (1)"),
        ((1, True, 3), {"double_precision": 4}, TypeError,
         f"argument for {f}() given by name ('double_precision') and position (3)"),
        ((1,), {"sort_key": True}, TypeError, unknown(f, "sort_key", "sort_keys")),
        ((1,), {"exact_float": True}, TypeError, unknown(f, "exact_float", "exact_floats")),
        ((1,), {"x": True}, TypeError, unknown(f, "x")),
        ((1,), {"precise_float": True}, TypeError, unknown(f, "precise_float")),
        # A repeated parameter is reported before an unknown keyword,
        # whatever their order in the call.
        ((1,), {"x": 1, "obj": 2}, TypeError, f"argument for {f}() given by name ('obj') and position (1)"),
        # Values are converted as their parameters are reached, before
        # names are judged: the float is refused ahead of the unknown
        # keyword and of the repeated obj.
        ((1,), {"x": 1, "indent": 1.5}, *FLOAT_REFUSED),
        ((1,), {"obj": 2, "double_precision": 1.5}, *FLOAT_REFUSED),
        # double_precision comes before indent, whichever is written first.
        ((1,), {"indent": 1.5, "double_precision": "3"}, *STR_REFUSED),
        ((1, True, "3"), {}, *STR_REFUSED),
        # A value given by position is converted beside those by keyword, in
        # the parameters' order.
        ((1, True, "3"), {"indent": 1.5}, *STR_REFUSED),
        ((1, True, 3, False, False, False, 1.5), {"exact_floats": True}, *FLOAT_REFUSED),
        ((1,), {"double_precision": 2**31}, *TOO_BIG),
        ((1,), {"indent": -(2**31) - 1}, *TOO_SMALL),
        ((1,), {"indent": 2**64}, *NOT_LONG),
        ((1,), {"double_precision": Index(2**31)}, *TOO_BIG),
        ((1,), {"indent": None}, TypeError, "'NoneType' object cannot be interpreted as an integer"),
        # The truth tests come once the call has been parsed, in the order
        # ensure_ascii, encode_html_chars, escape_forward_slashes,
        # sort_keys, exact_floats.
        ((1,), {"ensure_ascii": Raising("e"), "indent": 1.5}, *FLOAT_REFUSED),
        ((1,), {"ensure_ascii": Raising("e"), "x": 1}, TypeError, unknown(f, "x")),
        ((1,), {"exact_floats": Raising("x"), "sort_keys": Raising("s"), "ensure_ascii": Raising("e")},
         LookupError, "e"),
        ((1,), {"exact_floats": Raising("x"), "sort_keys": Raising("s"), "escape_forward_slashes": Raising("f"),
                "encode_html_chars": Raising("h")}, LookupError, "h"),
        ((1,), {"exact_floats": Raising("x"), "sort_keys": Raising("s"), "escape_forward_slashes": Raising("f")},
         LookupError, "f"),
        ((1,), {"exact_floats": Raising("x"), "sort_keys": Raising("s")}, LookupError, "s"),
        ((1,), {"exact_floats": Raising("x")}, LookupError, "x"),
        ((1, Raising("e")), {}, LookupError, "e"),
    ]


def decode_errors(f):
    return [
        ((), {}, TypeError, f"{f}() missing required argument 'obj' (pos 1)"),
        ((), {"precise_float": True}, TypeError, f"{f}() missing required argument 'obj' (pos 1)"),
        (("1", True, 3), {}, TypeError, f"{f}() takes at most 2 arguments (3 given)"),
        (("1",), {"precise_float": True, "x": 1}, TypeError, f"{f}() takes at most 2 arguments (3 given)"),
        ((), {"a": 1, "b": 2, "c": 3}, TypeError, f"{f}() takes at most 2 keyword arguments (3 given)"),
        (("1",), {"obj": "2"}, TypeError, f"argument for {f}() given by name ('obj') and position (1)"),
        # The total is counted before a repetition is looked for.
        (("1", True), {"precise_float": True}, TypeError, f"{f}() takes at most 2 arguments (3 given)"),
        (("1",), {"precise": True}, TypeError, unknown(f, "precise")),
        (("1",), {"precise_flot": True}, TypeError, unknown(f, "precise_flot", "precise_float")),
        (("1",), {"indent": 2}, TypeError, unknown(f, "indent")),
        (("1",), {"precise_float": Raising("p")}, LookupError, "p"),
        (("1", Raising("p")), {}, LookupError, "p"),
        (("1",), {"precise_float": Raising("p"), "x": 1}, TypeError, f"{f}() takes at most 2 arguments (3 given)"),
        ((), {"precise_float": Raising("p"), "x": "1"}, TypeError, f"{f}() missing required argument 'obj' (pos 1)"),
        (("1",), {"x": Raising("p")}, TypeError, unknown(f, "x")),
        # The option is tested before the input's type.
        ((bytearray(b"1"),), {"precise_float": Raising("p")}, LookupError, "p"),
        ((bytearray(b"1"),), {}, TypeError, "Expected String or Unicode"),
        ((), {"obj": 5}, TypeError, "Expected String or Unicode"),
    ]


# For dump, `W` stands for a writer made fresh for each call.
DUMP_ERRORS = [
    ((1,), {}, TypeError, "dump() takes exactly 2 arguments (1 given)"),
    (("W",), {"fp": "W"}, TypeError, "dump() takes exactly 2 arguments (1 given)"),
    ((1, "W", 2), {}, TypeError, "dump() takes exactly 2 arguments (3 given)"),
    ((), {"obj": 1, "fp": "W"}, TypeError, "dump() takes exactly 2 arguments (0 given)"),
    # The file is judged before the keywords.
    ((1, NoFile()), {"x": 1}, TypeError, "expected file"),
    ((1, NoFile()), {"indent": 1.5}, TypeError, "expected file"),
    # The keywords are judged as encode's would be with the value alone in
    # obj's place, the file aside; so are the counts.
    ((1, "W"), {"obj": 1}, TypeError, "argument for dump() given by name ('obj') and position (1)"),
    ((1, "W"), {"fp": "W"}, TypeError, unknown("dump", "fp")),
    ((1, "W"), {"sort_key": True}, TypeError, unknown("dump", "sort_key", "sort_keys")),
    ((1, "W"), {"indent": 1.5}, *FLOAT_REFUSED),
    ((1, "W"), {"double_precision": 2**31}, *TOO_BIG),
    ((1, "W"), {"indent": 1, **dict(list(NINE_KEYWORDS.items())[:7])}, TypeError,
     "dump() takes at most 8 arguments (9 given)"),
    ((1, "W"), {"sort_keys": Raising("s"), "ensure_ascii": Raising("e")}, LookupError, "e"),
    ((1, "W"), {"exact_floats": Raising("x")}, LookupError, "x"),
]

# For load, `R` stands for a reader of b"[1]" made fresh for each call.
LOAD_ERRORS = [
    ((), {}, TypeError, "load() takes exactly 1 argument (0 given)"),
    ((), {"obj": "R"}, TypeError, "load() takes exactly 1 argument (0 given)"),
    (("R", True), {}, TypeError, "load() takes exactly 1 argument (2 given)"),
    (("R",), {"obj": b"[2]"}, TypeError, "argument for load() given by name ('obj') and position (1)"),
    (("R",), {"precise": True}, TypeError, unknown("load", "precise")),
    (("R",), {"precise_flot": True}, TypeError, unknown("load", "precise_flot", "precise_float")),
    (("R",), {"precise_float": True, "x": 1}, TypeError, "load() takes at most 2 arguments (3 given)"),
    (("R",), {"precise_float": Raising("p")}, LookupError, "p"),
    # The keywords are judged before the file.
    ((NoFile(),), {"x": 1}, TypeError, unknown("load", "x")),
    ((NoFile(),), {"precise_float": Raising("p")}, LookupError, "p"),
    ((NoFile(),), {"precise_float": True}, TypeError, "expected file"),
]

ERROR_CASES = (
    [("encode", *case) for case in encode_errors("encode")]
    + [("dumps", *case) for case in encode_errors("dumps")]
    + [("decode", *case) for case in decode_errors("decode")]
    + [("loads", *case) for case in decode_errors("loads")]
    + [("dump", *case) for case in DUMP_ERRORS]
    + [("load", *case) for case in LOAD_ERRORS]
)


def fill(values, stand_ins):
    return [stand_ins[v]() if isinstance(v, str) and v in stand_ins else v for v in values]


@pytest.mark.parametrize("name, args, kwargs, error, text", ERROR_CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(ERROR_CASES)])
def test_refused_calls(name, args, kwargs, error, text):
    files = []

    def writer():
        files.append(Writer())
        return files[-1]

    def reader():
        files.append(Reader(b"[1]"))
        return files[-1]

    stand_ins = {"W": writer, "R": reader}
    args = fill(args, stand_ins)
    kwargs = dict(zip(kwargs, fill(kwargs.values(), stand_ins)))
    with pytest.raises(error) as info:
        getattr(kelvo, name)(*args, **kwargs)
    assert type(info.value) is error
    assert str(info.value) == text
    # A refused call neither writes nor reads.
    for file in files:
        assert getattr(file, "calls") in ([], 0)


# A value whose text every encoding option changes, each in its own way.
VALUE = {"b": "/\u00e9<", "a": 0.126, "c": [1]}
OPTION_NAMES = ("ensure_ascii", "double_precision", "encode_html_chars", "escape_forward_slashes",
                "sort_keys", "indent")
DEFAULTS = (True, 10, False, False, False, 0)
CHANGED = (False, 2, True, True, True, 1)


def test_every_option_changes_the_value_text():
    # Otherwise the forms below could not tell one slot from another.
    plain = kelvo.dumps(VALUE)
    texts = {kelvo.dumps(VALUE, **{name: value}) for name, value in zip(OPTION_NAMES, CHANGED)}
    assert plain not in texts and len(texts) == len(OPTION_NAMES)


def encode_forms():
    """(args, kwargs, the same options by keyword) for every accepted form."""
    forms = [((VALUE,), {}, {}), ((), {"obj": VALUE}, {})]
    for slot, name in enumerate(OPTION_NAMES):
        # By position (the slots before it at their defaults), by name, and
        # by name with obj by name too.
        args = (VALUE, *DEFAULTS[:slot], CHANGED[slot])
        forms.append((args, {}, {name: CHANGED[slot]}))
        forms.append(((VALUE,), {name: CHANGED[slot]}, {name: CHANGED[slot]}))
        forms.append(((), {name: CHANGED[slot], "obj": VALUE}, {name: CHANGED[slot]}))
        # The first `slot` options by position, the rest by name.
        changed = dict(zip(OPTION_NAMES, CHANGED))
        forms.append(((VALUE, *CHANGED[:slot]), dict(list(changed.items())[slot:]), changed))
    everything = dict(zip(OPTION_NAMES, CHANGED))
    forms.append(((VALUE, *CHANGED), {}, everything))
    forms.append(((), dict(reversed([("obj", VALUE), *everything.items()])), everything))
    forms.append(((VALUE,), {dynamic(name): value for name, value in everything.items()}, everything))
    forms.append(((VALUE,), {KeyName(name): value for name, value in everything.items()}, everything))
    # exact_floats is accepted by name alone, beside any other form.
    forms.append(((VALUE, *CHANGED), {"exact_floats": False}, everything))
    forms.append(((), {"exact_floats": 0, "obj": VALUE, "indent": Index(1)}, {"indent": 1}))
    forms.append(((VALUE,), {dynamic("exact_floats"): None}, {}))
    return forms


def expected_text(options):
    # Built from the options by name on a separate path: one keyword at a
    # time into a fresh dict, so a mapping fault in the forms shows.
    return kelvo.dumps(VALUE, **dict(options))


@pytest.mark.parametrize("name", ["encode", "dumps"])
@pytest.mark.parametrize("args, kwargs, options", encode_forms())
def test_encode_forms(name, args, kwargs, options):
    assert getattr(kelvo, name)(*args, **kwargs) == expected_text(options)


@pytest.mark.parametrize("kwargs, options", [(k, o) for a, k, o in encode_forms() if a == (VALUE,)])
def test_dump_forms(kwargs, options):
    # dump takes the value and the file by position, the options by name.
    out = Writer()
    assert kelvo.dump(VALUE, out, **kwargs) is None
    assert out.calls == [expected_text(options)]


def test_positional_options_are_the_keywords_in_order():
    # Seven values by position against the same by name: each position is
    # the option the signature lists there.
    for slot in range(len(OPTION_NAMES)):
        args = list(DEFAULTS)
        args[slot] = CHANGED[slot]
        assert kelvo.dumps(VALUE, *args) == kelvo.dumps(VALUE, **{OPTION_NAMES[slot]: CHANGED[slot]})
        assert kelvo.dumps(VALUE, *args) != kelvo.dumps(VALUE)


# Around the edges of one internal digit of an int and of a C int: an exact
# int is read in place, an int by __index__ through the interpreter.
INT_OPTION_VALUES = [-(2**31), -(2**30) - 1, -(2**30), -1, 0, 1, 9, 15, 16, 2**30 - 1, 2**30, 2**31 - 1]


@pytest.mark.parametrize("number", INT_OPTION_VALUES)
def test_int_options_read_alike_by_either_conversion(number):
    value = [1 / 3, 2.5e-7]
    for form in (lambda n: {"double_precision": n}, lambda n: {"double_precision": n, "sort_keys": False}):
        assert kelvo.dumps(value, **form(number)) == kelvo.dumps(value, **form(Index(number)))
    assert kelvo.dumps(value, 1, number) == kelvo.dumps(value, 1, Index(number))
    if -(2**30) <= number <= 3:
        assert kelvo.dumps(value, indent=number) == kelvo.dumps(value, indent=Index(number))


DECODE_FORMS = [
    (("[0.3]",), {}, False),
    (("[0.3]", True), {}, True),
    (("[0.3]", 0), {}, False),
    ((), {"obj": "[0.3]"}, False),
    (("[0.3]",), {"precise_float": True}, True),
    ((), {"precise_float": 1, "obj": b"[0.3]"}, True),
    ((b"[0.3]",), {dynamic("precise_float"): True}, True),
    ((), {KeyName("obj"): b"[0.3]", KeyName("precise_float"): "yes"}, True),
    ((b"[0.3]",), {"precise_float": None}, False),
]


@pytest.mark.parametrize("name", ["decode", "loads"])
@pytest.mark.parametrize("args, kwargs, precise", DECODE_FORMS)
def test_decode_forms(name, args, kwargs, precise):
    result = getattr(kelvo, name)(*args, **kwargs)
    assert result == ([0.3] if precise else [0.30000000000000004])


@pytest.mark.parametrize("kwargs, precise", [
    ({}, False),
    ({"precise_float": True}, True),
    ({"precise_float": 0}, False),
    ({dynamic("precise_float"): True}, True),
    ({KeyName("precise_float"): True}, True),
])
@pytest.mark.parametrize("text", [b"[0.3]", "[0.3]"])
def test_load_forms(kwargs, precise, text):
    reader = Reader(text)
    result = kelvo.load(reader, **kwargs)
    assert result == ([0.3] if precise else [0.30000000000000004])
    assert reader.calls == 1


def test_dump_writes_once_with_every_option_by_name():
    out = io.StringIO()
    options = dict(zip(OPTION_NAMES, CHANGED))
    kelvo.dump(VALUE, out, exact_floats=False, **options)
    assert out.getvalue() == kelvo.dumps(VALUE, *CHANGED)


LEAK_CASES = [case for case in ERROR_CASES if case[0] in ("dumps", "loads", "dump", "load")]


@pytest.mark.parametrize("name, args, kwargs, error, text", LEAK_CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(LEAK_CASES)])
def test_refused_calls_leave_nothing_behind(name, args, kwargs, error, text):
    # Every way out of the argument handling, the interpreter's own parser
    # asked for a text among them, releases what it made and leaves the
    # arguments' counts as they were.
    import functools

    from leakcheck import assert_no_leak

    stand_ins = {"W": Writer, "R": lambda: Reader(b"[1]")}
    args = fill(args, stand_ins)
    kwargs = dict(zip(kwargs, fill(kwargs.values(), stand_ins)))
    # Bound into the call, with the objects of this test's own as witnesses:
    # small ints, True and the like are shared all over the interpreter.
    call = functools.partial(getattr(kelvo, name), *args, **kwargs)
    own = tuple(v for v in (*args, *kwargs.values()) if isinstance(v, (Writer, Reader, NoFile, Raising, Index)))
    # The interpreter's exception and attribute machinery takes some
    # thousands of calls to settle (as much for dump's "expected file",
    # which no argument handling reaches): 3.13 still gave up some dozens
    # of blocks over the thousand calls after the first two thousand.
    assert_no_leak(call, rounds=200, warmup=4000, raises=error, refs=own)
