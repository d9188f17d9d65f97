"""Where a decode error is: the ValueError keeps its text and gains `pos`,
`lineno` and `colno`, the place of the first character of the token the
message is about (the unexpected character where a value, a separator or
the end was due; a literal's, number's or key's first character; a string's
opening quote for every error inside it; the bracket past the depth limit).
`pos` counts characters of a str and bytes of bytes; lines and columns
count from 1, as json's decode errors do."""
import io

import pytest

import kelvo

E_VALUE = "Expected object or value"
E_TRAILING = "Trailing data"
E_ARRAY1 = "Unexpected character found when decoding array value (1)"
E_ARRAY2 = "Unexpected character found when decoding array value (2)"
E_KEY = "Key name of object must be 'string' when decoding 'object'"
E_COLON = "No ':' found when decoding object value"
E_OBJECT = "Unexpected character in found when decoding object value"
E_NULL = "Unexpected character found when decoding 'null'"
E_UNMATCHED = "Unmatched ''\"' when when decoding 'string'"
E_ESCAPE = "Unrecognized escape sequence when decoding 'string'"
E_UNPAIRED = "Unpaired high surrogate when decoding 'string'"
E_BIG = "Value is too big!"
E_SMALL = "Value is too small"
E_DEPTH = "Reached object decoding depth limit"

HERE = "<@>"  # where the token the message is about starts; removed from the text

# (text with HERE marking the position, message). Non-ASCII characters before
# the mark make the bytes' offset differ from the characters'.
CASES = [
    (HERE, E_VALUE),
    ("  \n\t " + HERE, E_VALUE),
    ("\n\n  " + HERE + "@", E_VALUE),
    ("[1, " + HERE + "]", E_ARRAY1),
    ("[1,\n\n" + HERE + "]", E_ARRAY1),
    ("[1 " + HERE + "2]", E_ARRAY2),
    ("[1" + HERE, E_ARRAY2),
    ('["é€😀", ' + HERE + "x]", E_VALUE),
    ('["é€😀" ' + HERE + "x]", E_ARRAY2),
    ('{"a" ' + HERE + "1}", E_COLON),
    ('{"ключ"' + HERE + "}", E_COLON),
    ('{"a":1 ' + HERE + '"b":2}', E_OBJECT),
    ('{"a":"文字"' + HERE + "]", E_OBJECT),
    ('{"abc": 1, ' + HERE + "12: 2}", E_KEY),
    ('{"abc": 1, ' + HERE + '["x"]: 2}', E_KEY),
    ('{"a": 1,\n "b": [' + HERE + "nul]}", E_NULL),
    ('[1, ' + HERE + '"abc\\x"]', E_ESCAPE),
    ('["ü", ' + HERE + '"abc\\ud83dx"]', E_UNPAIRED),
    ("[1,\n" + HERE + '"abc', E_UNMATCHED),
    ('["\U0001F600",\n ' + HERE + "18446744073709551616]", E_BIG),
    ("[" + HERE + "-9223372036854775809]", E_SMALL),
    ('"Ωmega" ' + HERE + "x", E_TRAILING),
    ("true\n\n   " + HERE + "false", E_TRAILING),
    ("[" * 1024 + HERE + "[", E_DEPTH),
    ('{"é":' * 1024 + HERE + "{", E_DEPTH),
]


def split(marked):
    pos = marked.index(HERE)
    return marked.replace(HERE, ""), pos


def place(text, pos):
    """lineno and colno as json's decode errors give them."""
    return text.count("\n", 0, pos) + 1, pos - text.rfind("\n", 0, pos)


def error_of(call):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError
    return info.value


@pytest.mark.parametrize("precise", [False, True])
@pytest.mark.parametrize("marked, message", CASES, ids=[f"{i}:{m[:24]}" for i, (_, m) in enumerate(CASES)])
def test_error_carries_the_place_of_its_token(marked, message, precise):
    text, pos = split(marked)
    data = text.encode("utf-8")
    byte_pos = len(text[:pos].encode("utf-8"))
    for given, expected_pos, lines in [(text, pos, text), (data, byte_pos, data.decode("latin-1"))]:
        error = error_of(lambda: kelvo.loads(given, precise_float=precise))
        assert error.args == (message,)
        assert str(error) == message
        assert error.pos == expected_pos
        assert (error.lineno, error.colno) == place(lines, expected_pos)


def test_columns_count_the_input_units():
    # The same line holds three characters of six bytes before the token.
    text = '["éé€", ]'
    by_chars = error_of(lambda: kelvo.loads(text))
    by_bytes = error_of(lambda: kelvo.loads(text.encode()))
    assert (by_chars.pos, by_chars.lineno, by_chars.colno) == (8, 1, 9)
    assert (by_bytes.pos, by_bytes.lineno, by_bytes.colno) == (12, 1, 13)


@pytest.mark.parametrize("read", [b'{"a":\n  [1, 2,]}', '{"a":\n  [1, 2,]}'])
def test_load_errors_carry_the_place_too(read):
    error = error_of(lambda: kelvo.load(io.BytesIO(read) if isinstance(read, bytes) else io.StringIO(read)))
    assert error.args == (E_ARRAY1,)
    assert (error.pos, error.lineno, error.colno) == (14, 2, 9)


def test_only_decode_errors_carry_a_place():
    # A failure of the input's type or encoding is the interpreter's own.
    with pytest.raises(TypeError) as info:
        kelvo.loads(bytearray(b"[1,]"))
    assert not hasattr(info.value, "pos")
    with pytest.raises(UnicodeEncodeError) as info:
        kelvo.loads('["\udc80", ]')
    assert not hasattr(info.value, "lineno")
