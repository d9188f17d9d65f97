"""Every decoding path releases what it made: successes of every value type,
each engine message, each TypeError and each load failure, failing builders
and failing allocations."""
import functools
import io
import json

import pytest

import kelvo
from leakcheck import assert_no_leak
from test_decode import (
    ERRORS,
    PRECISE_ERRORS,
    RaisingTruth,
    TruthError,
    _decode_with_failing_allocation,
    _error_params,
    _testcapi,
)

SINGLETONS = (True, False, None)


class Source:
    """A file whose read returns `result`, or raises a new `error_type`; it
    records nothing, so that it allocates nothing that stays."""

    def __init__(self, result=None, error_type=None):
        self.result = result
        self.error_type = error_type

    def read(self):
        if self.error_type is not None:
            raise self.error_type("gone")
        return self.result

DOCUMENTS = [
    "true",
    "false",
    "null",
    "0",
    "-2147483648",
    "9223372036854775807",
    "18446744073709551615",
    "[0.3, -0.0, 1e300, 5e-324]",
    '"ascii"',
    '"\u00e9\u00e9"',
    '"\u20ac\u20ac"',
    '"\U0001F600\U0001F600"',
    '"\\ud83d\\ude00\\u0000"',
    '"' + "z" * 40000 + '"',
    '"' + "\u00e9" * 40000 + '"',  # grows the scratch array
    '[1, "two", [3.5, {"four": null}], true, false, {}, []]',
    '{"a": 1, "a": [2], "b": {"c": "d"}}',
    json.dumps({f"k{i}": list(range(i)) for i in range(40)}),
    "[" * 1024 + "]" * 1024,
]


@pytest.mark.parametrize("text", DOCUMENTS, ids=lambda t: t[:20])
@pytest.mark.parametrize("precise", [False, True])
def test_decoding_valid_documents(as_input, text, precise):
    data = as_input(text)
    assert_no_leak(kelvo.loads, data, precise_float=precise, refs=SINGLETONS)


@pytest.mark.parametrize("text", DOCUMENTS[-5:], ids=lambda t: t[:20])
def test_load_valid_documents(as_input, text):
    data = as_input(text)
    source = Source(data)
    assert_no_leak(kelvo.load, source, refs=(data,) + SINGLETONS)


@pytest.mark.parametrize("text, message", _error_params(ERRORS))
def test_engine_errors(text, message):
    assert_no_leak(kelvo.loads, text, raises=ValueError, refs=SINGLETONS, rounds=100)


@pytest.mark.parametrize("text, message", _error_params(PRECISE_ERRORS))
def test_precise_engine_errors(text, message):
    assert_no_leak(kelvo.loads, text, True, raises=ValueError, refs=SINGLETONS, rounds=100)


@pytest.mark.parametrize(
    "text",
    [
        b'"\xf4\x90\x80\x80"',
        b'"abc\xf4\x90\x80\x80"',
        b'{"\xf4\x90\x80\x80": 1}',
        b'{"a": 1, "b": [1, 2, "\xf4\x90\x80\x80"], "c": 3}',
    ],
)
def test_failing_string_builder(text):
    assert_no_leak(kelvo.loads, text, raises=ValueError, refs=SINGLETONS)


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((bytearray(b"[1]"),), {}, TypeError),
        ((memoryview(b"[1]"),), {}, TypeError),
        ((12,), {}, TypeError),
        ((), {}, TypeError),
        (("1",), {"precise": 1}, TypeError),
        (("1", True, 3), {}, TypeError),
        (("1",), {"obj": "1"}, TypeError),
        (('"\ud800"',), {}, UnicodeEncodeError),
        (("[1]",), {"precise_float": RaisingTruth()}, TruthError),
        ((12,), {"precise_float": RaisingTruth()}, TruthError),
    ],
)
def test_decode_argument_failures(args, kwargs, error):
    assert_no_leak(kelvo.loads, *args, raises=error, **kwargs)


class NotCallableRead:
    read = b"[1]"


class NoRead:
    pass


@pytest.mark.parametrize(
    "make, kwargs, error",
    [
        (lambda: NoRead(), {}, TypeError),
        (lambda: NotCallableRead(), {}, TypeError),
        (lambda: Source(error_type=OSError), {}, OSError),
        (lambda: Source(bytearray(b"[1]")), {}, TypeError),
        (lambda: Source(None), {}, TypeError),
        (lambda: Source(b"[1,]"), {}, ValueError),
        (lambda: Source("[1,]"), {}, ValueError),
        (lambda: Source('"\ud800"'), {}, UnicodeEncodeError),
        (lambda: Source(b"[1]"), {"obj": b"[1]"}, TypeError),
        (lambda: Source(b"[1]"), {"precise": True}, TypeError),
        (lambda: Source(b"[1]"), {"precise_float": RaisingTruth()}, TruthError),
        (lambda: Source(b'"\xf4\x90\x80\x80"'), {}, ValueError),
    ],
)
def test_load_failures(make, kwargs, error):
    file = make()
    watched = (file,)
    if isinstance(file, Source):
        watched += (file.result,)
    assert_no_leak(kelvo.load, file, raises=error, refs=watched, **kwargs)


def test_load_positional_overflow():
    assert_no_leak(kelvo.load, Source(b"[1]"), True, raises=TypeError)


def test_load_from_streams():
    def load_both():
        kelvo.load(io.BytesIO(b'{"a": [1, 2]}'))
        kelvo.load(io.StringIO('{"a": [1, 2]}'), precise_float=True)

    assert_no_leak(load_both, refs=SINGLETONS)


# Small enough to sweep every allocation, large enough that the dict and
# the list grow while they are filled.
SWEEP_DOC = json.dumps(
    {
        "list": list(range(300, 310)) + [2**40, 2**63, 0.5, "ab" * 3, "\u20ac" * 3],
        "dict": {f"k{i}": [i, {"x": -i}] for i in range(7)},
        "z": [None, True, False],
        "shapes": [{f"s{j}": j for j in range(6)}] * 6,  # the later ones alike in their key objects too
    }
)


@pytest.mark.skipif(_testcapi is None, reason="needs _testcapi.set_nomemory")
@pytest.mark.parametrize(
    "text, kwargs",
    [
        (SWEEP_DOC, {}),
        (SWEEP_DOC.encode(), {"precise_float": True}),
        ('["' + "\u00e9" * 40000 + '", "' + "y" * 40000 + '", {"a": "b"}]', {}),
    ],
    ids=["str", "bytes-precise", "heap-scratch"],
)
def test_failing_allocations(text, kwargs):
    # Each index fails a different allocation; one that leaks grows the
    # count by one object per call.
    index = 0
    while True:
        value, error = _decode_with_failing_allocation(index, text, **kwargs)
        if error is None:
            break
        # The index is bound rather than passed, so that the shared small
        # int is not among the objects whose count is watched.
        assert_no_leak(
            functools.partial(_decode_with_failing_allocation, index), text,
            rounds=30, warmup=4, block_tolerance=4, trace_memory=False,
            refs=SINGLETONS, **kwargs,
        )
        index += 1
    assert index > 0
