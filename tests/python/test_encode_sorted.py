"""sort_keys over dicts whose keys are exact str.

Such dicts are sorted by direct code, and the order found for a set of key
objects is reused for later dicts with the very same key objects in the
same order (as a decoder makes them). Every case here is held against the
standard library's text, which sorts each dict on its own.
"""
import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvo


class Dict(dict):
    pass


def expected(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def fresh(text):
    """An equal str that is a new object (not the interned literal)."""
    return "".join(list(text))


def dict_of(keys, base=0):
    return {key: base + i for i, key in enumerate(keys)}


def check(value):
    assert kelvo.dumps(value, sort_keys=True, ensure_ascii=False) == expected(value)


KEYS = [fresh(k) for k in ["id", "name", "screen_name", "profile_image", "profile_banner", "a", "b", "zz",
                           "profile_", "profile", "", "\x00", "caf\xe9", "\u20ac", "\U0001f600"]]


@pytest.mark.parametrize("size", [2, 3, 4, 5, 8, 15])
def test_the_same_keys_in_other_orders(size):
    keys = KEYS[:size]
    orders = [keys, keys[::-1], keys[1:] + keys[:1], sorted(keys), keys[::2] + keys[1::2]]
    # Each order met again and again, interleaved, so that every one is
    # remembered and then found.
    check([dict_of(order, base) for base in range(4) for order in orders])


def test_same_first_and_last_key_and_size_but_other_keys_between():
    first, last = fresh("first"), fresh("last")
    middles = [[fresh(m) for m in middle] for middle in (["b", "c", "d"], ["x", "c", "d"], ["d", "c", "b"],
                                                          ["a", "zz", "c"], ["c", "d", "b"])]
    shapes = [[first] + middle + [last] for middle in middles]
    check([dict_of(shape, base) for base in range(3) for shape in shapes])


def test_dicts_with_deleted_members_beside_ones_without_of_the_same_keys():
    keys = [fresh(k) for k in ["m", "b", "x", "a"]]
    spare = fresh("spare")

    def gap_after(base):
        # The same members in the same order, and a gap at the table's end.
        d = dict_of(keys + [spare], base)
        del d[spare]
        return d

    def first_moved_last(base):
        # A gap at the start; the first key comes again at the end.
        d = dict_of(keys, base)
        del d[keys[0]]
        d[keys[0]] = base
        return d

    def middle_gone(base):
        d = dict_of(keys, base)
        del d[keys[1]]
        return d

    def without_gaps(base):
        return dict_of(keys, base)

    makers = [without_gaps, gap_after, first_moved_last, middle_gone]
    check([make(base) for base in range(4) for make in makers])
    check([make(base) for make in makers[::-1] for base in range(4)])


def test_many_shapes_crowd_the_remembered_ones():
    pool = [fresh("k%03d" % i) for i in range(300)]
    shapes = [pool[i:i + 4 + i % 9] for i in range(0, 280, 3)]
    check([dict_of(shape, round_) for round_ in range(3) for shape in shapes])


@pytest.mark.parametrize("size", [1023, 1024, 1025])
def test_large_dicts(size):
    keys = [fresh("key%05d" % ((i * 7919) % size)) for i in range(size)]
    check([dict_of(keys), dict_of(keys, 1), dict_of(keys[::-1])])


def test_nested_dicts_of_one_shape():
    keys = [fresh(k) for k in ["d", "c", "b", "a", "e"]]

    def tree(depth):
        node = dict_of(keys)
        if depth:
            node[keys[0]] = tree(depth - 1)
            node[keys[3]] = [tree(depth - 1), dict_of(keys[::-1])]
        return node

    check(tree(4))


def test_decoded_document_with_shared_keys():
    records = [{"id": i, "name": "n%d" % i, "tags": ["x"], "user": {"z": 1, "a": 2, "m": [i, {"q": 0, "p": 1}]},
                "\xe9t\xe9": i % 3, "active": i % 2 == 0}
               for i in range(50)]
    text = json.dumps({"records": records, "count": 50})
    for decode in (json.loads, kelvo.loads):
        check(decode(text))


def test_dicts_with_deleted_members():
    # Deleting leaves a gap in a dict's table of entries, and a member put
    # back goes after the others: the members are read past the gaps.
    keys = [fresh(k) for k in "hgfedcba"]
    value = []
    for size in (2, 3, 4, 8):
        for gone in range(size):
            row = dict_of(keys[:size])
            del row[keys[gone]]
            again = dict(row)
            again.pop(keys[size - 1], None)
            again[keys[size - 1]] = -1
            value += [row, row, row, again, again, again]
    check(value)


class Str(str):
    pass


@pytest.mark.parametrize("swap", [fresh, Str, lambda key: key + "\xe9", lambda key: key + "\U0001f600"],
                         ids=["equal-str", "str-subclass", "latin1", "astral"])
@pytest.mark.parametrize("at", [0, 2, 4])
def test_a_remembered_shape_with_one_key_swapped(swap, at):
    # The same key objects but one, which is another object: the dict is
    # not of the remembered shape and is sorted (or walked) on its own.
    keys = [fresh(k) for k in ["e", "b", "d", "a", "c"]]
    other = keys[:at] + [swap(keys[at])] + keys[at + 1:]
    value = [dict_of(keys) for _ in range(3)] + [dict_of(other), dict_of(keys)]
    check(value)


def test_a_key_with_no_utf8_form_in_a_remembered_shape():
    keys = [fresh(k) for k in ["w", "x", "y", "z"]]
    good = [dict_of(keys) for _ in range(3)]
    bad = dict_of(keys[:2] + ["\ud800"] + keys[3:])
    assert kelvo.dumps(good, sort_keys=True) == expected(good)
    with pytest.raises(UnicodeEncodeError) as raised:
        kelvo.dumps(good + [bad], sort_keys=True)
    with pytest.raises(UnicodeEncodeError) as reference:
        "\ud800".encode("utf-8")
    assert str(raised.value) == str(reference.value)


def test_keys_freed_during_the_walk_are_not_mistaken_for_new_ones():
    # Two sightings of a shape make it remembered; then a toDict drops every
    # other reference to those keys and makes many new keys of the same
    # length, which the allocator is likely to give the old keys' places.
    # Those that took them go into a dict in the old keys' order, so that
    # by address it has the remembered shape. Were the remembered keys not
    # held, it would be given the old order.
    holder = {"keys": [fresh(k) for k in ["ddd", "ccc", "bbb", "aaa", "eee"]]}
    places = [id(key) for key in holder["keys"]]
    early = [dict_of(holder["keys"]) for _ in range(2)]
    made = {}

    class Meddler:
        def toDict(self):
            candidates = [None] * 100
            early.clear()
            holder.clear()
            for i in range(len(candidates)):
                candidates[i] = ("%03d" % i).encode().decode()
            at = {id(key): key for key in candidates}
            made.update((at[place], n) for n, place in enumerate(places) if place in at)
            return {"made": dict(made), "again": dict(made)}

    text = kelvo.dumps([early, Meddler()], sort_keys=True)
    old = dict_of(["ddd", "ccc", "bbb", "aaa", "eee"])
    assert text == expected([[old, old], {"made": made, "again": made}])


def test_remembered_order_survives_a_nested_call():
    keys = [fresh(k) for k in ["b", "a", "d", "c"]]

    class Nested:
        def toDict(self):
            inner = [dict_of(keys[::-1]) for _ in range(3)]
            return {"text": kelvo.dumps(inner, sort_keys=True), "again": dict_of(keys)}

    value = [dict_of(keys), dict_of(keys), Nested(), dict_of(keys)]
    inner = [dict_of(keys[::-1]) for _ in range(3)]
    reference = [dict_of(keys), dict_of(keys), {"text": expected(inner), "again": dict_of(keys)},
                 dict_of(keys)]
    assert kelvo.dumps(value, sort_keys=True, ensure_ascii=False) == expected(reference)


settings.register_profile(
    "kelvo-sorted", max_examples=200, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

pool_texts = st.lists(st.text(max_size=12), min_size=1, max_size=24, unique=True)


@settings(settings.get_profile("kelvo-sorted"))
@given(pool_texts, st.data())
def test_dicts_drawn_from_a_shared_pool_of_keys(texts, data):
    pool = [fresh(t) for t in texts]
    indices = st.lists(st.integers(0, len(pool) - 1), unique=True, max_size=len(pool))
    shapes = data.draw(st.lists(indices, min_size=1, max_size=8))
    picks = data.draw(st.lists(st.integers(0, len(shapes) - 1), min_size=1, max_size=40))
    value = [dict_of([pool[i] for i in shapes[p]], n) for n, p in enumerate(picks)]
    check(value)
    # A dict subclass takes the general sorted walk, which sorts every dict.
    twin = [Dict(member) for member in value]
    assert kelvo.dumps(twin, sort_keys=True, ensure_ascii=False) == expected(value)


@pytest.mark.parametrize("size", [2, 3, 6])
@pytest.mark.parametrize("deep", [False, True])
def test_members_dropped_by_python_code_in_an_earlier_member(size, deep):
    # Members of exact dicts are held only once Python code may run. Here
    # it runs for the first member (by order) of the innermost dict, and
    # drops every other reference to the later members of all three open
    # dicts, then makes many new floats and strs of the same sizes, which
    # are likely to take the dropped ones' places. The text must still be
    # that of the dicts as they were when their walks began.
    def members(tag):
        return {fresh("k%s%d" % (tag, i)): (float(i) + 0.25 if i % 2 else fresh("v%s%d" % (tag, i)))
                for i in range(1, size)}

    inner = members("c")
    middle = members("b")
    outer = members("a")

    class Meddler:
        def toDict(self):
            inner.clear()
            middle.clear()
            outer.clear()
            litter = [float(n) + 0.5 for n in range(500)] + [fresh("x%sx" % n) for n in range(500)]
            return {"litter": len(litter)}

    first = [Meddler()] if deep else Meddler()
    inner[fresh("k0")] = first
    middle[fresh("k0")] = inner
    outer[fresh("k0")] = middle
    picture = json.loads(json.dumps(outer, default=lambda _: {"litter": 1000}))
    text = kelvo.dumps(outer, sort_keys=True, ensure_ascii=False)
    assert text == expected(picture)
    assert outer == {}
