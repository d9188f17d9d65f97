"""Leak checks for calls into the extension.

    assert_no_leak(fn, *args, rounds=200, warmup=20, raises=None, refs=(),
                   block_tolerance=None, byte_tolerance=None,
                   trace_memory=True, **kwargs)

Calls ``fn(*args, **kwargs)`` ``warmup`` times, so that free lists, caches and
interned objects settle, then measures across ``rounds`` further calls:

- ``sys.getallocatedblocks()``, the interpreter's count of small-object
  blocks; it may grow by at most ``block_tolerance`` (default
  ``max(8, rounds // 10)``), while a leak of one object per call grows it by
  at least ``rounds``;
- with ``trace_memory``, the bytes traced by ``tracemalloc``, which also sees
  large blocks (long strings, big lists, scratch memory) that bypass the
  small-object allocator; at most ``byte_tolerance`` growth (default
  ``max(4096, 8 * rounds)``, twice that under ``PYTHONMALLOC=malloc``);
- ``sys.getrefcount`` of every argument, every keyword value and every object
  in ``refs`` (e.g. ``True``, ``None`` or an object that ``fn`` reaches
  otherwise), which must come back exactly. Small ints and other objects
  shared all over the interpreter make poor witnesses: bind them into ``fn``
  (``functools.partial``) instead of passing them.

When the blocks or bytes grow beyond their tolerance, or a reference count
is not back where it was, the rounds are run again, up to twice, and the check
fails only if every window shows it: a one-off allocation or reference (a
cache filled on first use, or by the interpreter under a failing allocation)
does not repeat, a leak does.

``raises`` (an exception type or a tuple of them) says that every call must
raise it; without it every call must return normally. Either way a call that
behaves otherwise fails the check at once, so the path meant is the path
measured. The garbage collector runs before each measure, so cycles made by
exceptions and their tracebacks are not counted.
"""
import gc
import os
import sys
import tracemalloc

__all__ = ["assert_no_leak"]

# Under PYTHONMALLOC=malloc getallocatedblocks() counts nothing.
_SYSTEM_MALLOC = os.environ.get("PYTHONMALLOC", "").startswith("malloc")


def _call_rounds(fn, args, kwargs, raises, count):
    for _ in range(count):
        if raises is None:
            fn(*args, **kwargs)
            continue
        try:
            fn(*args, **kwargs)
        except raises:
            pass
        else:
            raise AssertionError(f"{fn!r} did not raise {raises!r}")


def _measure(watched, trace_memory):
    gc.collect()
    traced = tracemalloc.get_traced_memory()[0] if trace_memory else 0
    return sys.getallocatedblocks(), traced, [sys.getrefcount(obj) for obj in watched]


def assert_no_leak(
    fn,
    *args,
    rounds=200,
    warmup=20,
    raises=None,
    refs=(),
    block_tolerance=None,
    byte_tolerance=None,
    trace_memory=True,
    **kwargs,
):
    if block_tolerance is None:
        block_tolerance = max(8, rounds // 10)
    if byte_tolerance is None:
        byte_tolerance = max(4096, 8 * rounds)
        if _SYSTEM_MALLOC:
            # The sanitizer run: traced bytes are all there is to go by, and
            # they move more from call to call; its leaks are LSan's to find.
            byte_tolerance *= 2
    watched = list(args) + list(kwargs.values()) + list(refs)

    started_tracing = trace_memory and not tracemalloc.is_tracing()
    if started_tracing:
        tracemalloc.start()
    # What is alive now (in a test run, the whole collected suite) is set
    # aside from the collector, whose full pass before every measure would
    # otherwise walk it all again: only what the calls make is measured.
    froze = gc.get_freeze_count() == 0
    if froze:
        gc.freeze()
    try:
        _call_rounds(fn, args, kwargs, raises, warmup)
        # A measure's own objects (its tuple, list and counts) are alive at
        # the next one; an empty window tells how many blocks that costs.
        first = _measure(watched, trace_memory)
        second = _measure(watched, trace_memory)
        overhead = (second[0] - first[0], second[1] - first[1])
        del first, second
        before = _measure(watched, trace_memory)
        _call_rounds(fn, args, kwargs, raises, rounds)
        after = _measure(watched, trace_memory)
        # Two more windows at most: a leak grows every one of them, while
        # the interpreter's own caches (3.12's, for one) fill in bursts
        # that rarely land in two windows running.
        for retry in range(2):
            # _growth looks at the reference counts too. (No local here may
            # hold True or False: they are witnesses.)
            if not _growth(before, after, overhead, block_tolerance, byte_tolerance):
                break
            before = after
            _call_rounds(fn, args, kwargs, raises, rounds)
            after = _measure(watched, trace_memory)
        else:
            problems = _growth(before, after, overhead, block_tolerance, byte_tolerance)
            if problems:
                raise AssertionError(
                    f"{fn!r} leaks over {rounds} calls: " + "; ".join(problems)
                )
    finally:
        if froze:
            gc.unfreeze()
        if started_tracing:
            tracemalloc.stop()

    # Reference counts must come back exactly, across the last window.
    for obj, old, new in zip(watched, before[2], after[2]):
        if old != new:
            raise AssertionError(
                f"{fn!r}: reference count of {_short(obj)} went from {old} to {new}"
            )


def _growth(before, after, overhead, block_tolerance, byte_tolerance):
    problems = []
    blocks = after[0] - before[0] - overhead[0]
    if blocks > block_tolerance:
        problems.append(f"{blocks} more allocated blocks (tolerance {block_tolerance})")
    traced = after[1] - before[1] - overhead[1]
    if traced > byte_tolerance:
        problems.append(f"{traced} more traced bytes (tolerance {byte_tolerance})")
    if before[2] != after[2]:
        problems.append("reference counts changed")
    return problems


def _short(obj):
    text = repr(obj)
    return text if len(text) <= 60 else text[:57] + "..."
