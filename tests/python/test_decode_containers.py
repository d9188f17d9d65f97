"""Arrays and objects as loads builds them: generated documents against the
standard library (repeated keys, blanks, nesting), containers larger than
any first guess, errors deep inside open containers, and failing
allocations while containers are still open."""
import functools
import gc
import json
import random
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

import kelvo
from leakcheck import assert_no_leak
from test_decode import _decode_with_failing_allocation, _testcapi
from test_properties import same  # also loads the hypothesis profile

SINGLETONS = (True, False, None)

# ---------------------------------------------------------------------------
# Generated documents, written as text by hand so that an object can hold
# the same key more than once and blanks can stand anywhere.

blanks = st.sampled_from(["", " ", "\n", "\t", "\r\n  ", "  "])
# Few distinct keys, so that repeats are common; some longer than the
# builder's short-string sharing.
keys = st.sampled_from(["a", "b", "ab", "key", "k" * 30, "\u00e9t\u00e9", "\u20ac", "\U0001F600", ""])
scalars = (st.none() | st.booleans() | st.integers(-2**63, 2**64 - 1)
           | st.floats(allow_nan=False, allow_infinity=False) | st.text(max_size=30))


def scalar_text(value):
    return json.dumps(value, ensure_ascii=False)


documents = st.recursive(
    scalars.map(scalar_text),
    lambda inner: (
        st.builds(lambda parts, b: "[" + b + ("," + b).join(parts) + b + "]",
                  st.lists(inner, max_size=8), blanks)
        | st.builds(lambda members, b: "{" + b + ("," + b).join(
                        json.dumps(k, ensure_ascii=False) + b + ":" + b + v for k, v in members)
                    + b + "}",
                    st.lists(st.tuples(keys, inner), max_size=8), blanks)),
    max_leaves=60)


@given(text=documents, outer=blanks)
def test_generated_documents_match_the_standard_library(text, outer):
    text = outer + text + outer
    expected = json.loads(text)
    # Precise mode converts numbers as the standard library does, so values,
    # types and key order must all be the same.
    assert same(kelvo.loads(text, precise_float=True), expected)
    assert same(kelvo.loads(text.encode(), precise_float=True), expected)


@pytest.mark.parametrize("text, items", [
    ('{"a": 1, "b": 2, "a": 3}', [("a", 3), ("b", 2)]),
    ('{"a": 1, "a": 2, "a": 3}', [("a", 3)]),
    ('{"b": [1], "a": {"x": 1, "x": [2]}, "b": null}', [("b", None), ("a", {"x": [2]})]),
    ('{"k": 1, "' + "k" * 30 + '": 2, "k": 3, "' + "k" * 30 + '": 4}', [("k", 3), ("k" * 30, 4)]),
    ('{"\u00e9": 1, "\\u00e9": 2}', [("\u00e9", 2)]),
])
def test_repeated_keys_keep_first_place_and_last_value(as_input, text, items):
    assert list(kelvo.loads(as_input(text)).items()) == items


# Objects that repeat the keys of one before them, in the same order, are
# made differently from the first of their kind; the dicts must be the same
# as ones filled member by member (the standard library's): same items, same
# table size, same collector tracking, whatever values and repeats they hold.
def _dict_pairs(a, b):
    pending = [(a, b)]
    while pending:
        x, y = pending.pop()
        if isinstance(x, dict):
            yield x, y
            pending.extend((x[k], y[k]) for k in x)
        elif isinstance(x, list):
            pending.extend(zip(x, y))


def _shaped_objects(rng):
    values = [None, 1, 2.5, "text", "k3", [], [1], {}, {"x": 1}, True]
    objects = []
    for count in (2, 3, 5, 6, 7, 11, 21, 22, 40, 64, 65, 90):
        names = [f"k{i}" for i in range(count)]
        for _ in range(6):
            members = [(name, rng.choice(values)) for name in names]
            if rng.random() < 0.2:  # a key again, further on
                members.insert(rng.randrange(len(members) + 1), (rng.choice(names), rng.choice(values)))
            if rng.random() < 0.2:  # one key fewer, or another key
                members[rng.randrange(len(members))] = (rng.choice(["k0", "z"]), 0)
            objects.append(members)
        rng.shuffle(objects)
    return [
        "{" + ", ".join(json.dumps(k) + ": " + json.dumps(v) for k, v in members) + "}"
        for members in objects
    ]


def test_objects_of_repeated_shapes_are_the_dicts_filled_member_by_member(as_input):
    rng = random.Random(4471)
    for round_ in range(20):
        objects = _shaped_objects(rng)
        # Nested too, so that a shape meets itself inside its own values.
        text = "[" + ", ".join(objects) + ', {"in": [' + ", ".join(objects[:10]) + "]}]"
        # A collection untracks dicts that hold no containers any more (a
        # repeated key whose first value was a list), so one between the two
        # loads would make their tracking differ whatever kelvo did.
        was_enabled = gc.isenabled()
        gc.disable()
        try:
            decoded, expected = kelvo.loads(as_input(text)), json.loads(text)
            assert same(decoded, expected)
            pairs = list(_dict_pairs(decoded, expected))
            assert len(pairs) > len(objects)
            for got, want in pairs:
                assert list(got.items()) == list(want.items())
                assert sys.getsizeof(got) == sys.getsizeof(want), list(want)
                assert gc.is_tracked(got) == gc.is_tracked(want), list(want.items())
        finally:
            if was_enabled:
                gc.enable()


def _nested(depth):
    """Alternating arrays and objects around `true`, with members on each
    level before and after the way down: the text and the value."""
    text, value = "true", True
    for level in range(depth):
        if level % 2:
            text = '{"before": %d, "down": %s, "after": [%d]}' % (level, text, level)
            value = {"before": level, "down": value, "after": [level]}
        else:
            text = '[%d, "s%d", %s, null]' % (level, level, text)
            value = [level, "s%d" % level, value, None]
    return text, value


def same_deep(a, b):
    """`same` without recursion, for trees deeper than the interpreter's
    recursion limits (3.12 has one for C calls that cannot be raised)."""
    pending = [(a, b)]
    while pending:
        x, y = pending.pop()
        if type(x) is not type(y):
            return False
        if isinstance(x, list):
            if len(x) != len(y):
                return False
            pending.extend(zip(x, y))
        elif isinstance(x, dict):
            if list(x) != list(y):
                return False
            pending.extend((x[k], y[k]) for k in x)
        elif x != y:
            return False
    return True


def test_deep_nesting_with_members_on_every_level(as_input):
    text, value = _nested(1024)
    assert same_deep(kelvo.loads(as_input(text)), value)
    assert not same_deep(kelvo.loads(as_input(text.replace("true", "false"))), value)
    with pytest.raises(ValueError, match="depth limit"):
        kelvo.loads(as_input("[" + text + "]"))


@pytest.mark.parametrize("count", [0, 1, 255, 256, 257, 511, 512, 513, 2000, 100_000])
def test_containers_of_every_size(as_input, count):
    # Around the builder's first stack room and its doublings, flat and with
    # the same sizes nested inside one another.
    flat = json.dumps(list(range(count)))
    members = json.dumps({f"m{i}": [i, -i] for i in range(count)})
    nested = json.dumps([list(range(count)), {f"k{i}": list(range(i % 5)) for i in range(count)},
                         [[i, [i] * (i % 3)] for i in range(count)]])
    for text in (flat, members, nested):
        assert same(kelvo.loads(as_input(text)), json.loads(text))


def test_big_containers_side_by_side():
    # An outer container whose members are held while large inner ones are
    # built and taken off the stack.
    doc = {"head": list(range(300)), "body": [{f"k{j}": j for j in range(300)} for _ in range(50)],
           "tail": [[None] * 5000, list(range(5000))]}
    text = json.dumps(doc)
    assert same(kelvo.loads(text), json.loads(text))


# ---------------------------------------------------------------------------
# Errors and failures while containers are open: every pending value is
# released once (leak checks), and the message is the engine's.

OPEN = '{"a": [1, "two", {"b": [' + ", ".join(str(i) for i in range(300, 700)) + ', {"c": ['


@pytest.mark.parametrize("tail, message", [
    ("1,]", "Unexpected character found when decoding array value (1)"),
    ("1 2", "Unexpected character found when decoding array value (2)"),
    ("{1: 2}", "Key name of object must be 'string' when decoding 'object'"),
    ('{"k" 1}', "No ':' found when decoding object value"),
    ('{"k": 1 "l": 2}', "Unexpected character in found when decoding object value"),
    ('"\\x"', "Unrecognized escape sequence when decoding 'string'"),
    ("tru", "Unexpected character found when decoding 'true'"),
    ("99999999999999999999", "Value is too big!"),
    ('"abc', "Unmatched ''\"' when when decoding 'string'"),
    ("[" * 1030, "Reached object decoding depth limit"),
    ("", "Expected object or value"),
])
def test_errors_inside_open_containers_release_everything(tail, message):
    # The pending values include more than the builder's first stack room.
    text = OPEN + "7, " + tail
    with pytest.raises(ValueError) as info:
        kelvo.loads(text)
    assert info.value.args == (message,)
    assert_no_leak(kelvo.loads, text, raises=ValueError, refs=SINGLETONS, rounds=100)
    assert_no_leak(kelvo.loads, text.encode(), raises=ValueError, refs=SINGLETONS, rounds=100)


def test_code_point_refused_inside_open_containers():
    text = (OPEN + '"ok", "\xf4\x90\x80\x80"]}]}]}').encode("latin-1")
    with pytest.raises(ValueError, match="not in range"):
        kelvo.loads(text)
    assert_no_leak(kelvo.loads, text, raises=ValueError, refs=SINGLETONS, rounds=100)


def test_valid_documents_with_pending_values_leak_nothing(as_input):
    text = as_input(json.dumps([{f"k{i}": [None] * 300 + [{"x": list(range(i))}] for i in range(40)}] * 3))
    assert_no_leak(kelvo.loads, text, refs=SINGLETONS, rounds=50)


# Few allocations (small ints and literals are shared), yet every level holds
# more pending values than the builder's first stack room, so the growth of
# that stack fails too at some index.
STACK_SWEEP_DOC = json.dumps({
    "a": [0] * 300 + [[None] * 300, {f"k{i}": i for i in range(40)}, [[1, 2]] * 3],
    "b": {"x": [True] * 600, "y": {}},
})


@pytest.mark.skipif(_testcapi is None, reason="needs _testcapi.set_nomemory")
@pytest.mark.parametrize("text", [STACK_SWEEP_DOC, STACK_SWEEP_DOC.encode()], ids=["str", "bytes"])
def test_failing_allocations_while_containers_are_open(text):
    expected = kelvo.loads(text)
    index = 0
    while True:
        value, error = _decode_with_failing_allocation(index, text)
        if error is None:
            assert same(value, expected)
            break
        assert type(error) is MemoryError, repr(error)
        assert_no_leak(
            functools.partial(_decode_with_failing_allocation, index), text,
            rounds=20, warmup=4, block_tolerance=4, trace_memory=False, refs=SINGLETONS,
        )
        index += 1
    assert index > 10


def _fresh(text):
    """An equal str made by the interpreter, its hash not yet computed."""
    return "".join(list(text)) if len(text) > 1 else text


def _keys_of_every_kind(rng):
    """Keys of every length to 90: ASCII, Latin-1 and wider characters."""
    keys = []
    for n in range(91):
        for top in (0x7F, 0xFF, 0x3000):
            keys.append("".join(chr(rng.randrange(1, top + 1)) for _ in range(n)))
    return keys


_KEY_HASH_SCRIPT = r"""
import json, random, sys
import kelvo
rng = random.Random(int(sys.argv[1]))
for n in range(91):
    for top in (0x7F, 0xFF):
        key = "".join(chr(rng.randrange(1, top + 1)) for _ in range(n))
        (got,) = kelvo.loads(json.dumps({key: 1}))
        assert hash(got) == hash("".join(list(got))), (n, top)
print("ok")
"""


def test_decoded_keys_hash_as_the_interpreter_hashes_them(as_input):
    # Each key's hash is the one the interpreter gives an equal str: lookups
    # with keys made elsewhere find the members, in small objects, in
    # objects of a repeated shape, and in large ones whose strings are
    # shared within the call.
    rng = random.Random(977)
    keys = _keys_of_every_kind(rng)
    small = [{key: i} for i, key in enumerate(keys)]
    shaped = [{"id": i, "name": "n%d" % i, keys[i]: i} for i in range(len(keys))] * 2
    large = {key: i for i, key in enumerate(keys)}
    for value in (small, shaped, large):
        decoded = kelvo.loads(as_input(json.dumps(value)))
        for got in decoded if isinstance(decoded, list) else [decoded]:
            for key, member in got.items():
                assert hash(key) == hash(_fresh(key)), ascii(key)
                assert got[_fresh(key)] is member
        assert decoded == value


@pytest.mark.parametrize("seed", ["0", "12345", "random"])
def test_decoded_keys_hash_alike_under_every_hash_seed(seed):
    # The interpreter's secret depends on PYTHONHASHSEED; a fixed one of 0
    # turns randomisation off.
    import os
    import subprocess

    env = dict(os.environ, PYTHONHASHSEED=seed)
    done = subprocess.run([sys.executable, "-c", _KEY_HASH_SCRIPT, "5"], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
