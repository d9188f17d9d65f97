"""decode, loads and load: argument handling, the value mapping, every
decoding error as it reaches Python, and whole documents."""
import gc
import io
import json
import math
import random
import struct
import sys

import pytest

import kelvo
from conftest import CORPUS_NAMES, _testcapi, failing_allocation, read_corpus


def assert_same(actual, expected, path="$"):
    """Deep equality that also tells int from float from bool, and -0.0 from
    0.0 (floats are compared by their bits)."""
    assert type(actual) is type(expected), f"{path}: {actual!r} is not {expected!r}"
    if isinstance(expected, float):
        assert struct.pack("<d", actual) == struct.pack("<d", expected), (
            f"{path}: {actual!r} != {expected!r}"
        )
    elif isinstance(expected, dict):
        assert list(actual) == list(expected), f"{path}: keys differ"
        for key in expected:
            assert_same(actual[key], expected[key], f"{path}.{key}")
    elif isinstance(expected, list):
        assert len(actual) == len(expected), f"{path}: lengths differ"
        for index, (a, e) in enumerate(zip(actual, expected)):
            assert_same(a, e, f"{path}[{index}]")
    else:
        assert actual == expected, f"{path}: {actual!r} != {expected!r}"


def assert_close_tree(actual, expected, rel_tol, path="$"):
    """Like assert_same, but floats need only agree within rel_tol, or within
    1e-15 absolute: fast mode drops fraction digits past the fifteenth."""
    assert type(actual) is type(expected), f"{path}: {actual!r} is not {expected!r}"
    if isinstance(expected, float):
        assert math.isclose(actual, expected, rel_tol=rel_tol, abs_tol=1e-15), (
            f"{path}: {actual!r} != {expected!r}"
        )
    elif isinstance(expected, dict):
        assert list(actual) == list(expected), f"{path}: keys differ"
        for key in expected:
            assert_close_tree(actual[key], expected[key], rel_tol, f"{path}.{key}")
    elif isinstance(expected, list):
        assert len(actual) == len(expected), f"{path}: lengths differ"
        for index, (a, e) in enumerate(zip(actual, expected)):
            assert_close_tree(a, e, rel_tol, f"{path}[{index}]")
    else:
        assert actual == expected, f"{path}: {actual!r} != {expected!r}"


def valid_utf8(data):
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


# ---------------------------------------------------------------------------
# Values


VALUES = [
    # literals and blanks
    ("true", True),
    ("false", False),
    ("null", None),
    ("\t\r\n true\n", True),
    # integers of every width, at the boundaries
    ("0", 0),
    ("-0", 0),
    ("-", 0),
    ("007", 7),
    ("2147483647", 2**31 - 1),
    ("-2147483647", -(2**31) + 1),
    ("2147483648", 2**31),
    ("-2147483648", -(2**31)),
    ("-2147483649", -(2**31) - 1),
    ("9223372036854775807", 2**63 - 1),
    ("9223372036854775808", 2**63),
    ("-9223372036854775808", -(2**63)),
    ("18446744073709551615", 2**64 - 1),
    # strings
    ('""', ""),
    ('"abc"', "abc"),
    ('"a\\u00e9b"', "a\u00e9b"),
    ('"a\u00e9b"', "a\u00e9b"),
    ('"\\ud83d\\ude00"', "\U0001F600"),
    ('"\\uD83D\\uDE00x"', "\U0001F600x"),
    ('"\\ude00"', "\ude00"),
    ('"\\udc00abc"', "\udc00abc"),
    ('"\\u0000"', "\x00"),
    ('"a\\u0000b"', "a\x00b"),
    ('"\\"\\\\\\/\\b\\f\\n\\r\\t"', '"\\/\b\f\n\r\t'),
    ('"\t\n"', "\t\n"),
    ('"\u20ac\U0001F600"', "\u20ac\U0001F600"),
    # containers
    ("[]", []),
    ("[ ]", []),
    ("{}", {}),
    ("{ }", {}),
    (' [ 1 , "a" , [ ] , { } ] ', [1, "a", [], {}]),
    ('\t{\n"a"\r:\t1\n,\r"b" : [true,false,null]}', {"a": 1, "b": [True, False, None]}),
    ('{"a":1,}', {"a": 1}),
    ('{"a": [1, 2.5, "x"]}', {"a": [1, 2.5, "x"]}),
    ('[[[[]]], {"": {"": {}}}]', [[[[]]], {"": {"": {}}}]),
    # repeated keys keep the later value, in the place of the first
    ('{"a":1,"a":2}', {"a": 2}),
    ('{"b":1,"a":2,"b":3}', {"b": 3, "a": 2}),
]


@pytest.mark.parametrize("text, expected", VALUES)
def test_values(as_input, text, expected):
    assert_same(kelvo.loads(as_input(text)), expected)


@pytest.mark.parametrize(
    "text, expected",
    [
        # bytes that no str can encode to
        (b'"\x80"', "\x80"),
        (b'"\xc3\xc3"', "\u00c3"),
        (b'"\xed\xa0\x80"', "\ud800"),
        (b'"\xed\xa0\x80\xed\xb0\x80"', "\ud800\udc00"),
    ],
)
def test_lenient_utf8_in_bytes(text, expected):
    assert_same(kelvo.loads(text), expected)


# (text, fast mode result, precise mode result)
FLOATS = [
    ("2.5", 2.5, 2.5),
    ("-0.0", -0.0, -0.0),
    ("1.", 1.0, 1.0),
    ("-.5", -0.5, -0.5),
    ("1.5e3", 1500.0, 1500.0),
    ("1E2", 100.0, 100.0),
    ("1e-2", 0.01, 0.01),
    ("0.3", 0.30000000000000004, 0.3),
    ("0.1234567890123456789", 0.12345678901234501, 0.12345678901234568),
    ("0.0000000000000001", 0.0, 1e-16),
    ("0e400", 0.0, 0.0),
    ("0.0e999", 0.0, 0.0),
    ("-0e400", -0.0, -0.0),
    ("5e-324", 0.0, 5e-324),
    ("4.9e-324", 0.0, 5e-324),
    ("0.0000000000000001234", 0.0, 1.234e-16),
    ("1e-400", 0.0, 0.0),
    ("1.7976931348623157e308", 1.7976931348623151e308, 1.7976931348623157e308),
]


@pytest.mark.parametrize("text, fast, precise", FLOATS)
def test_floats(as_input, text, fast, precise):
    assert_same(kelvo.loads(as_input(text)), fast)
    assert_same(kelvo.loads(as_input(text), precise_float=True), precise)
    assert_same(kelvo.loads(as_input(f"[{text}]"), True), [precise])


@pytest.mark.parametrize(
    "text, expected",
    [
        ("1e", 1.0),
        ("1e-", 1.0),
        ("1E+", 1.0),
        ("-e5", -0.0),
        ("1e400", math.inf),
        ("-1e400", -math.inf),
    ],
)
def test_fast_only_floats(as_input, text, expected):
    assert_same(kelvo.loads(as_input(text)), expected)


def test_precise_mode_leaves_integers_alone():
    assert_same(kelvo.loads("[12, -7, 18446744073709551615]", precise_float=True),
                [12, -7, 2**64 - 1])


@pytest.mark.parametrize(
    "text",
    [
        '"\u00e9"',       # Latin-1
        '"a"',
        '"\\u00ff"',
    ],
)
def test_single_latin1_characters_are_the_shared_objects(text):
    value = kelvo.loads(text)
    assert value is chr(ord(value))


# Strings at the limits of each storage width, with the widest character
# first, last and alone, so that the width is chosen from every position.
def _width_cases():
    cases = []
    for low, high in [(0x7F, 0x80), (0xFF, 0x100), (0xFFFF, 0x10000), (0x10FFFF, 0x10FFFF)]:
        for ch in {low, high}:
            c = chr(ch)
            if 0xD800 <= ch <= 0xDFFF:
                continue
            cases += [c * 2, c + "ab", "ab" + c, "a" + c + "b", c + "\x00"]
    cases.append("\U00100000\U000fffff")  # OR of bits above U+10FFFF, maximum within
    cases.append("\U000fffff\U00100000" * 3)
    cases.append("x" * 300 + "\u0101" + "y" * 300)
    return cases


@pytest.mark.parametrize("value", _width_cases(), ids=lambda v: f"{len(v)}:{max(map(ord, v)):x}")
@pytest.mark.parametrize("ensure_ascii", [False, True])
def test_string_widths(as_input, value, ensure_ascii):
    decoded = kelvo.loads(as_input(json.dumps(value, ensure_ascii=ensure_ascii)))
    assert type(decoded) is str
    # str equality compares the storage kind first, so a string built with
    # too wide a kind would differ here.
    assert decoded == value
    assert decoded.isascii() == value.isascii()


# A collection can run inside a call, wherever the builder makes a container,
# and its callback can decode again, with objects of the outer call's shapes
# and short strings that rival its own: neither result may suffer for it.
def test_decode_nested_in_a_collection(as_input):
    inner_texts = [json.dumps({a: [b, a, "id"], b: {a: b}}, ensure_ascii=False) for a, b in SLOT_RIVALS]
    outer_text = json.dumps([{"id": i, "name": SLOT_RIVALS[i % 3][i % 2], "ok": [i]} for i in range(4)],
                            ensure_ascii=False)
    assert len(outer_text) <= 256  # the collector stays on for a text this short
    inner_results = []

    def decode_inside(phase, info):
        if phase == "start" and len(inner_results) < 200:
            text = inner_texts[len(inner_results) % len(inner_texts)]
            inner_results.append((kelvo.loads(as_input(text)), text))

    threshold = gc.get_threshold()
    gc.callbacks.append(decode_inside)
    gc.set_threshold(1)
    try:
        outer = [kelvo.loads(as_input(outer_text)) for _ in range(20)]
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(decode_inside)
    assert inner_results, "no collection ran during the calls"
    for result in outer:
        assert_same(result, json.loads(outer_text))
    for result, text in inner_results:
        assert_same(result, json.loads(text))


# Short strings that repeat are handed out again from a per-call table;
# these pairs agree on length and on the code points its slot is taken from
# (both ends and the middle), so they meet in one slot and only a full
# comparison tells them apart.
SLOT_RIVALS = [
    ("abcdefgh", "abcXefgh"),
    ("xy\u0161zzzzzz", "xyazzzzzz"),
    ("xya\u0100zzzzz", "xy\u0161\u0100zzzzz"),
    ("k\U0001F600\u0161mmmmmk\U0001F600", "k\U0001F600a\u0101mmmmk\U0001F600"),
    # Longer than three words: they differ only in the second.
    ("p" * 33, "p" * 8 + "q" + "p" * 24),
    ("p" * 40, "p" * 16 + "q" + "p" * 23),
]


@pytest.mark.parametrize("first, second", SLOT_RIVALS)
def test_repeated_short_strings_that_share_a_slot(as_input, first, second):
    doc = {f"{first}{i % 3}": [first, second] for i in range(3)}
    doc.update({second: [second, first] * 20, first: [first] * 20})
    text = json.dumps([doc, [first, second, second, first] * 30], ensure_ascii=False)
    decoded = kelvo.loads(as_input(text))
    assert_same(decoded, json.loads(text))
    # A slot keeps two strings, so rivals that take turns are both shared.
    alternating = decoded[1]
    assert all(s is alternating[0] for s in alternating[0::4] + alternating[3::4])
    assert all(s is alternating[1] for s in alternating[1::4] + alternating[2::4])


def test_many_repeated_short_strings(as_input):
    rng = random.Random(20240)
    alphabets = ["ab", "abcdefghij", "a\u00e9\u00ff", "a\u0101\u20ac", "a\U0001F600\U0010FFFF"]
    pool = [
        "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 30)))
        for alphabet in alphabets
        for _ in range(400)
    ]
    values = [rng.choice(pool) for _ in range(20000)]
    doc = [values, {key: index for index, key in enumerate(values[:5000])}]
    text = json.dumps(doc, ensure_ascii=rng.random() < 0.5)
    assert_same(kelvo.loads(as_input(text)), json.loads(text))


# Plain ASCII strings reach the builder straight from the text; any escape
# or byte above 0x7F sends a string down the general path. Each generated
# string is written both ways (raw, and with one character escaped) and the
# results must be the same str, of the same storage and size, and shared
# with each other once short strings are shared.
def _escaped(ch):
    return "\\u%04x" % ord(ch) if ord(ch) < 0x10000 else json.dumps(ch)[1:-1]


def test_plain_path_matches_general_path(as_input):
    rng = random.Random(7321)
    plain = [chr(c) for c in range(1, 0x80) if chr(c) not in '"\\']
    others = ["\u00e9", "\u00ff", "\u0101", "\u20ac", "\U0001F600", "\x00"]
    for round_ in range(3000):
        length = rng.choice([0, 1, 2, 3, 15, 16, 17, 24, 25, 31, 32, 33, 40, 41, rng.randrange(100)])
        chars = [rng.choice(plain) for _ in range(length)]
        if chars and rng.random() < 0.3:
            chars[rng.randrange(length)] = rng.choice(others)
        value = "".join(chars)
        raw = json.dumps(value, ensure_ascii=False)
        at = rng.randrange(length) if length else 0
        general = ('"' + json.dumps(value[:at], ensure_ascii=False)[1:-1]
                   + (_escaped(value[at]) if length else "") + json.dumps(value[at + 1:])[1:-1] + '"')
        filler = ",".join(f'"f{i}"' for i in range(40))  # past the point where sharing starts
        a, b, *rest = kelvo.loads(as_input(f"[{raw}, {general}, {filler}]"))
        assert type(a) is str and type(b) is str
        assert a == value and b == value, (raw, general)
        assert sys.getsizeof(a) == sys.getsizeof(b) == sys.getsizeof(value)
        a2, b2 = kelvo.loads(as_input(f"[{filler}, {raw}, {general}]"))[-2:]
        assert a2 == value and b2 == value
        if 2 <= length <= 40:
            assert a2 is b2


# A str input that is not ASCII is encoded to UTF-8 for the engine, 16 units
# at a time while they are ASCII; place the first wide character at every
# offset of such a block, for each storage width.
@pytest.mark.parametrize("wide", ["\u00e9", "\u0101", "\u20ac", "\U0001F600"])
def test_str_inputs_of_every_width(wide):
    for before in range(0, 40):
        for after in (0, 1, 15, 16, 17, 33):
            value = "a" * before + wide + "b" * after + wide
            text = json.dumps({"k": value}, ensure_ascii=False)
            assert kelvo.loads(text) == {"k": value}, (before, after)


@pytest.mark.parametrize("wide", ["", "\u00e9", "\u20ac", "\U0001F600"])
@pytest.mark.parametrize("before", [0, 1, 15, 16, 17, 40])
def test_surrogate_anywhere_in_str_raises_the_encoders_error(wide, before):
    text = '["' + wide + "a" * before + "\udc80" + 'z"]'
    with pytest.raises(UnicodeEncodeError) as expected:
        text.encode("utf-8")
    with pytest.raises(UnicodeEncodeError) as info:
        kelvo.loads(text)
    assert info.value.args == expected.value.args


@pytest.mark.parametrize(
    "call",
    [
        lambda: kelvo.loads('{"a": [1, 2, {"b": null}]}'),
        lambda: kelvo.loads(b"[1, 2"),
        lambda: kelvo.loads(b'["\xf4\x90\x80\x80"]'),
        lambda: kelvo.loads(12),
        lambda: kelvo.load(io.StringIO("[\u00e9]")),
    ],
)
@pytest.mark.parametrize("enabled", [True, False])
def test_garbage_collector_state_is_kept(call, enabled):
    was_enabled = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        try:
            call()
        except (ValueError, TypeError):
            pass
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was_enabled else gc.disable)()


@pytest.mark.parametrize(
    "text, bad",
    [
        (b'"\xf4\x90\x80\x80"', 0x110000),
        (b'"ab\xf4\x90\x80\x80cd"', 0x110000),
        (b'"\xf7\xbf\xbf\xbf\xf4\x90\x80\x80"', 0x1FFFFF),
        (b'"\xf4\x90\x80\x80\xf7\xbf\xbf\xbf"', 0x110000),
        (b'{"\xf4\x90\x80\x80": 1}', 0x110000),
        (b'[1, "x", "\xf4\x90\x80\x80", 2]', 0x110000),
        (b'{"a": ["\xf4\x90\x80\x80"], "b": 2}', 0x110000),
    ],
)
def test_code_points_beyond_unicode_raise_the_interpreters_error(text, bad):
    with pytest.raises(ValueError) as info:
        kelvo.loads(text)
    assert str(info.value) == f"character U+{bad:x} is not in range [U+0000; U+10ffff]"


# ---------------------------------------------------------------------------
# Engine messages

E_VALUE = "Expected object or value"
E_TRUE = "Unexpected character found when decoding 'true'"
E_FALSE = "Unexpected character found when decoding 'false'"
E_NULL = "Unexpected character found when decoding 'null'"
E_TRAILING = "Trailing data"
E_DEPTH = "Reached object decoding depth limit"
E_ARRAY1 = "Unexpected character found when decoding array value (1)"
E_ARRAY2 = "Unexpected character found when decoding array value (2)"
E_KEY = "Key name of object must be 'string' when decoding 'object'"
E_COLON = "No ':' found when decoding object value"
E_MEMBER = "Unexpected character in found when decoding object value"
E_UNMATCHED = "Unmatched ''\"' when when decoding 'string'"
E_LEAD = "Invalid UTF-8 sequence length when decoding 'string'"
E_OCTET = "Invalid octet in UTF-8 sequence when decoding 'string'"
E_OVERLONG2 = "Overlong 2 byte UTF-8 sequence detected when decoding 'string'"
E_OVERLONG3 = "Overlong 3 byte UTF-8 sequence detected when decoding 'string'"
E_OVERLONG4 = "Overlong 4 byte UTF-8 sequence detected when decoding 'string'"
E_ESCAPE_END = "Unterminated escape sequence when decoding 'string'"
E_ESCAPE = "Unrecognized escape sequence when decoding 'string'"
E_UNICODE_END = "Unterminated unicode escape sequence when decoding 'string'"
E_UNICODE = "Unexpected character in unicode escape sequence when decoding 'string'"
E_SURROGATE = "Unpaired high surrogate when decoding 'string'"
E_BIG = "Value is too big!"
E_SMALL = "Value is too small"
E_RANGE = "Range error when decoding numeric as double"
E_RESERVE = "Could not reserve memory block"

# (text, message) in both float modes
ERRORS = [
    (b"", E_VALUE),
    (b" \t\r\n", E_VALUE),
    (b"\x0c1", E_VALUE),
    (b"\xef\xbb\xbf1", E_VALUE),
    (b"True", E_VALUE),
    (b"Null", E_VALUE),
    (b"+1", E_VALUE),
    (b".5", E_VALUE),
    (b"]", E_VALUE),
    (b"'a'", E_VALUE),
    (b"\x00", E_VALUE),
    (b"tru", E_TRUE),
    (b"trUe", E_TRUE),
    (b"fals", E_FALSE),
    (b"fAlse", E_FALSE),
    (b"nul", E_NULL),
    (b"nulL", E_NULL),
    (b"true false", E_TRAILING),
    (b"truex", E_TRAILING),
    (b"1\x0c", E_TRAILING),
    (b"1\x002", E_TRAILING),
    (b"[] []", E_TRAILING),
    (b'"a" "b"', E_TRAILING),
    (b"{}}", E_TRAILING),
    (b"1.2.3", E_TRAILING),
    (b"[1,]", E_ARRAY1),
    (b"[1,\n]", E_ARRAY1),
    (b"[[1,]]", E_ARRAY1),
    (b"[1 2]", E_ARRAY2),
    (b"[1", E_ARRAY2),
    (b"[1}", E_ARRAY2),
    (b'{"a":[1 2]}', E_ARRAY2),
    (b"[", E_VALUE),
    (b"[,1]", E_VALUE),
    (b"[1,,2]", E_VALUE),
    (b"{,}", E_VALUE),
    (b'{"a":1,,}', E_VALUE),
    (b'{"a":}', E_VALUE),
    (b"{", E_VALUE),
    (b'{"a" 1}', E_COLON),
    (b'{"a"}', E_COLON),
    (b'{"a"', E_COLON),
    (b'{"a":1 "b":2}', E_MEMBER),
    (b'{"a":1', E_MEMBER),
    (b'{"a":1]', E_MEMBER),
    (b"{1:2}", E_KEY),
    (b"{null:1}", E_KEY),
    (b"{true:1}", E_KEY),
    (b'{["x"]:1}', E_KEY),
    (b'{{"a":"b"}:1}', E_KEY),
    (b"[" * 1025 + b"]" * 1025, E_DEPTH),
    (b'{"a":' * 1025 + b"1" + b"}" * 1025, E_DEPTH),
    (b'[{"a":' * 512 + b"[]" + b"}]" * 512, E_DEPTH),
    (b"[" * 100000, E_DEPTH),
    (b'"abc', E_UNMATCHED),
    (b'"', E_UNMATCHED),
    (b'"a\x00b"', E_UNMATCHED),
    (b'["a\x00"]', E_UNMATCHED),
    (b'"\xf8"', E_LEAD),
    (b'"\xff"', E_LEAD),
    (b'"\xc0\x41"', E_OCTET),
    (b'"\xc3"', E_OCTET),
    (b'"\xe0\x80\x41"', E_OCTET),
    (b'"\xf0\x80\x80"', E_OCTET),
    (b'"\xc3', E_OCTET),
    (b'"\xc0\x80"', E_OVERLONG2),
    (b'"\xc1\xbf"', E_OVERLONG2),
    (b'"\xe0\x80\x80"', E_OVERLONG3),
    (b'"\xe0\x9f\xbf"', E_OVERLONG3),
    (b'"\xf0\x80\x80\x80"', E_OVERLONG4),
    (b'"\xf0\x8f\xbf\xbf"', E_OVERLONG4),
    (b'"\\', E_ESCAPE_END),
    (b'"\\\x00"', E_ESCAPE_END),
    (b'"\\x"', E_ESCAPE),
    (b"\"\\'\"", E_ESCAPE),
    (b'"\\U0041"', E_ESCAPE),
    (b'"\\u12', E_UNICODE_END),
    (b'"\\u12\x0034"', E_UNICODE_END),
    (b'"\\u12"', E_UNICODE),
    (b'"\\u12G4"', E_UNICODE),
    (b'"\\ud83d"', E_SURROGATE),
    (b'"\\ud83dx"', E_SURROGATE),
    (b'"\\ud83d\\n"', E_SURROGATE),
    (b'"\\ud83d\\u0041"', E_SURROGATE),
    (b'"\\ud83d\\ud83d"', E_SURROGATE),
    (b'"\\ud83d\\x"', E_ESCAPE),
    (b"18446744073709551616", E_BIG),
    (b"30000000000000000000", E_BIG),
    (b"100000000000000000000.5", E_BIG),
    (b"[1, 18446744073709551616]", E_BIG),
    (b"-9223372036854775809", E_SMALL),
    (b"-20000000000000000000", E_SMALL),
    (b'{"a": -9223372036854775809}', E_SMALL),
]

# (text, message) in precise mode only
PRECISE_ERRORS = [
    (b"1e400", E_RANGE),
    (b"-1e400", E_RANGE),
    (b"[1.7976931348623159e308]", E_RANGE),
    (b"1e", E_TRAILING),
    (b"-e5", E_TRAILING),
    (b"[-.x]", E_ARRAY2),
]


def _error_params(rows):
    params = []
    for text, message in rows:
        kinds = ("bytes", "str") if valid_utf8(text) else ("bytes",)
        for kind in kinds:
            value = text if kind == "bytes" else text.decode("utf-8")
            params.append(pytest.param(value, message, id=f"{kind}:{text[:24]!r}"))
    return params


@pytest.mark.parametrize("text, message", _error_params(ERRORS))
@pytest.mark.parametrize("precise", [False, True])
def test_engine_messages(text, message, precise):
    with pytest.raises(ValueError) as info:
        kelvo.loads(text, precise_float=precise)
    assert type(info.value) is ValueError
    assert info.value.args == (message,)


@pytest.mark.parametrize("text, message", _error_params(PRECISE_ERRORS))
def test_precise_messages(text, message):
    with pytest.raises(ValueError) as info:
        kelvo.loads(text, precise_float=True)
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "text",
    [
        "[" * 1024 + "]" * 1024,
        '{"a":' * 1024 + "1" + "}" * 1024,
        '[{"a":' * 512 + "1" + "}]" * 512,
    ],
    ids=["arrays", "objects", "mixed"],
)
def test_depth_1024_decodes(as_input, text):
    value = kelvo.loads(as_input(text))
    depth = 0
    while isinstance(value, (list, dict)):
        depth += 1
        if not value:
            break
        value = value[0] if isinstance(value, list) else value["a"]
    assert depth == 1024


def test_error_inside_load_is_the_same():
    with pytest.raises(ValueError) as info:
        kelvo.load(io.BytesIO(b"[1,]"))
    assert info.value.args == (E_ARRAY1,)
    with pytest.raises(ValueError) as info:
        kelvo.load(io.StringIO("1e400"), precise_float=True)
    assert info.value.args == (E_RANGE,)


# ---------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize("function", [kelvo.loads, kelvo.decode])
def test_decode_arguments_by_position_and_keyword(as_input, function):
    text = as_input("[0.3]")
    assert_same(function(text), [0.30000000000000004])
    assert_same(function(text, True), [0.3])
    assert_same(function(obj=text), [0.30000000000000004])
    assert_same(function(text, precise_float=True), [0.3])
    assert_same(function(precise_float=True, obj=text), [0.3])


# The argument parser's wording for an unknown keyword changed in 3.13.
def unknown_precise(function):
    return (f"{function}() got an unexpected keyword argument 'precise'"
            if sys.version_info >= (3, 13)
            else f"'precise' is an invalid keyword argument for {function}()")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "loads() missing required argument 'obj' (pos 1)"),
        (("1",), {"precise": True}, unknown_precise("loads")),
        (("1", True, 3), {}, "loads() takes at most 2 arguments (3 given)"),
        (("1",), {"obj": "2"}, "argument for loads() given by name ('obj') and position (1)"),
        ((), {"precise_float": True}, "loads() missing required argument 'obj' (pos 1)"),
    ],
)
def test_decode_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        kelvo.loads(*args, **kwargs)
    assert str(info.value) == message


class Truth:
    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __bool__(self):
        self.calls += 1
        return self.value


class TruthError(Exception):
    pass


class RaisingTruth:
    def __bool__(self):
        raise TruthError("no truth")


@pytest.mark.parametrize(
    "flag, precise",
    [
        (None, False),
        (0, False),
        (False, False),
        ("", False),
        ([], False),
        (0.0, False),
        (True, True),
        (1, True),
        (-1, True),
        ("no", True),
        ([0], True),
        (object(), True),
    ],
)
def test_precise_float_truthiness(flag, precise):
    expected = [0.3] if precise else [0.30000000000000004]
    assert_same(kelvo.loads("[0.3]", precise_float=flag), expected)
    assert_same(kelvo.loads("[0.3]", flag), expected)
    assert_same(kelvo.load(io.StringIO("[0.3]"), precise_float=flag), expected)


def test_precise_float_truth_test_runs_once():
    flag = Truth(True)
    assert_same(kelvo.loads("0.3", precise_float=flag), 0.3)
    assert flag.calls == 1


@pytest.mark.parametrize("text", ["[0.3]", "[1,]", 5, None])
def test_precise_float_whose_truth_test_raises_stops_before_decoding(text):
    # Not the engine's ValueError, nor the TypeError of a wrong input: the
    # truth test comes first and its exception is the one raised.
    with pytest.raises(TruthError, match="^no truth$"):
        kelvo.loads(text, precise_float=RaisingTruth())


def test_load_precise_float_whose_truth_test_raises_before_reading():
    reader = Reader(b"[0.3]")
    with pytest.raises(TruthError):
        kelvo.load(reader, precise_float=RaisingTruth())
    assert reader.calls == []


class Bytes(bytes):
    pass


class Text(str):
    pass


@pytest.mark.parametrize("make", [Bytes, lambda t: Text(t.decode())], ids=["bytes", "str"])
def test_subclasses_are_accepted(make):
    assert_same(kelvo.loads(make(b'{"a": [1, "\xc3\xa9"]}')), {"a": [1, "\u00e9"]})


@pytest.mark.parametrize(
    "value",
    [bytearray(b"[1]"), memoryview(b"[1]"), 1, 1.5, None, ["[1]"], {"a": 1}, object()],
    ids=lambda v: type(v).__name__,
)
def test_other_inputs_are_rejected(value):
    with pytest.raises(TypeError) as info:
        kelvo.loads(value)
    assert str(info.value) == "Expected String or Unicode"


@pytest.mark.parametrize(
    "text, position",
    [('"\ud800"', 1), ("[\udfff]", 1), ('{"a": "x\udbff\udc00"}', 8)],
)
def test_lone_surrogates_in_str_fail_utf8_encoding(text, position):
    with pytest.raises(UnicodeEncodeError) as info:
        kelvo.loads(text)
    error = info.value
    assert (error.encoding, error.reason, error.start) == ("utf-8", "surrogates not allowed", position)


# ---------------------------------------------------------------------------
# load


class Reader:
    def __init__(self, result=None, error=None):
        self.result = result
        self.error = error
        self.calls = []

    def read(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.result


@pytest.mark.parametrize(
    "text, expected",
    [
        (b'{"a": [1, 2.5, "x"]}', {"a": [1, 2.5, "x"]}),
        ('{"a": [1, 2.5, "x"]}', {"a": [1, 2.5, "x"]}),
        (Bytes(b"[true]"), [True]),
        (Text("[null]"), [None]),
    ],
)
def test_load_reads_once_without_arguments(text, expected):
    reader = Reader(text)
    assert_same(kelvo.load(reader), expected)
    assert reader.calls == [((), {})]


@pytest.mark.parametrize("stream", [io.BytesIO(b"[1, 0.3]"), io.StringIO("[1, 0.3]")],
                         ids=["BytesIO", "StringIO"])
def test_load_real_streams(stream):
    assert_same(kelvo.load(stream, precise_float=True), [1, 0.3])
    assert stream.read() == stream.getvalue()[:0]  # all was read


def test_load_files(tmp_path):
    path = tmp_path / "doc.json"
    path.write_bytes('{"k": "\u00e9", "n": [0.3]}'.encode())
    with open(path, "rb") as f:
        assert_same(kelvo.load(f), {"k": "\u00e9", "n": [0.30000000000000004]})
    with open(path, encoding="utf-8") as f:
        assert_same(kelvo.load(f, precise_float=1), {"k": "\u00e9", "n": [0.3]})


@pytest.mark.parametrize(
    "result", [bytearray(b"[1]"), memoryview(b"[1]"), None, 1, ["[1]"]],
    ids=lambda v: type(v).__name__,
)
def test_load_read_returning_other_types(result):
    reader = Reader(result)
    with pytest.raises(TypeError) as info:
        kelvo.load(reader)
    assert str(info.value) == "Expected String or Unicode"
    assert len(reader.calls) == 1


def test_load_read_raising_propagates_unchanged():
    error = OSError(5, "disk on fire")
    reader = Reader(error=error)
    with pytest.raises(OSError) as info:
        kelvo.load(reader)
    assert info.value is error
    assert len(reader.calls) == 1


class NotCallableRead:
    read = b"[1]"


class NoRead:
    def write(self, text):
        raise AssertionError("write called")


class MissingRead:
    # A property that reports the attribute as missing, as __getattr__ would.
    @property
    def read(self):
        raise AttributeError("read")


@pytest.mark.parametrize(
    "file", [NotCallableRead(), MissingRead(), NoRead(), b"[1]", "[1]", None],
    ids=lambda v: type(v).__name__,
)
def test_load_needs_a_callable_read(file):
    with pytest.raises(TypeError) as info:
        kelvo.load(file)
    assert str(info.value) == "expected file"
    assert info.value.__context__ is None


class ReadLookupError(Exception):
    pass


@pytest.mark.parametrize("error", [RuntimeError("no read today"), KeyboardInterrupt(),
                                   ReadLookupError("x")],
                         ids=lambda e: type(e).__name__)
def test_load_read_lookup_errors_propagate(error):
    class Raising:
        @property
        def read(self):
            raise error

    with pytest.raises(type(error)) as info:
        kelvo.load(Raising())
    assert info.value is error


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "load() takes exactly 1 argument (0 given)"),
        (("file", True), {}, "load() takes exactly 1 argument (2 given)"),
        (("file",), {"obj": b"[2]"},
         "argument for load() given by name ('obj') and position (1)"),
        (("file",), {"precise": True}, unknown_precise("load")),
        (("file",), {"precise_float": True, "extra": 1},
         "load() takes at most 2 arguments (3 given)"),
    ],
)
@pytest.mark.parametrize("reader_kind", ["reader", "no read"])
def test_load_argument_errors_come_before_reading(args, kwargs, message, reader_kind):
    # The arguments are judged before the file: the same TypeError whether or
    # not the object can be read, and read is never called.
    reader = Reader(b"[1]") if reader_kind == "reader" else NoRead()
    args = tuple(reader if a == "file" else a for a in args)
    with pytest.raises(TypeError) as info:
        kelvo.load(*args, **kwargs)
    assert str(info.value) == message
    if reader_kind == "reader":
        assert reader.calls == []


# ---------------------------------------------------------------------------
# Sizes and whole documents


# The scratch array holds 32768 code points and grows while a longer string
# that is not plain ASCII is read; plain ASCII strings do not use it.
@pytest.mark.parametrize("length", [32765, 32766, 32767, 32768, 32769, 65536])
@pytest.mark.parametrize("ch", ["x", "\u00e9", "\u20ac", "\U0001F600"])
def test_strings_around_the_scratch_capacity(as_input, length, ch):
    value = ch * length
    assert kelvo.loads(as_input(f'"{value}"')) == value
    # after a short string, and in a container with more text behind it
    doc = ["a", value, value[: length // 2], "b"]
    assert kelvo.loads(as_input(json.dumps(doc, ensure_ascii=False))) == doc


def test_escaped_long_string(as_input):
    value = "\U0001F600\n\u00e9" * 20000
    assert kelvo.loads(as_input(json.dumps(value))) == value


@pytest.mark.parametrize(
    "tail, message",
    [("]", None), ("", E_ARRAY2), (',"\\x"]', E_ESCAPE), ("] x", E_TRAILING)],
)
@pytest.mark.parametrize("long", ["y" * 40000, "\u00e9y" * 20000], ids=["ascii", "latin-1"])
def test_failures_after_a_long_string(tail, message, long):
    text = '["' + long + '"' + tail
    if message is None:
        assert kelvo.loads(text) == [long]
    else:
        with pytest.raises(ValueError) as info:
            kelvo.loads(text)
        assert info.value.args == (message,)


def test_large_document(as_input):
    doc = {
        f"key{i}": {
            "text": chr(0x41 + i % 26) * (1000 + i * 37) + "\u00e9\u20ac\U0001F600"[: i % 4],
            "n": [i, -i * 1000003, i * 2**40, i / 7, None, True, False],
        }
        for i in range(2000)
    }
    text = json.dumps(doc, ensure_ascii=False)
    assert len(text) > 4_000_000
    assert_close_tree(kelvo.loads(as_input(text)), doc, rel_tol=1e-14)
    assert_same(kelvo.loads(as_input(text), precise_float=True), doc)


@pytest.mark.parametrize("name", CORPUS_NAMES)
def test_corpus_fast(as_input, name):
    data = as_input(read_corpus(name))
    # Fast mode keeps 15 fraction digits and rounds more than once.
    assert_close_tree(kelvo.loads(data), json.loads(data), rel_tol=1e-14)


@pytest.mark.parametrize("name", CORPUS_NAMES)
def test_corpus_precise(as_input, name):
    data = as_input(read_corpus(name))
    assert_same(kelvo.loads(data, precise_float=True), json.loads(data))


@pytest.mark.parametrize("name", CORPUS_NAMES)
def test_corpus_load(name):
    data = read_corpus(name)
    assert_same(kelvo.load(io.BytesIO(data), precise_float=True), json.loads(data))


def test_precise_float_under_decimal_comma_locale(decimal_comma_locale):
    assert_same(kelvo.loads("1.5", precise_float=True), 1.5)
    assert_same(kelvo.loads(b"[1.5,2,-0.25e1,1e-2]", precise_float=True), [1.5, 2, -2.5, 0.01])
    assert_same(kelvo.loads('{"a":0.3}', precise_float=True), {"a": 0.3})
    assert_same(kelvo.loads("[1.5]"), [1.5])
    # a decimal comma is still a separator, never part of a number
    assert_same(kelvo.loads("[1,5]", precise_float=True), [1, 5])
    with pytest.raises(ValueError) as info:
        kelvo.loads("1,5", precise_float=True)
    assert info.value.args == (E_TRAILING,)
    data = read_corpus("canada")
    assert_same(kelvo.loads(data, precise_float=True), json.loads(data))


# ---------------------------------------------------------------------------
# Memory exhaustion


MEMORY_DOC = json.dumps(
    {
        "list": list(range(300, 330)) + [2**40, 2**63, -(2**40), 0.5, "s" * 40, "\u20ac" * 3],
        "dict": {f"k{i}": [i, str(i) * 5, {"x": i}] for i in range(12)},
        "nested": [[{"a": [None, True, False]}] * 3] * 2,
        "floats": [i / 3 for i in range(10)],
        # objects with the keys of one before them
        "shapes": [{f"s{j}": [j] if i else j for j in range(7)} for i in range(3)],
    }
)


def _decode_with_failing_allocation(index, text, **kwargs):
    with failing_allocation(index):
        try:
            return kelvo.loads(text, **kwargs), None
        except BaseException as error:
            return None, error


@pytest.mark.skipif(_testcapi is None, reason="needs _testcapi.set_nomemory")
@pytest.mark.parametrize(
    "text, kwargs, allowed_messages, min_failures",
    [
        (MEMORY_DOC, {}, (), 50),
        (MEMORY_DOC.encode(), {"precise_float": True}, (), 50),
        # the escape sends the long string through the scratch array, which
        # grows for it, in str text and in bytes alike; the ASCII string
        # after it needs none
        ('["' + "\u00e9" * 40000 + '\\n", "' + "y" * 70000 + '", {"a": "b"}]', {}, (E_RESERVE,), 3),
        (('["' + "\u00e9" * 40000 + '\\n", "' + "y" * 70000 + '", {"a": "b"}]').encode(), {},
         (E_RESERVE,), 3),
    ],
    ids=["str", "bytes-precise", "heap-scratch", "heap-scratch-bytes"],
)
def test_each_failing_allocation_raises_and_never_returns_a_value(
    text, kwargs, allowed_messages, min_failures
):
    # Fails the allocations of one decode one at a time, from the first on,
    # until a decode no longer meets a failure. Each must end in MemoryError
    # (or the engine's own message when its scratch block cannot be had),
    # never in a value with an exception left pending, which the interpreter
    # turns into SystemError.
    expected = kelvo.loads(text, **kwargs)
    failures = 0
    messages = set()
    for index in range(100000):
        value, error = _decode_with_failing_allocation(index, text, **kwargs)
        if error is None:
            assert value == expected
            break
        if isinstance(error, ValueError):
            assert error.args[0] in allowed_messages
            messages.add(error.args[0])
        else:
            assert type(error) is MemoryError, repr(error)
        failures += 1
    else:
        pytest.fail("the decode never completed")
    assert failures >= min_failures
    assert messages == set(allowed_messages)


# A whole text of a few bytes is read by a shortcut where its root is an
# empty container, a literal, a short integer or a string of one plain
# character; a blank in front sends the same text the general way, which
# must give the same value (the same object where it is shared) or the same
# error one character later.
TINY_TEXTS = [
    "[]", "{}", "true", "false", "null", '""', '"x"', '" "', '"~"', '"\x7f"', '"\x01"',
    '"\\"', '"\\n"', '"ab"', '"', '"x', "0", "-0", "7", "-7", "007", "-", "--1", "1-", "+1",
    "123456789012345678", "-123456789012345678", "1234567890123456789",
    "99999999999999999999", "-99999999999999999999", "1.5", "1e3", "[1]", "x", "tru", "nul", "[", "{",
]


def _tiny_outcome(text):
    try:
        return "value", kelvo.loads(text)
    except ValueError as error:
        return "error", error.args, error.pos


@pytest.mark.parametrize("text", TINY_TEXTS)
def test_tiny_texts_read_as_the_general_path_reads_them(as_input, text):
    short, general = _tiny_outcome(as_input(text)), _tiny_outcome(as_input(" " + text))
    if general[0] == "error":
        assert short == (general[0], general[1], general[2] - 1)
    else:
        assert short[0] == "value" and type(short[1]) is type(general[1]) and short[1] == general[1]
        if isinstance(short[1], str) and len(short[1]) < 2 or short[1] in (True, False, None):
            assert short[1] is general[1]
