"""Runs every path of loads, load, dumps and dump, successes and failures,
many times over, and reports per path how much the interpreter's counters
moved.

    python leak_loop.py [--rounds N] [--warmup N] [--only WORD]

Per path it prints the growth of sys.getallocatedblocks() (0 under
PYTHONMALLOC=malloc), of sys.gettotalrefcount() on a debug interpreter, and
checks that the reference counts of the objects handed in come back. The
exit status is 1 when any path grows by more than half the round count, twice
in a row: a leak of one object per call grows by at least the round count,
while the interpreter's free lists and caches move the count by some dozens
of blocks that do not grow with the rounds.

The same script is the load for LeakSanitizer (tests/sanitize/run-leak-check),
which sees memory that the counters do not.
"""
import argparse
import datetime
import decimal
import gc
import io
import sys

import kelvo


class Boom(Exception):
    pass


class RaisingBool:
    def __bool__(self):
        raise Boom("truth")


class Reader:
    def __init__(self, result):
        self.result = result

    def read(self):
        if isinstance(self.result, type):
            raise self.result("read")  # a fresh exception: a reused one grows its traceback
        return self.result


class NotCallableRead:
    read = 5


class Writer:
    def __init__(self, fail=False):
        self.fail = fail
        self.last = None

    def write(self, text):
        if self.fail:
            raise Boom("write")
        self.last = text
        return len(text)


class WithToDict:
    def toDict(self):
        return {"x": [1, 2], "y": "z"}


class ToDictRaises:
    def toDict(self):
        raise Boom("toDict")


class ToDictList:
    def toDict(self):
        return [1, 2]


class Plain:
    def __init__(self):
        self.a = 1
        self.b = "two"
        self._hidden = 3

    def method(self):
        return 4


class BadStrKey:
    def __str__(self):
        raise Boom("str")

    def __hash__(self):
        return 1


class KeysTuple(dict):
    def keys(self):
        return ("a",)


class KeysRaise(dict):
    def keys(self):
        raise Boom("keys")


def failing_generator():
    yield 1
    yield 2
    raise Boom("generator")


cyclic_list = []
cyclic_list.append(cyclic_list)
cyclic_dict = {}
cyclic_dict["self"] = cyclic_dict


def nested_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


big_text = ("[" + ",".join('{"k%d":"%s","n":%d.5}' % (i, "é" * (i % 7), i) for i in range(3000)) + "]")
big_bytes = big_text.encode()
# Not ASCII, so each string goes through the scratch array, and longer (in
# code points) than the part of it on the stack.
long_string_doc = ('["' + "\u00e9" * 40000 + '", 1, "\u20ac' + "\U0001f600" * 33000 + '"]').encode()
shaped_doc = ("[" + ",".join('{"id":%d,"tag":"t%d","on":%s,"geo":{"x":%d,"y":[%d]},"n":null}'
                             % (i, i % 3, "true" if i % 2 else "false", i, i) for i in range(300)) + "]").encode()
long_string_error = ('["' + "\u00e9" * 40000 + '", 1, "\\x"]').encode()
big_value = [{"key%d" % i: ["v" * 50, i, i * 0.25, None, True]} for i in range(2000)]
big_value_nan = big_value + [float("nan")]


def paths():
    """(name, function, args, kwargs, exception type or None)."""
    loads, dumps = kelvo.loads, kelvo.dumps
    yield "loads bytes", loads, (b'{"a":[1,2.5,"x",true,false,null]}',), {}, None
    yield "loads str", loads, ('{"a":[1,2.5,"x"]}',), {}, None
    yield "loads str non-ASCII", loads, ('["é€😀", {"ключ": "значение"}]',), {}, None
    yield "loads precise_float", loads, (b"[0.3, 1e-5, 123.456e7]",), {"precise_float": True}, None
    yield "loads obj keyword", loads, (), {"obj": b"[1]"}, None
    yield "decode alias", kelvo.decode, (b"[1,2]",), {}, None
    yield "loads integers", loads, (b"[2147483648,-9223372036854775808,18446744073709551615]",), {}, None
    yield "loads big document", loads, (big_bytes,), {}, None
    yield "loads big str document", loads, (big_text,), {}, None
    yield "loads heap scratch", loads, (long_string_doc,), {}, None
    yield "loads repeated key", loads, (b'{"a":1,"a":2}',), {}, None
    # Objects of one shape: copies of the first with their values put in
    # place, small and nested, values shared or new.
    yield "loads repeated shapes", loads, (shaped_doc,), {}, None
    yield "loads repeated shapes then fail", loads, (shaped_doc[:-1] + b",]",), {}, ValueError
    yield "loads trailing data", loads, (b"[1] x",), {}, ValueError
    yield "loads empty", loads, (b"",), {}, ValueError
    yield "loads depth limit", loads, (b"[" * 1025,), {}, ValueError
    yield "loads deep then fail", loads, (b"[" * 1000 + b"1,]",), {}, ValueError
    yield "loads object error", loads, (b'{"a":[1,{"b":2 "c"}]}',), {}, ValueError
    yield "loads key not string", loads, (b'{"a":1, 2:3}',), {}, ValueError
    yield "loads bad escape", loads, (b'["ok", "\\x"]',), {}, ValueError
    yield "loads bad utf-8", loads, (b'["ok", "\xc0\x80"]',), {}, ValueError
    yield "loads unpaired surrogate", loads, (b'["\\ud83d"]',), {}, ValueError
    yield "loads code point > 10FFFF", loads, (b'["a", "\xf4\x90\x80\x80"]',), {}, ValueError
    yield "loads too big", loads, (b"[1, 18446744073709551616]",), {}, ValueError
    yield "loads range error", loads, (b"[1.5, 1e400]",), {"precise_float": True}, ValueError
    yield "loads heap scratch error", loads, (long_string_error,), {}, ValueError
    yield "loads lone surrogate str", loads, ("\ud800",), {}, UnicodeEncodeError
    yield "loads bytearray", loads, (bytearray(b"[]"),), {}, TypeError
    yield "loads int", loads, (5,), {}, TypeError
    yield "loads no argument", loads, (), {}, TypeError
    yield "loads bad keyword", loads, (b"[]",), {"nope": 1}, TypeError
    yield "loads raising precise_float", loads, (b"[1.5]",), {"precise_float": RaisingBool()}, (Boom, type(None))

    load = kelvo.load
    yield "load bytes", load, (Reader(b'{"a":[1,2]}'),), {}, None
    yield "load str", load, (Reader('["é"]'),), {}, None
    yield "load precise_float", load, (Reader(b"[0.1]"),), {"precise_float": True}, None
    yield "load read raises", load, (Reader(Boom),), {}, Boom
    yield "load read gives int", load, (Reader(42),), {}, TypeError
    yield "load decode error", load, (Reader(b"[1,]"),), {}, ValueError
    yield "load no read", load, (object(),), {}, TypeError
    yield "load read not callable", load, (NotCallableRead(),), {}, TypeError
    yield "load obj keyword", load, (Reader(b"[]"),), {"obj": b"[]"}, TypeError

    yield "dumps scalars", dumps, ([None, True, False, 0, -1, 2**63 - 1, -2**63, 2**63, 2**64 - 1],), {}, None
    yield "dumps floats", dumps, ([0.0, -0.0, 1.5, 1e300, 1e-300, 3.14159],), {"double_precision": 15}, None
    yield "dumps decimal", dumps, ([decimal.Decimal("1.25")],), {}, None
    yield "dumps strings", dumps, (["ascii", "é€😀", "a/b<&>", "\x00\x1f"],), {}, None
    yield "dumps strings verbatim", dumps, (["é€😀", "a/b"],), {"ensure_ascii": False, "escape_forward_slashes": True,
                                                                 "encode_html_chars": True}, None
    yield "dumps bytes", dumps, ([b"raw", b"\xc3\xa9"],), {}, None
    yield "dumps dates", dumps, ([datetime.date(2000, 1, 2), datetime.datetime(2000, 1, 1, 12, 30, 15)],), {}, None
    yield "dumps dict", dumps, ({"b": 1, "a": [1, 2], 3: None, b"k": 1, None: 2, 1.5: 3},), {}, None
    yield "dumps sorted dict", dumps, ({"b": 1, "a": {"d": 1, "c": 2}},), {"sort_keys": True, "indent": 2}, None
    yield "dumps tuple set range", dumps, ([(1, 2), {3}, range(3), {"a": 1}.keys()],), {}, None
    yield "dumps generator", lambda: dumps(x * 2 for x in range(5)), (), {}, None
    yield "dumps toDict", dumps, ([WithToDict(), ToDictRaises(), ToDictList()],), {}, None
    yield "dumps toDict sorted", dumps, (WithToDict(),), {"sort_keys": True}, None
    yield "dumps attributes", dumps, ([Plain(), Plain()],), {"sort_keys": True}, None
    # Their class attributes min, max and resolution are of their own type,
    # so the attribute walk runs into the depth limit.
    yield "dumps time, timedelta", dumps, ([datetime.time(1, 2), datetime.timedelta(3)],), {}, OverflowError
    yield "dumps big output", dumps, (big_value,), {}, None
    yield "dumps big output indented", dumps, (big_value,), {"indent": 4, "sort_keys": True}, None
    yield "encode alias", kelvo.encode, ([1],), {}, None
    yield "dumps nan", dumps, ([1, float("nan")],), {}, OverflowError
    yield "dumps inf", dumps, ({"a": float("inf")},), {}, OverflowError
    yield "dumps nan after 65536 bytes", dumps, (big_value_nan,), {}, OverflowError
    yield "dumps int 2**64", dumps, ([1, 2**64],), {}, OverflowError
    yield "dumps int below -2**63", dumps, ({"a": -2**63 - 1},), {}, OverflowError
    yield "dumps lone surrogate", dumps, (["ok", "\udc00"],), {}, UnicodeEncodeError
    yield "dumps lone surrogate verbatim", dumps, (["\udc00"],), {"ensure_ascii": False}, UnicodeEncodeError
    yield "dumps surrogate key", dumps, ({"\udc00": 1},), {}, UnicodeEncodeError
    yield "dumps surrogate key sorted", dumps, ({"\udc00": 1},), {"sort_keys": True}, UnicodeEncodeError
    yield "dumps cyclic list", dumps, (cyclic_list,), {}, OverflowError
    yield "dumps cyclic dict", dumps, (cyclic_dict,), {}, OverflowError
    yield "dumps deep list", dumps, (nested_list(2000),), {}, OverflowError
    yield "dumps failing generator", lambda: dumps([0, failing_generator()]), (), {}, Boom
    yield "dumps incomparable keys", dumps, ({1: "a", "b": 2},), {"sort_keys": True}, TypeError
    yield "dumps keys gives a tuple", dumps, (KeysTuple(a=1),), {"sort_keys": True}, None
    yield "dumps keys raises", dumps, (KeysRaise(a=1),), {"sort_keys": True}, Boom
    yield "dumps key __str__ raises", dumps, ({BadStrKey(): 1},), {}, Boom
    yield "dumps key __str__ raises sorted", dumps, ({BadStrKey(): 1},), {"sort_keys": True}, Boom
    yield "dumps raising option", dumps, ([1],), {"ensure_ascii": RaisingBool()}, Boom
    yield "dumps float precision", dumps, ([1],), {"double_precision": 1.5}, TypeError
    yield "dumps indent overflow", dumps, ([1],), {"indent": 2**40}, OverflowError
    yield "dumps no argument", dumps, (), {}, TypeError
    yield "dumps bad keyword", dumps, ([1],), {"nope": 1}, TypeError
    yield "dumps misspelt keyword", dumps, ([1],), {"sort_key": 1}, TypeError
    yield "dumps obj twice", dumps, ([1],), {"obj": 1}, TypeError
    yield "dumps eight by position", dumps, ([1], True, 10, False, False, False, 0, True), {}, TypeError
    yield "dumps exact_floats", dumps, ([1.5],), {"exact_floats": True, "indent": 1}, None
    yield "dumps raising exact_floats", dumps, ([1],), {"exact_floats": RaisingBool()}, Boom
    yield "dumps options by position", dumps, ({"b": 1, "a": "/"}, False, 3, True, True, True, 2), {}, None

    dump = kelvo.dump
    yield "dump", dump, ({"a": [1, "é"]}, Writer()), {"indent": 2}, None
    yield "dump StringIO", lambda: dump([1, 2], io.StringIO()), (), {}, None
    yield "dump big", dump, (big_value, Writer()), {}, None
    yield "dump no write", dump, ([1], object()), {}, TypeError
    yield "dump write not callable", dump, ([1], type("W", (), {"write": 1})()), {}, TypeError
    yield "dump write raises", dump, ([1], Writer(fail=True)), {}, Boom
    yield "dump encode fails", dump, ([float("nan")], Writer()), {}, OverflowError
    yield "dump obj keyword", dump, ([1], Writer()), {"obj": 1}, TypeError
    yield "dump one argument", dump, ([1],), {}, TypeError


def call(fn, args, kwargs, raises):
    try:
        fn(*args, **kwargs)
    except BaseException as error:  # noqa: B902 - the type is checked below
        if raises is None or not isinstance(error, raises):
            raise AssertionError("unexpected %r" % error) from error
        return
    if raises is not None and not (isinstance(raises, tuple) and type(None) in raises):
        raise AssertionError("did not raise %r" % (raises,))


def measure(watched):
    gc.collect()
    gc.collect()
    total = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    return sys.getallocatedblocks(), total, [sys.getrefcount(o) for o in watched]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=1000)
    # The first path measured also fills the interpreter's own caches (some
    # hundreds of blocks on the debug interpreter, seen to shrink from about
    # 390 after 20 calls to about 110 after 200): warm up past them.
    parser.add_argument("--warmup", type=int, default=200)
    parser.add_argument("--only", default="")
    parser.add_argument("--tolerance", type=int, default=None)
    options = parser.parse_args()
    tolerance = options.tolerance if options.tolerance is not None else max(10, options.rounds // 2)
    debug = hasattr(sys, "gettotalrefcount")

    failures = 0
    count = 0
    print("%-36s %8s %8s %s" % ("path", "blocks", "refs" if debug else "-", "arg refcounts"))
    for name, fn, args, kwargs, raises in paths():
        if options.only and options.only not in name:
            continue
        count += 1
        watched = list(args) + list(kwargs.values())
        for _ in range(options.warmup):
            call(fn, args, kwargs, raises)
        before = measure(watched)
        for _ in range(options.rounds):
            call(fn, args, kwargs, raises)
        after = measure(watched)
        blocks = after[0] - before[0]
        refs = after[1] - before[1]
        same = after[2] == before[2]
        bad = blocks > tolerance or refs > tolerance or not same
        if bad:
            # One-off growth (a cache filled once) does not repeat.
            before = after
            for _ in range(options.rounds):
                call(fn, args, kwargs, raises)
            after = measure(watched)
            blocks = after[0] - before[0]
            refs = after[1] - before[1]
            same = after[2] == before[2]
            bad = blocks > tolerance or refs > tolerance or not same
        failures += bad
        print("%-36s %8d %8s %s%s" % (name, blocks, refs if debug else "-", "flat" if same else "CHANGED",
                                      "  <-- LEAK" if bad else ""))
    print("%d paths, %d rounds each, %d leaking (tolerance %d)" % (count, options.rounds, failures, tolerance))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
