"""Numbers as decoded, checked against independent models over generated
texts: the fast float mode against a Python model of its arithmetic, the
precise mode against float(), integers against int(). Each text is read
bare (its last bytes taken one by one), padded and inside arrays (taken a
word at a time), so both ways of reading digits meet the same model."""
import math
import re
import struct

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import kelvo

NUMBER = re.compile(r"(-?)(\d*)(?:\.(\d*))?(?:([eE])([-+]?)(\d*))?")
INT64_MIN, UINT64_MAX = -(2**63), 2**64 - 1


def bits(value):
    return struct.pack("<d", value)


def fast_model(text):
    """What the fast mode makes of `text`: the integer digits exactly, the
    first fifteen fraction digits times the nearest double to 10^-count, the
    exponent summed as a double and applied with pow. An int, a float, or the
    message of an integer part out of range."""
    sign, whole, fraction, e, exponent_sign, exponent_digits = NUMBER.fullmatch(text).groups()
    magnitude = int(whole or "0")
    if magnitude > (2**63 if sign else UINT64_MAX):
        return "Value is too small" if sign else "Value is too big!"
    if fraction is None and e is None:
        return -magnitude if sign else magnitude
    scaled = 0.0
    if fraction is not None:
        kept = fraction[:15]
        scaled = float(int(kept or "0")) * float(f"1e-{len(kept)}")
    value = (float(magnitude) + scaled) * (-1.0 if sign else 1.0)
    if e is None or value == 0.0:
        return value
    exponent = 0.0
    for digit in exponent_digits:
        exponent = exponent * 10.0 + int(digit)
    if exponent_sign == "-":
        exponent = -exponent
    try:
        return math.pow(10.0, exponent) * value
    except OverflowError:  # the C pow gives infinity
        return math.copysign(math.inf, value)


def digits(min_size, max_size):
    return st.text("0123456789", min_size=min_size, max_size=max_size)


# Lengths cluster around the word edges: 7, 8 and 9 digits, 15 and 16 for
# the fraction digits kept, 19 and 20 where integers overflow.
lengths = st.sampled_from([0, 1, 2, 3, 7, 8, 9, 14, 15, 16, 17, 19, 20, 24, 31])
digit_runs = lengths.flatmap(lambda n: digits(n, n)) | digits(0, 40)


@st.composite
def number_texts(draw, need_digits=False):
    sign = draw(st.sampled_from(["", "-"]))
    whole = draw(digit_runs.filter(lambda d: d or not need_digits))
    text = sign + whole
    if draw(st.booleans()):
        text += "." + draw(digit_runs.filter(lambda d: d or not need_digits))
    if draw(st.integers(0, 3)) == 0:
        exponent = draw(digits(1 if need_digits else 0, 4))
        text += draw(st.sampled_from("eE")) + draw(st.sampled_from(["", "-", "+"])) + exponent
    return text


def placements(text):
    """The number at the very end, followed by blanks, and inside arrays with
    other text after it; with the value each one gives when `value` is the
    value of the number."""
    return [
        (text, lambda v: v),
        (text + " " * 24, lambda v: v),
        (f"[{text},{text}]", lambda v: [v, v]),
        (f"[{text}, 0.5,\n{text}            ]", lambda v: [v, 0.5, v]),
    ]


def canonical(value):
    """Type and value, floats by their bits, so that 1 differs from 1.0 and
    0.0 from -0.0."""
    if isinstance(value, list):
        return [canonical(item) for item in value]
    return type(value), bits(value) if isinstance(value, float) else value


def check(text, expected, **options):
    for placed, wrap in placements(text):
        for data in (placed, placed.encode()):
            if isinstance(expected, str):
                with pytest.raises(ValueError) as caught:
                    kelvo.loads(data, **options)
                assert str(caught.value) == expected, placed
                continue
            got = kelvo.loads(data, **options)
            assert canonical(got) == canonical(wrap(expected)), f"{placed}: {got!r}"


@settings(max_examples=1500)
@given(number_texts().filter(lambda t: t[:1] in set("-0123456789")))
@example("-65.613616999999977")
@example("0.12345678901234567890123")
@example("1.0000000000000000")
@example("9.99999999999999999999")
@example("123456789012345678.5")
@example("18446744073709551615.5")
@example("18446744073709551616.5")
@example("-9223372036854775808.25")
@example("-9223372036854775809.25")
@example("1.e")
@example("-")
def test_fast_mode_matches_its_model(text):
    check(text, fast_model(text))


@pytest.mark.parametrize(
    "text",
    [
        "0", "-0", "7", "12345678", "123456789", "00000000000000000000012",
        "2147483647", "2147483648", "-2147483648", "-2147483649",
        "9223372036854775807", "9223372036854775808", "-9223372036854775808",
        "18446744073709551615", "18446744073709551616", "99999999999999999999",
        "-9223372036854775809", "-99999999999999999999",
    ],
)
def test_integer_edges(text):
    check(text, fast_model(text))
    check(text, fast_model(text), precise_float=True)


# Precise mode: texts strtod reads whole (digits on both sides of the point,
# digits in the exponent), so float() is the reference. Integer parts stay
# within 18 digits, which never overflow; the long digit runs are fractions.
def precise_texts():
    mantissas = st.builds(
        lambda w, f: w + ("." + f if f else ""), digits(1, 18), digits(0, 40)
    )
    exponents = st.sampled_from(["", "e0", "e-5", "e22", "e-22", "e23", "e308", "e-308",
                                 "e-324", "e-330", "E+307", "e-340"]) | st.integers(
        -345, 310
    ).map(lambda e: f"e{e}")
    return st.builds(lambda s, m, e: s + m + e, st.sampled_from(["", "-"]), mantissas, exponents)


def halfway(value, up):
    """The decimal text of the point halfway between `value` and its next
    double up or down, exactly."""
    from decimal import Decimal, getcontext
    getcontext().prec = 1200
    other = math.nextafter(value, math.inf if up else -math.inf)
    return format((Decimal(value) + Decimal(other)) / 2, "e")


HARD = [
    "2.2250738585072011e-308", "2.2250738585072014e-308", "4.9406564584124654e-324",
    "2.4703282292062327e-324", "2.4703282292062328e-324", "1.7976931348623157e308",
    "1.7976931348623158e308", "9007199254740993.0", "9007199254740992.5",
    "0.1", "0.3", "0.123456789012345678901234567890e30", "9007199254740991e22",
    halfway(1.0, True), halfway(1.0, False), halfway(0.1, True), halfway(5e-324, True),
    halfway(2.2250738585072014e-308, False), halfway(1e300, True),
]


@settings(max_examples=1500)
@given(precise_texts().filter(lambda t: ("." in t or "e" in t.lower()) and not math.isinf(float(t))))
def test_precise_mode_matches_float(text):
    check(text, float(text), precise_float=True)


@pytest.mark.parametrize("text", HARD)
def test_precise_mode_hard_cases(text):
    check(text, float(text), precise_float=True)
