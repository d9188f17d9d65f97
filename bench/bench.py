#!/usr/bin/env python
"""Times kelvo's loads and dumps beside the stdlib json module and its peers.

Usage (from the repo root, with kelvo.so built in build-bench):

    PYTHONPATH=build-bench python bench/bench.py [--only loads|dumps]
        [--corpus NAME] [--quick] [--markdown FILE] [--chart [FILE]]

See bench/README.md for what is measured and how.
"""

import argparse
import gc
import json
import math
import os
import platform
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DEFAULT_CORPUS_DIR = REPO / ".." / "shared" / "data" / "corpus"
DEFAULT_CHART = REPO / "docs" / "benchmark.png"
CORPORA = ("twitter", "citm_catalog", "canada")

# "bytes, kept": bytes input, but the results of a sample are all kept until
# the sample ends (their release is not timed), and each call is followed by
# one small allocation, as the caller's next statement would make. A library
# that pauses the collector during the call leaves it work for later; when
# each result is dropped at once, that work never comes, so this case is
# where it is paid.
KEPT = "bytes, kept"
# Exact floats: kelvo's precise reading and exact writing; every peer reads
# and writes floats exactly in its usual call, which is timed again there.
PRECISE = "precise_float=True"
EXACT = "exact_floats=True"
LOADS_CASES = ("bytes", "str", KEPT, PRECISE)
DUMPS_CASES = ("default", "indent=2", "ensure_ascii=False", "sort_keys=True", EXACT)

# Targets are reported, never enforced. loads: kelvo's speed over the fastest
# peer's, per input type. dumps: the default call's speed over orjson's, and
# the cost of each option as kelvo's own time with it over its default time.
LOADS_TARGETS = {"bytes": 1.25, "str": 1.0}
DUMPS_PEER = "orjson"
DUMPS_TARGET = 1.0
OPTION_COST_TARGETS = {"indent=2": 1.2, "ensure_ascii=False": 1.2, "sort_keys=True": 1.3, EXACT: 1.3}
LOADS_OPTION_COST_TARGETS = {PRECISE: 1.2}  # over kelvo's bytes call
# An option's cell also times kelvo's default call, in the same rounds, and
# its cost is taken against that: the machine's speed drifts between cells
# far more than within one.
DEFAULT_IN_CELL = "kelvo, default"

# Floats may differ in the last digits: kelvo's default float reading is the
# fast one, and its dumps keeps at most 10 fraction digits.
FLOAT_TOLERANCE = 1e-9


class Library:
    """One library under test: its callables per case, or why it lacks one."""

    def __init__(self, name, module):
        self.name = name
        self.module = module
        self.loads = {}   # case -> callable(data) ; data is bytes or str
        self.dumps = {}   # case -> callable(value)
        self.notes = {"loads": {}, "dumps": {}}  # case -> text shown in the table
        self.missing = {"loads": {}, "dumps": {}}  # case -> reason


def importPeer(name):
    try:
        return __import__(name)
    except Exception as exc:  # an installed but broken peer counts as missing
        print(f"skipped: {name} cannot be imported ({type(exc).__name__}: {exc})")
        return None


def makeKelvo(kelvo):
    lib = Library("kelvo", kelvo)
    lib.loads = {"bytes": kelvo.loads, "str": kelvo.loads}
    lib.dumps = {
        "default": kelvo.dumps,
        "indent=2": lambda v: kelvo.dumps(v, indent=2),
        "ensure_ascii=False": lambda v: kelvo.dumps(v, ensure_ascii=False),
        "sort_keys=True": lambda v: kelvo.dumps(v, sort_keys=True),
        EXACT: lambda v: kelvo.dumps(v, exact_floats=True),
    }
    lib.loads[PRECISE] = lambda b: kelvo.loads(b, precise_float=True)
    lib.notes["loads"]["bytes"] = "floats read in the fast mode (precise_float=False)"
    lib.notes["dumps"]["default"] = "str, ASCII, compact, doubles to 10 fraction digits"
    return lib


def makeJson(json):
    lib = Library("json", json)
    lib.loads = {"bytes": json.loads, "str": json.loads}
    lib.dumps = {
        "default": json.dumps,
        "indent=2": lambda v: json.dumps(v, indent=2),
        "ensure_ascii=False": lambda v: json.dumps(v, ensure_ascii=False),
        "sort_keys=True": lambda v: json.dumps(v, sort_keys=True),
    }
    lib.notes["dumps"]["default"] = "str, ASCII, blanks after , and :"
    return lib


def makeOrjson(orjson):
    lib = Library("orjson", orjson)
    lib.loads = {"bytes": orjson.loads, "str": orjson.loads}
    lib.dumps = {
        "default": orjson.dumps,
        "indent=2": lambda v: orjson.dumps(v, option=orjson.OPT_INDENT_2),
        "ensure_ascii=False": orjson.dumps,
        "sort_keys=True": lambda v: orjson.dumps(v, option=orjson.OPT_SORT_KEYS),
    }
    lib.notes["dumps"]["default"] = "bytes, always UTF-8 (has no ASCII mode)"
    return lib


def makeMsgspec(msgspec):
    import msgspec.json
    enc, fmt = msgspec.json.encode, msgspec.json.format
    lib = Library("msgspec", msgspec)
    lib.loads = {"bytes": msgspec.json.decode, "str": msgspec.json.decode}
    lib.dumps = {
        "default": enc,
        "indent=2": lambda v: fmt(enc(v), indent=2),
        "ensure_ascii=False": enc,
        "sort_keys=True": msgspec.json.Encoder(order="sorted").encode,
    }
    lib.notes["dumps"]["default"] = "bytes, always UTF-8 (has no ASCII mode)"
    lib.notes["dumps"]["indent=2"] = "json.encode then json.format(indent=2)"
    return lib


def makeSimplejson(simplejson):
    lib = Library("simplejson", simplejson)
    lib.loads = {"bytes": simplejson.loads, "str": simplejson.loads}
    lib.dumps = {
        "default": simplejson.dumps,
        "indent=2": lambda v: simplejson.dumps(v, indent=2),
        "ensure_ascii=False": lambda v: simplejson.dumps(v, ensure_ascii=False),
        "sort_keys=True": lambda v: simplejson.dumps(v, sort_keys=True),
    }
    lib.notes["dumps"]["default"] = "str, ASCII, blanks after , and :"
    return lib


def makeRapidjson(rapidjson):
    lib = Library("rapidjson", rapidjson)
    lib.loads = {"bytes": rapidjson.loads, "str": rapidjson.loads}
    lib.dumps = {
        "default": rapidjson.dumps,
        "indent=2": lambda v: rapidjson.dumps(v, indent=2),
        "ensure_ascii=False": lambda v: rapidjson.dumps(v, ensure_ascii=False),
        "sort_keys=True": lambda v: rapidjson.dumps(v, sort_keys=True),
    }
    lib.notes["dumps"]["default"] = "str, ASCII, compact"
    return lib


def makeYyjson(yyjson):
    flags = yyjson.WriterFlags
    doc = yyjson.Document
    lib = Library("yyjson", yyjson)
    lib.loads = {"bytes": yyjson.loads, "str": yyjson.loads}
    lib.dumps = {
        "default": lambda v: doc(v).dumps(flags=flags.ESCAPE_UNICODE),
        "indent=2": lambda v: doc(v).dumps(flags=flags.PRETTY_TWO_SPACES | flags.ESCAPE_UNICODE),
        "ensure_ascii=False": yyjson.dumps,
    }
    lib.notes["dumps"]["default"] = ("str; ASCII via Document(v).dumps(flags=ESCAPE_UNICODE), "
                                     "UTF-8 via yyjson.dumps")
    return lib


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


def buildLibraries(wanted=None):
    libs = []
    for name, moduleName, _, make in LIBRARIES:
        if wanted and name not in wanted:
            continue
        module = importPeer(moduleName)
        if module is not None:
            libs.append(make(module))
    return libs


def libraryVersion(name):
    import importlib.metadata
    dist = next(d for n, _, d, _ in LIBRARIES if n == name)
    if dist is None:
        return f"stdlib {platform.python_version()}" if name == "json" else "?"
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return "?"


def loadsInput(case, data):
    return data.decode() if case == "str" else data


def callFor(lib, op, case):
    """The callable that one cell times, or None where the library lacks it."""
    if op == "dumps":
        return lib.dumps.get(case, lib.dumps.get("default") if case == EXACT else None)
    if case == PRECISE:
        return lib.loads.get(case, lib.loads.get("bytes"))
    if case != KEPT:
        return lib.loads.get(case)
    fn = lib.loads.get("bytes")
    if fn is None:
        return None
    held = []

    def keeping(arg):
        result = fn(arg)
        held.append(result)
        NextAllocation()  # a tracked object outside the free lists: a due collection runs here
        return result

    keeping.release = held.clear
    return keeping


class NextAllocation:
    pass


# ---------------------------------------------------------------- checks


def firstDifference(a, b, path="$"):
    """Where two value trees first differ (floats within a tolerance), or None."""
    if isinstance(a, float) or isinstance(b, float):
        if (isinstance(a, (int, float)) and isinstance(b, (int, float))
                and math.isclose(a, b, rel_tol=FLOAT_TOLERANCE, abs_tol=FLOAT_TOLERANCE)):
            return None
        return f"{path}: {a!r:.40} vs {b!r:.40}"
    if type(a) is not type(b):
        return f"{path}: {type(a).__name__} vs {type(b).__name__}"
    if isinstance(a, dict):
        if a.keys() != b.keys():
            return f"{path}: keys differ"
        for k in a:
            found = firstDifference(a[k], b[k], f"{path}.{k}")
            if found:
                return found
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return f"{path}: length {len(a)} vs {len(b)}"
        for n, (x, y) in enumerate(zip(a, b)):
            found = firstDifference(x, y, f"{path}[{n}]")
            if found:
                return found
        return None
    return None if a == b else f"{path}: {a!r:.40} vs {b!r:.40}"


def checkResult(op, result, reference):
    """Empty text when the result is sound, else what is wrong with it."""
    if op == "loads":
        found = firstDifference(result, reference)
        return f"result differs from json.loads at {found}" if found else ""
    if not isinstance(result, (str, bytes)):
        return f"returned {type(result).__name__}, not text"
    try:
        back = json.loads(result)
    except ValueError as exc:
        return f"output is not valid JSON ({exc})"
    found = firstDifference(back, reference)
    return f"output does not read back as the input at {found}" if found else ""


# ---------------------------------------------------------------- probing
#
# kelvo is being written while this script runs against it; a crash in its
# C++ must show up as an error line, so each of its calls is tried once in a
# child process before it is timed here.


def childEnv():
    env = dict(os.environ)
    paths = [p for p in sys.path if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


def runChild(args, timeout=120):
    cmd = [sys.executable, str(Path(__file__).resolve()), *args]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=childEnv())
    except subprocess.TimeoutExpired:
        return None, f"timed out after {timeout}s"
    if proc.returncode < 0:
        try:
            name = signal.Signals(-proc.returncode).name
        except ValueError:
            name = str(-proc.returncode)
        return None, f"crashed ({name})"
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        return None, f"child failed (exit {proc.returncode}): {tail}"
    return json.loads(lines[-1]), ""


def probeChild(libName, op, case, corpusPath):
    lib = buildLibraries({libName})[0]
    data = corpusPath.read_bytes()
    reference = json.loads(data)
    fn = callFor(lib, op, case)
    arg = loadsInput(case, data) if op == "loads" else reference
    try:
        result = fn(arg)
    except Exception as exc:
        print(json.dumps({"error": f"{type(exc).__name__}: {exc}"}))
        return
    print(json.dumps({"error": "", "problem": checkResult(op, result, reference)}))


# ---------------------------------------------------------------- timing


def calibrate(fn, arg, targetSeconds):
    """Calls per sample so that one sample lasts about targetSeconds."""
    fn(arg)  # warm-up: first-call costs (caches, lazy imports) are not timed
    releaseKept(fn)
    number = 1
    while True:
        elapsed = sample(fn, arg, number) * number
        if elapsed >= targetSeconds / 5:
            break
        number *= 2
    return max(1, round(number * targetSeconds / elapsed))


def sample(fn, arg, number):
    start = time.perf_counter()
    for _ in range(number):
        fn(arg)
    elapsed = time.perf_counter() - start
    releaseKept(fn)
    return elapsed / number


def releaseKept(fn):
    release = getattr(fn, "release", None)
    if release is not None:
        release()


def measureCell(entries, arg, targetSeconds, samples):
    """Times every (name, fn) of one cell; {name: stats} or {name: error text}.

    The samples are taken in rounds, one per library each, so that a change in
    the machine's load during the cell falls on all libraries alike and the
    ratios stay sound. Results kept by a sample are released when it ends, so
    no library runs beside another one's.
    """
    numbers, perCall, out = {}, {}, {}
    for name, fn in entries:
        try:
            numbers[name] = calibrate(fn, arg, targetSeconds)
            perCall[name] = []
        except Exception as exc:
            out[name] = f"{type(exc).__name__}: {exc}"
    for _ in range(samples):
        for name, fn in entries:
            if name not in perCall:
                continue
            try:
                perCall[name].append(sample(fn, arg, numbers[name]))
            except Exception as exc:
                out[name] = f"{type(exc).__name__}: {exc}"
                del perCall[name]
    for name, times in perCall.items():
        out[name] = {"median": statistics.median(times), "min": min(times), "max": max(times),
                     "number": numbers[name]}
    return out


# ---------------------------------------------------------------- memory


def memoryChild(libName, op, case, corpusPath, method):
    import tracemalloc
    lib = buildLibraries({libName})[0]
    data = corpusPath.read_bytes()
    if op == "loads":
        arg = loadsInput(case, data)
        fn = callFor(lib, op, case)
    else:
        arg = json.loads(data)
        fn = lib.dumps[case]
    del data
    gc.collect()
    if method == "tracemalloc":
        tracemalloc.start()
        base, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        result = fn(arg)
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        amount = peak - base
    else:
        amount = peakRssGrowth(fn, arg)
    print(json.dumps({"bytes": amount}))


def procStatusKiB(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise OSError(f"no {field} in /proc/self/status")


def peakRssGrowth(fn, arg):
    """How far the resident set's high-water mark rises above its level before the call.

    Writing 5 to clear_refs resets the high-water mark (VmHWM) to the current
    size, so the imports' and file read's earlier peak does not hide the call's.
    """
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = procStatusKiB("VmRSS")
    result = fn(arg)
    after = procStatusKiB("VmHWM")
    del result
    return (after - before) * 1024


MEMORY_CASES = (("loads", "bytes"), ("loads", "str"), ("dumps", "default"))


def measureMemory(libs, corpora, ops, corpusDir, usable):
    rows = []
    for corpus in corpora:
        path = corpusDir / f"{corpus}.json"
        for op, case in MEMORY_CASES:
            if op not in ops:
                continue
            for lib in libs:
                if lib.name not in ("kelvo", "json"):
                    continue
                row = {"corpus": corpus, "op": op, "case": case, "lib": lib.name}
                if not usable(lib, op, case, corpus):
                    row["error"] = "not run: failed its probe"
                    rows.append(row)
                    continue
                for method in ("tracemalloc", "rss"):
                    out, err = runChild(["--memory-child", lib.name, op, case, str(path), method])
                    row[method] = out["bytes"] if out else None
                    if err:
                        row["error"] = err
                rows.append(row)
    return rows


# ---------------------------------------------------------------- report


def fmtMs(seconds):
    ms = seconds * 1000
    return f"{ms:.3f}" if ms < 1 else f"{ms:.2f}" if ms < 100 else f"{ms:.1f}"


def fmtMiB(amount):
    return "—" if amount is None else f"{amount / 2**20:.2f}"


def fastestPeer(results, corpus, op, case):
    best = None
    for (c, o, k, name), r in results.items():
        if ((c, o, k) == (corpus, op, case) and name not in ("kelvo", DEFAULT_IN_CELL) and "median" in r
                and not r.get("problem")):
            if best is None or r["median"] < best[1]:
                best = (name, r["median"])
    return best


def buildReport(libs, corpora, ops, results, memory, corpusDir, meta):
    out = []
    out.append("# kelvo benchmark")
    out.append("")
    pinned = f", pinned to CPU {meta['cpu']}" if meta.get("cpu") is not None else ""
    out.append(f"- Python {meta['python']}, {meta['machine']}{pinned}")
    out.append(f"- kelvo: {meta['kelvo']}")
    out.append("- peers: " + ", ".join(f"{n} {v}" for n, v in meta["versions"].items()))
    out.append(f"- {meta['samples']} samples of ~{meta['targetMs']:.0f} ms each per cell after one "
               "warm-up call, taken in rounds across the libraries; times are medians, ms per "
               "call; gc enabled")
    out.append("- \"vs json\" is the speed-up over json: json's time divided by the library's "
               "(above 1 is faster than json)")
    out.append("- \"kelvo / fastest peer\" is kelvo's time divided by the fastest other library's "
               "(below 1 means kelvo is faster); the peer is named; a peer whose result failed "
               "the check is not counted")
    out.append("- every result is checked once against json's (loads: same values; dumps: the "
               f"text reads back as the input; floats within {FLOAT_TOLERANCE:g}); a failed check "
               "is shown in the notes")
    out.append("")
    for corpus in corpora:
        size = (corpusDir / f"{corpus}.json").stat().st_size
        for op in ops:
            cases = LOADS_CASES if op == "loads" else DUMPS_CASES
            title = {"loads": "loads (input type)", "dumps": "dumps (options)"}[op]
            out.append(f"## {corpus} ({size / 1024:.0f} KiB): {title}")
            out.append("")
            head = ["library"]
            for case in cases:
                head += [f"{case} ms", "vs json"]
            head.append("notes")
            out.append("| " + " | ".join(head) + " |")
            out.append("|" + "|".join(["---"] + ["---:"] * (2 * len(cases)) + ["---"]) + "|")
            for lib in libs:
                cells = [lib.name]
                notes = []
                troubles = {}  # text -> cases, so one fault on both inputs is told once
                for case in cases:
                    r = results.get((corpus, op, case, lib.name))
                    ref = results.get((corpus, op, case, "json"), {})
                    if r is None:
                        cells += ["—", "—"]
                    elif "median" in r:
                        cells.append(fmtMs(r["median"]))
                        cells.append(f"{ref['median'] / r['median']:.2f}x" if "median" in ref else "—")
                        if r.get("problem"):
                            troubles.setdefault(r["problem"], []).append(case)
                    else:
                        cells += ["error", "—"]
                        troubles.setdefault(r["error"], []).append(case)
                    if lib.notes[op].get(case):
                        notes.append(lib.notes[op][case] if case == "default" or op == "loads"
                                     else f"{case}: {lib.notes[op][case]}")
                notes += [f"{', '.join(where)}: {text}" for text, where in troubles.items()]
                cells.append("; ".join(notes).replace("|", "\\|"))
                out.append("| " + " | ".join(cells) + " |")
            if any(l.name == "kelvo" for l in libs):
                cells = ["kelvo / fastest peer"]
                for case in cases:
                    k = results.get((corpus, op, case, "kelvo"), {})
                    best = fastestPeer(results, corpus, op, case)
                    cells.append(f"{k['median'] / best[1]:.2f}" if "median" in k and best else "—")
                    cells.append(best[0] if best else "—")
                cells.append("")
                out.append("| " + " | ".join(cells) + " |")
            out.append("")
    if memory:
        out.append("## Peak memory of one call (MiB), each in a fresh process")
        out.append("")
        out.append("tracemalloc: peak traced allocation above the level before the call "
                   "(includes the result; sees PyObject_Malloc, which kelvo allocates with). "
                   "rss: rise of the resident set's high-water mark (VmHWM, reset through "
                   "/proc/self/clear_refs just before the call) above the resident size before "
                   "it, in a separate process without tracemalloc; coarser (pages, allocator "
                   "arenas). The loads input and the dumps value are made before the call.")
        out.append("")
        out.append("| corpus | call | kelvo tracemalloc | json tracemalloc | kelvo rss | json rss |")
        out.append("|---|---|---:|---:|---:|---:|")
        byKey = {(r["corpus"], r["op"], r["case"], r["lib"]): r for r in memory}
        for corpus in corpora:
            for op, case in MEMORY_CASES:
                k = byKey.get((corpus, op, case, "kelvo"))
                j = byKey.get((corpus, op, case, "json"))
                if k is None and j is None:
                    continue
                def cell(r, m):
                    if r is None:
                        return "—"
                    if r.get(m) is None:
                        return "error: " + r.get("error", "?")
                    return fmtMiB(r[m])
                out.append(f"| {corpus} | {op}({case}) | {cell(k, 'tracemalloc')} | "
                           f"{cell(j, 'tracemalloc')} | {cell(k, 'rss')} | {cell(j, 'rss')} |")
        out.append("")
    return "\n".join(out)


def median(results, corpus, op, case, name):
    return results.get((corpus, op, case, name), {}).get("median")


def targetLines(corpora, ops, results):
    """One PASS/FAIL line per target; a missing figure fails its target."""
    lines = []

    def verdict(ok, text):
        lines.append(f"{'PASS' if ok else 'FAIL'} {text}")

    for corpus in corpora:
        if "loads" in ops:
            for case, target in LOADS_TARGETS.items():
                k = median(results, corpus, "loads", case, "kelvo")
                best = fastestPeer(results, corpus, "loads", case)
                if k is None or best is None:
                    verdict(False, f"{corpus} loads({case}): no figure (target {target:g}x the fastest peer)")
                    continue
                speed = best[1] / k
                verdict(speed >= target, f"{corpus} loads({case}): kelvo {speed:.2f}x as fast as "
                        f"{best[0]} (target {target:g}x the fastest peer)")
            for case, limit in LOADS_OPTION_COST_TARGETS.items():
                withOption = median(results, corpus, "loads", case, "kelvo")
                default = median(results, corpus, "loads", case, DEFAULT_IN_CELL)
                peer = median(results, corpus, "loads", case, DUMPS_PEER)
                if withOption is None or default is None:
                    verdict(False, f"{corpus} loads({case}): no figure (target at most {limit:g}x the bytes call's time)")
                    continue
                cost = withOption / default
                verdict(cost <= limit, f"{corpus} loads({case}): {cost:.2f}x kelvo's bytes time "
                        f"in the same rounds (target at most {limit:g}x)")
                if peer is not None:
                    verdict(withOption <= peer, f"{corpus} loads({case}): kelvo {peer / withOption:.2f}x as fast as "
                            f"{DUMPS_PEER} (target 1x)")
        if "dumps" in ops:
            k = median(results, corpus, "dumps", "default", "kelvo")
            peer = median(results, corpus, "dumps", "default", DUMPS_PEER)
            if k is None or peer is None:
                verdict(False, f"{corpus} dumps: no figure (target {DUMPS_TARGET:g}x {DUMPS_PEER})")
            else:
                speed = peer / k
                verdict(speed >= DUMPS_TARGET, f"{corpus} dumps: kelvo {speed:.2f}x as fast as "
                        f"{DUMPS_PEER} (target {DUMPS_TARGET:g}x)")
            for case, limit in OPTION_COST_TARGETS.items():
                withOption = median(results, corpus, "dumps", case, "kelvo")
                default = median(results, corpus, "dumps", case, DEFAULT_IN_CELL)
                if withOption is None or default is None:
                    verdict(False, f"{corpus} dumps({case}): no figure (target at most {limit:g}x the default's time)")
                    continue
                cost = withOption / default
                verdict(cost <= limit, f"{corpus} dumps({case}): {cost:.2f}x kelvo's default time "
                        f"in the same rounds (target at most {limit:g}x)")
            exact = median(results, corpus, "dumps", EXACT, "kelvo")
            peer = median(results, corpus, "dumps", EXACT, DUMPS_PEER)
            if exact is not None and peer is not None:
                verdict(exact <= peer, f"{corpus} dumps({EXACT}): kelvo {peer / exact:.2f}x as fast as "
                        f"{DUMPS_PEER} (target 1x)")
    return lines


def targetHeight(results, corpus, op, case):
    """Where a target lies on the chart's scale (json's time / time), or None."""
    j = median(results, corpus, op, case, "json")
    if j is None:
        return None
    if op == "loads" and case in LOADS_TARGETS:
        best = fastestPeer(results, corpus, op, case)
        return j / best[1] * LOADS_TARGETS[case] if best else None
    if op == "dumps" and case == "default":
        peer = median(results, corpus, op, case, DUMPS_PEER)
        return j / peer * DUMPS_TARGET if peer else None
    return None


def drawChart(path, libs, corpora, ops, results):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    panels = [(op, case) for op in ops for case in (LOADS_CASES if op == "loads" else DUMPS_CASES)]
    names = [lib.name for lib in libs]
    columns = max(3, math.ceil((len(panels) + 1) / 2)) if len(panels) > 2 else len(panels) + 1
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
                r = results.get((corpus, op, case, name), {})
                j = results.get((corpus, op, case, "json"), {})
                if "median" not in r or "median" not in j:
                    if name == "kelvo":
                        ax.text(x, 0.05, "error", rotation=90, ha="center", va="bottom", fontsize=7)
                    continue
                height = j["median"] / r["median"]
                top = max(top, height)
                ax.bar(x, height, width, color=colours(i),
                       hatch="//" if r.get("problem") else None,
                       edgecolor="black" if name == "kelvo" else "white", linewidth=0.8)
        ax.axhline(1.0, color="grey", linewidth=0.8)
        for c, corpus in enumerate(corpora):
            height = targetHeight(results, corpus, op, case)
            if height is not None:
                ax.hlines(height, c - 0.45, c + 0.45, color="black", linestyle="--", linewidth=0.9)
                top = max(top, height)
        ax.set_ylim(0, top * 1.12 or 1)
        ax.set_xticks(range(len(corpora)))
        ax.set_xticklabels(corpora, fontsize=9)
        ax.set_title(f"loads({case})" if op == "loads" else f"dumps({case})", fontsize=10)
        ax.set_ylabel("speed relative to json", fontsize=9)
    legendAx = axes[len(panels)]
    legendAx.axis("off")
    handles = [Patch(facecolor=colours(i), edgecolor="black" if n == "kelvo" else "white", label=n)
               for i, n in enumerate(names)]
    handles.append(Patch(facecolor="white", edgecolor="grey", hatch="//",
                         label="result failed the check"))
    handles.append(Line2D([], [], color="black", linestyle="--", linewidth=0.8,
                          label=f"kelvo target: loads {LOADS_TARGETS['bytes']:g}x (bytes) and "
                                f"{LOADS_TARGETS['str']:g}x (str)\nthe fastest peer, dumps "
                                f"{DUMPS_TARGET:g}x {DUMPS_PEER}"))
    legendAx.legend(handles=handles, loc="center", frameon=False, fontsize=10,
                    title="higher is faster; 1 = json")
    for ax in axes[len(panels) + 1:]:
        ax.axis("off")
    fig.suptitle(f"kelvo and its peers: json's time / library's time, median per call "
                 f"(Python {platform.python_version()})", fontsize=11)
    fig.tight_layout()
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)


# ---------------------------------------------------------------- main


def parseArgs(argv):
    p = argparse.ArgumentParser(description="Time kelvo against json and its peers.")
    p.add_argument("--only", choices=("loads", "dumps"), help="time only this operation")
    p.add_argument("--corpus", action="append", choices=CORPORA,
                   help="only this corpus (may be given more than once)")
    p.add_argument("--corpus-dir", type=Path, default=DEFAULT_CORPUS_DIR,
                   help="folder holding twitter.json, citm_catalog.json, canada.json "
                        "(default: ../shared/data/corpus from the repo root)")
    p.add_argument("--quick", action="store_true", help="few short samples, for smoke runs")
    p.add_argument("--samples", type=int, help="samples per cell (default 9, quick 3)")
    p.add_argument("--target-ms", type=float, help="length of one sample (default 50, quick 5)")
    p.add_argument("--lib", action="append", help="only these libraries (json is always kept)")
    p.add_argument("--cpu", type=int, metavar="N",
                   help="pin this process (and its children) to CPU N, for steadier figures")
    p.add_argument("--no-memory", action="store_true", help="skip the peak memory runs")
    p.add_argument("--markdown", type=Path, metavar="FILE", help="write the tables as Markdown")
    p.add_argument("--chart", type=Path, nargs="?", const=DEFAULT_CHART, metavar="FILE",
                   help=f"draw a PNG bar chart (default {DEFAULT_CHART.relative_to(REPO)})")
    p.add_argument("--json", type=Path, metavar="FILE", help="write the raw figures as JSON")
    p.add_argument("--probe-child", nargs=4, help=argparse.SUPPRESS)
    p.add_argument("--memory-child", nargs=5, help=argparse.SUPPRESS)
    return p.parse_args(argv)


def main(argv=None):
    args = parseArgs(argv)
    if args.probe_child:
        lib, op, case, path = args.probe_child
        probeChild(lib, op, case, Path(path))
        return 0
    if args.memory_child:
        lib, op, case, path, method = args.memory_child
        memoryChild(lib, op, case, Path(path), method)
        return 0

    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    samples = args.samples or (3 if args.quick else 9)
    targetSeconds = (args.target_ms or (5 if args.quick else 50)) / 1000
    corpora = args.corpus or list(CORPORA)
    ops = [args.only] if args.only else ["loads", "dumps"]
    corpusDir = args.corpus_dir.resolve()
    for corpus in corpora:
        if not (corpusDir / f"{corpus}.json").is_file():
            print(f"error: corpus {corpus}.json not found in {corpusDir}", file=sys.stderr)
            return 2

    wanted = set(args.lib) | {"json"} if args.lib else None
    libs = buildLibraries(wanted)
    if not any(l.name == "kelvo" for l in libs):
        print("error: kelvo not importable; its rows are missing (set PYTHONPATH to the build dir)")

    versions = {l.name: libraryVersion(l.name) for l in libs if l.name != "kelvo"}
    kelvoLib = next((l for l in libs if l.name == "kelvo"), None)
    meta = {
        "python": platform.python_version(),
        "machine": f"{platform.machine()}, {os.cpu_count()} CPUs, {cpuModel()}",
        "kelvo": (f"{getattr(kelvoLib.module, '__version__', '?')} from {kelvoLib.module.__file__}"
                  f"{treeState()}" if kelvoLib else "not importable"),
        "versions": versions,
        "samples": samples,
        "targetMs": targetSeconds * 1000,
        "cpu": args.cpu,
    }

    results = {}
    probeFailures = set()

    def usable(lib, op, case, corpus):
        return (corpus, op, case, lib.name) not in probeFailures

    for corpus in corpora:
        path = corpusDir / f"{corpus}.json"
        data = path.read_bytes()
        text = data.decode()
        reference = json.loads(data)
        for op in ops:
            cases = LOADS_CASES if op == "loads" else DUMPS_CASES
            for case in cases:
                arg = (text if case == "str" else data) if op == "loads" else reference
                entries, problems = [], {}
                for lib in libs:
                    key = (corpus, op, case, lib.name)
                    fn = callFor(lib, op, case)
                    if fn is None:
                        continue
                    if lib.name == "kelvo":
                        out, err = runChild(["--probe-child", lib.name, op, case, str(path)])
                        err = err or (out or {}).get("error", "")
                        if err:
                            results[key] = {"error": err}
                            probeFailures.add(key)
                            print(f"error: kelvo.{op} on {corpus} ({case}): {err}")
                            continue
                    try:
                        problems[lib.name] = checkResult(op, fn(arg), reference)
                        releaseKept(fn)
                    except Exception as exc:
                        results[key] = {"error": f"{type(exc).__name__}: {exc}"}
                        print(f"error: {lib.name} {op} on {corpus} ({case}): {results[key]['error']}")
                        continue
                    entries.append((lib.name, fn))
                    if lib.name == "kelvo" and op == "dumps" and case in OPTION_COST_TARGETS:
                        problems[DEFAULT_IN_CELL] = ""
                        entries.append((DEFAULT_IN_CELL, lib.dumps["default"]))
                    if lib.name == "kelvo" and op == "loads" and case in LOADS_OPTION_COST_TARGETS:
                        problems[DEFAULT_IN_CELL] = ""
                        entries.append((DEFAULT_IN_CELL, lib.loads["bytes"]))
                for name, figures in measureCell(entries, arg, targetSeconds, samples).items():
                    key = (corpus, op, case, name)
                    if isinstance(figures, str):
                        results[key] = {"error": figures}
                        print(f"error: {name} {op} on {corpus} ({case}): {figures}")
                        continue
                    results[key] = dict(figures, problem=problems[name])
                    print(f"  {corpus:12} {op} {case:18} {name:10} {fmtMs(figures['median']):>9} ms"
                          + (f"  [{problems[name]}]" if problems[name] else ""), flush=True)

    memory = [] if args.no_memory else measureMemory(libs, corpora, ops, corpusDir, usable)

    report = buildReport(libs, corpora, ops, results, memory, corpusDir, meta)
    verdicts = targetLines(corpora, ops, results)
    print()
    print(report)
    for line in verdicts:
        print(line)

    if args.markdown:
        args.markdown.parent.mkdir(parents=True, exist_ok=True)
        targets = "\n".join(f"- {line}" for line in verdicts)
        args.markdown.write_text(report + ("\n## Targets\n\n" + targets + "\n" if verdicts else ""))
    if args.json:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps({
            "meta": meta,
            "times": [dict(zip(("corpus", "op", "case", "lib"), k), **v) for k, v in results.items()],
            "memory": memory,
            "targets": verdicts,
        }, indent=2))
    if args.chart:
        try:
            drawChart(args.chart, libs, corpora, ops, results)
            print(f"chart written to {args.chart}")
        except ImportError:
            print("skipped: chart (matplotlib cannot be imported)")
    return 0


def treeState():
    """The commit of the source tree, and whether its sources had local changes."""
    try:
        head = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(REPO), "status", "--porcelain", "--",
                                "engine", "python", "CMakeLists.txt"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return ""
    if not head:
        return ""
    return f", source tree at {head}" + (" with local changes in engine/ or python/" if dirty else "")


def cpuModel():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


if __name__ == "__main__":
    sys.exit(main())
