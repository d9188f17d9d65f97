"""Encoding from Python: scalars, options, errors, dump, long texts and
round trips through loads. Containers and their walks are in
test_encode_walks.py, reference counts and blocks in test_encode_leaks.py."""
import datetime
import decimal
import enum
import fractions
import io
import json
import math
import pathlib

import pytest

import kelvo
from conftest import failing_allocation, read_corpus


class Colour(enum.IntEnum):
    RED = 3
    BIG = 2**63


class Celsius(float):
    pass


class Name(str):
    pass


class Count(int):
    pass


class Blob(bytes):
    pass


class Day(datetime.date):
    def toordinal(self):  # never consulted: the fields are read as they stand
        raise AssertionError("toordinal of a subclass was called")


class Moment(datetime.datetime):
    pass


UTC_PLUS_5 = datetime.timezone(datetime.timedelta(hours=5))


class TestScalars:
    @pytest.mark.parametrize(
        "value, text",
        [
            (None, "null"),
            (True, "true"),
            (False, "false"),
            (0, "0"),
            (-1, "-1"),
            (2**31, "2147483648"),
            (2**63 - 1, "9223372036854775807"),
            (-(2**63), "-9223372036854775808"),
            (2**63, "9223372036854775808"),
            (2**64 - 1, "18446744073709551615"),
            (Count(7), "7"),
            (Colour.RED, "3"),
            (Colour.BIG, "9223372036854775808"),
            (1.5, "1.5"),
            (-0.0, "0.0"),
            (1 / 3, "0.3333333333"),
            (1e17, "1.000000000000000e+17"),
            (Celsius(21.25), "21.25"),
            (decimal.Decimal("1.25"), "1.25"),
            (decimal.Decimal("-7"), "-7.0"),
            ("", '""'),
            ("plain", '"plain"'),
            ("q\"b\\s/\n\t\x00\x1f\x7f", '"q\\"b\\\\s/\\n\\t\\u0000\\u001f\x7f"'),
            ("é€😀", '"\\u00e9\\u20ac\\ud83d\\ude00"'),
            (Name("sub"), '"sub"'),
            (Name("süb"), '"s\\u00fcb"'),
            (b"bytes\x00\"", '"bytes\\u0000\\""'),
            (Blob(b"blob"), '"blob"'),
            ("é".encode(), '"\\u00e9"'),
            # Bytes are not fully checked in the ASCII mode: a lead byte with
            # a plain letter after it, and an encoded surrogate, pass.
            (b"\xc3A", '"\\u00c1"'),
            (b"\xed\xa0\x80", '"\\ud800"'),
        ],
    )
    def test_text(self, value, text):
        assert kelvo.dumps(value) == text
        assert kelvo.encode(value) == text

    @pytest.mark.parametrize(
        "value, seconds",
        [
            (datetime.date(1970, 1, 1), 0),
            (datetime.date(1970, 1, 2), 86400),
            (datetime.date(1969, 12, 31), -86400),
            (datetime.date(1, 1, 1), -62135596800),
            (datetime.date(2024, 2, 29), 1709164800),
            (datetime.date(9999, 12, 31), 253402214400),
            (datetime.datetime(1970, 1, 1, 0, 0, 1, 999999), 1),
            (datetime.datetime(2000, 1, 1, 12, 30, 15), 946729815),
            (datetime.datetime(9999, 12, 31, 23, 59, 59), 253402300799),
            (datetime.datetime(1969, 12, 31, 23, 59, 59), -1),
            # Aware values are written by their fields, not converted to UTC.
            (datetime.datetime(2000, 1, 1, 12, 30, 15, tzinfo=UTC_PLUS_5), 946729815),
            (Day(1970, 1, 3), 172800),
            (Moment(1970, 1, 1, 1), 3600),
        ],
    )
    def test_dates_as_seconds(self, value, seconds):
        assert kelvo.dumps(value) == str(seconds)

    @pytest.mark.parametrize("value", [2**64, 2**100, -(2**63) - 1, -(2**80)])
    def test_integer_beyond_64_bits(self, value):
        with pytest.raises(OverflowError):
            kelvo.dumps(value)
        with pytest.raises(OverflowError):
            kelvo.dumps([1, value, 2])


class TestOptions:
    def test_defaults(self):
        # ASCII output, forward slash unescaped, no blanks.
        assert kelvo.dumps({"a/b": ["é", 1]}) == '{"a/b":["\\u00e9",1]}'

    @pytest.mark.parametrize(
        "ensure_ascii, text",
        [
            (True, '"\\u00e9\\u20ac\\ud83d\\ude00/"'),
            (1, '"\\u00e9\\u20ac\\ud83d\\ude00/"'),
            ("yes", '"\\u00e9\\u20ac\\ud83d\\ude00/"'),
            (False, '"é€😀/"'),
            (0, '"é€😀/"'),
            ([], '"é€😀/"'),
            (None, '"é€😀/"'),
        ],
    )
    def test_ensure_ascii(self, ensure_ascii, text):
        assert kelvo.dumps("é€😀/", ensure_ascii=ensure_ascii) == text

    def test_non_ascii_keys_follow_ensure_ascii(self):
        assert kelvo.dumps({"ключ": 1}) == '{"\\u043a\\u043b\\u044e\\u0447":1}'
        assert kelvo.dumps({"ключ": 1}, ensure_ascii=False) == '{"ключ":1}'

    @pytest.mark.parametrize(
        "precision, text",
        [
            (0, "3"),
            (2, "3.14"),
            (10, "3.1415926536"),
            (15, "3.14159265358979"),
            # Outside 0..15 the engine uses 15.
            (-1, "3.14159265358979"),
            (16, "3.14159265358979"),
            (2**31 - 1, "3.14159265358979"),
            (True, "3.1"),
        ],
    )
    def test_double_precision(self, precision, text):
        assert kelvo.dumps(3.14159265358979, double_precision=precision) == text

    @pytest.mark.parametrize(
        "option, value, exception",
        [
            ("double_precision", 1.5, TypeError),
            ("double_precision", "3", TypeError),
            ("double_precision", 2**31, OverflowError),
            ("indent", 2.0, TypeError),
            ("indent", -(2**31) - 1, OverflowError),
        ],
    )
    def test_integer_options_refused(self, option, value, exception):
        with pytest.raises(exception):
            kelvo.dumps([1], **{option: value})

    @pytest.mark.parametrize(
        "options, text",
        [
            ({}, '"</a href=\\"x\\">&"'),
            ({"escape_forward_slashes": True}, '"<\\/a href=\\"x\\">&"'),
            ({"encode_html_chars": True}, '"\\u003c/a href=\\"x\\"\\u003e\\u0026"'),
            (
                {"encode_html_chars": True, "escape_forward_slashes": 1},
                '"\\u003c\\/a href=\\"x\\"\\u003e\\u0026"',
            ),
            ({"encode_html_chars": 0, "escape_forward_slashes": ""}, '"</a href=\\"x\\">&"'),
        ],
    )
    def test_html_and_slash_escapes(self, options, text):
        assert kelvo.dumps('</a href="x">&', **options) == text
        assert kelvo.dumps('</a href="x">&', ensure_ascii=False, **options) == text

    def test_escapes_apply_to_keys(self):
        assert (
            kelvo.dumps({"</>": 0}, escape_forward_slashes=True, encode_html_chars=True)
            == '{"\\u003c\\/\\u003e":0}'
        )

    @pytest.mark.parametrize(
        "indent, text",
        [
            (0, '{"a":[1,2],"b":{}}'),
            (-1, '{"a":[1,2],"b":{}}'),
            (-(2**31), '{"a":[1,2],"b":{}}'),
            (2, '{\n  "a":[\n    1,\n    2\n  ],\n  "b":{\n\n  }\n}'),
            (1, '{\n "a":[\n  1,\n  2\n ],\n "b":{\n\n }\n}'),
        ],
    )
    def test_indent(self, indent, text):
        assert kelvo.dumps({"a": [1, 2], "b": {}}, indent=indent) == text

    def test_indent_of_empty_root(self):
        assert kelvo.dumps([], indent=2) == "[\n\n]"

    def test_options_by_position(self):
        value = {"b": "/é", "a": 0.126}
        assert kelvo.dumps(value, False, 2, False, True, True, 1) == '{\n "a":0.13,\n "b":"\\/é"\n}'

    @pytest.mark.parametrize(
        "args, kwargs",
        [
            ((), {}),
            ((1,), {"nonsense": 1}),
            ((1,), {"obj": 1}),
            ((1, True, 10, False, False, False, 0, "extra"), {}),
        ],
    )
    def test_argument_errors(self, args, kwargs):
        with pytest.raises(TypeError):
            kelvo.dumps(*args, **kwargs)

    @pytest.mark.parametrize(
        "option", ["ensure_ascii", "encode_html_chars", "escape_forward_slashes", "sort_keys"]
    )
    def test_raising_truth_test_stops_before_encoding(self, option):
        calls = []

        class Watched:
            def toDict(self):
                calls.append(1)
                return {}

        class Undecided:
            def __bool__(self):
                raise ZeroDivisionError("no truth")

        with pytest.raises(ZeroDivisionError, match="no truth"):
            kelvo.dumps(Watched(), **{option: Undecided()})
        assert calls == []


class TestErrors:
    @pytest.mark.parametrize(
        "value, exception, message",
        [
            (float("nan"), OverflowError, "Invalid Nan value when encoding double"),
            (float("inf"), OverflowError, "Invalid Inf value when encoding double"),
            (float("-inf"), OverflowError, "Invalid Inf value when encoding double"),
            ([1, {"a": float("nan")}], OverflowError, "Invalid Nan value when encoding double"),
            (decimal.Decimal("NaN"), OverflowError, "Invalid Nan value when encoding double"),
            (decimal.Decimal("Infinity"), OverflowError, "Invalid Inf value when encoding double"),
            (decimal.Decimal("sNaN"), ValueError, "cannot convert signaling NaN to float"),
            (b"\xc3", OverflowError, "Unterminated UTF-8 sequence when encoding string"),
            (b"\xc0\x80", OverflowError, "Overlong 2 byte UTF-8 sequence detected when encoding string"),
            (
                b"\xf8\x88\x80\x80\x80",
                OverflowError,
                "Unsupported UTF-8 sequence length when encoding string",
            ),
            ({b"\xe2\x82": 1}, OverflowError, "Unterminated UTF-8 sequence when encoding string"),
            ("\ud800", UnicodeEncodeError, "surrogates not allowed"),
            (["ok", "x\udfff"], UnicodeEncodeError, "surrogates not allowed"),
            # Bytes copied unchanged make text that is no UTF-8, as a value
            # or a key, among exact values or not.
            (b"\xff", UnicodeDecodeError, "invalid start byte"),
            (b"\xfe", UnicodeDecodeError, "invalid start byte"),
            (b"\x80", UnicodeDecodeError, "invalid start byte"),
            (b"a\xbfb", UnicodeDecodeError, "invalid start byte"),
            ({"a": [1, "x", b"\x80"]}, UnicodeDecodeError, "invalid start byte"),
            ({"a": 1, b"\xfe": 2}, UnicodeDecodeError, "invalid start byte"),
            # Objects by attributes whose attributes are of their own kind.
            (fractions.Fraction(1, 3), OverflowError, "Maximum recursion level reached"),
            (pathlib.PurePosixPath("/tmp"), OverflowError, "Maximum recursion level reached"),
            (datetime.timezone.utc, OverflowError, "Maximum recursion level reached"),
        ],
    )
    def test_exception_and_message(self, value, exception, message):
        with pytest.raises(exception) as caught:
            kelvo.dumps(value)
        assert message in str(caught.value)
        if exception is OverflowError:
            assert str(caught.value) == message

    def test_self_containing_list(self):
        loop = []
        loop.append(loop)
        with pytest.raises(OverflowError, match="^Maximum recursion level reached$"):
            kelvo.dumps(loop)

    @pytest.mark.parametrize("depth, fits", [(1024, True), (1025, True), (1026, False)])
    def test_nesting_limit(self, depth, fits):
        value = []
        for _ in range(depth - 1):
            value = [value]
        if fits:
            assert kelvo.dumps(value) == "[" * depth + "]" * depth
        else:
            with pytest.raises(OverflowError, match="^Maximum recursion level reached$"):
                kelvo.dumps(value)

    @pytest.mark.parametrize(
        "value, exception",
        [
            # The pending exception wins over the engine's later message...
            (["\ud800", float("nan")], UnicodeEncodeError),
            ([2**64, float("nan")], OverflowError),
            # ...and once the engine has failed nothing more is classified.
            ([float("nan"), "\ud800"], OverflowError),
        ],
    )
    def test_first_failure_stands(self, value, exception):
        with pytest.raises(exception) as caught:
            kelvo.dumps(value)
        if isinstance(value[0], float):
            assert str(caught.value) == "Invalid Nan value when encoding double"
        else:
            assert "encoding double" not in str(caught.value)

    def test_exception_is_not_lost_to_later_values(self):
        # Without care the pending OverflowError would be cleared by the
        # toDict lookup or call of the next value and broken text returned.
        later = []

        class Later:
            def toDict(self):
                later.append(1)
                raise ValueError("toDict failed")

            def __iter__(self):
                later.append(2)
                return iter([])

        with pytest.raises(OverflowError, match="int too big to convert"):
            kelvo.dumps([2**64, Later(), 1])
        with pytest.raises(OverflowError, match="int too big to convert"):
            kelvo.dumps({"a": 2**64, "b": Later()})
        with pytest.raises(OverflowError, match="int too big to convert"):
            kelvo.dumps({"b": Later(), "a": 2**64}, sort_keys=True)
        assert later == []


class Recorder:
    """A file-like object that records what write gets."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def write(self, text):
        self.calls.append(text)
        return self.result


class TestDump:
    def test_one_write_of_the_whole_text(self):
        out = Recorder()
        value = {"list": list(range(20000)), "s": "é"}
        assert kelvo.dump(value, out) is None
        assert out.calls == [kelvo.dumps(value)]

    def test_options_are_passed_on(self):
        out = Recorder()
        kelvo.dump({"b": 1, "a": "é/"}, out, indent=1, sort_keys=True, ensure_ascii=False,
                   escape_forward_slashes=True)
        assert out.calls == ['{\n "a":"é\\/",\n "b":1\n}']

    def test_string_io(self):
        out = io.StringIO()
        kelvo.dump([1, "x"], out)
        assert out.getvalue() == '[1,"x"]'

    def test_write_result_is_ignored(self):
        out = Recorder(result=object())
        assert kelvo.dump([], out) is None

    def test_write_raising(self):
        class Broken:
            def write(self, text):
                raise OSError("disk full")

        with pytest.raises(OSError, match="disk full"):
            kelvo.dump([1], Broken())

    def test_bytes_file_refuses_str(self):
        with pytest.raises(TypeError):
            kelvo.dump([1], io.BytesIO())

    @pytest.mark.parametrize("file", [object(), 42, type("NotCallable", (), {"write": 5})()])
    def test_not_a_file(self, file):
        calls = []

        class Watched:
            def toDict(self):
                calls.append(1)
                return {}

        with pytest.raises(TypeError, match="^expected file$"):
            kelvo.dump(Watched(), file)
        assert calls == []

    @pytest.mark.parametrize("error", [KeyboardInterrupt, ValueError, RecursionError])
    def test_write_lookup_error_propagates(self, error):
        class Guarded:
            @property
            def write(self):
                raise error("no looking")

        with pytest.raises(error, match="^no looking$"):
            kelvo.dump([1], Guarded())

    def test_write_missing_through_getattr_is_not_a_file(self):
        class Lacking:
            def __getattr__(self, name):
                raise AttributeError(name)

        with pytest.raises(TypeError, match="^expected file$"):
            kelvo.dump([1], Lacking())

    def test_encoding_failure_writes_nothing(self):
        out = Recorder()
        with pytest.raises(OverflowError, match="Invalid Nan value"):
            kelvo.dump([1] * 100000 + [float("nan")], out)
        with pytest.raises(UnicodeEncodeError):
            kelvo.dump(["\ud800"], out, ensure_ascii=False)
        assert out.calls == []

    @pytest.mark.parametrize(
        "args, kwargs",
        [
            ((), {}),
            (([1],), {}),
            (([1], io.StringIO(), 2), {}),
            (([1], io.StringIO()), {"obj": 1}),
            ((), {"obj": [1], "fp": io.StringIO()}),
            (([1], io.StringIO()), {"double_precision": 1.5}),
        ],
    )
    def test_argument_errors(self, args, kwargs):
        with pytest.raises(TypeError):
            kelvo.dump(*args, **kwargs)


def list_of_size(size, fill="a"):
    """A list of strings whose compact text is exactly `size` bytes (each
    element written as one byte per character)."""
    elements = []
    total = 2  # the brackets
    while size - total > 13:
        elements.append(fill * 8)
        total += 10 + (1 if len(elements) > 1 else 0)
    rest = size - total - 2 - (1 if elements else 0)
    elements.append(fill * rest)
    return elements


class TestLongTexts:
    @pytest.mark.parametrize("size", [65534, 65535, 65536, 65537, 131072, 131073, 1 << 20])
    def test_sizes_around_the_stack_buffer(self, size):
        value = list_of_size(size)
        text = kelvo.dumps(value)
        assert len(text) == size
        assert text == json.dumps(value, separators=(",", ":"))
        single = "b" * (size - 2)
        assert kelvo.dumps(single) == '"' + single + '"'

    @pytest.mark.parametrize("size", [65535, 65536, 65537])
    def test_non_ascii_across_the_stack_buffer(self, size):
        value = list_of_size(size) + ["é€😀" * 5000]
        assert kelvo.dumps(value, ensure_ascii=False) == json.dumps(
            value, ensure_ascii=False, separators=(",", ":")
        )
        assert kelvo.dumps(value) == json.dumps(value, separators=(",", ":"))

    @pytest.mark.parametrize("size", [1000, 65536, 300000])
    def test_failure_near_the_end(self, size):
        value = list_of_size(size) + [float("nan")]
        with pytest.raises(OverflowError, match="^Invalid Nan value when encoding double$"):
            kelvo.dumps(value)
        value[-1] = "\ud800"
        with pytest.raises(UnicodeEncodeError):
            kelvo.dumps(value)


    @pytest.mark.parametrize("ensure_ascii", [True, False])
    def test_long_string_needs_room_for_its_text_only(self, ensure_ascii):
        # Six bytes per input byte reserved up front would be 192 MiB here;
        # the text is 32 MiB (the str it becomes, the buffer it is written
        # into, and that buffer's doubling), so 4 x its size is plenty.
        import tracemalloc

        value = "a" * (32 << 20)
        tracemalloc.start()
        try:
            text = kelvo.dumps(value, ensure_ascii=ensure_ascii)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert len(text) == len(value) + 2 and text[0] == text[-1] == '"'
        assert peak < 4 * len(value)
        del text
        assert kelvo.dumps({value: 1})[: len(value) + 5].endswith('":1')

    def test_long_text_is_not_copied_into_its_result(self):
        # Just over 1 MiB of text grows its buffer to 2 MiB; a copy into a
        # new str would add the text once more at the peak.
        import tracemalloc

        value = ["abcdefgh" * 8] * ((1 << 20) // 67 + 16)
        expected = json.dumps(value, separators=(",", ":"))
        assert 1 << 20 < len(expected) < (1 << 20) + 2000
        kelvo.dumps(0)  # no guess at the size from an earlier text
        tracemalloc.start()
        try:
            text = kelvo.dumps(value)
            held, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert text == expected
        assert peak < 2.2 * len(text)
        # The result keeps no room beyond its characters.
        assert held < len(text) + 4096
        assert hash(text) == hash(expected)

    @staticmethod
    def _traced(call):
        import tracemalloc

        tracemalloc.start()
        try:
            result = call()
            held, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        return result, held, peak

    @pytest.mark.parametrize("options", [{}, {"indent": 2}], ids=["compact", "indent"])
    def test_text_of_the_last_size_is_written_in_a_block_of_its_size(self, options):
        # The first call doubles its block past the text (2 MiB for about
        # 1.1 MiB); the second one, guessing from the first, grows to about
        # the text and keeps that block, a little room to spare included.
        value = [{"key": "abcdefgh" * 7, "n": 1}] * 15500
        kelvo.dumps(0, **options)
        first, _, firstPeak = self._traced(lambda: kelvo.dumps(value, **options))
        second, held, peak = self._traced(lambda: kelvo.dumps(value, **options))
        assert second == first and json.loads(first) == value
        assert (1 << 20) < len(first) < (1 << 21) * 15 // 16
        assert firstPeak > 1 << 21
        assert peak < 1.15 * len(second)
        assert len(second) < held < len(second) * 17 // 16 + 8192

    def test_a_longer_last_text_does_not_make_a_short_one_reserve_its_size(self):
        value = ["abcdefgh" * 8] * ((1 << 20) // 67 + 16)
        kelvo.dumps([value] * 5)
        text, held, peak = self._traced(lambda: kelvo.dumps(value))
        assert text == json.dumps(value, separators=(",", ":"))
        assert peak < 2.2 * len(text)
        assert held < len(text) + 4096

    def test_an_indented_text_leaves_the_guess_for_compact_ones_alone(self):
        # The indented text of a value is several times its compact one;
        # were the two guesses one, each would mislead the other.
        value = [{"key": "abcdefgh" * 7, "n": 1}] * 15500
        compact = kelvo.dumps(value)
        kelvo.dumps([value] * 3, indent=2)
        text, held, peak = self._traced(lambda: kelvo.dumps(value))
        assert text == compact
        assert peak < 1.15 * len(text)

    @pytest.mark.parametrize(
        "value, options",
        [
            (["ab" * 40] * 5000, {}),
            (["\u20ac" * 40] * 5000, {}),
            (["\u20ac" * 40] * 5000, {"ensure_ascii": False}),
            ([{"k%d" % i: [i, i / 8, None]} for i in range(12000)], {}),
        ],
        ids=["ascii", "escaped", "utf-8", "keys"],
    )
    def test_each_failing_allocation_raises_or_gives_the_text(self, value, options):
        # Fails the interpreter's allocations one at a time while a text
        # grows past the stack buffer and its heap block is resized: each
        # call gives the whole text, or raises MemoryError or the engine's
        # own message, never a cut text or a SystemError.
        _testcapi = pytest.importorskip("_testcapi")
        if not hasattr(_testcapi, "set_nomemory"):
            pytest.skip("needs _testcapi.set_nomemory")
        expected = kelvo.dumps(value, **options)
        assert len(expected) > 200000
        # A failure the writer can do without (its block of key texts) lets
        # the call succeed, so the search ends after a run of successes.
        failures = set()
        successes = 0
        for index in range(100000):
            try:
                with failing_allocation(index):
                    text = kelvo.dumps(value, **options)
            except MemoryError:
                failures.add("MemoryError")
                successes = 0
                continue
            except OverflowError as error:
                assert str(error) == "Could not reserve memory block"
                failures.add("engine")
                successes = 0
                continue
            assert text == expected
            successes += 1
            if successes == 20:
                break
        else:
            pytest.fail("the encode never completed")
        assert "engine" in failures


class TestRoundTrip:
    @pytest.mark.parametrize(
        "value",
        [
            {"a": [1, 2.5, "x"], "b": {"c": None, "d": True, "e": False}},
            [0, -1, 2**31, -(2**63), 2**63, 2**64 - 1, 0.5, -1024.125, 1e-5],
            ["", "é€😀", "\x00\x1f\"\\/", "ключ", "\u2028\u2029", "\x7f"],
            {"": {"": [[], {}, [[]]]}},
            {"ünï": {"cödé": ["ß" * 100]}},
        ],
    )
    @pytest.mark.parametrize("options", [{}, {"ensure_ascii": False}, {"indent": 3},
                                         {"escape_forward_slashes": True, "encode_html_chars": True}])
    def test_values_written_exactly(self, value, options):
        assert kelvo.loads(kelvo.dumps(value, **options), precise_float=True) == value

    @pytest.mark.parametrize("name", ["twitter", "citm_catalog"])
    def test_corpus(self, name):
        value = json.loads(read_corpus(name))
        for options in ({}, {"ensure_ascii": False}, {"indent": 2}, {"sort_keys": True}):
            text = kelvo.dumps(value, **options)
            assert kelvo.loads(text, precise_float=True) == value
            assert json.loads(text) == value

    def test_corpus_of_doubles(self):
        # Ten fraction digits: each coordinate comes back within 5e-11.
        value = json.loads(read_corpus("canada"))
        back = json.loads(kelvo.dumps(value))
        assert back["type"] == value["type"]
        for feature, feature_back in zip(value["features"], back["features"]):
            for ring, ring_back in zip(feature["geometry"]["coordinates"],
                                       feature_back["geometry"]["coordinates"]):
                assert len(ring) == len(ring_back)
                for (x, y), (bx, by) in zip(ring, ring_back):
                    assert math.isclose(x, bx, abs_tol=5e-11)
                    assert math.isclose(y, by, abs_tol=5e-11)
