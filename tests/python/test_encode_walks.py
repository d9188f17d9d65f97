"""Encoding containers: tuples, lists, dicts in their own or sorted order,
toDict results, other iterables and objects by their attributes; key
conversions; containers changed by Python code during their own walk; and
recursion through toDict, iterators and nested calls, which must end in an
exception rather than a crashed process."""
import collections
import datetime
import gc
import os
import subprocess
import sys
import threading

import pytest

import kelvo


class WithToDict:
    def __init__(self, result):
        self.result = result

    def toDict(self):
        return self.result


class RaisingToDict:
    def toDict(self):
        raise ValueError("toDict failed")


class NotCallableToDict:
    toDict = {"a": 1}


class IteratorWithToDict:
    def __iter__(self):
        return self

    def __next__(self):
        raise AssertionError("iterated although toDict comes first")

    def toDict(self):
        return {"from": "toDict"}


def _no_next(self):
    raise AssertionError("iterated although the container comes first")


IteratorList = type("IteratorList", (list,), {"__next__": _no_next})
IteratorTuple = type("IteratorTuple", (tuple,), {"__next__": _no_next})
IteratorDict = type("IteratorDict", (dict,), {"__next__": _no_next})


class IteratorInt(int):
    def __iter__(self):
        return self

    def __next__(self):
        raise StopIteration


class IterRaises:
    x = 1

    def __iter__(self):
        raise ValueError("no iterator")


class IterGivesNoIterator:
    x = 2

    def __iter__(self):
        return 5


class GetattrRaises:
    y = 3

    def __getattr__(self, name):
        if name == "toDict":
            raise KeyError(name)
        raise AttributeError(name)


def moved_ordered_dict():
    # Written in the order of the dict's storage, not in its own order,
    # which is b, c, a after the move.
    ordered = collections.OrderedDict(a=1, b=2, c=3)
    ordered.move_to_end("a")
    return ordered


class Plain:
    kind = "class attribute"

    def __init__(self):
        self.x = 1
        self._y = 2
        self.__z = 3
        self.nested = [None]

    def method(self):
        return 0

    @property
    def computed(self):
        return "p"

    @property
    def broken(self):
        raise AttributeError("not today")


class Slots:
    __slots__ = ("a", "b")

    def __init__(self):
        self.a = 1


def counting():
    yield 1
    yield 2


class TestContainers:
    @pytest.mark.parametrize(
        "value, text",
        [
            ((), "[]"),
            ([], "[]"),
            ({}, "{}"),
            (iter(()), "[]"),
            ((1, "a", None), '[1,"a",null]'),
            ([[1], (2,), {"k": [3]}], '[[1],[2],{"k":[3]}]'),
            (counting(), "[1,2]"),
            (range(3), "[0,1,2]"),
            ({7}, "[7]"),
            (frozenset(), "[]"),
            ({"a": 1, "b": 2}.keys(), '["a","b"]'),
            ({"a": 1, "b": 2}.values(), "[1,2]"),
            ({"a": 1}.items(), '[["a",1]]'),
            (bytearray(b"AB"), "[65,66]"),
            (collections.deque([1, 2]), "[1,2]"),
            (collections.OrderedDict([("z", 1), ("a", 2)]), '{"z":1,"a":2}'),
            (collections.Counter("aab"), '{"a":2,"b":1}'),
            (map(str, [1, 2]), '["1","2"]'),
            # toDict results
            (WithToDict({"a": [1]}), '{"a":[1]}'),
            (WithToDict(collections.OrderedDict(b=1)), '{"b":1}'),
            (WithToDict([1, 2]), "null"),
            (WithToDict("text"), "null"),
            (WithToDict(None), "null"),
            (RaisingToDict(), "null"),
            ([RaisingToDict(), 1], "[null,1]"),
            (NotCallableToDict(), "null"),
            (IteratorWithToDict(), '{"from":"toDict"}'),
            # Containers that are iterators too are written as the container.
            (IteratorList([1, 2]), "[1,2]"),
            (IteratorTuple((1, 2)), "[1,2]"),
            (IteratorDict(a=1), '{"a":1}'),
            # An iterator that is also an int is still an iterator.
            (IteratorInt(5), "[]"),
            # No iterator to be had, or no toDict to be had: by attributes.
            (IterRaises(), '{"x":1}'),
            (IterGivesNoIterator(), '{"x":2}'),
            (GetattrRaises(), '{"y":3}'),
            (moved_ordered_dict(), '{"a":1,"b":2,"c":3}'),
            # Objects by their public, non-callable attributes, names sorted.
            (Plain(), '{"computed":"p","kind":"class attribute","nested":[null],"x":1}'),
            (Slots(), '{"a":1}'),
            (object(), "{}"),
        ],
    )
    def test_text(self, value, text):
        assert kelvo.dumps(value) == text

    def test_generator_raising_after_two_items(self):
        def failing():
            yield 1
            yield 2
            raise KeyError("third")

        with pytest.raises(KeyError, match="third"):
            kelvo.dumps({"items": failing()})

    @pytest.mark.parametrize("value", [datetime.time(1, 2, 3), datetime.timedelta(days=1)])
    def test_time_and_timedelta_by_attributes(self, value):
        # Neither is a date nor iterable, so they are walked by attributes;
        # their class attributes min, max and resolution are of the same
        # kinds again, which nests without end.
        with pytest.raises(OverflowError, match="^Maximum recursion level reached$"):
            kelvo.dumps(value)

    def test_attribute_errors_other_than_ordinary_ones_propagate(self):
        class Interrupting:
            @property
            def a(self):
                raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            kelvo.dumps(Interrupting())

    def test_failing_attribute_listing_is_raised(self):
        class NoListing:
            def __dir__(self):
                raise RuntimeError("no names")

        with pytest.raises(RuntimeError, match="no names"):
            kelvo.dumps([1, NoListing(), 2])

    def test_non_str_attribute_name_is_raised(self):
        class OddNames:
            def __dir__(self):
                return [1]

        with pytest.raises(TypeError):
            kelvo.dumps(OddNames())

    def test_lone_surrogate_attribute_name_is_raised(self):
        odd = Plain()
        setattr(odd, "bad\ud800", 1)
        with pytest.raises(UnicodeEncodeError):
            kelvo.dumps(odd)

    @pytest.mark.parametrize("error", [RecursionError, MemoryError, KeyboardInterrupt])
    def test_toDict_errors_that_are_not_swallowed(self, error):
        class Failing:
            def toDict(self):
                raise error

        with pytest.raises(error):
            kelvo.dumps([Failing()])

    def test_indented_walks(self):
        assert kelvo.dumps((x for x in [1, {"a": ()}]), indent=2) == (
            '[\n  1,\n  {\n    "a":[\n\n    ]\n  }\n]'
        )


class KeyedDict(dict):
    """A dict subclass whose keys() gives its own order."""

    def keys(self):
        return ["b", "c", "a"]

    def __iter__(self):
        raise AssertionError("__iter__ is not consulted")

    def items(self):
        raise AssertionError("items is not consulted")


class TestDicts:
    def test_insertion_order(self):
        value = {"z": 1, "a": 2, "m": 3}
        assert kelvo.dumps(value) == '{"z":1,"a":2,"m":3}'

    @pytest.mark.parametrize(
        "value, text",
        [
            ({"b": 1, "a": 2}, '{"a":2,"b":1}'),
            # Compared as the keys they are, before conversion.
            ({10: 0, 2: 0}, '{"2":0,"10":0}'),
            ({"é": 1, "z": 2, "A": 3}, '{"A":3,"z":2,"\\u00e9":1}'),
            ({b"b": 1, b"a": 2}, '{"a":2,"b":1}'),
            ({"b": {"d": 1, "c": 2}, "a": [{"y": 1, "x": 2}]}, '{"a":[{"x":2,"y":1}],"b":{"c":2,"d":1}}'),
            (WithToDict({"b": 1, "a": 2}), '{"a":2,"b":1}'),
        ],
    )
    def test_sorted_order(self, value, text):
        assert kelvo.dumps(value, sort_keys=True) == text

    def test_sorted_with_incomparable_keys(self):
        with pytest.raises(TypeError):
            kelvo.dumps({1: "a", "b": 2}, sort_keys=True)

    def test_subclass_keys(self):
        value = KeyedDict(a=1, b=2, c=3)
        # The plain walk reads the dict's own storage; the sorted one asks
        # keys() and sorts what it gives.
        assert kelvo.dumps(value) == '{"a":1,"b":2,"c":3}'
        assert kelvo.dumps(value, sort_keys=True) == '{"a":1,"b":2,"c":3}'

    def test_subclass_keys_list_is_left_alone(self):
        class OwnOrder(dict):
            order = ["b", "a"]

            def keys(self):
                return self.order

        value = OwnOrder(a=1, b=2)
        assert kelvo.dumps(value, sort_keys=True) == '{"a":1,"b":2}'
        assert OwnOrder.order == ["b", "a"]

    def test_subclass_keys_not_in_dict(self):
        class Phantom(dict):
            def keys(self):
                return [("a",), ("ghost", 1)]

        with pytest.raises(KeyError) as caught:
            kelvo.dumps(Phantom({("a",): 1}), sort_keys=True)
        assert caught.value.args == (("ghost", 1),)

    def test_subclass_keys_raising(self):
        class NoKeys(dict):
            def keys(self):
                raise LookupError("no keys")

        with pytest.raises(LookupError, match="no keys"):
            kelvo.dumps(NoKeys(a=1), sort_keys=True)
        assert kelvo.dumps(NoKeys(a=1)) == '{"a":1}'

    @pytest.mark.parametrize(
        "value, text",
        [
            ({1: 2}, '{"1":2}'),
            ({-5: 2}, '{"-5":2}'),
            ({b"k": 1}, '{"k":1}'),
            ({None: 1}, '{"None":1}'),
            ({(1, 2): 1}, '{"(1, 2)":1}'),
            ({1.5: 1}, '{"1.5":1}'),
            ({True: 1}, '{"True":1}'),
            ({False: 0, None: 1}, '{"False":0,"None":1}'),
            ({1: "a", "1": "b"}, '{"1":"a","1":"b"}'),
            ({datetime.date(2000, 1, 2): 1}, '{"2000-01-02":1}'),
            ({"": 0}, '{"":0}'),
        ],
    )
    def test_key_conversion(self, value, text):
        assert kelvo.dumps(value) == text

    def test_key_str_non_ascii(self):
        class Named:
            def __str__(self):
                return "naïve"

        assert kelvo.dumps({Named(): 1}) == '{"na\\u00efve":1}'
        assert kelvo.dumps({Named(): 1}, ensure_ascii=False) == '{"naïve":1}'

    @pytest.mark.parametrize("sort_keys", [False, True])
    def test_key_conversion_failures(self, sort_keys):
        class BadStr:
            def __str__(self):
                raise ArithmeticError("no name")

            def __lt__(self, other):
                return False

        with pytest.raises(ArithmeticError, match="no name"):
            kelvo.dumps({BadStr(): 1}, sort_keys=sort_keys)
        with pytest.raises(UnicodeEncodeError):
            kelvo.dumps({"ok": 1, "\udc80": 2}, sort_keys=sort_keys)

    def test_key_conversion_failure_stops_the_walk(self):
        seen = []

        class BadStr:
            def __str__(self):
                raise ArithmeticError("no name")

        class Watched:
            def toDict(self):
                seen.append(1)
                return {}

        with pytest.raises(ArithmeticError):
            kelvo.dumps({BadStr(): 1, "later": Watched()})
        assert seen == []


class TestWalkEndsAtFirstError:
    """Once an error stands, no open walk takes another step and no more
    Python code runs; the first error is the one raised."""

    @pytest.mark.parametrize(
        "bad, error",
        [
            (float("nan"), OverflowError),
            (float("inf"), OverflowError),
            ("\ud800", UnicodeEncodeError),
            (2**64, OverflowError),
        ],
    )
    def test_endless_iterator_after_an_error(self, bad, error):
        import itertools

        with pytest.raises(error):
            kelvo.dumps(itertools.chain([bad], itertools.count()))

    def test_generator_not_drained(self):
        pulled = []

        def items():
            yield float("nan")
            for i in range(1000):
                pulled.append(i)
                yield i

        with pytest.raises(OverflowError, match="^Invalid Nan value when encoding double$"):
            kelvo.dumps([items(), items()])
        assert pulled == []

    def test_depth_error_stops_outer_walks(self):
        import itertools

        deep = []
        inner = deep
        for _ in range(1100):
            inner.append([])
            inner = inner[0]
        with pytest.raises(OverflowError, match="^Maximum recursion level reached$"):
            kelvo.dumps(itertools.chain([deep], itertools.count()))

    @pytest.mark.parametrize("sort_keys", [False, True])
    def test_first_error_wins_over_a_later_key(self, sort_keys):
        # The later key cannot be converted; with the walk ended it is never
        # reached in the unsorted walk. The sorted walk converts every key
        # before the first member, so the key's error comes first there.
        value = {"a": [float("inf")], "seat\ude00": 1}
        expected = UnicodeEncodeError if sort_keys else OverflowError
        with pytest.raises(expected):
            kelvo.dumps(value, sort_keys=sort_keys)

    def test_no_python_code_after_an_error(self):
        calls = []

        class Watched:
            def toDict(self):
                calls.append("toDict")
                return {}

        class Key:
            def __str__(self):
                calls.append("str")
                return "k"

        value = {"a": float("nan"), Key(): 1, "b": Watched()}
        with pytest.raises(OverflowError):
            kelvo.dumps(value)
        with pytest.raises(OverflowError):
            kelvo.dumps([float("nan"), Watched(), {Key(): 1}])
        assert calls == []


class TestChangedDuringWalk:
    """Python code run mid-walk changes the container being walked. The
    outcome must be defined text or an exception; the item being written
    stays alive although its container let go of it."""

    def test_list_shortened_by_toDict(self):
        items = []

        class Shrinker:
            def toDict(self):
                del items[1:]
                return {"left": len(items)}

        items.extend([Shrinker(), 1, 2, 3])
        assert kelvo.dumps(items) == '[{"left":1}]'

    def test_list_grown_by_toDict(self):
        items = []

        class Grower:
            def toDict(self):
                items.append(99)
                return {}

        items.extend([Grower(), 1])
        assert kelvo.dumps(items) == "[{},1]"

    def test_list_item_dropped_while_written(self):
        items = []

        class Vanishing:
            @property
            def a(self):
                items.clear()
                return [1]

            @property
            def b(self):
                return "still here"

        items.append(Vanishing())
        assert kelvo.dumps(items) == '[{"a":[1],"b":"still here"}]'

    def test_tuple_in_list_dropped_while_written(self):
        items = []

        class Vanishing:
            @property
            def a(self):
                items.clear()
                return 1

            @property
            def b(self):
                return 2

        items.append((Vanishing(), "after"))
        assert kelvo.dumps(items) == '[[{"a":1,"b":2},"after"]]'

    @pytest.mark.parametrize("sort_keys", [False, True])
    def test_dict_value_dropped_while_written(self, sort_keys):
        holder = {}

        class Vanishing:
            @property
            def a(self):
                holder.clear()
                return 1

            @property
            def b(self):
                return 2

        holder["k"] = Vanishing()
        holder["l"] = "maybe"
        if sort_keys:
            # The pairs were taken before the walk began.
            assert kelvo.dumps(holder, sort_keys=True) == '{"k":{"a":1,"b":2},"l":"maybe"}'
        else:
            # The interpreter's own dict iteration refuses the same change.
            with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
                kelvo.dumps(holder)

    def test_dict_cleared_by_key_str(self):
        holder = {}

        class Clearing:
            def __str__(self):
                holder.clear()
                return "key"

        holder[Clearing()] = [1, 2]
        holder["next"] = 3
        with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
            kelvo.dumps(holder)

    def test_key_str_moving_its_key_to_the_end(self):
        # Without the check the walk meets the re-inserted key again and
        # again: {"k":1,"other":2,"k":1,...}.
        holder = {}

        class Moving:
            def __hash__(self):
                return 1

            def __eq__(self, other):
                return self is other

            def __str__(self):
                value = holder.pop(self)
                holder[self] = value
                return "k"

        holder[Moving()] = 1
        holder["other"] = 2
        with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
            kelvo.dumps(holder)
        # What the interpreter's own iteration says of the same dict.
        with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
            [str(key) for key in holder]

    def test_dict_grown_after_its_last_member(self):
        holder = {}

        class Growing:
            def __str__(self):
                holder["late"] = 0
                return "last"

        holder["first"] = 1
        holder[Growing()] = 2
        with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
            kelvo.dumps(holder)

    def test_sorted_walk_members_out_of_reach(self):
        # A toDict that goes looking for the walk's members through the
        # collector and empties every list of pairs it finds: the walk must
        # hold its members where no Python code can change them.
        import gc

        names = {f"k{i:02}" for i in range(20)}
        names |= {name.encode() for name in names}

        class Meddler:
            def toDict(self):
                for thing in gc.get_objects():
                    if (
                        type(thing) is list
                        and thing
                        and all(
                            type(p) is tuple and len(p) == 2 and type(p[0]) in (str, bytes) and p[0] in names
                            for p in thing
                        )
                    ):
                        thing.clear()
                return {"x": 1}

        value = {f"k{i:02}": Meddler() if i == 3 else i for i in range(20)}
        text = kelvo.dumps(value, sort_keys=True)
        expected = ",".join(f'"k{i:02}":' + ('{"x":1}' if i == 3 else str(i)) for i in range(20))
        assert text == "{" + expected + "}"

    def test_dict_changed_by_key_comparison(self):
        holder = {}

        class Meddling:
            def __init__(self, name):
                self.name = name

            def __lt__(self, other):
                holder.clear()
                return self.name < other.name

            def __str__(self):
                return self.name

        holder[Meddling("b")] = 1
        holder[Meddling("a")] = 2
        with pytest.raises(KeyError):
            kelvo.dumps(holder, sort_keys=True)

    def test_iterator_over_list_it_changes(self):
        items = [1, 2, 3, 4]

        def draining():
            while items:
                yield items.pop()

        assert kelvo.dumps([draining(), items]) == "[[4,3,2,1],[]]"

    def test_attribute_removed_by_another_property(self):
        class Thinning:
            def __init__(self):
                self.b = 1
                self.c = 2

            @property
            def a(self):
                del self.c
                return 0

        # c was listed, but reading it now fails in an ordinary way.
        assert kelvo.dumps(Thinning()) == '{"a":0,"b":1}'


def nested_dumps(value):
    """Encodes in a fresh thread with a small stack; returns the outcome."""
    outcome = {}

    def run():
        try:
            outcome["text"] = kelvo.dumps(value)
        except BaseException as error:  # noqa: B036 - reported to the test
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return outcome


class SelfEncoding:
    def toDict(self):
        return {"me": kelvo.dumps(self)}


class Fresh:
    def toDict(self):
        return {"next": Fresh()}


class Endless:
    def __iter__(self):
        yield Endless()


class DeepThenEncode:
    """Each level nests 900 lists, at whose bottom kelvo.dumps runs again."""

    def toDict(self):
        value = [DeepThenEncode()]
        for _ in range(900):
            value = [value]
        return {"inner": kelvo.dumps(value)}


@pytest.fixture(params=[None, 256 * 1024, 2 * 1024 * 1024], ids=["caller", "thread-256k", "thread-2m"])
def run_encoding(request):
    """Runs kelvo.dumps on the calling thread or in a thread with the given
    stack size; returns (text, exception)."""
    if request.param is None:

        def run(value):
            try:
                return kelvo.dumps(value), None
            except Exception as error:
                return None, error

        run.small = False
        yield run
        return
    previous = threading.stack_size(request.param)

    def run(value):
        outcome = nested_dumps(value)
        return outcome.get("text"), outcome.get("error")

    run.small = request.param < 1024 * 1024
    yield run
    threading.stack_size(previous)


class TestRecursion:
    @pytest.mark.parametrize(
        "value, nesting_limit",
        [
            (SelfEncoding(), False),
            (DeepThenEncode(), False),
            (Fresh(), True),
            (Endless(), True),
        ],
    )
    def test_ends_in_an_exception(self, run_encoding, value, nesting_limit):
        text, error = run_encoding(value)
        assert text is None
        if nesting_limit:
            # Within one call the engine's nesting limit ends it, unless a
            # small stack runs out first (how much a level takes depends on
            # the build).
            allowed = (OverflowError, RecursionError) if run_encoding.small else (OverflowError,)
        else:
            # Nested calls reach the interpreter's recursion limit or the
            # stack check.
            allowed = (RecursionError,)
        assert isinstance(error, allowed)
        if isinstance(error, OverflowError):
            assert str(error) == "Maximum recursion level reached"
        else:
            assert "maximum recursion depth exceeded" in str(error)

    @pytest.mark.parametrize("stack_size", [64 * 1024, 128 * 1024, 192 * 1024, 256 * 1024])
    def test_deep_nesting_with_small_stacks(self, stack_size):
        # Refused with RecursionError where the stack is too small, never a
        # crashed process.
        value = []
        for _ in range(1024):
            value = [value]
        previous = threading.stack_size(stack_size)
        try:
            outcomes = [nested_dumps(value), nested_dumps([value, Fresh()])]
        finally:
            threading.stack_size(previous)
        first, second = outcomes
        if "text" in first:
            assert first["text"] == "[" * 1025 + "]" * 1025
        else:
            assert isinstance(first["error"], RecursionError)
        assert isinstance(second["error"], (OverflowError, RecursionError))

    def test_tiny_stack_refused(self):
        # A fresh interpreter, since the C library hands new threads cached
        # stacks larger than they asked for.
        script = (
            "import threading, kelvo\n"
            "value = []\n"
            "for _ in range(1024): value = [value]\n"
            "outcome = []\n"
            "def run():\n"
            "    try: kelvo.dumps(value); outcome.append('text')\n"
            "    except RecursionError as e: outcome.append(str(e))\n"
            "threading.stack_size(64 * 1024)\n"
            "t = threading.Thread(target=run); t.start(); t.join()\n"
            "print(outcome[0])\n"
        )
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "maximum recursion depth exceeded while encoding a JSON object"

    def test_toDict_that_calls_dumps(self):
        class Wrapping:
            def toDict(self):
                return {"inner": kelvo.dumps({"a": [1, "é"]}, ensure_ascii=False), "n": 2}

        assert kelvo.dumps([Wrapping()]) == '[{"inner":"{\\"a\\":[1,\\"\\u00e9\\"]}","n":2}]'

    def test_nested_dumps_some_levels_deep(self):
        class Level:
            def __init__(self, depth):
                self.depth = depth

            def toDict(self):
                if self.depth == 0:
                    return {"end": True}
                return {"text": kelvo.dumps(Level(self.depth - 1))}

        # Each level escapes the text of the level below, which doubles its
        # backslashes: a few levels suffice.
        text = kelvo.dumps(Level(6))
        for _ in range(6):
            text = kelvo.loads(text)["text"]
        assert text == '{"end":true}'

    def test_caller_recursion_limit_respected(self):
        class Limited:
            def toDict(self):
                return {"v": kelvo.dumps(self)}

        # A collection near the low limit would run the weakref callbacks of
        # earlier tests' garbage there, and their RecursionError would be
        # reported as this test's unraisable exception.
        gc.collect()
        was_enabled = gc.isenabled()
        gc.disable()
        old = sys.getrecursionlimit()
        sys.setrecursionlimit(100)
        try:
            with pytest.raises(RecursionError):
                kelvo.dumps(Limited())
        finally:
            sys.setrecursionlimit(old)
            if was_enabled:
                gc.enable()


def _holed_dict(make_key, count=40):
    # Deleted members leave empty entries in the table that the walk must
    # step over; a key deleted and added again moves to the end.
    d = {make_key(i): i for i in range(count)}
    for i in range(0, count, 3):
        del d[make_key(i)]
    d[make_key(0)] = "again"
    del d[make_key(count - 2)]
    return d


def _instance_dict():
    # The attributes of instances of one class share their keys: a split
    # table, with the values kept apart.
    class Point:
        def __init__(self, x, y):
            self.x = x
            self.y = y

    Point(1, 2)
    p = Point(3, 4)
    p.z = 5
    return vars(p)


class TestDictTables:
    @pytest.mark.parametrize(
        "value",
        [
            _holed_dict(lambda i: "k%d" % i),
            _holed_dict(lambda i: "ключ%d" % i),
            {"a": 1, "b": 2, 3: "int key among str keys"},
            _instance_dict(),
            {},
            {"only": None},
        ],
        ids=["str-keys-with-holes", "non-ascii-keys-with-holes", "mixed-keys", "split-table", "empty", "one"],
    )
    def test_members_in_insertion_order(self, value):
        expected = "{" + ",".join(
            '"%s":%s' % (k, kelvo.dumps(v, ensure_ascii=False)) for k, v in value.items()
        ) + "}"
        assert kelvo.dumps(value, ensure_ascii=False) == expected
        assert kelvo.loads(kelvo.dumps(value)) == {str(k): v for k, v in value.items()}

    def test_holed_dict_emptied_to_one_member(self):
        d = {"k%d" % i: i for i in range(30)}
        for i in range(29):
            del d["k%d" % i]
        assert kelvo.dumps(d) == '{"k29":29}'
        assert kelvo.dumps([d, {"x": d}]) == '[{"k29":29},{"x":{"k29":29}}]'
