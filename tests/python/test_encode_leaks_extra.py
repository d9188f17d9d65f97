"""Reference and memory checks for encoding paths that test_encode_leaks.py
leaves out: failures after a walk has built its state (sorted pair lists,
attribute and iterator walks wound down after an error), failing keys
followed by more members, cycles other than a list's, argument errors, and
dump's own argument errors."""
import decimal

import pytest

import kelvo
from leakcheck import assert_no_leak

# The interpreter's caches (exception and frame machinery among them) take
# a couple of thousand calls to settle, longer under ASan with
# PYTHONMALLOC=malloc; a leak keeps growing after that.
WARMUP = 2000
LONG_WARMUP = 20  # long texts and deep walks: each call costs too much for more


class Boom(Exception):
    pass


class Attrs:
    def __init__(self, **values):
        self.__dict__.update(values)


class ToDict:
    def __init__(self, result):
        self.result = result

    def toDict(self):
        return self.result


class Writer:
    def write(self, text):
        return len(text)


def nan_then_items():
    yield 1
    yield float("nan")
    yield from ["after", [2], {"k": 3}]


def cyclic_dict():
    d = {"a": 1}
    d["self"] = d
    return d


def list_dict_cycle():
    a, d = [1], {}
    a.append(d)
    d["back"] = a
    return a


def attribute_cycle():
    o = Attrs(x=1)
    o.me = o
    return o


def deep_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


NAN = float("nan")
long_members = {"k%d" % i: "v" * 40 for i in range(3000)}

# (name, value factory, options, exception)
FAILURES = [
    # The sorted walk has built its pair list when a member fails.
    ("sorted dict, member fails", lambda: {"b": [1, NAN], "a": "x", "c": {"d": 2}}, {"sort_keys": True},
     OverflowError),
    ("sorted toDict result, member fails", lambda: [ToDict({"z": 1, "y": 2**64})], {"sort_keys": True},
     OverflowError),
    ("sorted dict, member fails past 65536 bytes", lambda: dict(long_members, zz=NAN), {"sort_keys": True},
     OverflowError),
    # The attribute walk and the iterator walk go on after the error.
    ("attribute walk, member fails", lambda: [Attrs(a=1, b=NAN, c="after", d=[1, 2])], {}, OverflowError),
    ("attribute walk, member raises", lambda: [Attrs(a="\ud800", b=2)], {}, UnicodeEncodeError),
    # A key that the ASCII escaper refuses, with more members after it.
    ("bad utf-8 key", lambda: {"a": 1, b"\xc3": [1, 2], "c": {"d": 3}}, {}, OverflowError),
    ("bad utf-8 key, sorted", lambda: {b"a": 1, b"\xc3": [1, 2], b"c": "x"}, {"sort_keys": True},
     OverflowError),
    ("decimal nan", lambda: [decimal.Decimal("NaN")], {}, OverflowError),
    ("decimal infinity", lambda: {"a": decimal.Decimal("-Infinity")}, {}, OverflowError),
    # Cycles and depth other than a self-containing list.
    ("cyclic dict", cyclic_dict, {}, OverflowError),
    ("cyclic dict, sorted", cyclic_dict, {"sort_keys": True, "indent": 2}, OverflowError),
    ("list-dict cycle", list_dict_cycle, {}, OverflowError),
    ("attribute cycle", attribute_cycle, {}, OverflowError),
    ("deep list", lambda: deep_list(3000), {}, OverflowError),
    # Argument errors, before the engine runs.
    ("double_precision float", lambda: [1], {"double_precision": 1.5}, TypeError),
    ("indent beyond int", lambda: [1], {"indent": 2**40}, OverflowError),
    ("unknown keyword", lambda: [1], {"spaces": 2}, TypeError),
]


@pytest.mark.parametrize("name, make, options, exception", FAILURES, ids=[f[0] for f in FAILURES])
def test_failure(name, make, options, exception):
    value = make()
    heavy = any(word in name for word in ("65536", "cycl", "deep"))
    # An attribute cycle lists attributes at each of its 1025 levels.
    rounds = 30 if name == "attribute cycle" else 200
    assert_no_leak(kelvo.dumps, value, rounds=rounds, warmup=LONG_WARMUP if heavy else WARMUP,
                   raises=exception, **options)


@pytest.mark.parametrize("make, options", [
    (lambda: [nan_then_items()], {}),
    (lambda: {"g": nan_then_items(), "a": 1}, {"sort_keys": True}),
], ids=["list", "sorted dict"])
def test_iterator_walk_going_on_after_a_failed_item(make, options):
    # A generator is used up by one call, so each round makes a new one.
    # Generator frames come and go in bursts of some dozens of blocks.
    assert_no_leak(lambda: kelvo.dumps(make(), **options), rounds=500, warmup=WARMUP, raises=OverflowError)


def test_values_survive_failed_walks():
    # Values lent by the pair list (sorted) or the dict (unsorted) and the
    # keys converted for them keep their counts when a member fails midway.
    inner = ["kept", 2**63]
    key = (1, 2)
    value = {"a": inner, "b": inner, "c": [inner, NAN], "d": inner}
    assert_no_leak(kelvo.dumps, value, rounds=100, warmup=WARMUP, raises=OverflowError, sort_keys=True, refs=(inner,))
    value = {key: inner, "c": [inner, NAN], "d": inner}
    assert_no_leak(kelvo.dumps, value, rounds=100, warmup=WARMUP, raises=OverflowError, refs=(inner, key))


def test_missing_argument():
    assert_no_leak(kelvo.dumps, rounds=100, warmup=WARMUP, raises=TypeError)


@pytest.mark.parametrize("args, kwargs", [
    (([1],), {}),                                   # no file
    (([1], Writer(), 3), {}),                        # one too many
    (([1], Writer()), {"obj": [2]}),                 # obj by keyword as well
    (([1], Attrs(write=5)), {}),                     # write not callable
    (([1], Writer()), {"indent": "2"}),              # option of the wrong type
])
def test_dump_argument_errors(args, kwargs):
    assert_no_leak(kelvo.dump, *args, rounds=200, warmup=WARMUP, raises=TypeError, **kwargs)
