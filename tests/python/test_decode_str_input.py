"""loads of a str that is not ASCII. The engine reads the str's own units
(1, 2 or 4 bytes each, strings without escapes handed over straight from
them, a block of units at a time where the processor has the vector
instructions for it); with precise_float the str is first written out as
UTF-8 (ASCII in blocks of 16 to 64 units, mixed text eight units at a time)
and the bytes are read. Either way it must decode exactly as its UTF-8
bytes do, with the same values, the same errors at the same place (in
characters rather than bytes), and a lone surrogate must fail as the str's
own UTF-8 encoding fails. Generated strs mix runs of ASCII with runs of each
width, so wide units fall at every place of a block and of the tail after
the last whole block; a table puts one unit of each width, and each
surrogate form, at every position of strs longer than the widest block."""
import json
import sys
import tracemalloc

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvo

CHECKS = settings(max_examples=400, deadline=None,
                  suppress_health_check=[HealthCheck.too_slow])

# Characters that stand for themselves inside a JSON string.
PLAIN_ASCII = st.characters(min_codepoint=0x20, max_codepoint=0x7F, blacklist_characters='"\\')
# Any ASCII, so that documents may also be malformed anywhere.
ANY_ASCII = st.characters(max_codepoint=0x7F)
LATIN1 = st.characters(min_codepoint=0x80, max_codepoint=0xFF)
BMP = st.characters(min_codepoint=0x100, max_codepoint=0xFFFF, blacklist_categories=("Cs",))
THREE_BYTES = st.characters(min_codepoint=0x800, max_codepoint=0xFFFF, blacklist_categories=("Cs",))
ASTRAL = st.characters(min_codepoint=0x10000, max_codepoint=0x10FFFF)
# Each width at its edges too, where a mistaken range test would show.
EDGES = st.sampled_from(["\x80", "\xff", "\u0100", "\u07ff", "\u0800", "\ud7ff", "\ue000",
                         "\uffff", "\U00010000", "\U0010ffff"])


def runs(ascii_chars, wide, longest=200):
    """Strs of up to `longest` units: runs of ASCII, some just around a
    block's length, between runs of wide characters of the kinds given (CJK
    text is mostly three-byte characters, which go four or eight at a
    time)."""
    run = st.one_of(
        st.text(ascii_chars, min_size=0, max_size=20),
        st.sampled_from([7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65]).flatmap(
            lambda n: st.text(ascii_chars, min_size=n, max_size=n)),
        st.text(wide, min_size=1, max_size=20),
    )
    return st.lists(run, max_size=14).map("".join).map(lambda s: s[:longest])


# Both ways a str is read: its own units, and its UTF-8 copy.
BOTH_PATHS = pytest.mark.parametrize("precise", [False, True], ids=["units", "utf8-copy"])


def outcome(call, text, **kwargs):
    """The value, or the error's type and arguments, and for a decode error
    its place in characters of the text (bytes are counted back to them)."""
    try:
        return "value", call(text, **kwargs)
    except ValueError as error:
        pos = error.pos
        if isinstance(text, bytes):
            pos = len(text[:pos].decode("utf-8"))
        return ValueError, error.args, pos
    except Exception as error:
        return type(error), error.args


WIDE_KINDS = {
    "latin1": LATIN1,
    "bmp": LATIN1 | BMP,
    "three-byte": THREE_BYTES,
    "astral": LATIN1 | BMP | ASTRAL,
}


@BOTH_PATHS
@pytest.mark.parametrize("kind", sorted(WIDE_KINDS))
@CHECKS
@given(data=st.data())
def test_string_value_matches_its_utf8_bytes(kind, precise, data):
    wide = WIDE_KINDS[kind] | EDGES
    value = data.draw(runs(PLAIN_ASCII, wide))
    lead = data.draw(st.text(PLAIN_ASCII, max_size=17))
    text = '[1, "%s", {"%s": "%s"}]' % (value, lead, value + lead)
    expected = [1, value, {lead: value + lead}]
    assert kelvo.loads(text, precise_float=precise) == expected
    assert kelvo.loads(text.encode("utf-8"), precise_float=precise) == expected


# Escapes send a string through the scratch array rather than straight from
# the text's units, and a Unicode escape or a unit above 0xFFFF from 16-bit
# to 32-bit code points: every mix of them must give the string's own value.
ESCAPES = st.sampled_from(["\\n", "\\u00e9", "\\u20ac", "\\ud83d\\ude00", "\\/", "\\\\", '\\"'])


@BOTH_PATHS
@pytest.mark.parametrize("kind", sorted(WIDE_KINDS))
@CHECKS
@given(data=st.data())
def test_escaped_string_matches_its_utf8_bytes(kind, precise, data):
    parts = data.draw(st.lists(runs(PLAIN_ASCII, WIDE_KINDS[kind] | EDGES, longest=40) | ESCAPES,
                               max_size=8))
    text = '["%s"]' % "".join(parts)
    expected = json.loads(text)
    assert kelvo.loads(text, precise_float=precise) == expected
    assert kelvo.loads(text.encode("utf-8"), precise_float=precise) == expected


@BOTH_PATHS
@pytest.mark.parametrize("kind", sorted(WIDE_KINDS))
@CHECKS
@given(data=st.data())
def test_any_text_decodes_or_fails_as_its_utf8_bytes(kind, precise, data):
    text = data.draw(runs(ANY_ASCII, WIDE_KINDS[kind] | EDGES))
    # Quoted half the time, so that most of it is inside a string.
    if data.draw(st.booleans()):
        text = '"' + text + '"'
    assert outcome(kelvo.loads, text, precise_float=precise) == outcome(
        kelvo.loads, text.encode("utf-8"), precise_float=precise)


@BOTH_PATHS
@pytest.mark.parametrize("kind", sorted(WIDE_KINDS))
@CHECKS
@given(data=st.data())
def test_lone_surrogate_fails_as_utf8_encoding_does(kind, precise, data):
    text = data.draw(runs(PLAIN_ASCII, WIDE_KINDS[kind] | EDGES))
    surrogate = data.draw(st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF))
    at = data.draw(st.integers(0, len(text)))
    # Inside a string or outside one, where it is also a syntax error: the
    # encoding error comes first either way.
    if data.draw(st.booleans()):
        text = '["' + text[:at] + surrogate + text[at:] + '"]'
    else:
        text = '["' + text + '", ' + surrogate + "]"
    with pytest.raises(UnicodeEncodeError) as expected:
        text.encode("utf-8")
    with pytest.raises(UnicodeEncodeError) as info:
        kelvo.loads(text, precise_float=precise)
    assert info.value.args == expected.value.args


# Backgrounds longer than the widest block (64 units) plus its tail, each
# unit of which a table case displaces by one: plain ASCII, CJK text with the
# short ASCII runs it holds, and text cycling through every UTF-8 length.
BACKGROUNDS = {
    "ascii": "abcdefghijklmnopqrstuvwxyz0123456789 ,.:;!?-_()[]{}<>/" * 3,
    "cjk": ("これは日本語のテキストです、 2024年 に書いた。" * 6)[:150],
    "every-width": ("a\xe9\u0416\u6587\U0001F600b\u07ff\u0800\uffff" * 17)[:150],
}
# One of each UTF-8 length, at the edges of each range.
INSERTED = ["\x00", "\x7f", "\x80", "\xff", "\u0100", "\u07ff", "\u0800", "\ud7ff",
            "\ue000", "\uffff", "\U00010000", "\U0010ffff"]
SURROGATES = ["\ud800", "\udbff", "\udc00", "\udfff"]


def json_text(value):
    return json.dumps(value, ensure_ascii=False)


def placed(text, chars):
    """(char, at, str) for each of `chars` put at each position of `text`."""
    for char in chars:
        for at in range(len(text) + 1):
            yield char, at, text[:at] + char + text[at:]


@BOTH_PATHS
@pytest.mark.parametrize("background", sorted(BACKGROUNDS))
def test_unit_of_each_width_at_every_position(background, precise):
    failures = []
    for char, at, value in placed(BACKGROUNDS[background], INSERTED):
        document = json_text([value, {value: at}])
        got = kelvo.loads(document, precise_float=precise)
        if got != [value, {value: at}] or kelvo.loads(document.encode("utf-8")) != got:
            failures.append((char, at))
    assert failures == []


@BOTH_PATHS
@pytest.mark.parametrize("background", sorted(BACKGROUNDS))
def test_surrogate_at_every_position_fails_as_utf8_encoding(background, precise):
    failures = []
    for surrogate, at, value in placed(BACKGROUNDS[background], SURROGATES):
        document = '["' + value + '"]'
        try:
            document.encode("utf-8")
        except UnicodeEncodeError as error:
            expected = error.args
        try:
            kelvo.loads(document, precise_float=precise)
            failures.append((surrogate, at, "no error"))
        except UnicodeEncodeError as error:
            if error.args != expected:
                failures.append((surrogate, at, error.args))
    assert failures == []


@BOTH_PATHS
def test_two_surrogates_fail_at_the_first(precise):
    # The interpreter's error names the run of surrogates it met first.
    text = BACKGROUNDS["cjk"]
    document = '"' + text[:40] + "\udc80\udc81" + text[40:90] + "\ud800" + text[90:] + '"'
    with pytest.raises(UnicodeEncodeError) as expected:
        document.encode("utf-8")
    with pytest.raises(UnicodeEncodeError) as info:
        kelvo.loads(document, precise_float=precise)
    assert info.value.args == expected.value.args
    assert info.value.start == 41


# The UTF-8 copy of a str is made for the text it holds, not for its longest
# form: it starts at the measure of its first units and grows, or is made
# afresh, when the rest is wider. Each case starts with ASCII and widens
# after the start, past the first guess; a surrogate late in the text must
# still fail as the interpreter's encoding does.
WIDENING = {
    "latin1-after-ascii": "a" * 3000 + "\xe9x" * 20000,
    "cjk-after-ascii": "a" * 3000 + "\u6587" * 30000,
    "half-cjk-after-ascii": "a" * 3000 + "\u6587b" * 20000 + "\U0001F600",
    "emoji-after-ascii": "a" * 3000 + "\U0001F600" * 30000,
    "scattered": ("a" * 700 + "\u6587\xe9\U0001F600") * 60,
}


@BOTH_PATHS
@pytest.mark.parametrize("name", sorted(WIDENING))
def test_text_wider_than_its_start(name, precise):
    value = WIDENING[name]
    document = json_text({"k": [value, value[:5000]], value[-300:]: 1})
    expected = {"k": [value, value[:5000]], value[-300:]: 1}
    assert kelvo.loads(document, precise_float=precise) == expected
    assert kelvo.loads(document.encode("utf-8")) == expected


@BOTH_PATHS
@pytest.mark.parametrize("name", sorted(WIDENING))
@pytest.mark.parametrize("place", [0.5, 0.999])
def test_late_surrogate_in_wider_text(name, place, precise):
    value = WIDENING[name]
    at = int(len(value) * place)
    document = '["' + value[:at] + "\udc80" + value[at:] + '"]'
    with pytest.raises(UnicodeEncodeError) as expected:
        document.encode("utf-8")
    with pytest.raises(UnicodeEncodeError) as info:
        kelvo.loads(document, precise_float=precise)
    assert info.value.args == expected.value.args


def copy_size(text, precise=True):
    """The peak memory of loads of a str holding `text` after a byte that
    the decoder rejects at once: what the str's own copy costs, growth
    included, and nothing of the decoding. Only precise_float makes one."""
    document = "#" + text
    tracemalloc.start()
    try:
        with pytest.raises(ValueError):
            kelvo.loads(document, precise_float=precise)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("name", sorted(WIDENING))
def test_units_are_read_without_a_copy(name):
    # The exception and its attributes are all that is allocated.
    value = WIDENING[name] * 20
    assert copy_size(value, precise=False) < 4096
    assert copy_size(value) > len(value)


def test_copy_of_mostly_ascii_text_follows_the_text():
    # A str of four-byte units whose text is ASCII but for one character:
    # its longest form is four times its text, which the copy must not take.
    n = 4_000_000
    text = '["' + "a" * n + '", "\U0001F600"]'
    assert kelvo.loads(text, precise_float=True) == ["a" * n, "\U0001F600"]
    assert copy_size(text) < 1.5 * n


@pytest.mark.parametrize("name", ["latin1-after-ascii", "cjk-after-ascii", "emoji-after-ascii"])
def test_widening_text_needs_no_more_than_its_longest_form(name):
    # Made afresh when growing would hold two blocks at once beyond that.
    value = WIDENING[name] * 20
    widest = max(map(ord, value))
    longest = 2 if widest <= 0xFF else 3 if widest <= 0xFFFF else 4
    assert kelvo.loads('"' + value + '"', precise_float=True) == value
    assert copy_size(value) <= longest * len(value) + 4096


def test_copy_held_while_decoding_is_cut_to_the_text():
    # A wide start makes the first guess for the copy more than twice the
    # text, which is ASCII after it; the copy is held while the whole result
    # is built, so the room left over must be given back first.
    text = json.dumps(["\u00e9" * 600] + ["a" * 100] * 20000, ensure_ascii=False)
    expected = json.loads(text)

    def peak(document):
        tracemalloc.start()
        try:
            assert kelvo.loads(document, precise_float=True) == expected
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    assert peak(text) - peak(text.encode()) < 1.2 * len(text.encode())
