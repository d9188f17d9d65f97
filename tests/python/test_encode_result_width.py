"""The str that dumps returns under ensure_ascii=False.

Its characters are built at the final width straight from the writer's
text. The result must hold the same characters as the standard library's
text and be stored in the narrowest form (a str stored wider than its
characters need compares unequal to the same characters stored narrowly,
and takes more room).
"""
import json
import sys

import pytest

import kelvo


class Str(str):
    pass


def canonical(text):
    """The same characters, stored as the interpreter stores them."""
    return text.encode("utf-8").decode("utf-8")


def assert_same_str(result, expected):
    assert result == expected
    assert result == canonical(result)
    assert sys.getsizeof(result) == sys.getsizeof(canonical(expected))


# One character of each width, next to ASCII; the 16-character blocks of the
# decoder are crossed at every offset below.
WIDE = ["\x80", "\xe9", "\xff", "\u0100", "\u07ff", "\u0800", "\u20ac", "\uffff", "\U00010000",
        "\U0001f600", "\U0010ffff"]


@pytest.mark.parametrize("wide", WIDE)
def test_one_wide_character_at_every_offset(wide):
    for offset in range(0, 40):
        for tail in (0, 1, 17):
            text = "a" * offset + wide + "b" * tail
            for value in (text, [text, 1], {text: text}, {"k": [text]}):
                expected = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
                assert_same_str(kelvo.dumps(value, ensure_ascii=False), expected)


# Every bit of the three-byte range set and clear somewhere.
THREE_BYTES = [chr(c) for c in (0x800, 0xFFF, 0x1000, 0x3042, 0x4E2D, 0x7FFF, 0x8000, 0xAC00, 0xD7FF, 0xE000,
                                 0xF0F0, 0xFFFD, 0xFFFF, 0x0FC0, 0x2A3F)]


@pytest.mark.parametrize("inside", ["", "\xe9", "\u0416", "\U0001f600", "a", "\u20ac\xe9"])
def test_runs_of_three_byte_characters(inside):
    # Three-byte characters are decoded several at a time where the
    # processor allows: runs of every length, broken at every place by
    # another width or by ASCII, near the end of the text and far from it.
    for length in range(0, 34):
        for at in sorted({0, 1, length // 2, length - 1, length}):
            run = "".join(THREE_BYTES[(i * 5) % len(THREE_BYTES)] for i in range(length))
            text = run[:at] + inside + run[at:]
            for value in (text, [text, "x" * 40], {text: [text]}):
                expected = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
                assert_same_str(kelvo.dumps(value, ensure_ascii=False), expected)


@pytest.mark.parametrize(
    "parts",
    [
        ["caf\xe9", "na\xefve"],                      # Latin-1 only
        ["\xe9", "\u20ac"],                           # Latin-1, then two bytes per unit
        ["\u65e5\u672c\u8a9e", "\xe9"],               # the wider first
        ["\xe9", "\u20ac", "\U0001f600"],             # every width
        ["\U0001f600", "a"],                          # four bytes per unit, then ASCII
        ["\u3042" * 40, "x" * 100, "\u3044" * 3],     # runs of each
        ["\x00\x1f\"\\", "\u2028\u2029", "</&>"],   # escapes beside wide text
    ],
)
def test_mixed_widths_in_one_document(parts):
    for value in (parts, {p: i for i, p in enumerate(parts)}, [{"k": p} for p in parts]):
        for options in ({}, {"indent": 2}, {"sort_keys": True}, {"escape_forward_slashes": True},
                        {"encode_html_chars": True}):
            result = kelvo.dumps(value, ensure_ascii=False, **options)
            assert_same_str(result, canonical(result))
            assert json.loads(result) == value
        expected = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
        assert_same_str(kelvo.dumps(value, ensure_ascii=False), expected)


@pytest.mark.parametrize("wide", ["\xe9", "\u20ac", "\U0001f600"])
def test_text_beyond_the_stack_buffer(wide):
    # Longer than the 64 KiB the writer starts in, so the text is decoded
    # from its heap block.
    value = ["x" * 1000 + wide * 50] * 200 + [wide * 70000]
    expected = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    assert_same_str(kelvo.dumps(value, ensure_ascii=False), expected)


def test_general_path_texts_give_the_same_str():
    # A str subclass and bytes are handed over as UTF-8 of their own; the
    # result is decoded the interpreter's way, and must be the same str.
    for text in ["\xe9t\xe9", "\u20ac5", "\U0001f600!", "plain"]:
        direct = kelvo.dumps([text, {text: text}], ensure_ascii=False)
        assert_same_str(kelvo.dumps([Str(text), {Str(text): Str(text)}], ensure_ascii=False), direct)
        assert_same_str(kelvo.dumps([text.encode(), {text: text}], ensure_ascii=False), direct)


def test_bytes_that_are_no_utf8_still_fail_to_decode():
    with pytest.raises(UnicodeDecodeError):
        kelvo.dumps([b"\xff\xfe", "\u20ac"], ensure_ascii=False)


def test_ascii_result_under_ensure_ascii_false_is_ascii():
    result = kelvo.dumps({"a": ["b", 1, 2.5]}, ensure_ascii=False)
    assert_same_str(result, '{"a":["b",1,2.5]}')
    assert result.isascii()


# Generated documents of text of every width, mixed within one str and
# across strs, against the standard library's text. The writer keeps the
# units of each str as they are and the result is built from them at its
# final width; bytes handed over as UTF-8 in the same document send the
# whole text the interpreter's way instead, which must give the same str.
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

width_chars = st.sampled_from(WIDE + THREE_BYTES + list('a "\\\x00\x1f/<&>'))
width_texts = st.lists(width_chars | st.characters(blacklist_categories=("Cs",)), max_size=50).map("".join)
width_documents = st.recursive(
    width_texts | st.integers(-5, 5),
    lambda inner: st.lists(inner, min_size=1, max_size=5) | st.dictionaries(width_texts, inner, min_size=1,
                                                                             max_size=5),
    max_leaves=24,
)
WIDTH_OPTIONS = [{}, {"indent": 2}, {"sort_keys": True}, {"indent": 2, "sort_keys": True}]


def standard_text(value, options):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), **options)


def with_bytes(value):
    """The same document with every str value (not key) as its UTF-8 bytes."""
    if isinstance(value, str):
        return value.encode()
    if isinstance(value, list):
        return [with_bytes(v) for v in value]
    if isinstance(value, dict):
        return {k: with_bytes(v) for k, v in value.items()}
    return value


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(width_documents, st.sampled_from(WIDTH_OPTIONS))
def test_generated_documents_of_every_width(value, options):
    result = kelvo.dumps(value, ensure_ascii=False, **options)
    assert_same_str(result, standard_text(value, options))
    assert_same_str(kelvo.dumps(with_bytes(value), ensure_ascii=False, **options), result)
    assert_same_str(kelvo.dumps([b"x", value], ensure_ascii=False, **options),
                    standard_text(["x", value], options))
