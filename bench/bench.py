#!/usr/bin/env python
"""Times kelvo's loads and dumps beside the stdlib json module and its peers.

Usage (from the repo root):

    bench/bench.py --python all --build [--quick] [--table NAME ...]
    PYTHONPATH=build-bench python bench/bench.py [--quick] [--markdown FILE]

See bench/README.md for the tables, the targets and the options.
"""

import argparse
import bz2
import gc
import gzip
import json
import lzma
import marshal
import math
import os
import platform
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DEFAULT_CHART = REPO / "docs" / "benchmark.png"
VENVS = Path(os.environ.get("BENCH_VENVS", REPO / ".venv-bench"))
CORPORA = ("twitter", "citm_catalog", "canada")
TABLES = ("corpus", "small", "wide", "workloads", "memory")
INTERPRETERS = ("3.11", "3.12", "3.13")
CORPUS_SUFFIXES = (".json", ".json.gz", ".json.xz", ".json.bz2")

# "bytes, kept": bytes input, but the results of a sample are all kept until
# the sample ends (their release is not timed), and each call is followed by
# one small allocation, as the caller's next statement would make. A library
# that pauses the collector during the call leaves it work for later; when
# each result is dropped at once, that work never comes, so this case is
# where it is paid.
KEPT = "bytes, kept"
PRECISE = "precise_float=True"
EXACT = "exact_floats=True"
LOADS_CASES = ("bytes", "str", KEPT, PRECISE)
DUMPS_CASES = ("default", "indent=2", "ensure_ascii=False", "sort_keys=True", EXACT)
# kelvo's default call, timed in the same rounds as an option's call: the
# machine's speed drifts between cells far more than within one.
DEFAULT_IN_CELL = "kelvo, default"

# Every keyword of kelvo's functions, at its default value: a small call with
# one of them must cost no more than the call without.
DUMPS_KEYWORDS = (("ensure_ascii", "True"), ("double_precision", "10"), ("encode_html_chars", "False"),
                  ("escape_forward_slashes", "False"), ("sort_keys", "False"), ("indent", "0"),
                  ("exact_floats", "False"))
LOADS_KEYWORDS = (("precise_float", "False"),)

# Targets are reported, never enforced.
LOADS_TARGETS = {"bytes": 1.25, "str": 1.2}      # kelvo's speed over the fastest peer's
DUMPS_PEER, DUMPS_TARGET = "orjson", 1.1          # the default call's speed over orjson's
OPTION_COST_TARGETS = {"indent=2": 1.2, "ensure_ascii=False": 1.2, "sort_keys=True": 1.3}
FLOAT_TARGET_CORPUS = "canada"
EXACT_COST_TARGET = 1.3    # exact_floats=True over the default call, and at least orjson's speed
PRECISE_COST_TARGET = 1.2  # precise_float=True over the default call, and at least orjson's speed
RECORDS_TARGET = 1.2       # loads of the database rows over the fastest peer
MEMORY_RISE_TARGET = 2.0   # resident-set rise over the str's own storage

# Floats may differ in the last digits: kelvo's default float reading is the
# fast one, and its dumps keeps at most 10 fraction digits. The precise and
# exact cells are checked without tolerance.
FLOAT_TOLERANCE = 1e-9


# ---------------------------------------------------------------- libraries


class Library:
    """One library under test: its usual calls, and the corpus table's forms."""

    def __init__(self, name, module, loads, dumps, corpusDumps, notes=None):
        self.name = name
        self.module = module
        self.loads = loads              # the usual decoding call, bytes or str
        self.dumps = dumps              # the usual encoding call
        self.corpusDumps = corpusDumps  # corpus table case -> callable(value)
        self.notes = notes or {}        # (op, case) -> text shown in the corpus table


def importPeer(name):
    try:
        return __import__(name)
    except Exception as exc:  # an installed but broken peer counts as missing
        print(f"skipped: {name} cannot be imported ({type(exc).__name__}: {exc})")
        return None


def makeKelvo(kelvo):
    lib = Library("kelvo", kelvo, kelvo.loads, kelvo.dumps, {
        "default": kelvo.dumps,
        "indent=2": lambda v: kelvo.dumps(v, indent=2),
        "ensure_ascii=False": lambda v: kelvo.dumps(v, ensure_ascii=False),
        "sort_keys=True": lambda v: kelvo.dumps(v, sort_keys=True),
    }, {("loads", "bytes"): "floats read in the fast mode (precise_float=False)",
        ("dumps", "default"): "str, ASCII, compact, doubles to 10 fraction digits"})
    lib.hasExactFloats = acceptsKeyword(kelvo.dumps, 0.5, "exact_floats")
    if lib.hasExactFloats:
        lib.corpusDumps[EXACT] = lambda v: kelvo.dumps(v, exact_floats=True)
    return lib


def acceptsKeyword(fn, arg, keyword):
    try:
        fn(arg, **{keyword: True})
    except TypeError:
        return False
    return True


def makeJson(json):
    return Library("json", json, json.loads, json.dumps, {
        "default": json.dumps,
        "indent=2": lambda v: json.dumps(v, indent=2),
        "ensure_ascii=False": lambda v: json.dumps(v, ensure_ascii=False),
        "sort_keys=True": lambda v: json.dumps(v, sort_keys=True),
        EXACT: json.dumps,
    }, {("dumps", "default"): "str, ASCII, blanks after , and :"})


def makeOrjson(orjson):
    return Library("orjson", orjson, orjson.loads, orjson.dumps, {
        "default": orjson.dumps,
        "indent=2": lambda v: orjson.dumps(v, option=orjson.OPT_INDENT_2),
        "ensure_ascii=False": orjson.dumps,
        "sort_keys=True": lambda v: orjson.dumps(v, option=orjson.OPT_SORT_KEYS),
        EXACT: orjson.dumps,
    }, {("dumps", "default"): "bytes, always UTF-8 (has no ASCII mode)"})


def makeMsgspec(msgspec):
    import msgspec.json
    enc, fmt = msgspec.json.encode, msgspec.json.format
    return Library("msgspec", msgspec, msgspec.json.decode, enc, {
        "default": enc,
        "indent=2": lambda v: fmt(enc(v), indent=2),
        "ensure_ascii=False": enc,
        "sort_keys=True": msgspec.json.Encoder(order="sorted").encode,
    }, {("dumps", "default"): "bytes, always UTF-8 (has no ASCII mode)",
        ("dumps", "indent=2"): "json.encode then json.format(indent=2)"})


def makeSimplejson(simplejson):
    return Library("simplejson", simplejson, simplejson.loads, simplejson.dumps, {
        "default": simplejson.dumps,
        "indent=2": lambda v: simplejson.dumps(v, indent=2),
        "ensure_ascii=False": lambda v: simplejson.dumps(v, ensure_ascii=False),
        "sort_keys=True": lambda v: simplejson.dumps(v, sort_keys=True),
    }, {("dumps", "default"): "str, ASCII, blanks after , and :"})


def makeRapidjson(rapidjson):
    return Library("rapidjson", rapidjson, rapidjson.loads, rapidjson.dumps, {
        "default": rapidjson.dumps,
        "indent=2": lambda v: rapidjson.dumps(v, indent=2),
        "ensure_ascii=False": lambda v: rapidjson.dumps(v, ensure_ascii=False),
        "sort_keys=True": lambda v: rapidjson.dumps(v, sort_keys=True),
    }, {("dumps", "default"): "str, ASCII, compact"})


def makeYyjson(yyjson):
    flags, doc = yyjson.WriterFlags, yyjson.Document
    return Library("yyjson", yyjson, yyjson.loads, yyjson.dumps, {
        "default": lambda v: doc(v).dumps(flags=flags.ESCAPE_UNICODE),
        "indent=2": lambda v: doc(v).dumps(flags=flags.PRETTY_TWO_SPACES | flags.ESCAPE_UNICODE),
        "ensure_ascii=False": yyjson.dumps,
    }, {("dumps", "default"): "str; ASCII via Document(v).dumps(flags=ESCAPE_UNICODE), "
                              "UTF-8 via yyjson.dumps"})


# Library name, module to import, pip distribution (for its version), builder.
LIBRARIES = (
    ("kelvo", "kelvo", None, makeKelvo),
    ("json", "json", None, makeJson),
    ("orjson", "orjson", "orjson", makeOrjson),
    ("msgspec", "msgspec", "msgspec", makeMsgspec),
    ("simplejson", "simplejson", "simplejson", makeSimplejson),
    ("rapidjson", "rapidjson", "python-rapidjson", makeRapidjson),
    ("yyjson", "yyjson", "yyjson", makeYyjson),
)
LIBRARY_ORDER = [name for name, *_ in LIBRARIES]


def buildLibraries(wanted=None):
    libs = {}
    for name, moduleName, _, make in LIBRARIES:
        if wanted and name not in wanted:
            continue
        module = importPeer(moduleName)
        if module is not None:
            libs[name] = make(module)
    return libs


def libraryVersion(name):
    import importlib.metadata
    dist = next(d for n, _, d, _ in LIBRARIES if n == name)
    if dist is None:
        return f"stdlib {platform.python_version()}"
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return "?"


# ---------------------------------------------------------------- cells
#
# A cell is one comparison timed round by round: one input, and the calls of
# every library (and kelvo's variants) on it. Cells are rebuilt the same way
# in the child processes that try kelvo's calls first, so everything in them
# is deterministic.


class Input:
    """What a cell's calls are given: `arg`, or a fresh one from `fresh()` per call."""

    def __init__(self, arg=None, reference=None, fresh=None):
        self.arg = arg
        self.reference = reference  # the value every result must equal (loads) or give back (dumps)
        self.fresh = fresh


class Entry:
    """One timed call: `expr` is evaluated with `fn` and `arg` bound."""

    def __init__(self, name, fn, expr="fn(arg)", kept=False, exact=False):
        self.name = name
        self.fn = fn
        self.expr = expr
        self.kept = kept
        self.exact = exact  # checked without float tolerance

    @property
    def isKelvo(self):
        return self.name.startswith("kelvo")


class Cell:
    def __init__(self, table, section, row, column, op, make, entries, unit="ms"):
        self.table, self.section, self.row, self.column, self.op = table, section, row, column, op
        self.make = make          # () -> Input; may be shared between cells
        self.entries = entries    # (libs, Input) -> [Entry]
        self.unit = unit
        self.cid = f"{table}|{section}|{row}|{column}"


def cached(fn):
    """Keeps the last result only: the cells of one input come one after another,
    and an input kept alive past its cells would slow every later collection."""
    memo = {}

    def wrapper(*args):
        if args not in memo:
            memo.clear()
            memo[args] = fn(*args)
        return memo[args]
    return wrapper


def readCorpus(corpusDir, name):
    for suffix in CORPUS_SUFFIXES:
        path = corpusDir / f"{name}{suffix}"
        if path.is_file():
            opener = {".gz": gzip.open, ".xz": lzma.open, ".bz2": bz2.open}.get(path.suffix, open)
            with opener(path, "rb") as f:
                return f.read()
    raise FileNotFoundError(f"no {name}.json (or compressed copy) in the corpus folder")


def corpusCells(config):
    corpusDir = config["corpusDir"]

    @cached
    def data(corpus):
        raw = readCorpus(corpusDir, corpus)
        return raw, raw.decode(), json.loads(raw)

    cells = []
    for corpus in config["corpora"]:
        if "loads" in config["ops"]:
            for case in LOADS_CASES:
                def make(corpus=corpus, case=case):
                    raw, text, value = data(corpus)
                    return Input(reference=value, fresh=freshText(text)) if case == "str" else Input(raw, value)
                cells.append(Cell("corpus", corpus, corpus, case, "loads", make,
                                  lambda libs, inp, case=case: corpusLoadsEntries(libs, case)))
        if "dumps" in config["ops"]:
            for case in DUMPS_CASES:
                def make(corpus=corpus):
                    return Input(data(corpus)[2], data(corpus)[2])
                cells.append(Cell("corpus", corpus, corpus, case, "dumps", make,
                                  lambda libs, inp, case=case: corpusDumpsEntries(libs, case)))
    return cells


def corpusLoadsEntries(libs, case):
    out = []
    for lib in libs.values():
        if case == PRECISE:
            if lib.name == "kelvo":
                out.append(Entry("kelvo", lib.loads, "fn(arg, precise_float=True)", exact=True))
                out.append(Entry(DEFAULT_IN_CELL, lib.loads))
            elif lib.name in ("json", "orjson"):
                out.append(Entry(lib.name, lib.loads, exact=True))
        else:
            out.append(Entry(lib.name, lib.loads, kept=case == KEPT))
    return out


def corpusDumpsEntries(libs, case):
    out = []
    for lib in libs.values():
        if case == EXACT and lib.name not in ("kelvo", "json", "orjson"):
            continue
        fn = lib.corpusDumps.get(case)
        if fn is None and lib.name == "kelvo":
            out.append(Entry("kelvo", None))  # kelvo lacks the option: shown as n/a
        elif fn is not None:
            out.append(Entry(lib.name, fn, exact=case == EXACT and lib.name == "kelvo"))
        if lib.name == "kelvo" and case != "default":
            out.append(Entry(DEFAULT_IN_CELL, lib.dumps))
    return out


SMALL_DUMPS = (('dumps({"id": 1, "name": "x", "ok": True})', {"id": 1, "name": "x", "ok": True}),
               ("dumps([])", []), ("dumps(1)", 1), ('dumps("x")', "x"))
SMALL_LOADS = (b'{"id":1,"name":"x","ok":true}', b"[]", "[]", b"1", b'"x"')


def smallCells(config):
    cells = []
    calls = []
    if "dumps" in config["ops"]:
        calls += [(label, "dumps", value) for label, value in SMALL_DUMPS]
    if "loads" in config["ops"]:
        calls += [(f"loads({text!r})", "loads", text) for text in SMALL_LOADS]
    for label, op, arg in calls:
        def make(op=op, arg=arg):
            return Input(arg, json.loads(arg) if op == "loads" else arg)
        cells.append(Cell("small", op, label, "ns", op, make,
                          lambda libs, inp, op=op: smallEntries(libs, op), unit="ns"))
    return cells


def smallEntries(libs, op):
    out = []
    for lib in libs.values():
        fn = lib.loads if op == "loads" else lib.dumps
        out.append(Entry(lib.name, fn))
        if lib.name == "kelvo":
            for keyword, value in (LOADS_KEYWORDS if op == "loads" else DUMPS_KEYWORDS):
                if keyword == "exact_floats" and not lib.hasExactFloats:
                    out.append(Entry(f"kelvo {keyword}={value}", None))
                else:
                    out.append(Entry(f"kelvo {keyword}={value}", fn, f"fn(arg, {keyword}={value})"))
    return out


# Text of each width: ASCII words with characters of one wider class mixed in.
WIDTHS = {
    "ascii": None,
    "latin-1": [chr(c) for c in range(0xC0, 0x100) if c not in (0xD7, 0xF7)],
    "cjk": [chr(c) for c in range(0x4E00, 0x4E00 + 2000)],
    "emoji": [chr(c) for c in range(0x1F300, 0x1F650)],
}
WIDE_COUNT = 10_000


@cached
def wideStrings(width):
    rnd = random.Random(f"wide {width}")
    letters = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,-"
    wide = WIDTHS[width]
    out = []
    for _ in range(WIDE_COUNT):
        n = rnd.randint(10, 60)
        chars = [rnd.choice(wide) if wide and rnd.random() < 0.35 else rnd.choice(letters)
                 for _ in range(n)]
        if wide:  # every string of its width class, not only the list's text
            chars[rnd.randrange(n)] = rnd.choice(wide)
        out.append("".join(chars))
    return out


def freshText(text):
    """A new str of the text per call, as a program's just-read text is: a str
    keeps a UTF-8 copy of itself once asked for one, so the same object given
    again would spare a library that asks for it the conversion."""
    encoded = text.encode()
    return lambda: encoded.decode()


def freshStrings(strings):
    encoded = [s.encode() for s in strings]
    # Decoding makes new str objects with no UTF-8 copy cached in them, as
    # strings that a program has just built.
    return lambda: [b.decode() for b in encoded]


def wideCells(config):
    cells = []
    for width in WIDTHS:
        if "loads" in config["ops"]:
            def make(width=width):
                strings = wideStrings(width)
                return Input(reference=strings, fresh=freshText(json.dumps(strings, ensure_ascii=False)))
            cells.append(Cell("wide", "loads", f"{width} str", "ms", "loads", make,
                              lambda libs, inp: [Entry(n, libs[n].loads) for n in
                                                 ("kelvo", "json", "orjson", "msgspec") if n in libs]))
        if "dumps" in config["ops"]:
            def make(width=width):
                strings = wideStrings(width)
                return Input(reference=strings, fresh=freshStrings(strings))
            cells.append(Cell("wide", "dumps", f"{width} fresh strings", "ms", "dumps", make,
                              wideDumpsEntries))
    return cells


def wideDumpsEntries(libs, inp):
    out = []
    if "kelvo" in libs:
        out += [Entry("kelvo", libs["kelvo"].dumps),
                Entry("kelvo ensure_ascii=False", libs["kelvo"].dumps, "fn(arg, ensure_ascii=False)")]
    for name in ("orjson", "msgspec"):
        if name in libs:
            out.append(Entry(name, libs[name].dumps))
    if "json" in libs:
        out.append(Entry("json ensure_ascii=False", libs["json"].dumps, "fn(arg, ensure_ascii=False)"))
    return out


def makeRecords(n):
    rnd = random.Random("records").random
    countries = ["DE", "FR", "US", "JP", "BR", "IN", "NG", "SE"]
    rows = []
    for i in range(n):
        r = rnd()
        rows.append({
            "id": i + 1,
            "name": f"user{i:06d}",
            "email": f"user{i:06d}@example.com",
            "active": r < 0.8,
            "age": 18 + int(rnd() * 72),
            "score": round(rnd() * 100, 2),
            "country": countries[int(r * 8)],
            "created_at": f"2024-{1 + int(rnd() * 12):02d}-{1 + int(r * 28):02d}T"
                          f"{int(rnd() * 24):02d}:{int(r * 60):02d}:00Z",
            "manager_id": 1 + int(rnd() * n) if r < 0.7 else None,
            "balance": int(rnd() * 1_010_000) - 10_000,
        })
    return rows


def makeApiObjects(size):
    """Nested objects like a REST API's list response, about `size` bytes of JSON."""
    rnd = random.Random("api")
    words = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor "
             "incididunt ut labore et dolore magna aliqua").split()
    items, total, i = [], 0, 0
    while total < size:
        i += 1
        login = f"{rnd.choice(words)}{rnd.randint(1, 9999)}"
        item = {
            "id": 100000 + i,
            "node_id": f"MDU6SXNzdWU{rnd.getrandbits(40):x}",
            "url": f"https://api.example.com/repos/acme/widgets/issues/{i}",
            "title": " ".join(rnd.choice(words) for _ in range(rnd.randint(3, 9))).capitalize(),
            "user": {"login": login, "id": rnd.randint(1, 10**7), "site_admin": False,
                     "avatar_url": f"https://avatars.example.com/u/{login}?v=4", "type": "User"},
            "labels": [{"id": rnd.randint(1, 10**6), "name": rnd.choice(words),
                        "color": f"{rnd.getrandbits(24):06x}", "default": rnd.random() < 0.2}
                       for _ in range(rnd.randint(0, 3))],
            "state": rnd.choice(("open", "closed")),
            "locked": False,
            "assignee": None if rnd.random() < 0.6 else {"login": login, "id": rnd.randint(1, 10**7)},
            "comments": rnd.randint(0, 200),
            "created_at": f"2025-0{rnd.randint(1, 9)}-1{rnd.randint(0, 9)}T08:{rnd.randint(10, 59)}:00Z",
            "closed_at": None,
            "body": " ".join(rnd.choice(words) for _ in range(rnd.randint(10, 60))) + ".",
            "reactions": {"total_count": rnd.randint(0, 50), "+1": rnd.randint(0, 30),
                          "-1": rnd.randint(0, 5), "laugh": 0, "heart": rnd.randint(0, 9)},
            "score": round(rnd.random(), 6),
        }
        items.append(item)
        total += len(json.dumps(item, separators=(",", ":")))
    return {"total_count": len(items), "incomplete_results": False, "items": items}


def makeEscapeText(size):
    """ASCII strings dense with quotes, backslashes and control characters."""
    rnd = random.Random("escapes")
    pieces = ['"', "\\", "\n", "\t", "\r", "\x00", "\x01", "\x1f", "\b", "\f", 'say "hi"', "C:\\dir\\",
              "word", "text", " ", "line", "x=1;", "path/to"]
    strings, total = [], 0
    while total < size:
        s = "".join(rnd.choice(pieces) for _ in range(rnd.randint(5, 40)))
        strings.append(s)
        total += len(s)
    return strings


def randomList(seed, draw, n=100_000):
    rnd = random.Random(seed)
    return [draw(rnd) for _ in range(n)]


def makeNesting(depth):
    value = 1
    for level in range(depth):
        value = {"a": value} if level % 2 else [value]
    return value


WORKLOADS = {
    "dict of 10^5 keys": lambda: {f"key_{i:06d}_{(i * 7919) % 100003:x}": i for i in range(100_000)},
    "10^5 records of 10 keys": lambda: makeRecords(100_000),
    "10^5 small ints": lambda: randomList("ints", lambda r: int(r.random() * 10_000)),
    "10^5 floats": lambda: randomList("floats", lambda r: r.uniform(-1e4, 1e4)),
    "API objects, ~1 MB": lambda: makeApiObjects(1 << 20),
    "ASCII text full of escapes": lambda: makeEscapeText(1 << 20),
    "900 levels of nesting": lambda: makeNesting(900),
}


def workloadCells(config):
    @cached
    def data(name):
        value = WORKLOADS[name]()
        raw = json.dumps(value, separators=(",", ":")).encode()
        return raw, json.loads(raw)

    cells = []
    for name in WORKLOADS:
        if "loads" in config["ops"]:
            for kind in ("bytes", "str"):
                def make(name=name, kind=kind):
                    raw, value = data(name)
                    return Input(raw.decode() if kind == "str" else raw, value)
                cells.append(Cell("workloads", "loads", f"{name}, {kind}", "ms", "loads", make,
                                  lambda libs, inp: [Entry(l.name, l.loads) for l in libs.values()]))
        if "dumps" in config["ops"]:
            def make(name=name):
                value = data(name)[1]
                return Input(value, value)
            cells.append(Cell("workloads", "dumps", name, "ms", "dumps", make,
                              lambda libs, inp: [Entry(l.name, l.corpusDumps["default"])
                                                 for l in libs.values()]))
    return cells


# The str of 16 Mi characters that dumps writes with ensure_ascii=False.
BIG_LENGTH = 16 << 20
RUSSIAN = ("данные запрос ответ сервер время строка число список ключ значение "
           "пользователь сообщение привет мир").split()


def bigString(case):
    if case == "aé":
        return "aé" * (BIG_LENGTH // 2)
    if case == "ab中":
        return ("ab中" * (BIG_LENGTH // 3 + 1))[:BIG_LENGTH]
    rnd = random.Random("russian")
    words, total = [], 0
    while total < BIG_LENGTH:
        w = rnd.choice(RUSSIAN)
        words.append(w)
        total += len(w) + 1
    return " ".join(words)[:BIG_LENGTH]


BIG_CASES = ("aé", "ab中", "Russian words")


def memoryCells(config):
    cells = []
    if "dumps" not in config["ops"]:
        return cells
    for case in BIG_CASES:
        def make(case=case):
            s = bigString(case)
            return Input(reference=s, fresh=lambda: s[:-1] + s[-1:])
        cells.append(Cell("memory", "big str", case, "ms", "dumps", make,
                          lambda libs, inp: [Entry(f"{n} ensure_ascii=False", libs[n].dumps,
                                                   "fn(arg, ensure_ascii=False)")
                                             for n in ("kelvo", "json") if n in libs]))
    return cells


CELL_BUILDERS = {"corpus": corpusCells, "small": smallCells, "wide": wideCells,
                 "workloads": workloadCells, "memory": memoryCells}


# ---------------------------------------------------------------- checks


def firstDifference(a, b, tolerance):
    """Where two value trees first differ, or None; iterative, for deep trees."""
    stack = [(a, b, "$")]
    while stack:
        a, b, path = stack.pop()
        if type(a) is not type(b):
            return f"{path}: {type(a).__name__} vs {type(b).__name__}"
        if isinstance(a, dict):
            if a.keys() != b.keys():
                return f"{path}: keys differ"
            stack.extend((a[k], b[k], f"{path}.{k}") for k in reversed(list(a)))
        elif isinstance(a, list):
            if len(a) != len(b):
                return f"{path}: length {len(a)} vs {len(b)}"
            stack.extend((x, y, f"{path}[{n}]") for n, (x, y) in reversed(list(enumerate(zip(a, b)))))
        elif isinstance(a, float):
            if tolerance:
                same = a == b or math.isclose(a, b, rel_tol=tolerance, abs_tol=tolerance)
            else:  # exactly: -0.0 is not 0.0
                same = a == b and math.copysign(1, a) == math.copysign(1, b)
            if not same:
                return f"{path}: {a!r:.40} vs {b!r:.40}"
        elif a != b:
            return f"{path}: {a!r:.40} vs {b!r:.40}"
    return None


def canonical(value):
    """The value as text that tells 1, 1.0 and True apart and ignores key order."""
    try:
        return json.dumps(value, sort_keys=True)
    except (TypeError, ValueError, RecursionError):
        return None


def flat(value):
    """The value as bytes that tell 1, 1.0 and True apart and keep key order.

    Version 2 of marshal writes no back-references, so two equal trees give
    the same bytes whichever objects they share.
    """
    try:
        return marshal.dumps(value, 2)
    except ValueError:
        return None


_referenceForms = {}  # id(reference) -> (reference, flat bytes, canonical text or None)


def referenceForm(reference, kind):
    key = id(reference)
    if key not in _referenceForms:
        _referenceForms[key] = [reference, flat(reference), None]
    entry = _referenceForms[key]
    if kind == "canonical" and entry[2] is None:
        entry[2] = canonical(reference) or ""
    return entry[1] if kind == "flat" else entry[2]


def checkResult(op, result, inp, exact):
    """Empty text when the result is sound, else what is wrong with it."""
    if op == "dumps":
        if not isinstance(result, (str, bytes)):
            return f"returned {type(result).__name__}, not text"
        try:
            result = json.loads(result)
        except ValueError as exc:
            return f"output is not valid JSON ({exc})"
    # Equal flat forms settle it at C speed, then equal canonical texts (keys
    # in another order); the walk finds where they differ, or that they
    # differ only within the float tolerance.
    mine = flat(result)
    if mine is not None and mine == referenceForm(inp.reference, "flat"):
        return ""
    text = referenceForm(inp.reference, "canonical")
    if text and canonical(result) == text:
        return ""
    found = firstDifference(result, inp.reference, 0 if exact else FLOAT_TOLERANCE)
    if not found:
        return ""
    what = "result differs from json.loads" if op == "loads" else "output does not read back as the input"
    return f"{what} at {found}"


def compileCall(entry):
    ns = {"fn": entry.fn}
    exec(f"def call(arg, fn=fn):\n    return {entry.expr}\n", ns)
    return ns["call"]


def tryEntry(cell, entry, inp):
    """(error, problem) of one call of the entry, checked against json's result."""
    if entry.fn is None:
        return None, None
    arg = inp.fresh() if inp.fresh else inp.arg
    try:
        result = compileCall(entry)(arg)
    except Exception as exc:
        return f"{type(exc).__name__}: {exc}", ""
    return "", checkResult(cell.op, result, inp, entry.exact)


# ---------------------------------------------------------------- probing
#
# kelvo is being written while this script runs against it; a crash in its
# C++ must show up as an error line, so each of its calls is tried in a child
# process before it is timed here. One child runs a table's calls in order;
# after a crash the next child starts past the call that crashed.


def childEnv():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def childCommand(args):
    return [sys.executable, str(Path(__file__).resolve()), *args]


def signalName(code):
    try:
        return signal.Signals(-code).name
    except ValueError:
        return str(-code)


def probeTable(table, config, kelvo):
    """{(cid, entry name): (error, problem)} for kelvo's calls in the table."""
    cells = CELL_BUILDERS[table](config)
    order = [(c.cid, e.name) for c in cells for e in kelvoEntries(c, {"kelvo": kelvo})]
    found, start = {}, 0
    while start < len(order):
        cmd = childCommand(["--probe-child", table, str(start), json.dumps(configArgs(config))])
        try:
            proc = subprocess.run(cmd, capture_output=True, text=True, timeout=900, env=childEnv())
            lines, code = proc.stdout.splitlines(), proc.returncode
            trouble = (f"crashed ({signalName(code)})" if code < 0 else
                       f"child failed (exit {code}): {(proc.stderr.strip().splitlines() or ['no output'])[-1]}")
        except subprocess.TimeoutExpired as exc:
            out = exc.stdout or b""
            lines, code = (out.decode(errors="replace") if isinstance(out, bytes) else out).splitlines(), None
            trouble = "timed out"
        for line in lines:
            if line.startswith("{"):
                item = json.loads(line)
                found[(item["cid"], item["entry"])] = (item["error"], item["problem"])
                start += 1
        if code == 0:
            break
        if start < len(order):  # the call after the last one reported is the one that failed
            found[order[start]] = (trouble, "")
            start += 1
    return found


def kelvoEntries(cell, kelvoOnly):
    # kelvo's entries alone, in the same order in the parent and the child.
    return [e for e in cell.entries(kelvoOnly, None) if e.isKelvo]


def probeChild(table, start, config):
    kelvoOnly = buildLibraries({"kelvo"})
    n = 0
    for cell in CELL_BUILDERS[table](config):
        entries = kelvoEntries(cell, kelvoOnly)
        inp = None
        for entry in entries:
            if n >= start:
                inp = inp or cell.make()
                error, problem = tryEntry(cell, entry, inp)
                _referenceForms.clear()
                print(json.dumps({"cid": cell.cid, "entry": entry.name, "error": error, "problem": problem}),
                      flush=True)
            n += 1


def configArgs(config):
    return {"corpusDir": str(config["corpusDir"]) if config["corpusDir"] else None,
            "corpora": config["corpora"], "ops": config["ops"]}


def configFromArgs(text):
    config = json.loads(text)
    config["corpusDir"] = Path(config["corpusDir"]) if config["corpusDir"] else None
    return config


# ---------------------------------------------------------------- timing


class NextAllocation:
    pass


def makeTimer(entry, inp):
    """timed(n): seconds spent in n calls of the entry, with the collector on."""
    ns = {"fn": entry.fn, "arg": inp.arg, "_clock": time.perf_counter, "held": [],
          "Next": NextAllocation, "fresh": inp.fresh}
    if inp.fresh is not None:
        # A new argument per call, made outside the timed span.
        src = ("def timed(n, fn=fn, fresh=fresh, _clock=_clock):\n"
               "    total = 0.0\n"
               "    for _ in range(n):\n"
               "        arg = fresh()\n"
               "        t = _clock()\n"
               f"        {entry.expr}\n"
               "        total += _clock() - t\n"
               "    return total\n")
    elif entry.kept:
        src = ("def timed(n, fn=fn, arg=arg, _clock=_clock, held=held, Next=Next):\n"
               "    t = _clock()\n"
               "    for _ in range(n):\n"
               f"        held.append({entry.expr})\n"
               "        Next()  # a tracked object outside the free lists: a due collection runs here\n"
               "    t = _clock() - t\n"
               "    held.clear()\n"
               "    return t\n")
    else:
        src = ("def timed(n, fn=fn, arg=arg, _clock=_clock):\n"
               "    t = _clock()\n"
               "    for _ in range(n):\n"
               f"        {entry.expr}\n"
               "    return _clock() - t\n")
    exec(src, ns)
    return ns["timed"]


def calibrate(timed, targetSeconds):
    """Calls per sample so that one sample lasts about targetSeconds."""
    # The warm-up call's first-call costs (caches, lazy imports) are not
    # timed, but it says at once when one call fills a sample.
    elapsed = timed(1)
    if elapsed >= targetSeconds:
        return 1
    number = 1
    while True:
        elapsed = timed(number)
        if elapsed >= targetSeconds / 5:
            break
        number *= 2
    return max(1, round(number * targetSeconds / elapsed))


def measureCell(timers, targetSeconds, samples):
    """{name: stats} or {name: error text}, the samples taken in rounds.

    One sample of every call per round, so that a change in the machine's
    load during the cell falls on all of them alike and the ratios stay
    sound; the order rotates by one each round, so that no call always runs
    after the same neighbour.
    """
    numbers, perCall, out = {}, {}, {}
    for name, timed in timers:
        try:
            numbers[name] = calibrate(timed, targetSeconds)
            perCall[name] = []
        except Exception as exc:
            out[name] = f"{type(exc).__name__}: {exc}"
    live = [(n, t) for n, t in timers if n in perCall]
    for r in range(samples if live else 0):
        shift = r % len(live)
        for name, timed in live[shift:] + live[:shift]:
            if name not in perCall:
                continue
            try:
                perCall[name].append(timed(numbers[name]) / numbers[name])
            except Exception as exc:
                out[name] = f"{type(exc).__name__}: {exc}"
                del perCall[name]
    for name, times in perCall.items():
        out[name] = {"median": statistics.median(times), "min": min(times), "max": max(times),
                     "number": numbers[name]}
    return out


def runTable(table, libs, config, targetSeconds, samples, log):
    probes = probeTable(table, config, libs["kelvo"]) if "kelvo" in libs else {}
    rows = []
    for cell in CELL_BUILDERS[table](config):
        inp = cell.make()
        results, timers = {}, []
        for entry in cell.entries(libs, inp):
            if entry.fn is None:
                results[entry.name] = {"na": "kelvo has no such option"}
                continue
            if entry.isKelvo:
                error, problem = probes.get((cell.cid, entry.name), ("not tried", ""))
            else:
                error, problem = tryEntry(cell, entry, inp)
            if error:
                results[entry.name] = {"error": error}
                log(f"error: {entry.name} on {cell.row} ({cell.column}): {error}")
                continue
            results[entry.name] = {"problem": problem}
            timers.append((entry.name, makeTimer(entry, inp)))
        _referenceForms.clear()
        gc.collect()
        for name, figures in measureCell(timers, targetSeconds, samples).items():
            if isinstance(figures, str):
                results[name] = {"error": figures}
                log(f"error: {name} on {cell.row} ({cell.column}): {figures}")
            else:
                results[name].update(figures)
        rows.append({"cid": cell.cid, "table": table, "section": cell.section, "row": cell.row,
                     "column": cell.column, "op": cell.op, "unit": cell.unit, "results": results})
        shown = "  ".join(f"{n} {fmtTime(r['median'], cell.unit)}" for n, r in results.items()
                          if "median" in r)
        log(f"  {table:9} {cell.op} {cell.row} [{cell.column}]: {shown}")
        del inp
    return rows


# ---------------------------------------------------------------- memory


def procStatusKiB(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise OSError(f"no {field} in /proc/self/status")


def peakRssGrowth(fn, arg):
    """How far the resident set's high-water mark rises above its level before the call.

    Writing 5 to clear_refs resets the high-water mark (VmHWM) to the current
    size, so the imports' and the input's earlier peak does not hide the
    call's. Where that cannot be written, ru_maxrss stands in: then an
    earlier peak above the level before the call hides part of the rise.
    """
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = procStatusKiB("VmRSS")
        result = fn(arg)
        after = procStatusKiB("VmHWM")
    except OSError:
        import resource
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        result = fn(arg)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    del result
    return max(0, after - before) * 1024


MEMORY_CORPUS_CASES = (("loads", "bytes"), ("loads", "str"), ("dumps", "default"))


def memoryChild(spec, libName, method, config):
    import tracemalloc
    lib = buildLibraries({libName})[libName]
    kind, *rest = spec.split(":")
    if kind == "big":
        arg = bigString(rest[0])
        storage = sys.getsizeof(arg)
        fn = lambda s: lib.dumps(s, ensure_ascii=False)  # noqa: E731
    else:
        corpus, op, case = rest
        data = readCorpus(config["corpusDir"], corpus)
        arg = (data.decode() if case == "str" else data) if op == "loads" else json.loads(data)
        fn = lib.loads if op == "loads" else lib.corpusDumps[case]
        storage = None
        del data
    gc.collect()
    if method == "tracemalloc":
        tracemalloc.start()
        base, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        result = fn(arg)  # kept alive until the peak is read
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        del result  # noqa: F841
        amount = peak - base
    else:
        amount = peakRssGrowth(fn, arg)
    print(json.dumps({"bytes": amount, "storage": storage}))


def runMemoryChild(spec, lib, method, config):
    cmd = childCommand(["--memory-child", spec, lib, method, json.dumps(configArgs(config))])
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=600, env=childEnv())
    except subprocess.TimeoutExpired:
        return None, "timed out"
    if proc.returncode < 0:
        return None, f"crashed ({signalName(proc.returncode)})"
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        return None, f"child failed: {(proc.stderr.strip().splitlines() or ['no output'])[-1]}"
    return json.loads(lines[-1]), ""


def measureMemory(libs, config, log):
    rows = []
    names = [n for n in ("kelvo", "json") if n in libs]
    if "dumps" in config["ops"]:
        for case in BIG_CASES:
            for name in names:
                out, err = runMemoryChild(f"big:{case}", name, "rss", config)
                rows.append({"kind": "big", "case": case, "lib": name, "rss": out and out["bytes"],
                             "storage": out and out["storage"], "error": err})
                log(f"  memory    dumps {case} {name}: " + (err or f"{out['bytes'] / out['storage']:.2f}x "
                                                             "the str's storage"))
    for corpus in config["corpora"]:
        for op, case in MEMORY_CORPUS_CASES:
            if op not in config["ops"]:
                continue
            for name in names:
                row = {"kind": "corpus", "corpus": corpus, "op": op, "case": case, "lib": name, "error": ""}
                for method in ("tracemalloc", "rss"):
                    out, err = runMemoryChild(f"corpus:{corpus}:{op}:{case}", name, method, config)
                    row[method] = out and out["bytes"]
                    row["error"] = row["error"] or err
                rows.append(row)
    return rows


# ---------------------------------------------------------------- instructions
#
# Instruction counts do not move with the machine's load. Each call is run
# under callgrind in two fresh processes that differ only in how many times
# it is made; the difference of the totals over the difference of the counts
# is one call (with the timing loop's few instructions). Where each call gets
# a fresh argument, the same two runs with the builtin id in place of the
# call are subtracted, so the making of the arguments is not counted.

COUNTED = ("orjson", "msgspec")


def countedEntries(cell):
    return [n for n, r in cell["results"].items() if "median" in r and n != DEFAULT_IN_CELL
            and (n == "kelvo" or n.startswith("kelvo ") or n in COUNTED)]


def countChild(table, cid, name, number, config):
    libName = "kelvo" if name.startswith("kelvo") else name.split()[0]
    libs = buildLibraries({libName})
    cell = next(c for c in CELL_BUILDERS[table](config) if c.cid == cid)
    inp = cell.make()
    if name == "id":
        entry = Entry("id", id)
    else:
        entry = next(e for e in cell.entries(libs, inp) if e.name == name)
    timed = makeTimer(entry, inp)
    # A full collection of the set-up's objects would land in one run and
    # not the other; frozen, they are not scanned at all.
    gc.collect()
    gc.freeze()
    timed(1)
    timed(number)


def callgrindTotal(args, config):
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "callgrind.out"
        cmd = ["valgrind", "--tool=callgrind", "-q", f"--callgrind-out-file={out}",
               *childCommand(["--count-child", *args, json.dumps(configArgs(config))])]
        env = dict(childEnv(), PYTHONHASHSEED="0")  # the same hashes, so the same dict probes, in both runs
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=3600, env=env)
        if proc.returncode != 0 or not out.is_file():
            raise RuntimeError(f"callgrind run failed (exit {proc.returncode}): "
                               f"{(proc.stderr.strip().splitlines() or ['no output'])[-1]}")
        for line in out.read_text().splitlines():
            if line.startswith(("totals:", "summary:")):
                return int(line.split()[1])
    raise RuntimeError("callgrind wrote no totals")


def countInstructions(cells, config, jobs, log):
    """Adds "instructions" (per call) to the counted entries of the cells."""
    from concurrent.futures import ThreadPoolExecutor
    if not shutil.which("valgrind"):
        log("skipped: instruction counts (valgrind not found)")
        return
    work = []
    for cell in cells:
        if cell["table"] == "memory":
            continue  # 16 Mi characters per call: hours under callgrind
        names = countedEntries(cell)
        if not names:
            continue
        fastest = min(cell["results"][n]["median"] for n in names)
        span = 2000 if cell["unit"] == "ns" else max(2, min(2000, round(0.002 / fastest)))
        if cell["cid"].startswith(("wide|dumps",)):
            names = names + ["id"]
        for name in names:
            for number in (span, 2 * span):
                work.append((cell, name, number))
    log(f"counting instructions: {len(work)} callgrind runs, {jobs} at a time")

    def run(item):
        cell, name, number = item
        try:
            return item, callgrindTotal([cell["table"], cell["cid"], name, str(number)], config), ""
        except (RuntimeError, subprocess.SubprocessError, OSError) as exc:
            return item, None, str(exc)

    totals, errors = {}, {}
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for (cell, name, number), total, err in pool.map(run, work):
            totals[(cell["cid"], name, number)] = total
            if err:
                errors[(cell["cid"], name)] = err
    for cell in cells:
        names = [n for n in countedEntries(cell)]
        if not names or cell["table"] == "memory":
            continue
        spans = sorted({number for (cid, _, number) in totals if cid == cell["cid"]})
        if len(spans) != 2:
            continue
        low, high = spans

        def perCall(name):
            a, b = totals.get((cell["cid"], name, low)), totals.get((cell["cid"], name, high))
            return None if a is None or b is None else (b - a) / (high - low)
        base = perCall("id") if (cell["cid"], "id", low) in totals else 0
        for name in names:
            count = perCall(name)
            if count is None or base is None:
                cell["results"][name]["instructions error"] = errors.get((cell["cid"], name)) or \
                    errors.get((cell["cid"], "id"), "no count")
            else:
                cell["results"][name]["instructions"] = round(count - base)


# ---------------------------------------------------------------- what was measured


def gitState(sourceDir):
    """The commit of a source tree, with "+dirty" when its sources have local changes."""
    def git(*args):
        return subprocess.run(["git", "-C", str(sourceDir), *args], capture_output=True,
                              text=True, timeout=20).stdout.strip()
    try:
        head = git("rev-parse", "--short=10", "HEAD")
        dirty = git("status", "--porcelain", "--untracked-files=no", "--",
                    "engine", "python", "CMakeLists.txt")
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    return (head + ("+dirty" if dirty else "")) if head else "unknown"


def readCache(path):
    values = {}
    for line in path.read_text(errors="replace").splitlines():
        if ":" in line and "=" in line and not line.startswith(("#", "//")):
            key, rest = line.split(":", 1)
            values[key] = rest.split("=", 1)[1]
    return values


def kelvoBuild(module):
    """How the kelvo measured was made: {commit, build, version}, never a path."""
    info = {"version": getattr(module, "__version__", "?")}
    here = Path(module.__file__).resolve().parent
    cache = next((d / "CMakeCache.txt" for d in (here, *here.parents[:2]) if (d / "CMakeCache.txt").is_file()),
                 None)
    if cache is None:
        info["build"] = "installed"
        info["commit"] = installedCommit()
        return info
    values = readCache(cache)
    options = [k for k, v in sorted(values.items())
               if k.startswith("KELVO_") and k != "KELVO_BUILD_MODULE" and v.upper() in ("ON", "TRUE", "1")]
    info["build"] = (values.get("CMAKE_BUILD_TYPE") or "no build type") + \
        "".join(f", {k}=ON" for k in options)
    source = values.get("CMAKE_HOME_DIRECTORY")
    info["commit"] = gitState(source) if source else "unknown"
    if source:
        newest = max((p.stat().st_mtime for d in ("engine", "python") for p in (Path(source) / d).rglob("*")
                      if p.suffix in (".cpp", ".h", ".hpp")), default=0)
        if newest > Path(module.__file__).stat().st_mtime:
            info["warning"] = "the build is older than its sources: rebuild before trusting the figures"
    return info


def installedCommit():
    import importlib.metadata
    try:
        text = importlib.metadata.distribution("kelvo").read_text("direct_url.json")
        return json.loads(text or "{}").get("vcs_info", {}).get("commit_id", "unknown")[:10]
    except (importlib.metadata.PackageNotFoundError, ValueError):
        return "unknown"


def cpuModel():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


# ---------------------------------------------------------------- one run


def runHere(args, log=print):
    """Every chosen table in this interpreter; the run's figures as plain data."""
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    samples = args.samples or (3 if args.quick else 9)
    targetSeconds = (args.target_ms or (5 if args.quick else 50)) / 1000
    tables = chosenTables(args)
    config = {"corpusDir": corpusDirFor(args) if "corpus" in tables or "memory" in tables else None,
              "corpora": args.corpus or list(CORPORA),
              "ops": [args.only] if args.only else ["loads", "dumps"]}
    if config["corpusDir"] is None and ("corpus" in tables or "memory" in tables):
        raise SystemExit("error: no corpus folder: give --corpus-dir or set KELVO_CORPUS")
    wanted = set(args.lib) | {"kelvo", "json"} if args.lib else None
    libs = buildLibraries(wanted)
    meta = {
        "python": platform.python_version(),
        "implementation": platform.python_implementation(),
        "machine": f"{platform.machine()}, {os.cpu_count()} CPUs, {cpuModel()}",
        "versions": {n: libraryVersion(n) for n in libs if n != "kelvo"},
        "samples": samples, "targetMs": targetSeconds * 1000, "cpu": args.cpu,
        "quick": bool(args.quick), "tables": tables,
    }
    if "kelvo" in libs:
        meta["kelvo"] = kelvoBuild(libs["kelvo"].module)
        if meta["kelvo"].get("warning"):
            log(f"warning: {meta['kelvo']['warning']}")
    else:
        log("error: kelvo not importable; its rows are missing (give --build-dir or set PYTHONPATH)")
    log(f"Python {meta['python']}: kelvo {describeKelvo(meta)}")
    cells = []
    for table in tables:
        if table != "memory":
            cells += runTable(table, libs, config, targetSeconds, samples, log)
    memory = []
    if "memory" in tables:
        cells += runTable("memory", libs, config, targetSeconds, samples, log)
        memory = measureMemory(libs, config, log)
    if args.instructions:
        countInstructions(cells, config, args.jobs, log)
    notes = {f"{name}|{op}|{case}": text for name, lib in libs.items() for (op, case), text in lib.notes.items()}
    sizes = {}
    if "corpus" in tables:
        sizes = {c: len(readCorpus(config["corpusDir"], c)) for c in config["corpora"]}
    run = {"meta": meta, "libs": [n for n in LIBRARY_ORDER if n in libs], "cells": cells,
           "memory": memory, "notes": notes, "corpusSizes": sizes}
    run["targets"] = targetLines(run)
    return run


def chosenTables(args):
    tables = args.table or list(TABLES)
    if args.no_memory:
        tables = [t for t in tables if t != "memory"]
    return [t for t in TABLES if t in tables]


def corpusDirFor(args):
    """--corpus-dir, else $KELVO_CORPUS, else the copy kept in the repository."""
    if args.corpus_dir:
        return args.corpus_dir.resolve()
    if os.environ.get("KELVO_CORPUS"):
        return Path(os.environ["KELVO_CORPUS"]).resolve()
    try:
        tracked = subprocess.run(["git", "-C", str(REPO), "ls-files", "--", ":(glob)**/twitter.json*"],
                                 capture_output=True, text=True, timeout=20).stdout.split()
    except (OSError, subprocess.SubprocessError):
        tracked = []
    for name in tracked:
        path = REPO / name
        if path.is_file() and any(path.name == "twitter" + s for s in CORPUS_SUFFIXES):
            return path.parent
    return None


def describeKelvo(meta):
    k = meta.get("kelvo")
    if not k:
        return "not importable"
    return f"{k['version']}, commit {k['commit']}, {k['build']}"


# ---------------------------------------------------------------- report


def fmtTime(seconds, unit):
    if unit == "ns":
        ns = seconds * 1e9
        return f"{ns:.0f}" if ns >= 10 else f"{ns:.1f}"
    ms = seconds * 1000
    return f"{ms:.3f}" if ms < 1 else f"{ms:.2f}" if ms < 100 else f"{ms:.1f}"


def fmtCell(r, unit):
    if r is None:
        return "—"
    if "na" in r:
        return "n/a"
    if "median" not in r:
        return "error"
    return f"{fmtTime(r['median'], unit)} / {fmtTime(r['min'], unit)}"


def isPeer(name):
    return not name.startswith("kelvo")


def fastestPeer(results, among=None):
    """(name, median, min) of the fastest peer whose result passed its check."""
    best = None
    for name, r in results.items():
        if isPeer(name) and "median" in r and not r.get("problem") and (among is None or name in among):
            if best is None or r["median"] < best[1]:
                best = (name, r["median"], r["min"])
    return best


def cellsOf(run, table):
    return [c for c in run["cells"] if c["table"] == table]


def renderRun(run):
    meta = run["meta"]
    out = [f"## Python {meta['python']}", ""]
    pinned = f", pinned to CPU {meta['cpu']}" if meta.get("cpu") is not None else ""
    out.append(f"- {meta['implementation']} {meta['python']}, {meta['machine']}{pinned}")
    out.append(f"- kelvo: {describeKelvo(meta)}")
    out.append("- peers: " + ", ".join(f"{n} {v}" for n, v in meta["versions"].items()))
    out.append(f"- {meta['samples']} samples of ~{meta['targetMs']:g} ms per call and cell after one "
               "warm-up call, taken in rounds across the calls; cells show median / minimum per "
               "call; gc enabled" + ("; a --quick run: noisy figures" if meta.get("quick") else ""))
    out.append("")
    if cellsOf(run, "corpus"):
        out += renderCorpus(run)
    if cellsOf(run, "small"):
        out += ["### Small calls (ns per call)", "",
                "Each call with kelvo and with each peer's usual function; the argument is made once.", ""]
        for op in ("dumps", "loads"):
            cells = [c for c in cellsOf(run, "small") if c["op"] == op]
            if cells:
                out += renderRows(cells, lambda n: not n.startswith("kelvo ")) + [""]
        variants = []
        for op in ("dumps", "loads"):
            cells = [c for c in cellsOf(run, "small") if c["op"] == op]
            if cells:
                variants += renderRows(cells, lambda n: n.startswith("kelvo "), ratio="slowest")
                variants += [""] if variants else []
        if variants:
            out += ["Kelvo's calls with one keyword passed at its default value, beside the fastest "
                    "peer's plain call:", ""] + variants
    if cellsOf(run, "wide"):
        out += ["### Wide text (ms per call)", "",
                f"loads: a str (not bytes) of {WIDE_COUNT} strings, each mixing ASCII with characters "
                "of its width, a fresh str object for every call; dumps: a fresh list of fresh str objects for every call, made outside "
                "the timed call.", ""]
        for op in ("loads", "dumps"):
            cells = [c for c in cellsOf(run, "wide") if c["op"] == op]
            if cells:
                out += renderRows(cells, lambda n: True) + [""]
    if cellsOf(run, "workloads"):
        out += ["### Many keys and user workloads (ms per call)", ""]
        for op in ("loads", "dumps"):
            cells = [c for c in cellsOf(run, "workloads") if c["op"] == op]
            if cells:
                out += [f"{op}:", ""] + renderRows(cells, lambda n: True) + [""]
    if cellsOf(run, "memory") or run["memory"]:
        out += renderMemory(run)
    out += renderInstructions(run)
    if run["targets"]:
        out += ["### Targets", ""] + [f"- {line}" for line in run["targets"]] + [""]
    return out


def renderCorpus(run):
    out = ["### Corpora (ms per call)", "",
           "\"vs json\" is json's median time over the library's; \"kelvo / fastest peer\" is kelvo's "
           "median time over the fastest other library's (below 1: kelvo is faster). Every result is "
           f"checked against json's (floats within {FLOAT_TOLERANCE:g}, exactly in the {PRECISE} and "
           f"{EXACT} columns). In those two columns, and in each other option's, kelvo's default call is "
           f"timed in the same rounds (\"{DEFAULT_IN_CELL}\" in the JSON figures). loads(str) is given a "
           "fresh str of the corpus for every call, made outside the timed call.", ""]
    byKey = {(c["row"], c["op"], c["column"]): c["results"] for c in cellsOf(run, "corpus")}
    corpora = list(dict.fromkeys(c["row"] for c in cellsOf(run, "corpus")))
    for corpus in corpora:
        for op in ("loads", "dumps"):
            cases = [k for k in (LOADS_CASES if op == "loads" else DUMPS_CASES) if (corpus, op, k) in byKey]
            if not cases:
                continue
            size = run["corpusSizes"].get(corpus, 0)
            out.append(f"#### {corpus} ({size / 1024:.0f} KiB): {op}")
            out.append("")
            head = ["library"] + [h for case in cases for h in (f"{case} ms", "vs json")] + ["notes"]
            out.append("| " + " | ".join(head) + " |")
            out.append("|" + "|".join(["---"] + ["---:"] * (2 * len(cases)) + ["---"]) + "|")
            for name in run["libs"]:
                cells, troubles = [name], {}
                for case in cases:
                    res = byKey[(corpus, op, case)]
                    r, ref = res.get(name), res.get("json", {})
                    cells.append(fmtCell(r, "ms"))
                    cells.append(f"{ref['median'] / r['median']:.2f}x" if r and "median" in r
                                 and "median" in ref else "—")
                    if r and (r.get("problem") or r.get("error")):
                        troubles.setdefault(r.get("problem") or r["error"], []).append(case)
                notes = [text if case == "default" or op == "loads" else f"{case}: {text}"
                         for case in cases for text in [run["notes"].get(f"{name}|{op}|{case}")] if text]
                notes += [f"{', '.join(where)}: {text}" for text, where in troubles.items()]
                cells.append("; ".join(notes).replace("|", "\\|"))
                out.append("| " + " | ".join(cells) + " |")
            if "kelvo" in run["libs"]:
                cells = ["kelvo / fastest peer"]
                for case in cases:
                    res = byKey[(corpus, op, case)]
                    k, best = res.get("kelvo", {}), fastestPeer(res)
                    cells.append(f"{k['median'] / best[1]:.2f}" if "median" in k and best else "—")
                    cells.append(best[0] if best else "—")
                out.append("| " + " | ".join(cells + [""]) + " |")
            out.append("")
    return out


def renderRows(cells, keep, ratio="kelvo"):
    """One row per cell, one column per call kept; the fastest peer and kelvo's ratio to it."""
    unit = cells[0]["unit"]
    names = list(dict.fromkeys(n for c in cells for n in c["results"] if keep(n) and n != DEFAULT_IN_CELL))
    if ratio == "slowest" and not names:
        return []
    head = ["call" if cells[0]["table"] == "small" else "input"] + names + ["fastest peer", (
        "kelvo / fastest peer" if ratio == "kelvo" else "slowest / fastest peer")]
    out = ["| " + " | ".join(head) + " |", "|" + "|".join(["---"] + ["---:"] * (len(names) + 1) + ["---"]) + "|"]
    notes = []
    for c in cells:
        res = c["results"]
        row = [c["row"].replace("|", "\\|")] + [fmtCell(res.get(n), unit) for n in names]
        best = fastestPeer(res)
        row.append(f"{fmtTime(best[1], unit)} {best[0]}" if best else "—")
        mine = [(n, res[n]) for n in names if n.startswith("kelvo") and "median" in res.get(n, {})]
        if ratio == "kelvo":
            mine = [(n, r) for n, r in mine if n == "kelvo"]
        if mine and best:
            n, r = max(mine, key=lambda item: item[1]["median"])
            row.append(f"{r['median'] / best[1]:.2f}" + (f" ({n[6:]})" if ratio == "slowest" else ""))
        else:
            row.append("—")
        out.append("| " + " | ".join(row) + " |")
        for n, r in res.items():
            if keep(n) and (r.get("problem") or r.get("error")):
                notes.append(f"{c['row']}, {n}: {r.get('problem') or r['error']}")
    return out + ([""] + [f"- {n}" for n in notes] if notes else [])


def renderInstructions(run):
    counted = [c for c in run["cells"] if any("instructions" in r or "instructions error" in r
                                              for r in c["results"].values())]
    if not counted:
        return []
    out = ["### Instructions per call (callgrind)", "",
           "Counted under valgrind's callgrind, which hides AVX-512 (so these are the AVX2 paths), "
           "as the difference between two runs that differ only in the number of calls; the timing "
           "loop's few instructions are included; for fresh arguments, the making of them is not.", ""]
    for table in TABLES:
        cells = [c for c in counted if c["table"] == table]
        if not cells:
            continue
        names = list(dict.fromkeys(n for c in cells for n, r in c["results"].items()
                                   if "instructions" in r or "instructions error" in r))
        out.append("| " + " | ".join([f"{table}"] + names) + " |")
        out.append("|" + "|".join(["---"] + ["---:"] * len(names)) + "|")
        for c in cells:
            label = (f"{c['row']} {c['op']}({c['column']})" if table == "corpus" else
                     c["row"] if table == "small" else f"{c['op']} {c['row']}")
            row = [label.replace("|", "\\|")]
            for n in names:
                r = c["results"].get(n, {})
                row.append(f"{r['instructions']:,}" if "instructions" in r else
                           "error" if "instructions error" in r else "—")
            out.append("| " + " | ".join(row) + " |")
        out.append("")
    return out


def renderMemory(run):
    out = ["### Memory", ""]
    big = [r for r in run["memory"] if r["kind"] == "big"]
    times = {c["row"]: c["results"] for c in cellsOf(run, "memory")}
    if big or times:
        out += [f"dumps(s, ensure_ascii=False) of a str of {BIG_LENGTH >> 20} Mi characters, each "
                "in a fresh process: the rise of the resident set's high-water mark during the call "
                "over the str's own storage (sys.getsizeof), and the time per call (median / minimum, "
                "a fresh str each call), kelvo and json in the same rounds.", "",
                "| str | storage MiB | kelvo rise | json rise | kelvo ms | json ms | kelvo / json time |",
                "|---|---:|---:|---:|---:|---:|---:|"]
        for case in BIG_CASES:
            rows = {r["lib"]: r for r in big if r["case"] == case}
            if not rows and case not in times:
                continue
            storage = next((r["storage"] for r in rows.values() if r.get("storage")), None)

            def rise(name):
                r = rows.get(name)
                if not r:
                    return "—"
                return r["error"] or f"{r['rss'] / r['storage']:.2f}x"
            t = times.get(case, {})
            k, j = t.get("kelvo ensure_ascii=False"), t.get("json ensure_ascii=False")
            ratio = f"{k['median'] / j['median']:.2f}" if k and j and "median" in k and "median" in j else "—"
            out.append(f"| {case} | {storage / 2**20:.1f} | {rise('kelvo')} | {rise('json')} | "
                       f"{fmtCell(k, 'ms')} | {fmtCell(j, 'ms')} | {ratio} |" if storage else
                       f"| {case} | — | {rise('kelvo')} | {rise('json')} | {fmtCell(k, 'ms')} | "
                       f"{fmtCell(j, 'ms')} | {ratio} |")
        out.append("")
    corpus = [r for r in run["memory"] if r["kind"] == "corpus"]
    if corpus:
        out += ["Peak memory of one call on the corpora (MiB), each in a fresh process. tracemalloc: "
                "the peak of traced allocations above the level before the call (the result included). "
                "rss: the rise of the resident set's high-water mark (reset through "
                "/proc/self/clear_refs just before the call), in another process without tracemalloc; "
                "coarser (pages, allocator arenas).", "",
                "| corpus | call | kelvo tracemalloc | json tracemalloc | kelvo rss | json rss |",
                "|---|---|---:|---:|---:|---:|"]
        byKey = {(r["corpus"], r["op"], r["case"], r["lib"]): r for r in corpus}
        for corpus_, op, case in dict.fromkeys((r["corpus"], r["op"], r["case"]) for r in corpus):
            def cell(name, method):
                r = byKey.get((corpus_, op, case, name))
                if r is None:
                    return "—"
                return f"{r[method] / 2**20:.2f}" if r.get(method) is not None else "error: " + r["error"]
            out.append(f"| {corpus_} | {op}({case}) | {cell('kelvo', 'tracemalloc')} | "
                       f"{cell('json', 'tracemalloc')} | {cell('kelvo', 'rss')} | {cell('json', 'rss')} |")
        out.append("")
    return out


# ---------------------------------------------------------------- targets


def targetLines(run):
    """One PASS/FAIL line per target the run has figures for; a missing figure fails."""
    lines = []
    where = f"Python {run['meta']['python']}:"

    def verdict(ok, text):
        lines.append(f"{'PASS' if ok else 'FAIL'} {where} {text}")

    def speedOver(label, results, name, peers=None, target=1.0):
        k = results.get(name, {})
        best = fastestPeer(results, peers)
        goal = f"(target {target:g}x the fastest peer)" if peers is None or len(peers) > 1 else \
            f"(target {target:g}x {peers[0]})"
        if "median" not in k or best is None or k.get("problem"):
            verdict(False, f"{label}: {figureMissing(k)} {goal}")
            return
        speed, low = best[1] / k["median"], best[2] / k["min"]
        verdict(speed >= target, f"{label}: kelvo {speed:.2f}x as fast as {best[0]} "
                                 f"(minimums {low:.2f}x) {goal}")

    def costOver(label, results, name, limit, base=DEFAULT_IN_CELL):
        k, d = results.get(name, {}), results.get(base, {})
        goal = f"(target at most {limit:g}x)"
        if "median" not in k or "median" not in d or k.get("problem") or d.get("problem"):
            bad = k if "median" not in k or k.get("problem") else d
            verdict(False, f"{label}: {figureMissing(bad)} {goal}")
            return
        verdict(k["median"] / d["median"] <= limit,
                f"{label}: {k['median'] / d['median']:.2f}x kelvo's default call in the same rounds "
                f"(minimums {k['min'] / d['min']:.2f}x) {goal}")

    for c in cellsOf(run, "corpus"):
        r, corpus, case = c["results"], c["row"], c["column"]
        if c["op"] == "loads" and case in LOADS_TARGETS:
            speedOver(f"{corpus} loads({case})", r, "kelvo", target=LOADS_TARGETS[case])
        elif c["op"] == "loads" and case == PRECISE and corpus == FLOAT_TARGET_CORPUS:
            speedOver(f"{corpus} loads({case})", r, "kelvo", ["orjson"])
            costOver(f"{corpus} loads({case})", r, "kelvo", PRECISE_COST_TARGET)
        elif c["op"] == "dumps" and case == "default":
            speedOver(f"{corpus} dumps", r, "kelvo", [DUMPS_PEER], DUMPS_TARGET)
        elif c["op"] == "dumps" and case in OPTION_COST_TARGETS:
            costOver(f"{corpus} dumps({case})", r, "kelvo", OPTION_COST_TARGETS[case])
        elif c["op"] == "dumps" and case == EXACT and corpus == FLOAT_TARGET_CORPUS:
            speedOver(f"{corpus} dumps({case})", r, "kelvo", ["orjson"])
            costOver(f"{corpus} dumps({case})", r, "kelvo", EXACT_COST_TARGET)
    for c in cellsOf(run, "small"):
        r = c["results"]
        speedOver(f"small {c['row']}", r, "kelvo")
        variants = [n for n in r if n.startswith("kelvo ") and "na" not in r[n]]
        absent = [n[6:] for n in r if n.startswith("kelvo ") and "na" in r[n]]
        timed = [n for n in variants if "median" in r[n] and not r[n].get("problem")]
        best = fastestPeer(r)
        if variants and (len(timed) < len(variants) or best is None):
            missing = next(n for n in variants if n not in timed) if len(timed) < len(variants) else "kelvo"
            verdict(False, f"small {c['row']} with each keyword: {missing[6:]}: {figureMissing(r[missing])} "
                           "(target 1x the fastest peer)")
        elif variants:
            worst = max(timed, key=lambda n: r[n]["median"])
            speed = best[1] / r[worst]["median"]
            verdict(speed >= 1.0, f"small {c['row']} with each keyword: slowest ({worst[6:]}) "
                                  f"{speed:.2f}x as fast as {best[0]} (target 1x the fastest peer)"
                                  + (f"; not in kelvo: {', '.join(absent)}" if absent else ""))
    for c in cellsOf(run, "wide"):
        r = c["results"]
        if c["op"] == "loads":
            speedOver(f"wide loads({c['row']})", r, "kelvo", ["json", "orjson", "msgspec"])
        else:
            costOver(f"wide dumps({c['row']}) ensure_ascii=False", r, "kelvo ensure_ascii=False", 1.0,
                     base="kelvo")
    for c in cellsOf(run, "workloads"):
        r = c["results"]
        if c["op"] == "dumps":
            speedOver(f"dumps({c['row']})", r, "kelvo")
        elif c["row"].startswith("dict of 10^5 keys"):
            speedOver(f"loads({c['row']})", r, "kelvo")
        elif c["row"].startswith("10^5 records"):
            speedOver(f"loads({c['row']})", r, "kelvo", target=RECORDS_TARGET)
    big = {(r["case"], r["lib"]): r for r in run["memory"] if r["kind"] == "big"}
    times = {c["row"]: c["results"] for c in cellsOf(run, "memory")}
    for case in BIG_CASES:
        r = big.get((case, "kelvo"))
        if r is not None:
            if r["error"]:
                verdict(False, f"memory dumps({case!r} str): {r['error']} (target at most "
                               f"{MEMORY_RISE_TARGET:g}x the str's storage)")
            else:
                rise = r["rss"] / r["storage"]
                verdict(rise <= MEMORY_RISE_TARGET, f"memory dumps({case!r} str): the resident set rose by "
                        f"{rise:.2f}x the str's storage (target at most {MEMORY_RISE_TARGET:g}x)")
        if case in times:
            res = times[case]
            k, j = res.get("kelvo ensure_ascii=False", {}), res.get("json ensure_ascii=False", {})
            if "median" in k and "median" in j:
                verdict(k["median"] <= j["median"], f"time dumps({case!r} str): kelvo "
                        f"{j['median'] / k['median']:.2f}x as fast as json (target 1x)")
            else:
                verdict(False, f"time dumps({case!r} str): {figureMissing(k)} (target 1x json)")
    return lines


def figureMissing(r):
    if "na" in r:
        return "n/a: " + r["na"]
    if r.get("error"):
        return "no figure: " + r["error"]
    if r.get("problem"):
        return "its result failed the check: " + r["problem"]
    return "no figure"


# ---------------------------------------------------------------- chart


def drawChart(path, run):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    byKey = {(c["row"], c["op"], c["column"]): c["results"] for c in cellsOf(run, "corpus")}
    corpora = list(dict.fromkeys(c["row"] for c in cellsOf(run, "corpus")))
    panels = [(op, case) for op in ("loads", "dumps") for case in (LOADS_CASES if op == "loads" else DUMPS_CASES)
              if any((c, op, case) in byKey for c in corpora)]
    if not panels:
        return False
    names = run["libs"]
    columns = 3
    rows = math.ceil((len(panels) + 1) / columns)
    fig, axes = plt.subplots(rows, columns, figsize=(4.8 * columns, 3.9 * rows), squeeze=False)
    axes = [ax for row in axes for ax in row]
    colours = plt.get_cmap("tab10")
    width = 0.8 / len(names)
    for ax, (op, case) in zip(axes, panels):
        top = 0
        for i, name in enumerate(names):
            for c, corpus in enumerate(corpora):
                x = c + (i - (len(names) - 1) / 2) * width
                res = byKey.get((corpus, op, case), {})
                r, j = res.get(name, {}), res.get("json", {})
                if "median" not in r or "median" not in j:
                    if name == "kelvo":
                        ax.text(x, 0.05, "n/a" if "na" in r else "error", rotation=90, ha="center",
                                va="bottom", fontsize=7)
                    continue
                height = j["median"] / r["median"]
                top = max(top, height)
                ax.bar(x, height, width, color=colours(i), hatch="//" if r.get("problem") else None,
                       edgecolor="black" if name == "kelvo" else "white", linewidth=0.8)
        ax.axhline(1.0, color="grey", linewidth=0.8)
        for c, corpus in enumerate(corpora):
            res = byKey.get((corpus, op, case), {})
            j = res.get("json", {}).get("median")
            height = None
            if j and op == "loads" and case in LOADS_TARGETS:
                best = fastestPeer(res)
                height = j / best[1] * LOADS_TARGETS[case] if best else None
            elif j and op == "dumps" and case == "default" and "median" in res.get(DUMPS_PEER, {}):
                height = j / res[DUMPS_PEER]["median"] * DUMPS_TARGET
            if height is not None:
                ax.hlines(height, c - 0.45, c + 0.45, color="black", linestyle="--", linewidth=0.9)
                top = max(top, height)
        ax.set_ylim(0, top * 1.12 or 1)
        ax.set_xticks(range(len(corpora)))
        ax.set_xticklabels(corpora, fontsize=9)
        ax.set_title(f"{op}({case})", fontsize=10)
        ax.set_ylabel("speed relative to json", fontsize=9)
    legendAx = axes[len(panels)]
    legendAx.axis("off")
    handles = [Patch(facecolor=colours(i), edgecolor="black" if n == "kelvo" else "white", label=n)
               for i, n in enumerate(names)]
    handles.append(Patch(facecolor="white", edgecolor="grey", hatch="//", label="result failed the check"))
    handles.append(Line2D([], [], color="black", linestyle="--", linewidth=0.8,
                          label=f"kelvo target: loads {LOADS_TARGETS['bytes']:g}x (bytes) and "
                                f"{LOADS_TARGETS['str']:g}x (str)\nthe fastest peer, dumps "
                                f"{DUMPS_TARGET:g}x {DUMPS_PEER}"))
    legendAx.legend(handles=handles, loc="center", frameon=False, fontsize=10,
                    title="higher is faster; 1 = json")
    for ax in axes[len(panels) + 1:]:
        ax.axis("off")
    fig.suptitle(f"kelvo and its peers: json's time / library's time, median per call "
                 f"(Python {run['meta']['python']}, kelvo {run['meta'].get('kelvo', {}).get('commit', '?')})",
                 fontsize=11)
    fig.tight_layout()
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


# ---------------------------------------------------------------- interpreters


def findInterpreter(spec):
    """(python, has bench venv) for "3.12", "all"'s members, or a path."""
    if os.sep in spec or not spec[:1].isdigit():
        path = shutil.which(spec) or spec
        if not os.access(path, os.X_OK):
            raise SystemExit(f"error: {spec} is not an interpreter")
        return path, False
    venv = VENVS / spec / "bin" / "python"
    if venv.is_file():
        return str(venv), True
    candidates = []
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True, timeout=20).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        root = ""
    if root:
        versions = sorted(Path(root, "versions").glob(f"{spec}.*"),
                          key=lambda p: [int(x) if x.isdigit() else -1 for x in p.name.split(".")], reverse=True)
        candidates += [v / "bin" / f"python{spec}" for v in versions if v.name.count(".") == 2]
    found = shutil.which(f"python{spec}")
    if found:
        candidates.append(Path(found))
    for c in candidates:
        if c.is_file():
            return str(c), False
    raise SystemExit(f"error: no Python {spec} (neither {VENVS.name}/{spec} nor pyenv nor PATH has it)")


def buildKelvo(python, buildDir, jobs, log):
    """Configures (once) and builds kelvo for this interpreter; False when that fails."""
    base = subprocess.run([python, "-c", "import sys; print(getattr(sys, '_base_executable', sys.executable))"],
                          capture_output=True, text=True).stdout.strip() or python
    logFile = buildDir.parent / f"{buildDir.name}.log"
    steps = []
    if not (buildDir / "CMakeCache.txt").is_file():
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        steps.append(["cmake", "-S", str(REPO), "-B", str(buildDir), *generator,
                      "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={base}"])
    steps.append(["cmake", "--build", str(buildDir), "-j", str(jobs)])
    with open(logFile, "w") as f:
        for step in steps:
            if subprocess.run(step, stdout=f, stderr=subprocess.STDOUT).returncode != 0:
                log(f"error: building kelvo in {buildDir.name} failed; see {logFile.name}")
                return False
    logFile.unlink()
    return True


def driveInterpreters(args):
    """One child run per interpreter, one after another; their figures merged."""
    specs = [s for spec in args.python for s in (INTERPRETERS if spec == "all" else spec.split(","))]
    runs, firstVersion = [], None
    for spec in specs:
        python, hasVenv = findInterpreter(spec)
        version = subprocess.run([python, "-c", "import platform; print(platform.python_version())"],
                                 capture_output=True, text=True).stdout.strip()
        firstVersion = firstVersion or version
        print(f"== Python {version}" + ("" if hasVenv else
              f" (no bench venv: peers may be missing; PYTHON={python} bench/install-peers makes one)"),
              flush=True)
        env = dict(os.environ)
        if args.build_dir or args.build:
            minor = ".".join(version.split(".")[:2])
            buildDir = Path((args.build_dir or "build-bench-{py}").replace("{py}", minor)).resolve()
            if args.build and not buildKelvo(python, buildDir, args.jobs, print):
                continue
            rest = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
            env["PYTHONPATH"] = os.pathsep.join([str(buildDir)] + rest)
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp) / "run.json"
            cmd = [python, str(Path(__file__).resolve()),
                   *childRunArgs(args, len(specs) > 1, version, firstVersion), "--child-run", str(out)]
            proc = subprocess.run(cmd, env=env)
            if proc.returncode != 0 or not out.is_file():
                print(f"error: the run on Python {version} failed (exit {proc.returncode})")
                continue
            runs.append(json.loads(out.read_text()))
    return runs


def childRunArgs(args, several, version, firstVersion):
    out = []
    for table in args.table or []:
        out += ["--table", table]
    for corpus in args.corpus or []:
        out += ["--corpus", corpus]
    for lib in args.lib or []:
        out += ["--lib", lib]
    if args.only:
        out += ["--only", args.only]
    if args.quick:
        out.append("--quick")
    if args.no_memory:
        out.append("--no-memory")
    if args.instructions:
        out += ["--instructions", "--jobs", str(args.jobs)]
    if args.samples:
        out += ["--samples", str(args.samples)]
    if args.target_ms:
        out += ["--target-ms", str(args.target_ms)]
    if args.cpu is not None:
        out += ["--cpu", str(args.cpu)]
    if args.corpus_dir:
        out += ["--corpus-dir", str(args.corpus_dir.resolve())]
    if args.chart:
        chart = Path(args.chart).resolve()
        if several and version != firstVersion:
            chart = chart.with_name(f"{chart.stem}-{'.'.join(version.split('.')[:2])}{chart.suffix}")
        out += ["--chart", str(chart)]
    return out


# ---------------------------------------------------------------- main


def parseArgs(argv):
    p = argparse.ArgumentParser(description="Time kelvo against json and its peers.")
    p.add_argument("--python", action="append", metavar="X.Y|all|PATH",
                   help="run the bench in this interpreter (its bench venv, else pyenv's or PATH's); "
                        "may be repeated or comma-separated; 'all' is 3.11, 3.12 and 3.13")
    p.add_argument("--build-dir", metavar="DIR",
                   help="take kelvo from this build dir; {py} stands for X.Y (default with --build: "
                        "build-bench-{py})")
    p.add_argument("--build", action="store_true",
                   help="with --python: configure (Release) and build kelvo for each interpreter first")
    p.add_argument("--jobs", type=int, default=8, help="parallel build jobs (default 8)")
    p.add_argument("--table", action="append", choices=TABLES,
                   help="only this table (may be repeated): " + ", ".join(TABLES))
    p.add_argument("--only", choices=("loads", "dumps"), help="time only this operation")
    p.add_argument("--corpus", action="append", choices=CORPORA,
                   help="only this corpus (may be repeated)")
    p.add_argument("--corpus-dir", type=Path,
                   help="folder of twitter, citm_catalog and canada (.json, or .json.gz/.xz/.bz2); "
                        "default $KELVO_CORPUS, else the copy in the repository")
    p.add_argument("--quick", action="store_true", help="3 samples of ~5 ms per call: a noisy smoke run")
    p.add_argument("--samples", type=int, help="samples per call and cell (default 9, quick 3)")
    p.add_argument("--target-ms", type=float, help="length of one sample (default 50, quick 5)")
    p.add_argument("--lib", action="append", help="only these peers (kelvo and json are always kept)")
    p.add_argument("--cpu", type=int, metavar="N",
                   help="pin the run (and its children) to CPU N, for steadier figures")
    p.add_argument("--no-memory", action="store_true", help="leave out the memory table")
    p.add_argument("--instructions", action="store_true",
                   help="also count instructions per call of kelvo, orjson and msgspec under callgrind "
                        "(--jobs runs at a time)")
    p.add_argument("--markdown", type=Path, metavar="FILE", help="write the tables as Markdown")
    p.add_argument("--chart", type=Path, nargs="?", const=DEFAULT_CHART, metavar="FILE",
                   help=f"draw a PNG bar chart of the corpus table (default {DEFAULT_CHART.relative_to(REPO)}; "
                        "with several interpreters, FILE for the first and FILE-X.Y for each other)")
    p.add_argument("--json", type=Path, metavar="FILE", help="write the raw figures as JSON")
    p.add_argument("--child-run", type=Path, help=argparse.SUPPRESS)
    p.add_argument("--probe-child", nargs=3, help=argparse.SUPPRESS)
    p.add_argument("--memory-child", nargs=4, help=argparse.SUPPRESS)
    p.add_argument("--count-child", nargs=5, help=argparse.SUPPRESS)
    return p.parse_args(argv)


def main(argv=None):
    args = parseArgs(argv)
    if args.probe_child:
        table, start, config = args.probe_child
        probeChild(table, int(start), configFromArgs(config))
        return 0
    if args.count_child:
        table, cid, name, number, config = args.count_child
        countChild(table, cid, name, int(number), configFromArgs(config))
        return 0
    if args.memory_child:
        spec, lib, method, config = args.memory_child
        memoryChild(spec, lib, method, configFromArgs(config))
        return 0
    if args.build and not args.python:
        args.python = [sys.executable]
    if args.python:
        runs = driveInterpreters(args)
    else:
        if args.build_dir:
            here = args.build_dir.replace("{py}", "%d.%d" % sys.version_info[:2])
            sys.path.insert(0, str(Path(here).resolve()))
        run = runHere(args)
        if args.chart:
            try:
                if drawChart(args.chart, run):
                    print(f"chart written to {args.chart}")
            except ImportError:
                print("skipped: chart (matplotlib cannot be imported)")
        if args.child_run:
            args.child_run.write_text(json.dumps(run))
            return 0
        runs = [run]
    if not runs:
        return 1
    report = "\n".join(["# kelvo benchmark", ""] + [line for run in runs for line in renderRun(run)])
    print()
    print(report)
    print("Targets:")
    for run in runs:
        for line in run["targets"]:
            print(line)
    if args.markdown:
        args.markdown.parent.mkdir(parents=True, exist_ok=True)
        args.markdown.write_text(report)
    if args.json:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps({"runs": runs}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
