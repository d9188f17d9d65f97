"""Reference counts and memory of encoding stay flat: after each success,
after each kind of failure (including the engine's heap block left by a long
text that fails half-way), and across dump's write calls."""
import datetime
import decimal
import io

import pytest

import kelvo
from leakcheck import assert_no_leak

# Attribute lookups, dir() and exceptions fill interpreter caches over some
# hundreds of calls (more under a sanitizer); measuring starts after them,
# and runs long enough that their last few blocks stay within the tolerance
# (a tenth of the rounds) while a leak of one object per call exceeds it
# tenfold. Texts beyond the stack buffer are slow and need fewer rounds: a
# leaked heap block shows in the traced bytes at once.
WARMUP = 2000
ROUNDS = 1000
LONG_WARMUP = 20
LONG_ROUNDS = 100


class Boom(Exception):
    pass


class ToDict:
    def __init__(self, result):
        self.result = result

    def toDict(self):
        return self.result


class ToDictRaising:
    def toDict(self):
        raise Boom("toDict")


class Attributes:
    def __init__(self):
        self.a = [1, "é"]
        self._hidden = object()

    @property
    def failing(self):
        raise Boom("property")

    def method(self):
        return 1


class NoListing:
    def __dir__(self):
        raise Boom("dir")


class BadStr:
    def __str__(self):
        raise Boom("str")


class RaisingBool:
    def __bool__(self):
        raise Boom("truth")


def failing_generator():
    yield "x"
    yield [1]
    raise Boom("generator")


class SortedView(dict):
    def keys(self):
        return ["b", "a"]


class Phantom(dict):
    def keys(self):
        return ["a", "ghost"]


class Recorder:
    def __init__(self):
        self.count = 0

    def write(self, text):
        self.count += 1
        return object()  # a new object each time, which must be released


class RaisingWrite:
    def write(self, text):
        raise Boom("write")


def nested(depth):
    value = [ToDict({"k": "v"})]
    for _ in range(depth - 1):
        value = [value]
    return value


long_list = ["abcdefgh"] * 20000
long_text = "é" * 70000

# Dicts that share their key objects, in two orders, so that sorted walks
# remember and reuse the order of each shape.
shape_keys = ["".join(list(k)) for k in ("id", "name", "zeta", "alpha", "mid", "é")]
shaped = [dict(zip(keys, range(6))) for keys in (shape_keys, shape_keys[::-1]) for _ in range(20)]

SUCCESSES = [
    ("scalars", [None, True, False, 0, -1, 2**63, 2**64 - 1, 1.5, "s", b"b"], {}),
    ("non-ascii str", ["é€😀", "ключ" * 100], {"ensure_ascii": False}),
    ("decimal and dates", [decimal.Decimal("1.5"), datetime.date(2000, 1, 2),
                           datetime.datetime(2000, 1, 2, 3, 4, 5)], {}),
    ("dict", {"a": {"b": [1, (2, 3)]}, 1: None, b"k": 2, (1, 2): 3, "é": 4}, {}),
    ("sorted dict", {"b": 1, "a": {"d": 2, "c": 3}, "é": [4]}, {"sort_keys": True}),
    ("sorted subclass keys", SortedView(a=1, b=[2]), {"sort_keys": True}),
    ("sorted dicts of shared shapes", shaped, {"sort_keys": True}),
    ("non-ascii results of each width", [["é" * 40], ["ключ" * 40], ["€" * 40, "😀"]], {"ensure_ascii": False}),
    ("toDict", [ToDict({"x": [1]}), ToDict([1]), ToDictRaising()], {}),
    ("iterables", [range(5), {1, 2}, {"a": 1}.items(), bytearray(b"ab")], {}),
    ("attributes", Attributes(), {}),
    ("long text", long_list, {"indent": 1}),
    ("long non-ascii text", long_text, {}),
]


@pytest.mark.parametrize("name, value, options", SUCCESSES, ids=[s[0] for s in SUCCESSES])
def test_success(name, value, options):
    long = name.startswith("long")
    assert_no_leak(kelvo.dumps, value, rounds=LONG_ROUNDS if long else ROUNDS,
                   warmup=LONG_WARMUP if long else WARMUP, **options)


def test_generator_items():
    # A generator is used up by one call, so each round makes a new one.
    assert_no_leak(lambda: kelvo.dumps((x for x in ["a", [1], {"k": 2}])), rounds=ROUNDS, warmup=WARMUP)
    assert_no_leak(lambda: kelvo.dumps([failing_generator()]), rounds=ROUNDS, warmup=WARMUP,
                   raises=Boom)


FAILURES = [
    ("int overflow", lambda: [1, 2**64, "after"], {}, OverflowError),
    ("negative overflow", lambda: {"a": -(2**63) - 1}, {}, OverflowError),
    ("nan", lambda: [1.0, float("nan")], {}, OverflowError),
    ("lone surrogate", lambda: ["ok", "\ud800"], {}, UnicodeEncodeError),
    ("lone surrogate key", lambda: {"ok": 1, "\ud800": 2}, {}, UnicodeEncodeError),
    ("key str raising", lambda: {BadStr(): 1}, {}, Boom),
    ("sorted key str raising", lambda: {BadStr(): 1}, {"sort_keys": True}, Boom),
    ("incomparable keys", lambda: {1: "a", "b": [2]}, {"sort_keys": True}, TypeError),
    ("key missing from dict", lambda: Phantom(a=[1]), {"sort_keys": True}, KeyError),
    ("dir raising", lambda: [NoListing()], {}, Boom),
    ("signalling nan", lambda: [decimal.Decimal("sNaN")], {}, ValueError),
    ("nesting limit", lambda: nested(1026), {}, OverflowError),
    ("bad utf-8 bytes", lambda: [b"\xc3"], {}, OverflowError),
    ("long text failing half-way", lambda: long_list + [float("nan")], {}, OverflowError),
    ("long text failing in python", lambda: long_list + ["\ud800"], {}, UnicodeEncodeError),
    ("long text not utf-8", lambda: long_list + [b"\xff"], {}, UnicodeDecodeError),
    ("option truth test", lambda: [1], {"sort_keys": RaisingBool()}, Boom),
    ("sorted shapes, then a member fails", lambda: shaped + [dict(zip(shape_keys, [float("nan")] * 6))],
     {"sort_keys": True}, OverflowError),
    ("sorted shapes, then a surrogate key", lambda: shaped + [dict(zip(shape_keys[:5] + ["\ud800"], range(6)))],
     {"sort_keys": True}, UnicodeEncodeError),
]


@pytest.mark.parametrize("name, make, options, exception", FAILURES, ids=[f[0] for f in FAILURES])
def test_failure(name, make, options, exception):
    value = make()
    long = name.startswith("long")
    assert_no_leak(kelvo.dumps, value, rounds=LONG_ROUNDS if long else ROUNDS,
                   warmup=LONG_WARMUP if long else WARMUP, raises=exception, **options)


def test_self_containing_list():
    loop = []
    loop.append(loop)
    assert_no_leak(kelvo.dumps, loop, rounds=ROUNDS, warmup=WARMUP, raises=OverflowError)
    loop.clear()


def test_dump_success():
    out = Recorder()
    kelvo.dump({"a": [1, 2]}, out, indent=2)
    assert out.count == 1
    assert_no_leak(kelvo.dump, {"a": [1, 2]}, out, rounds=ROUNDS, warmup=WARMUP, indent=2)


@pytest.mark.parametrize(
    "value, file, exception",
    [
        ({"a": 1}, RaisingWrite(), Boom),
        ({"a": 1}, object(), TypeError),
        ({"a": 1}, io.BytesIO(), TypeError),
        ([float("nan")], Recorder(), OverflowError),
    ],
)
def test_dump_failure(value, file, exception):
    assert_no_leak(kelvo.dump, value, file, rounds=ROUNDS, warmup=WARMUP, raises=exception)


def test_values_refcounts_exactly():
    # Every object reached by the walks keeps its count: values lent by
    # containers and held during the walk, keys converted, toDict results.
    inner = ["x", 2**63]
    key = b"bytes key"
    result = {"r": inner}
    holder = ToDict(result)
    value = {"list": inner, key: inner, "obj": holder, "tuple": (inner, inner)}
    assert_no_leak(kelvo.dumps, value, rounds=ROUNDS, warmup=WARMUP, refs=(inner, key, result, holder))
    sortable = {"list": inner, "obj": holder, "tuple": (inner, inner)}
    assert_no_leak(kelvo.dumps, sortable, rounds=ROUNDS, warmup=WARMUP, refs=(inner, result, holder),
                   sort_keys=True)
    assert_no_leak(kelvo.dumps, shaped, rounds=ROUNDS, warmup=WARMUP, refs=tuple(shape_keys) + tuple(shaped),
                   sort_keys=True)
    failing = [inner, holder, 2**64, inner]
    assert_no_leak(kelvo.dumps, failing, rounds=ROUNDS, warmup=WARMUP, raises=OverflowError,
                   refs=(inner, result, holder))
