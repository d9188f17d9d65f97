"""Properties of the whole module, checked with hypothesis.

- Trees of dicts (str keys), lists, str, 64-bit ints, bools and None come back
  from loads(dumps(v)) unchanged under every combination of the output
  options.
- Every text dumps returns is JSON that the standard library reads to the same
  value; floats within the precision written.
- Standard JSON (as the standard library writes it) decodes to what the
  standard library reads.
- loads of arbitrary bytes or str returns or raises ValueError only, and for
  bytes only with one of the engine's messages or the interpreter's message
  for a code point beyond U+10FFFF.

The profile "kelvo" (default) keeps the suite fast; HYPOTHESIS_PROFILE=
kelvo-long runs ten times as many examples. `pytest
--hypothesis-show-statistics` reports how many ran.
"""
import itertools
import json
import math
import os
import re

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvo

settings.register_profile(
    "kelvo", max_examples=60, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile(
    "kelvo-long", max_examples=600, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "kelvo"))

INT64_MIN, UINT64_MAX = -2**63, 2**64 - 1

scalars = (st.none() | st.booleans() | st.integers(INT64_MIN, UINT64_MAX)
           | st.text())
trees = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=6) | st.dictionaries(st.text(), inner, max_size=6),
    max_leaves=40)

# Finite floats whose "%.15e" form stays inside the double range (see
# test_largest_doubles_read_back for those above).
floats = st.floats(allow_nan=False, allow_infinity=False,
                   min_value=-1.7976931348623e308, max_value=1.7976931348623e308)
float_trees = st.recursive(
    scalars | floats,
    lambda inner: st.lists(inner, max_size=6) | st.dictionaries(st.text(), inner, max_size=6),
    max_leaves=30)

FLAGS = ("ensure_ascii", "sort_keys", "escape_forward_slashes", "encode_html_chars")
FLAG_COMBINATIONS = [dict(zip(FLAGS, values)) for values in itertools.product((False, True), repeat=4)]


def flag_id(options):
    return "-".join(name for name, on in options.items() if on) or "none"


def same(a, b):
    """Equality that does not take True for 1 or 1.0 for 1."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def close(expected, got, precision):
    """`got` read back from a text written at `precision`; key order may
    differ (sort_keys)."""
    if isinstance(expected, float):
        if precision == 0 and type(got) is int:
            got = float(got)  # no point is written at precision 0
        if type(got) is not float:
            return False
        magnitude = abs(expected)
        if magnitude > 1e16:
            return abs(got - expected) <= magnitude * 1e-15
        return abs(got - expected) <= 0.5 * 10.0 ** -precision * (1 + 1e-9) + 4e-16 * magnitude
    if type(expected) is not type(got):
        return False
    if isinstance(expected, list):
        return len(expected) == len(got) and all(close(x, y, precision) for x, y in zip(expected, got))
    if isinstance(expected, dict):
        return expected.keys() == got.keys() and all(close(expected[k], got[k], precision) for k in expected)
    return expected == got


@pytest.mark.parametrize("flags", FLAG_COMBINATIONS, ids=flag_id)
@given(value=trees, indent=st.sampled_from([0, 1, 4, -1]))
def test_round_trip_under_every_option(flags, value, indent):
    text = kelvo.dumps(value, indent=indent, **flags)
    back = kelvo.loads(text)
    if flags["sort_keys"]:
        assert back == value and close(value, back, 15)
    else:
        assert same(back, value)
    if flags["ensure_ascii"]:
        assert text.isascii()
    if indent <= 0:
        assert "\n" not in text


@given(value=float_trees, precision=st.integers(0, 15), indent=st.sampled_from([0, 2]),
       ensure_ascii=st.booleans(), sort_keys=st.booleans())
def test_text_is_json_for_the_standard_library(value, precision, indent, ensure_ascii, sort_keys):
    text = kelvo.dumps(value, double_precision=precision, indent=indent,
                       ensure_ascii=ensure_ascii, sort_keys=sort_keys)
    assert close(value, json.loads(text), precision)
    # kelvo reads its own text back the same way in precise mode.
    assert close(value, kelvo.loads(text, precise_float=True), precision)


@given(value=floats, precision=st.integers(0, 15))
def test_float_text_form(value, precision):
    text = kelvo.dumps(value, double_precision=precision)
    if abs(value) > 1e16:
        assert re.fullmatch(r"-?\d\.\d{15}e\+\d{2,3}", text), text
    elif precision == 0:
        assert re.fullmatch(r"-?\d+", text), text
    else:
        assert re.fullmatch(r"-?\d+\.\d+", text), text
        digits = text.split(".")[1]
        assert len(digits) <= precision and (digits == "0" or not digits.endswith("0")), text
    assert close(value, json.loads(text), precision)


# Standard JSON as the standard library writes it, with floats the fast
# reader can only approximate.
std_values = st.recursive(
    st.none() | st.booleans() | st.integers(INT64_MIN, UINT64_MAX) | st.text() | floats,
    lambda inner: st.lists(inner, max_size=5) | st.dictionaries(st.text(), inner, max_size=5),
    max_leaves=30)


def approximately(expected, got):
    """The fast reader counts at most 15 fraction digits: 0.000608960101805637
    reads as 0.000608960101805."""
    if isinstance(expected, float):
        return type(got) is float and math.isclose(got, expected, rel_tol=1e-14, abs_tol=1.1e-15)
    if type(expected) is not type(got):
        return False
    if isinstance(expected, list):
        return len(expected) == len(got) and all(approximately(x, y) for x, y in zip(expected, got))
    if isinstance(expected, dict):
        return list(expected) == list(got) and all(approximately(expected[k], got[k]) for k in expected)
    return expected == got


@given(value=std_values, indent=st.sampled_from([None, 2]), ensure_ascii=st.booleans())
def test_decoder_reads_standard_json(value, indent, ensure_ascii):
    text = json.dumps(value, indent=indent, ensure_ascii=ensure_ascii)
    expected = json.loads(text)
    # Precise mode converts each number exactly as the standard library does.
    assert same(kelvo.loads(text, precise_float=True), expected)
    assert same(kelvo.loads(text.encode(), precise_float=True), expected)
    assert approximately(expected, kelvo.loads(text))


# What loads can raise for arbitrary input.
ENGINE_MESSAGES = {
    "Expected object or value",
    "Unexpected character found when decoding 'true'",
    "Unexpected character found when decoding 'false'",
    "Unexpected character found when decoding 'null'",
    "Trailing data",
    "Reached object decoding depth limit",
    "Unexpected character found when decoding array value (1)",
    "Unexpected character found when decoding array value (2)",
    "Key name of object must be 'string' when decoding 'object'",
    "No ':' found when decoding object value",
    "Unexpected character in found when decoding object value",
    "Could not reserve memory block",
    "Unmatched ''\"' when when decoding 'string'",
    "Invalid UTF-8 sequence length when decoding 'string'",
    "Invalid octet in UTF-8 sequence when decoding 'string'",
    "Overlong 2 byte UTF-8 sequence detected when decoding 'string'",
    "Overlong 3 byte UTF-8 sequence detected when decoding 'string'",
    "Overlong 4 byte UTF-8 sequence detected when decoding 'string'",
    "Unterminated escape sequence when decoding 'string'",
    "Unrecognized escape sequence when decoding 'string'",
    "Unterminated unicode escape sequence when decoding 'string'",
    "Unexpected character in unicode escape sequence when decoding 'string'",
    "Unpaired high surrogate when decoding 'string'",
    "Value is too big!",
    "Value is too small",
    "Range error when decoding numeric as double",
}
# PyUnicode_FromWideChar refusing a code point the string parser let through.
CODE_POINT_MESSAGE = re.compile(r"character U\+[0-9a-f]+ is not in range \[U\+0000; U\+10ffff\]")

json_tokens = st.sampled_from(
    [b"{", b"}", b"[", b"]", b",", b":", b'"', b"\\", b"\\u", b"d83d", b"dc00", b"true", b"false",
     b"null", b"-", b"0", b"1", b".", b"e", b"+", b"9223372036854775808", b"1e400", b" ", b"\t",
     b"\n", b"\x00", b"\xc3", b"\xa9", b"\xf4\x90\x80\x80", b"\xed\xa0\x80", b"\xff", b"a"])
arbitrary_bytes = st.binary(max_size=200) | st.lists(json_tokens, max_size=60).map(b"".join)


@given(data=arbitrary_bytes, precise=st.booleans())
def test_arbitrary_bytes_return_or_raise_value_error(data, precise):
    try:
        kelvo.loads(data, precise_float=precise)
    except ValueError as error:
        assert type(error) is ValueError, repr(error)
        message = str(error)
        assert message in ENGINE_MESSAGES or CODE_POINT_MESSAGE.fullmatch(message), message


@given(text=st.text(st.characters(blacklist_categories=()), max_size=100)
       | st.lists(json_tokens, max_size=60).map(lambda parts: b"".join(parts).decode("latin-1")),
       precise=st.booleans())
def test_arbitrary_str_return_or_raise_value_error(text, precise):
    try:
        kelvo.loads(text, precise_float=precise)
    except UnicodeEncodeError:
        # A lone surrogate cannot be made UTF-8; nothing else is refused there.
        assert any(0xD800 <= ord(c) <= 0xDFFF for c in text)
    except ValueError as error:
        assert type(error) is ValueError, repr(error)
        message = str(error)
        assert message in ENGINE_MESSAGES or CODE_POINT_MESSAGE.fullmatch(message), message


@pytest.mark.xfail(strict=True, reason=(
    "the largest doubles are written with the mantissa rounded "
    "up past the double range (1.797693134862316e+308), which reads back as "
    "infinity or a range error"))
@pytest.mark.parametrize("value", [1.7976931348623157e308, -1.7976931348623157e308, math.nextafter(1.7976931348623157e308, 0)])
def test_largest_doubles_read_back(value):
    text = kelvo.dumps(value)
    assert math.isfinite(json.loads(text))
    assert math.isfinite(kelvo.loads(text, precise_float=True))
