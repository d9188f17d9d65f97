"""exact_floats: every finite float as the shortest text that reads back as
the same double, character for character what repr (and json.dumps) gives,
on every way a float reaches the writer. KELVO_STRESS=1 checks 10^7 random
bit patterns instead of 10^5."""
import collections
import decimal
import io
import json
import math
import os
import random
import struct

import pytest

import kelvo
from conftest import read_corpus

STRESS = os.environ.get("KELVO_STRESS") == "1"
RANDOM_PATTERNS = 10**7 if STRESS else 10**5


class Celsius(float):
    pass


def bits(value):
    return struct.pack("<d", value)


def random_doubles(count, seed):
    """Finite doubles from random bit patterns, a third of them with few
    significand bits (short decimals, whole numbers) and a third subnormal
    or near the ends of the exponent range."""
    rng = random.Random(seed)
    values = []
    while len(values) < count:
        pattern = rng.getrandbits(64)
        kind = len(values) % 3
        if kind == 1:
            pattern &= ~((1 << (52 - rng.randrange(53))) - 1)
        elif kind == 2:
            exponent = rng.choice([0, 1, 2, rng.randrange(2046), 2045, 2046])
            pattern = (pattern & ~(0x7FF << 52)) | (exponent << 52)
        value = struct.unpack("<d", pattern.to_bytes(8, "little"))[0]
        if math.isfinite(value):
            values.append(value)
    return values


# (value, its text): the edges of the layout and of the double range. Each
# text is also what repr gives (checked below), so a fault in the table
# cannot pass for one in the writer.
BOUNDARIES = [
    (0.0, "0.0"),
    (-0.0, "-0.0"),
    (5e-324, "5e-324"),
    (-5e-324, "-5e-324"),
    (1e-323, "1e-323"),
    (2.225073858507201e-308, "2.225073858507201e-308"),  # largest subnormal
    (2.2250738585072014e-308, "2.2250738585072014e-308"),  # smallest normal
    (1.7976931348623157e308, "1.7976931348623157e+308"),
    (-1.7976931348623157e308, "-1.7976931348623157e+308"),
    (1e16, "1e+16"),
    (-1e16, "-1e+16"),
    (1e15, "1000000000000000.0"),
    (9999999999999998.0, "9999999999999998.0"),  # the largest whole double in fixed form
    (1.0000000000000002e16, "1.0000000000000002e+16"),
    (2.0**53, "9007199254740992.0"),
    (4503599627370497.0, "4503599627370497.0"),
    (123456789012345.67, "123456789012345.67"),
    (1234567890123456.8, "1234567890123456.8"),
    (1.2345678901234567, "1.2345678901234567"),
    (12345678.901234567, "12345678.901234567"),
    (1e22, "1e+22"),
    (1e23, "1e+23"),
    (1e100, "1e+100"),
    (1e-100, "1e-100"),
    (1.5e300, "1.5e+300"),
    (0.0001, "0.0001"),
    (0.00012345678901234567, "0.00012345678901234567"),
    (0.001, "0.001"),
    (1e-05, "1e-05"),
    (1.5e-05, "1.5e-05"),
    (9.999999999999999e-05, "9.999999999999999e-05"),
    (1e-07, "1e-07"),
    (0.1, "0.1"),
    (0.3, "0.3"),
    (0.1 + 0.2, "0.30000000000000004"),
    (1 / 3, "0.3333333333333333"),
    (2 / 3, "0.6666666666666666"),
    (0.5, "0.5"),
    (1.0, "1.0"),
    (-2.5, "-2.5"),
    (100.0, "100.0"),
    (123456789.0, "123456789.0"),
    (19.99, "19.99"),
    (100.01, "100.01"),
    (-65.613616999999977, "-65.61361699999998"),
    (43.418052999999986, "43.418052999999986"),
    (1.7976931348623157e307, "1.7976931348623158e+307"),
    (5e-310, "5e-310"),
    (1e-320, "1e-320"),
    (4.9407e-320, "4.9407e-320"),
]


@pytest.mark.parametrize("value, text", BOUNDARIES, ids=[t for _, t in BOUNDARIES])
def test_boundaries(value, text):
    assert repr(value) == text
    assert kelvo.dumps(value, exact_floats=True) == text
    assert kelvo.dumps([value], exact_floats=True) == f"[{text}]"


def test_random_bit_patterns_give_repr():
    values = random_doubles(RANDOM_PATTERNS, seed=2024)
    # In blocks, so that the stress run's texts stay small.
    for start in range(0, len(values), 100000):
        block = values[start:start + 100000]
        text = kelvo.dumps(block, exact_floats=True)
        expected = "[" + ",".join(map(repr, block)) + "]"
        if text != expected:
            for value, written in zip(block, text[1:-1].split(",")):
                assert written == repr(value), value.hex()
        assert text == expected


def test_written_text_reads_back_as_the_same_double():
    values = [value for value, _ in BOUNDARIES] + random_doubles(RANDOM_PATTERNS // 10, seed=7)
    back = kelvo.loads(kelvo.dumps(values, exact_floats=True), precise_float=True)
    assert len(back) == len(values)
    for value, read in zip(values, back):
        assert bits(read) == bits(value), value.hex()


def test_same_text_as_json_on_the_corpus_of_doubles():
    value = json.loads(read_corpus("canada"))
    assert kelvo.dumps(value, exact_floats=True) == json.dumps(value, separators=(",", ":"))


class TestEveryPath:
    # A float reaches the writer read in place from a list, tuple or dict
    # walk, through the general walk of other containers, as a subclass,
    # from a toDict result, under sort_keys and indent.
    @staticmethod
    def numbers():
        return (x for x in (0.1, 1e16, -0.0))

    class Record:
        def toDict(self):
            return {"x": 1e-7, "y": 2 / 3}

    @pytest.mark.parametrize(
        "value, text",
        [
            ([0.1, 1e16, -0.0], "[0.1,1e+16,-0.0]"),
            ((0.1, 1e16), "[0.1,1e+16]"),
            ({"a": 0.1, "b": [5e-324]}, '{"a":0.1,"b":[5e-324]}'),
            (collections.OrderedDict(a=0.1), '{"a":0.1}'),
            (Celsius(0.3), "0.3"),
            ([Celsius(1e23)], "[1e+23]"),
            (Record(), '{"x":1e-07,"y":0.6666666666666666}'),
        ],
    )
    @pytest.mark.parametrize("options", [{}, {"sort_keys": True}, {"ensure_ascii": False}])
    def test_paths(self, value, text, options):
        assert kelvo.dumps(value, exact_floats=True, **options) == text

    def test_iterator(self):
        assert kelvo.dumps(self.numbers(), exact_floats=True) == "[0.1,1e+16,-0.0]"

    def test_indented(self):
        text = kelvo.dumps({"b": [1e16, 0.1], "a": 2.5}, indent=2, sort_keys=True, exact_floats=True)
        assert text == '{\n  "a":2.5,\n  "b":[\n    1e+16,\n    0.1\n  ]\n}'

    def test_dump(self):
        out = io.StringIO()
        assert kelvo.dump([0.1, 1e16], out, exact_floats=True) is None
        assert out.getvalue() == "[0.1,1e+16]"


class TestOption:
    def test_default_keeps_the_fixed_form(self):
        assert kelvo.dumps([0.1, 1e16, 19.99]) == "[0.1,10000000000000000.0,19.99]"
        assert kelvo.dumps([0.1, 1e16], exact_floats=False) == "[0.1,10000000000000000.0]"

    @pytest.mark.parametrize("precision", [0, 1, 5, 15, -1, 99])
    def test_double_precision_has_no_effect(self, precision):
        value = [3.14159265358979, 123456.789, 0.5, 1e-7]
        assert (kelvo.dumps(value, double_precision=precision, exact_floats=True)
                == "[3.14159265358979,123456.789,0.5,1e-07]")

    @pytest.mark.parametrize(
        "value, message",
        [
            (float("nan"), "Invalid Nan value when encoding double"),
            (float("inf"), "Invalid Inf value when encoding double"),
            ([1.0, float("-inf")], "Invalid Inf value when encoding double"),
            ({"a": float("nan")}, "Invalid Nan value when encoding double"),
            (decimal.Decimal("1e400"), "Invalid Inf value when encoding double"),
        ],
    )
    def test_not_finite_refused_as_without_it(self, value, message):
        for exact in (False, True):
            with pytest.raises(OverflowError) as info:
                kelvo.dumps(value, exact_floats=exact)
            assert info.value.args == (message,)

    @pytest.mark.parametrize(
        "value, text",
        [
            (decimal.Decimal("0.1"), "0.1"),
            (decimal.Decimal("1.10"), "1.1"),
            (decimal.Decimal("1E16"), "1e+16"),
            (decimal.Decimal("0.1000000000000000055511151231257827"), "0.1"),
            (decimal.Decimal("-0"), "-0.0"),
        ],
    )
    def test_decimal_through_its_double(self, value, text):
        assert kelvo.dumps(value, exact_floats=True) == text
        assert text == repr(float(value))

    @pytest.mark.parametrize("flag, exact", [(1, True), ("yes", True), ([0], True), (0, False),
                                             ("", False), ([], False), (None, False)])
    def test_truth_value(self, flag, exact):
        assert kelvo.dumps([0.1, 1e16], exact_floats=flag) == ("[0.1,1e+16]" if exact else
                                                              "[0.1,10000000000000000.0]")

    def test_raising_truth_test_stops_before_encoding(self):
        class Undecided:
            def __bool__(self):
                raise ZeroDivisionError("no truth")

        with pytest.raises(ZeroDivisionError, match="no truth"):
            kelvo.dumps([1.0], exact_floats=Undecided())

    def test_other_values_unchanged(self):
        value = {"i": [0, -1, 2**63, 2**64 - 1], "s": "é/<>", "b": [True, False, None], "e": []}
        for options in ({}, {"ensure_ascii": False}, {"indent": 4, "sort_keys": True}):
            assert kelvo.dumps(value, exact_floats=True, **options) == kelvo.dumps(value, **options)

    def test_keyword_only(self):
        with pytest.raises(TypeError):
            kelvo.dumps([1.0], True, 10, False, False, False, 0, True)
        with pytest.raises(TypeError):
            kelvo.dump([1.0], io.StringIO(), True)
