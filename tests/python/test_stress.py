"""Load: many threads at once, very deep and cyclic input, documents of
100 MB and more, the address space decoding needs beyond its document.

The light cases always run. KELVO_STRESS=1 adds the heavy ones (more thread
rounds, the large documents, each in a fresh process that reports its peak
resident memory); tests/sanitize/run-stress runs them and prints the
figures.
"""
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kelvo

STRESS = os.environ.get("KELVO_STRESS") == "1"
heavy = pytest.mark.skipif(not STRESS, reason="heavy: set KELVO_STRESS=1")

DEPTH_MESSAGE = "Reached object decoding depth limit"
RECURSION_MESSAGE = "Maximum recursion level reached"


class Yielding:
    """toDict that lets other threads run and calls the module itself."""

    def __init__(self, n):
        self.n = n

    def toDict(self):
        time.sleep(0)
        return {"n": self.n, "inner": kelvo.loads(kelvo.dumps([self.n, str(self.n)]))}


def yielding_items(n):
    for i in range(n):
        if i % 3 == 0:
            time.sleep(0)  # drops the interpreter lock in the middle of a walk
        yield {"i": i, "s": "é" * (i % 5)}


def thread_work(index, rounds, errors):
    try:
        for r in range(rounds):
            n = index * 1000 + r
            value = {"id": n, "name": "thread %d" % index, "items": yielding_items(n % 7),
                     "obj": Yielding(n), "big": "x" * (70000 if r % 50 == 0 else 10),
                     "floats": [n / 8, -n / 16], "ints": [2**63 + n, -2**63 + n]}
            expected = {"id": n, "name": "thread %d" % index,
                        "items": [{"i": i, "s": "é" * (i % 5)} for i in range(n % 7)],
                        "obj": {"n": n, "inner": [n, str(n)]}, "big": value["big"],
                        "floats": [n / 8, -n / 16], "ints": [2**63 + n, -2**63 + n]}
            text = kelvo.dumps(value, sort_keys=bool(r % 2), indent=r % 3, ensure_ascii=bool(r % 5))
            back = kelvo.loads(text if r % 2 else text.encode(), precise_float=True)
            if back != expected:
                errors.append("thread %d round %d: %r" % (index, r, text[:200]))
                return
    except Exception as error:  # reported below, with the thread it came from
        errors.append("thread %d: %r" % (index, error))


@pytest.mark.parametrize("rounds", [pytest.param(60, id="light"), pytest.param(3000, id="heavy", marks=heavy)])
def test_threads_encode_and_decode_at_once(rounds):
    errors = []
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch as often as the interpreter lets us
    try:
        threads = [threading.Thread(target=thread_work, args=(i, rounds, errors)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(previous)
    assert errors == []


MILLION = 10**6


@pytest.mark.parametrize("text", [
    "[" * MILLION,
    "{" * MILLION,
    '{"a":' * MILLION,
    '[{"a":' * (MILLION // 2),
    "[" * MILLION + "]" * MILLION,
], ids=["arrays", "braces", "objects", "mixed", "closed arrays"])
def test_million_levels_hit_the_depth_limit(text):
    for document in (text, text.encode()):
        with pytest.raises(ValueError) as info:
            kelvo.loads(document)
        assert str(info.value) == DEPTH_MESSAGE


def nested_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def nested_dict(depth):
    value = {}
    for _ in range(depth):
        value = {"k": value}
    return value


class Attributes:
    pass


class SelfDict:
    def toDict(self):
        return {"me": self}


def cyclic_list():
    a = []
    a.append(a)
    return a


def cyclic_dict():
    d = {}
    d["d"] = d
    return d


def mutual():
    a, d = [], {}
    a.append(d)
    d["a"] = a
    return a


def cyclic_object():
    o = Attributes()
    o.me = o
    return o


def nested_generators(depth):
    def level(n):
        yield level(n - 1) if n else 1
    return level(depth)


@pytest.mark.parametrize("make", [
    lambda: nested_list(MILLION),
    lambda: nested_dict(100000),
    lambda: tuple(nested_list(5000)),
    cyclic_list, cyclic_dict, mutual, cyclic_object,
    lambda: SelfDict(),
    lambda: nested_generators(3000),
], ids=["list 10^6", "dict 10^5", "tuple", "cyclic list", "cyclic dict", "list-dict cycle",
        "attribute cycle", "toDict cycle", "generators"])
@pytest.mark.parametrize("options", [{}, {"sort_keys": True, "indent": 2}], ids=["plain", "sorted"])
def test_deep_and_cyclic_structures_overflow(make, options):
    value = make()
    with pytest.raises(OverflowError) as info:
        kelvo.dumps(value, **options)
    assert str(info.value) == RECURSION_MESSAGE


def test_depth_limit_in_a_thread_with_a_small_stack():
    # The decoder keeps 128 KiB of scratch on the stack and recurses once per
    # level; a thread of 1 MiB must still decode and encode 1024 levels.
    script = textwrap.dedent("""
        import threading, kelvo
        results = []
        def work():
            text = "[" * 1024 + "]" * 1024
            results.append(kelvo.dumps(kelvo.loads(text)) == text)
            try:
                kelvo.loads("[" * 100000)
            except ValueError as error:
                results.append(str(error))
        threading.stack_size(1 << 20)
        t = threading.Thread(target=work)
        t.start()
        t.join()
        print(results)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "[True, %r]" % DEPTH_MESSAGE


# A thread's stack may be far smaller than the main one (threading.stack_size).
# The decoder needs its 128 KiB scratch array and a frame per open container on
# the C stack: where they do not fit, loads raises RecursionError, and nothing
# is ever written past the stack. Where they fit, the value comes back.
SMALL_STACK_CHILD = textwrap.dedent("""
    import sys, threading, kelvo
    docs = ["[1]", "[" * 900 + "]" * 900, '{"a":' * 900 + "1" + "}" * 900]
    threading.stack_size(int(sys.argv[1]) * 1024)
    out = []
    def run():
        for doc in docs:
            try:
                out.append(kelvo.loads(doc) == __import__("json").loads(doc))
            except RecursionError as e:
                out.append(str(e))
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    print(out)
""")
STACK_MESSAGE = "maximum recursion depth exceeded while decoding a JSON document"


@pytest.mark.parametrize("kib, must_decode", [
    (64, 0), (128, 0), (192, 0), (256, 1), (384, 3), (1024, 3),
])
def test_loads_in_threads_with_small_stacks(kib, must_decode):
    done = subprocess.run([sys.executable, "-c", SMALL_STACK_CHILD, str(kib)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = eval(done.stdout)
    assert all(o is True or o == STACK_MESSAGE for o in outcomes), outcomes
    # Documents are tried shallow first; at least must_decode of them succeed.
    assert outcomes[:must_decode] == [True] * must_decode, outcomes


# The large documents run in a fresh process each: the child builds its
# input, resets the kernel's peak-RSS mark (/proc/self/clear_refs), runs one
# operation and reports the document size and the growth of the peak.
MEMORY_CHILD = textwrap.dedent("""
    import gc, json, sys, kelvo

    def rss(field):
        for line in open("/proc/self/status"):
            if line.startswith(field):
                return int(line.split()[1]) * 1024

    def reset_peak():
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")

    kind, operation, library = sys.argv[1], sys.argv[2], sys.argv[3]
    lib = kelvo if library == "kelvo" else json
    size = int(sys.argv[4]) * 1024 * 1024
    if kind == "records":
        record = {"id": 0, "name": "item", "tags": ["alpha", "beta"], "value": 0.5, "flag": True, "none": None}
        count = size // len(json.dumps(record, separators=(",", ":")))
        value = [dict(record, id=i, value=i * 0.25, name="item %d" % i) for i in range(count)]
    elif kind == "ascii-string":
        value = "x" * size
    elif kind == "utf8-string":
        value = ["é€" * (size // 5)]
    text = kelvo.dumps(value, ensure_ascii=False)
    if operation == "decode-bytes":
        text = text.encode()
    document = len(text.encode()) if isinstance(text, str) else len(text)
    if operation.startswith("decode"):
        del value
    gc.collect()
    base = rss("VmRSS:")
    reset_peak()
    if operation == "encode":
        result = lib.dumps(value, ensure_ascii=False)
    else:
        result = lib.loads(text)
    peak = rss("VmHWM:")
    if operation == "encode":
        ok = isinstance(result, str) and (library == "json" or result == text)
    elif kind == "records":
        ok = result[-1]["id"] == len(result) - 1 and result[-1]["value"] == result[-1]["id"] * 0.25
    else:
        ok = result == json.loads(text)
    print(document, peak - base, ok)
""")


def peak_growth(kind, operation, library, megabytes):
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, kind, operation, library, str(megabytes)],
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-3000:]
    document, growth, ok = done.stdout.split()
    assert ok == "True"
    return int(document), int(growth)


@heavy
@pytest.mark.parametrize("kind,operation,megabytes", [
    ("records", "encode", 100), ("records", "decode-bytes", 100), ("records", "decode-str", 100),
    ("ascii-string", "encode", 100), ("ascii-string", "decode-bytes", 100),
    ("utf8-string", "encode", 100), ("utf8-string", "decode-str", 100),
    ("records", "decode-bytes", 400), ("ascii-string", "decode-bytes", 400),
])
def test_large_documents_use_memory_in_proportion(kind, operation, megabytes):
    document, growth = peak_growth(kind, operation, "kelvo", megabytes)
    _, reference = peak_growth(kind, operation, "json", megabytes)
    mb = 1024 * 1024
    print("\n%s %s: document %.0f MB, peak growth %.0f MB (stdlib json %.0f MB)"
          % (kind, operation, document / mb, growth / mb, reference / mb))
    assert document >= megabytes * mb * 0.9
    # Linear in the document: the output buffer doubles and the text is
    # copied once into the str; the decoder writes 4 bytes per code point of
    # its longest string and copies a str input once; decoded records cost
    # what their Python objects cost, as they do for the stdlib.
    assert growth <= max(6 * document, 2 * reference) + 64 * mb


# Address space that loads needs beyond its input, beside the stdlib json's.
# Each case runs in a fresh process that builds one document, then finds by
# bisection the smallest address-space headroom (RLIMIT_AS above what the
# process already maps) under which a library's loads still succeeds. The
# decoder's scratch room must follow the strings it meets, not the length of
# the document: a long document of blanks or of short strings needs about
# nothing beyond its values. A sanitizer runtime maps terabytes of shadow
# memory, so a limit tells nothing there.
under_no_sanitizer = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                        reason="address-space limits under a sanitizer runtime")
MIB = 1024 * 1024

ADDRESS_SPACE_CHILD = textwrap.dedent("""
    import gc, json, resource, sys, kelvo

    kind, library, megabytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
    size = megabytes * 1024 * 1024
    lib = kelvo if library == "kelvo" else json
    if kind == "blanks":
        # a few short strings, then the rest of the document is blanks
        text = b'["\\xc3\\xa9", "ab", {"k": "v"}' + b" " * size + b"]"
    elif kind == "short-strings":
        item = '"caf\\u00e9 \\u20ac %d"'
        count = size // len(item % 100000)
        text = ("[" + ",".join(item % (i % 100000) for i in range(count)) + "]").encode()
    elif kind == "long-string":
        # one string of almost the whole document, after a short one
        text = ('["x", "' + "\\u00e9\\u20ac" * (size // 5) + '"]').encode()
    expected = json.loads(text) if megabytes <= 64 else None

    def mapped():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

    _, hard = resource.getrlimit(resource.RLIMIT_AS)

    def succeeds(headroom):
        gc.collect()
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + headroom, hard))
        try:
            result = lib.loads(text)
        except MemoryError:
            return False
        except ValueError as error:
            if str(error) != "Could not reserve memory block":
                raise
            return False
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        if expected is not None:
            assert result == expected
        del result
        return True

    step = 4 * 1024 * 1024
    low, high = 0, step
    while not succeeds(high):
        low, high = high, high * 2
    while high - low > step:
        middle = (low + high) // 2
        if succeeds(middle):
            high = middle
        else:
            low = middle
    print(len(text), high)
""")


def address_headroom(kind, library, megabytes):
    done = subprocess.run([sys.executable, "-c", ADDRESS_SPACE_CHILD, kind, library, str(megabytes)],
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-3000:]
    document, need = map(int, done.stdout.split())
    print("\n%s %s: document %.0f MiB, needs %.0f MiB of address space beyond it"
          % (kind, library, document / MIB, need / MIB))
    return document, need


def check_address_space(kind, megabytes):
    document, need = address_headroom(kind, "kelvo", megabytes)
    _, reference = address_headroom(kind, "json", megabytes)
    assert document >= megabytes * MIB
    if kind == "long-string":
        # A string of L bytes may take room for L code points while it is
        # read, beside the finished str.
        assert need <= 6 * document + 16 * MIB
    else:
        # No room in proportion to the text: what the values cost, as they
        # do for json (which also decodes the bytes to a str first).
        assert need <= reference + 16 * MIB
    if kind == "blanks":
        assert need <= 16 * MIB


@under_no_sanitizer
@pytest.mark.parametrize("kind", ["blanks", "short-strings", "long-string"])
def test_address_space_of_moderate_documents(kind):
    check_address_space(kind, 48)


@heavy
@under_no_sanitizer
@pytest.mark.parametrize("kind", ["blanks", "short-strings", "long-string"])
def test_address_space_of_documents_of_hundreds_of_mib(kind):
    check_address_space(kind, 300)
