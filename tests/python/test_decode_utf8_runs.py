"""Runs of three-byte UTF-8 sequences in bytes input: where sixteen bytes of
text remain, the decoder takes four sequences at a time, and must give the
same code points, errors and positions as one at a time. A document of at
most four sequences is read one at a time (fewer than sixteen bytes remain
from its first); the same document followed by blanks is read four at a
time, so the two must agree on everything, valid or not."""
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvo

CHECKS = settings(max_examples=1500, deadline=None,
                  suppress_health_check=[HealthCheck.too_slow])

# Three-byte code points, surrogates included: bytes input lets them through.
THREE = st.integers(0x800, 0xFFFF).map(lambda c: chr(c).encode("utf-8", "surrogatepass"))
# Bytes that break a sequence or start another kind, and the E0 lead, whose
# second byte decides whether the sequence is overlong.
ODD = [0x00, 0x22, 0x5C, 0x41, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC2, 0xDF,
       0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF]
ODD_BYTES = st.sampled_from(ODD)


def outcome(text):
    try:
        return "value", kelvo.loads(text)
    except ValueError as error:
        return ValueError, error.args


@CHECKS
@given(chars=st.lists(THREE, min_size=1, max_size=4), data=st.data())
def test_four_at_a_time_matches_one_at_a_time(chars, data):
    body = bytearray(b"".join(chars))
    for _ in range(data.draw(st.integers(0, 2))):
        body[data.draw(st.integers(0, len(body) - 1))] = data.draw(ODD_BYTES)
    alone = b'["' + bytes(body) + b'"]'
    assert len(alone) - 2 < 16
    padded = alone + b" " * 20
    assert outcome(padded) == outcome(alone)


# Every single byte of four sequences replaced by each odd byte, on bodies
# that start with each kind of lead.
@pytest.mark.parametrize("first", ["\u0800", "\u0fff", "\u4e00", "\ud800", "\udfff", "\uffff"])
def test_each_byte_of_four_sequences_broken(first):
    body = (first + "\u4e8c\u4e09\u56db").encode("utf-8", "surrogatepass")
    assert len(body) == 12
    for at in range(len(body)):
        for odd in ODD:
            broken = body[:at] + bytes([odd]) + body[at + 1:]
            alone = b'["' + broken + b'"]'
            assert outcome(alone + b" " * 20) == outcome(alone), (at, hex(odd))


@pytest.mark.parametrize("lead", [0xE0, 0xE1, 0xEC, 0xED, 0xEF])
def test_long_runs_of_each_lead(lead):
    # E0 needs a second byte of A0 or more; the others take any continuation.
    second = 0xA0 if lead == 0xE0 else 0x80
    chars = [bytes([lead, second + (i % 32), 0x80 + (i % 64)]) for i in range(40)]
    for count in range(len(chars) + 1):
        body = b"".join(chars[:count])
        expected = body.decode("utf-8", "surrogatepass")
        assert kelvo.loads(b'"' + body + b'"') == expected
        assert kelvo.loads(b'["x' + body + b'y", 1]') == ["x" + expected + "y", 1]


# Strings of text below U+10000 reach the builder as 16-bit units; a Unicode
# escape sends a string down the general path instead. Each generated string
# (pieces of every kind of byte the 16-bit scan takes, bytes input so that
# stray continuation bytes and lone surrogates can be written) is decoded
# with "a" and with "\u0061" after it: the same str, of the same size, as the
# one the pieces stand for, and shared with each other once sharing has
# started.
PIECES_16 = [
    (b"a", "a"), (b"~", "~"), (b"\\n", "\n"), (b'\\"', '"'), (b"\\/", "/"),
    (b"\x7f", "\x7f"), (b"\x80", "\x80"), (b"\xbf", "\xbf"),  # stray continuation bytes
    (b"\xc3\xa9", "\u00e9"), (b"\xc3\xbf", "\u00ff"), (b"\xc3\xc3", "\u00c3"),
    (b"\xc4\x81", "\u0101"), (b"\xdf\xbf", "\u07ff"), (b"\xe2\x82\xac", "\u20ac"),
    (b"\xe6\x97\xa5", "\u65e5"), (b"\xef\xbf\xbf", "\uffff"), (b"\xed\xa0\x80", "\ud800"),
]


@CHECKS
@given(picks=st.lists(st.sampled_from(PIECES_16), max_size=40))
def test_16_bit_path_matches_general_path(picks):
    raw = b"".join(piece for piece, _ in picks)
    expected = "".join(text for _, text in picks) + "a"
    filler = b",".join(b'"f%d"' % i for i in range(40))  # past the point where sharing starts
    a, b = kelvo.loads(b"[" + filler + b', "' + raw + b'a", "' + raw + b'\\u0061"]')[-2:]
    assert type(a) is str and type(b) is str
    assert a == expected and b == expected
    assert sys.getsizeof(a) == sys.getsizeof(b) == sys.getsizeof(expected)
    if len(expected) <= 24:
        assert a is b
    # Alone (a single character is the interpreter's own when below U+0100).
    for piece, text in picks[:1]:
        alone = kelvo.loads(b'"' + piece + b'"')
        assert alone == text and sys.getsizeof(alone) == sys.getsizeof(text)
        if ord(text) < 0x100:
            assert alone is chr(ord(text))
