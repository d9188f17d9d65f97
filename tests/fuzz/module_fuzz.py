"""Atheris target for the kelvo module.

The first input byte picks the options, the rest is the document:
  bit 0     precise_float for loads
  bit 1     ensure_ascii, bit 2 sort_keys, bit 3 escape_forward_slashes,
  bit 4     encode_html_chars, bits 5-7 with the second byte: indent and
            double_precision
The document is decoded as bytes and as two str readings of it. A decode may
only raise ValueError (UnicodeError and the interpreter's ValueError for a
code point beyond U+10FFFF included). What decodes is encoded again under the
options and decoded once more: equal to the first value, floats within the
written precision. With precise_float, a document the standard library
reads as well must decode to exactly its value (types and key order
included), which checks the containers the module builds. An encoding may
only fail where the value cannot be
written: a str holding a surrogate (UnicodeEncodeError) or an infinite or
NaN float (OverflowError with the engine's message).

Run: python module_fuzz.py [libFuzzer flags] [corpus dirs], with kelvo on
PYTHONPATH (tests/fuzz/run-fuzz does this).
"""
import json
import math
import sys

import atheris

import kelvo

def has_surrogate(text):
    return any(0xD800 <= ord(c) <= 0xDFFF for c in text)


def unwritable(value):
    """Every reason why `value` cannot be encoded (an empty set if none):
    dumps reports whichever it meets first, which depends on the options."""
    if isinstance(value, float):
        return set() if math.isfinite(value) else {"float"}
    if isinstance(value, str):
        return {"surrogate"} if has_surrogate(value) else set()
    whys = set()
    if isinstance(value, list):
        for item in value:
            whys |= unwritable(item)
    if isinstance(value, dict):
        for key, item in value.items():
            whys |= unwritable(key) | unwritable(item)
    return whys


def close(a, b, precision):
    """a is the original, b what came back through the text."""
    if isinstance(a, bool) or a is None or isinstance(a, str):
        return type(a) is type(b) and a == b
    if isinstance(a, int) and not isinstance(a, bool):
        return type(b) is int and a == b
    if isinstance(a, float):
        # Precision 0 writes no point, so the number comes back as an int.
        if not isinstance(b, (float, int)) or isinstance(b, bool):
            return False
        if isinstance(b, int) and precision != 0:
            return False
        tolerance = 0.5 * 10.0 ** -precision * (1 + 1e-9) + 4e-15 * abs(a) + 1e-300
        return abs(a - b) <= tolerance
    if isinstance(a, list):
        return type(b) is list and len(a) == len(b) and all(close(x, y, precision) for x, y in zip(a, b))
    if isinstance(a, dict):
        return (type(b) is dict and a.keys() == b.keys()
                and all(close(a[k], b[k], precision) for k in a))
    return False


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def check_against_json(text, value):
    try:
        expected = json.loads(text)
    except (ValueError, RecursionError):
        return
    assert same(value, expected), "loads differs from json.loads: %r" % (text[:200],)


def decode(text, precise):
    try:
        return True, kelvo.loads(text, precise_float=precise)
    except ValueError:
        return False, None


def round_trip(value, options, precise):
    why = unwritable(value)
    try:
        text = kelvo.dumps(value, **options)
    except UnicodeEncodeError:
        assert "surrogate" in why, "UnicodeEncodeError for a writable value"
        return
    except OverflowError as error:
        assert "float" in why, "OverflowError for a writable value: %s" % error
        assert str(error) in ("Invalid Inf value when encoding double",
                              "Invalid Nan value when encoding double"), str(error)
        return
    assert not why, "dumps wrote a value that cannot be written (%s): %r" % (why, text[:200])
    assert isinstance(text, str)
    if options["ensure_ascii"]:
        # Pure ASCII unless strings carried bytes that escapeAscii copies.
        assert text.isascii(), text[:200]
    ok, again = decode(text, precise)
    if not ok:
        # The largest doubles are written with a mantissa rounded up past
        # the double range (1.797693134862316e+308); nothing else may fail.
        assert "e+308" in text, "text written by dumps does not decode: %r" % text[:200]
        return
    if not close(value, again, options["double_precision"]):
        # Same tolerance for the largest doubles as above.
        assert "e+308" in text, "round trip changed the value: %r -> %r -> %r" % (
            value, text[:200], again)


def TestOneInput(data):
    if not data:
        return
    mode = data[0]
    extra = data[1] if len(data) > 1 else 0
    document = data[2:]
    precise = bool(mode & 1)
    options = {
        "ensure_ascii": bool(mode & 2),
        "sort_keys": bool(mode & 4),
        "escape_forward_slashes": bool(mode & 8),
        "encode_html_chars": bool(mode & 16),
        "indent": (mode >> 5) % 5,
        "double_precision": extra % 16,
    }
    inputs = [document, document.decode("latin-1"), document.decode("utf-8", "replace")]
    for text in inputs:
        ok, value = decode(text, precise)
        if ok:
            if precise:
                check_against_json(text, value)
            round_trip(value, options, precise)


def main():
    # The checks recurse once per level, and documents nest up to 1024.
    sys.setrecursionlimit(20000)
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
