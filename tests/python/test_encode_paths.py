"""The two ways a value is encoded give the same text.

The exact built-in types (str, int, float, list, tuple, dict, bool, None) are
read by direct code; an instance of a subclass of each goes the general way,
through the per-value record and its walks. Over generated trees and every
option set the two texts must be equal byte for byte, and a failure must be
the same exception with the same message. A third check holds both against
the standard library's text where the two are meant to agree.
"""
import itertools
import json
import os
import random
import re
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvo

settings.register_profile(
    "kelvo-paths", max_examples=150, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile(
    "kelvo-paths-long", max_examples=1500, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.load_profile(
    "kelvo-paths-long" if os.environ.get("HYPOTHESIS_PROFILE") == "kelvo-long" else "kelvo-paths")


class Str(str):
    pass


class Int(int):
    pass


class Float(float):
    pass


class List(list):
    pass


class Tuple(tuple):
    pass


class Dict(dict):
    pass


def general(value):
    """The same tree built from subclasses, which take the general path."""
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, str):
        return Str(value)
    if isinstance(value, int):
        return Int(value)
    if isinstance(value, float):
        return Float(value)
    if isinstance(value, list):
        return List(general(v) for v in value)
    if isinstance(value, tuple):
        return Tuple(general(v) for v in value)
    # Keys stay as they are half of the time, so that both key paths meet
    # both value paths.
    return Dict(
        ((Str(k) if isinstance(k, str) and len(k) % 2 else k), general(v)) for k, v in value.items()
    )


# Text from every plane, weighted towards what the escapers treat apart:
# controls, quotes, slashes, HTML characters, DEL, Latin-1, the BMP edges
# around the surrogates, and characters above U+FFFF; long enough to cross
# the escapers' 16-unit blocks.
special = st.sampled_from(
    list('\x00\x01\x1f "\\/&<>\x7f\x80\xa0\xe9\xff') + ["\u0100", "\u07ff", "\u0800", "\ud7ff",
                                                       "\ue000", "\uffff", "\U00010000", "\U0001f600",
                                                       "\U0010ffff"]
)
texts = st.lists(st.characters(blacklist_categories=("Cs",)) | special, max_size=40).map("".join) | st.text(
    alphabet=st.characters(max_codepoint=0x7F), min_size=0, max_size=70
)
keys = texts | st.integers(-(2**63), 2**64 - 1) | st.booleans() | st.none()
finite = st.floats(allow_nan=False, allow_infinity=False, min_value=-1e300, max_value=1e300)
scalars = st.none() | st.booleans() | st.integers(-(2**63), 2**64 - 1) | texts | finite
trees = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=6)
    | st.lists(inner, max_size=6).map(tuple)
    | st.dictionaries(texts, inner, max_size=6)
    | st.dictionaries(keys, inner, max_size=4),
    max_leaves=40,
)

OPTION_SETS = [
    dict(ensure_ascii=a, encode_html_chars=h, escape_forward_slashes=s, sort_keys=k, indent=i,
         double_precision=p)
    for a, h, s, k, i, p in itertools.product(
        (True, False), (False, True), (False, True), (False, True), (0, 2), (10, 3))
]


def outcome(value, options):
    try:
        return ("text", kelvo.dumps(value, **options))
    except TypeError as error:
        # Keys that cannot be sorted: the message names the classes, which
        # differ between the twins by design.
        assert "not supported between instances" in str(error)
        return (TypeError,)
    except Exception as error:  # noqa: BLE001 - compared between the paths
        return (type(error), str(error))


@given(trees)
def test_both_paths_give_the_same_text(value):
    twin = general(value)
    for options in OPTION_SETS:
        direct = outcome(value, options)
        assert direct == outcome(twin, options), options
        # Mixed keys fail to sort in both paths alike; anything else is text.
        if direct[0] != "text":
            assert options["sort_keys"] and direct[0] is TypeError


lone = st.sampled_from(["\ud800", "\udbff", "\udc00", "\udfff"])


@given(texts, lone, texts, st.sampled_from(["value", "key", "nested key"]))
def test_lone_surrogate_raises_the_interpreters_error(before, surrogate, after, where):
    text = before + surrogate + after
    value = {"value": [text], "key": {text: 1}, "nested key": [{"a": {text: 2}}]}[where]
    for ascii_mode in (True, False):
        for twin in (value, general(value)):
            with pytest.raises(UnicodeEncodeError) as raised:
                kelvo.dumps(twin, ensure_ascii=ascii_mode)
            with pytest.raises(UnicodeEncodeError) as expected:
                text.encode("utf-8")
            assert str(raised.value) == str(expected.value)


# A dict, list or tuple of up to 16 scalars and empty containers at the
# root is written by a shortcut of its own, within a block of its own; more
# members, a member it leaves (escapes, long or non-ASCII text, ints past 64
# bits, floats past the fixed form, NaN, a subclass), a key that is no plain
# str, and the options that indent or sort send it the general way. Sizes
# around 16, and texts as long as the shortcut takes them and one longer.
edge_texts = st.sampled_from(["", "a", "k" * 63, "k" * 64, "k" * 65, 'q"', "a/b", "<&>", "\x1f", "\xe9", "\U0001f600"])
plain_texts = st.text(st.characters(min_codepoint=0x20, max_codepoint=0x7E, blacklist_characters='"\\/<>&'),
                      max_size=12)
plain_members = (st.none() | st.booleans() | st.integers(-1000, 10**6) | plain_texts
                 | st.floats(-1e6, 1e6) | st.sampled_from([[], {}, ()]))
odd_members = (
    st.integers(-(2**63), 2**64 - 1) | st.integers(-(2**70), 2**70) | texts | edge_texts | st.floats()
    | st.sampled_from([1e16, -1e16, 9999999999999998.0, -0.0, 5e-324, 1e-7, [1], {"a": 1}])
    | st.builds(Str, edge_texts) | st.builds(Int, st.integers(0, 9))
)
odd_keys = texts | edge_texts | st.builds(Str, edge_texts) | st.integers(0, 9) | st.none()


@st.composite
def flat_roots(draw):
    """Plain members throughout, or all but one, which the shortcut may
    leave to the general way."""
    shape = draw(st.sampled_from(["dict", "list", "tuple"]))
    count = draw(st.integers(1, 20))
    members = draw(st.lists(plain_members, min_size=count, max_size=count))
    keys = draw(st.lists(plain_texts, min_size=count, max_size=count, unique=True))
    if draw(st.booleans()):
        at = draw(st.integers(0, count - 1))
        if shape == "dict" and draw(st.booleans()):
            keys[at] = draw(odd_keys)
        else:
            members[at] = draw(odd_members)
    if shape == "dict":
        return dict(zip(keys, members))
    return members if shape == "list" else tuple(members)


FLAT_OPTION_SETS = [
    {}, {"sort_keys": True}, {"indent": 2}, {"exact_floats": True}, {"double_precision": 3},
    {"ensure_ascii": False}, {"escape_forward_slashes": True}, {"encode_html_chars": True},
]


@given(flat_roots())
def test_flat_roots_match_their_twins(value):
    twin = general(value)
    for options in FLAT_OPTION_SETS:
        assert outcome(value, options) == outcome(twin, options), options


# Members as long as the shortcut takes, as many as fill its block and one
# more; its text must be whole however far it got.
@pytest.mark.parametrize("count", [1, 12, 13, 15, 16, 17])
@pytest.mark.parametrize("shape", ["dict", "list", "tuple"])
def test_flat_roots_of_long_members(count, shape):
    members = ["v" * 63 + str(i % 10) for i in range(count)]
    value = {"k" * 62 + f"{i:02d}": member for i, member in enumerate(members)} if shape == "dict" else members
    if shape == "tuple":
        value = tuple(value)
    expected = json.dumps(value, separators=(",", ":"))
    assert kelvo.dumps(value) == expected
    assert kelvo.dumps(general(value)) == expected


# The standard library escapes DEL under ensure_ascii, kelvo copies it.
json_texts = texts.map(lambda t: t.replace("\x7f", "~"))
no_floats = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**63), 2**64 - 1) | json_texts,
    lambda inner: st.lists(inner, max_size=6) | st.dictionaries(json_texts, inner, max_size=6),
    max_leaves=40,
)


@given(no_floats)
def test_text_matches_the_standard_library(value):
    for ensure_ascii in (True, False):
        expected = json.dumps(value, ensure_ascii=ensure_ascii, separators=(",", ":"))
        assert kelvo.dumps(value, ensure_ascii=ensure_ascii) == expected
        assert kelvo.dumps(general(value), ensure_ascii=ensure_ascii) == expected


# Floats straight inside arrays are written without their per-value calls;
# a Float in the same place takes those calls. Every precision, the
# refusals of Inf and NaN, and the depth limit must come out alike.
array_floats = st.lists(
    finite | st.floats(min_value=-400.0, max_value=400.0) | st.sampled_from([0.5, -0.0, 1e16, 1e-7, 2.5]),
    min_size=1, max_size=30)


@given(array_floats)
def test_array_floats_match_their_twins_at_every_precision(numbers):
    twins = [Float(n) for n in numbers]
    for precision in range(16):
        for container in (list, tuple):
            for indent in (0, 3):
                options = dict(double_precision=precision, indent=indent)
                assert kelvo.dumps(container(numbers), **options) == kelvo.dumps(container(twins), **options)


@pytest.mark.parametrize("bad", [float("inf"), float("-inf"), float("nan")])
@pytest.mark.parametrize("at", [0, 1, 5])
def test_array_float_refusal_matches_its_twin(bad, at):
    numbers = [1.5] * 6
    numbers[at] = bad
    message = "Invalid Nan value when encoding double" if bad != bad else "Invalid Inf value when encoding double"
    for container in (list, tuple):
        direct = outcome(container(numbers), {})
        assert direct == (OverflowError, message)
        assert direct == outcome(container(Float(n) for n in numbers), {})


# Ints straight inside compact arrays are written in runs; the same limit.
@pytest.mark.parametrize("levels", [1022, 1023, 1024, 1025])
@pytest.mark.parametrize("leaf, twin", [(0.25, Float(0.25)), (7, Int(7))])
def test_array_scalar_depth_limit_matches_its_twin(levels, leaf, twin):
    def nest(leaf):
        value = [leaf, leaf]
        for _ in range(levels - 1):
            value = [value]
        return value

    direct = outcome(nest(leaf), {})
    assert direct == outcome(nest(twin), {})
    # Both sides of the limit are met.
    if levels <= 1024:
        assert direct[0] == "text"
    else:
        assert direct == (OverflowError, "Maximum recursion level reached")


# Small ints are read in place, larger ones through the interpreter: both
# sides of every width border, as values, array elements and dict values.
INT_BORDERS = [0, 1, -1, 2**15, 2**30 - 1, 2**30, 2**31, 2**60, 2**63 - 1, 2**63, 2**64 - 1]


@pytest.mark.parametrize("number", INT_BORDERS + [-n for n in INT_BORDERS[3:]] + [-(2**63)])
def test_int_borders_match_their_twins(number):
    for value in (number, [number, number], {"k": number}):
        assert outcome(value, {}) == outcome(general(value), {})
    if -(2**63) <= number < 2**64:
        assert kelvo.dumps([number]) == "[%d]" % number
    else:
        assert outcome([number], {})[0] is OverflowError


# Exact ints in a compact list or tuple are written in runs, which end at
# anything else (an int past 64 bits, a subclass, a bool, a float, a str)
# and where the text's block must grow; long arrays outgrow it many times.
@pytest.mark.parametrize("container", [list, tuple])
@pytest.mark.parametrize("seed", range(3))
def test_long_int_arrays_match_their_twins_and_json(container, seed):
    rng = random.Random(seed)
    others = [True, False, None, 1.5, "s", Int(7), 2**64 - 1, -(2**63), 2**63 - 1, [1, 2], ()]
    values = [rng.randrange(-(2**63), 2**63) if rng.random() < 0.3 else rng.randrange(10**4) for _ in range(60_000)]
    # None of the others, each of them once, or many of them.
    for other in [[], others, others * 30][seed]:
        values[rng.randrange(len(values))] = other
    value = container(values)
    # The standard library's text is the independent witness: a subclass
    # twin of the array may be walked by the same runs.
    assert kelvo.dumps(value) == json.dumps(value, separators=(",", ":"))
    for options in ({}, {"indent": 2}, {"sort_keys": True}):
        assert outcome(value, options) == outcome(general(value), options), options


# Children of exact containers are written by the container's own walk;
# a twin of one child in the same place sends that child through the
# general path while its siblings stay on the direct one.
SIBLINGS = ["text", "", 7, -(2**40), 2**63, 0.5, None, True, False, [], {}, (), [1, "a"], {"k": [2.5]}, ("t",)]


@pytest.mark.parametrize("container", [list, tuple, "dict"])
@pytest.mark.parametrize("options", [{}, {"indent": 2}, {"sort_keys": True}, {"sort_keys": True, "indent": 3}],
                         ids=repr)
def test_one_general_child_among_direct_siblings(container, options):
    def build(items):
        if container == "dict":
            # Names out of order, so that a sorted walk reorders them.
            return {"m%02d" % ((7 * i) % len(SIBLINGS)): item for i, item in enumerate(items)}
        return container(items)

    expected = kelvo.dumps(build(general(v) for v in SIBLINGS), **options)
    assert kelvo.dumps(build(SIBLINGS), **options) == expected
    for at in range(len(SIBLINGS)):
        mixed = list(SIBLINGS)
        mixed[at] = general(mixed[at])
        assert kelvo.dumps(build(mixed), **options) == expected, at


# Empty containers are written in place except at the levels where the
# stack is checked; every level around those, in every container.
@pytest.mark.parametrize("indent", [0, 1, 4])
@pytest.mark.parametrize("sort_keys", [False, True])
def test_empty_containers_at_every_level(indent, sort_keys):
    options = {"indent": indent, "sort_keys": sort_keys}
    for empty in ([], {}, ()):
        for levels in range(1, 20):
            value = [empty, {"e": empty, "d": {"c": empty}}, (empty,)]
            twin = [general(empty), Dict(e=general(empty), d=Dict(c=general(empty))), (general(empty),)]
            for _ in range(levels):
                value, twin = [value], [twin]
            assert kelvo.dumps(value, **options) == kelvo.dumps(twin, **options), (empty, levels)


# Keys up to 64 bytes and string values up to 128 are tested whole in
# 16-byte blocks: every length around the block edges and past both
# limits, with a character to escape at the first, a middle and the last
# place.
@pytest.mark.parametrize("special", ['"', "\\", "\x1f", "/", "<", "\x7f"])
def test_text_lengths_around_the_block_edges(special):
    for length in range(0, 146):
        for at in sorted({None, 0, length // 2, length - 1}, key=lambda x: -1 if x is None else x):
            chars = [chr(ord("a") + i % 26) for i in range(length)]
            if at is not None and length:
                chars[at] = special
            text = "".join(chars)
            for options in ({}, {"escape_forward_slashes": True}, {"encode_html_chars": True}, {"indent": 2}):
                direct = kelvo.dumps({text: [text]}, **options)
                assert direct == kelvo.dumps(Dict({Str(text): List([Str(text)])}), **options), (length, at)
            if special != "\x7f":
                assert kelvo.dumps([text], escape_forward_slashes=False) == json.dumps([text])


class Mutator:
    """A child whose toDict changes the dict or list it sits in."""

    def __init__(self, change):
        self.change = change
        self.container = None

    def toDict(self):
        self.change(self.container)
        return {"x": 1}


DICT_CHANGES = {
    "delete a later member": lambda d: d.pop("c"),
    "delete and add one": lambda d: (d.pop("c"), d.__setitem__("d", 4)),
    "add one": lambda d: d.__setitem__("d", 4),
    "clear": lambda d: d.clear(),
    "replace a later value": lambda d: d.__setitem__("c", [None]),
}


@pytest.mark.parametrize("change", DICT_CHANGES.values(), ids=DICT_CHANGES.keys())
def test_dict_changed_during_its_walk_as_in_the_general_path(change):
    outcomes = []
    for kind in (dict, Dict):
        mutator = Mutator(change)
        container = kind(a=1, b=mutator, c=3.5)
        mutator.container = container
        outcomes.append(outcome(container, {}))
    assert outcomes[0] == outcomes[1]


LIST_CHANGES = {
    "shorten": lambda l: l.pop(),
    "clear": lambda l: l.clear(),
    "grow": lambda l: l.append("new"),
    "replace a later item": lambda l: l.__setitem__(3, {"r": 1}),
}


@pytest.mark.parametrize("change", LIST_CHANGES.values(), ids=LIST_CHANGES.keys())
def test_list_changed_during_its_walk_as_in_the_general_path(change):
    outcomes = []
    for kind in (list, List):
        mutator = Mutator(change)
        container = kind([1, mutator, "s", 2.5])
        mutator.container = container
        outcomes.append(outcome(container, {}))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][0] == "text"


# Nested exact containers are walked in place without classify: the depth
# limit must fall on the same level as for their twins, whatever the leaf.
@pytest.mark.parametrize("levels", [1024, 1025, 1026, 1027])
@pytest.mark.parametrize("leaf", ["s", 1, None, [], {}, [1.5]], ids=repr)
def test_depth_limit_of_nested_containers_matches_their_twins(levels, leaf):
    def nest(wrap, leaf):
        value = leaf
        for level in range(levels - 1):
            value = wrap(level, value)
        return value

    def direct(level, value):
        return ({"k": value}, [value], (value,))[level % 3]

    def twin(level, value):
        return (Dict(k=value), List([value]), Tuple((value,)))[level % 3]

    expected = outcome(nest(twin, general(leaf)), {})
    assert outcome(nest(direct, leaf), {}) == expected
    for options in ({"indent": 1}, {"sort_keys": True}, {"sort_keys": True, "indent": 1}):
        assert outcome(nest(direct, leaf), options) == outcome(nest(twin, general(leaf)), options), options
    # The leaf is at depth levels - 1; a child of a leaf container is one
    # deeper.
    deepest = levels - 1 + (leaf == [1.5])
    if deepest <= 1024:
        assert expected[0] == "text"
    else:
        assert expected == (OverflowError, "Maximum recursion level reached")


# Runs of two-byte units are escaped eight at a time under ensure_ascii: a
# run of every length around those blocks, broken at every place by a
# character that needs another treatment. The run's units hold every hex
# digit in every place.
@pytest.mark.parametrize("breaker", ["a", '"', "\x01", "\xe9", "\U0001f600", "\ud800"], ids=repr)
def test_two_byte_runs_broken_at_every_place(breaker):
    run = "\u0100\u07ff\u0800\u3042\ud7ff\ue000\uffff\u20ac\u5b69\u96b5\uc4d3\ua1e8\u0f9c" * 3
    for length in range(1, 34):
        for at in range(length + 1):
            text = run[:at] + breaker + run[at:length]
            direct = outcome([text, {text: 1}], {})
            assert direct == outcome(general([text, {text: 1}]), {}), (length, at)
            if breaker != "\ud800":
                assert direct == ("text", json.dumps([text, {text: 1}], separators=(",", ":")))


# Line starts are written from a run of spaces, a long indentation by
# another way: every width across those edges, at several depths, against
# the standard library's text (which agrees wherever no container is
# empty).
@pytest.mark.parametrize("indent", [1, 2, 7, 15, 16, 17, 31, 32, 33, 100, 129, 257, 300])
def test_indentation_widths_match_the_standard_library(indent):
    value = {"a": [1, {"b": ["x", [2.5, None, {"c": [True, "y" * 40]}]]}], "d": ("z",)}
    expected = json.dumps(value, indent=indent, separators=(",", ":"))
    assert kelvo.dumps(value, indent=indent) == expected
    assert kelvo.dumps(general(value), indent=indent) == expected


@pytest.mark.parametrize("indent", [1, 3])
def test_every_line_width_of_a_deep_value(indent):
    # Each level adds a dict and a list, whose lines start (first child and
    # later ones) and end at every width up to 70 or more.
    value = "leaf"
    for depth in range(36):
        value = {"k": [depth, value, "s"], "z": depth}
    expected = json.dumps(value, indent=indent, separators=(",", ":"))
    assert kelvo.dumps(value, indent=indent) == expected
    assert kelvo.dumps(value, indent=indent, sort_keys=True) == expected
    assert kelvo.dumps(general(value), indent=indent) == expected


@pytest.mark.parametrize("indent", [1, 3])
def test_empty_containers_at_every_line_width(indent):
    # An empty container is its bracket, an empty line, and its closing
    # bracket on a line of its own, as deep as the line that opened it.
    value = "leaf"
    for depth in range(36):
        value = {"e": [], "k": [{}, value], "z": {}}

    def with_empty_lines(line):
        spaces = line[:len(line) - len(line.lstrip(" "))]
        return re.sub(r"\[\]|\{\}", lambda m: m.group()[0] + "\n\n" + spaces + m.group()[1], line)

    standard = json.dumps(value, indent=indent, separators=(",", ":"))
    expected = "\n".join(with_empty_lines(line) for line in standard.split("\n"))
    assert kelvo.dumps(value, indent=indent) == expected
    assert kelvo.dumps(value, indent=indent, sort_keys=True) == expected
    assert kelvo.dumps(general(value), indent=indent) == expected


# The writer keeps the text of each key it has written, by the key object,
# for the rest of the call. These meet what could make a kept text stale.
def compact(value, **options):
    return json.dumps(value, separators=(",", ":"), **options)


def fresh_keys(prefix, count):
    # Made at run time, so each is its own object held by nothing else.
    return ["".join([prefix, "%03d" % i]) for i in range(count)]


class Reshape:
    """Frees the keys of the rows written before it, then makes new keys of
    the same length for the row after it."""

    def __init__(self, rows):
        self.rows = rows
        self.new_row = None

    def toDict(self):
        count = len(self.rows[0])
        self.rows[0] = None
        self.new_row = dict.fromkeys(fresh_keys("b", count), 2)
        self.rows[2] = self.new_row
        return {"x": 1}


@pytest.mark.parametrize("sort_keys", [False, True])
def test_keys_freed_and_made_anew_within_one_call(sort_keys):
    # Without kelvo the same steps put new keys at freed addresses, so the
    # case below is met; not so under the plain allocator of the sanitizer
    # runs, which holds freed blocks back.
    old = dict.fromkeys(fresh_keys("a", 40), 1)
    old_ids = {id(k) for k in old}
    del old
    if not os.environ.get("PYTHONMALLOC", "").startswith("malloc"):
        assert old_ids & {id(k) for k in fresh_keys("b", 40)}

    for count in (40, 200):
        rows = [dict.fromkeys(fresh_keys("a", count)[::-1], 1)]
        first_text = compact(rows[0], sort_keys=sort_keys)
        rows += [Reshape(rows), None]
        hook = rows[1]
        text = kelvo.dumps(rows, sort_keys=sort_keys)
        assert text == "[%s,%s,%s]" % (first_text, compact({"x": 1}), compact(hook.new_row, sort_keys=sort_keys))


def test_same_key_objects_under_other_options_in_one_call():
    keys = ["a/b", "<&>", "plain", "q\"", "\u00e9t\u00e9"]
    row = dict.fromkeys(keys, 0)

    class Nested:
        def toDict(self):
            # A call inside the call, with other options, on the same keys.
            return {"inner": kelvo.dumps([row] * 20)}

    # Enough rows for the writer to keep key texts on both sides.
    value = [row] * 20 + [Nested()] + [row] * 20
    option_sets = [{}, {"escape_forward_slashes": True}, {"encode_html_chars": True},
                   {"ensure_ascii": False}, {"escape_forward_slashes": True, "encode_html_chars": True}]
    for options in option_sets:
        got = json.loads(kelvo.dumps(value, **options))
        assert got == [row] * 20 + [{"inner": kelvo.dumps([row] * 20)}] + [row] * 20
        text = kelvo.dumps([row] * 20, **options)
        expected = compact([row] * 20, ensure_ascii=options.get("ensure_ascii", True))
        if options.get("escape_forward_slashes"):
            expected = expected.replace("/", "\\/")
        if options.get("encode_html_chars"):
            expected = expected.replace("<", "\\u003c").replace("&", "\\u0026").replace(">", "\\u003e")
        assert text == expected, options
    # The nested default call escaped neither the slash nor the HTML bytes.
    assert '"a/b"' in kelvo.dumps(row) and '"<&>"' in kelvo.dumps(row)


@pytest.mark.parametrize("options", [{}, {"indent": 2}, {"ensure_ascii": False}, {"sort_keys": True},
                                     {"sort_keys": True, "indent": 2}])
def test_many_repeated_keys_of_every_kept_length(options):
    # More distinct keys than the writer keeps, lengths around the longest
    # kept text, escaped keys among them; rows repeat them in other orders.
    keys = fresh_keys("k", 600) + ["x" * n for n in range(26, 34)] + ["\\" * n for n in range(3, 17)]
    keys += ["tab\there", "\x00", "\u00ff", ""]
    rows = [dict.fromkeys(keys[i::7] + keys[: i * 40], i) for i in range(7)] * 3
    counts = [sys.getrefcount(k) for k in keys]
    text = kelvo.dumps(rows, **options)
    assert [sys.getrefcount(k) for k in keys] == counts
    indent = options.get("indent")
    expected = json.dumps(rows, ensure_ascii=options.get("ensure_ascii", True),
                          indent=indent, separators=(",", ":"), sort_keys=options.get("sort_keys", False))
    assert text == expected
