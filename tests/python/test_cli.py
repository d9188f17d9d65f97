"""The command-line tool, run as a separate process the way a user runs it."""

import contextlib
import ctypes
import math
import os
import pathlib
import random
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import sysconfig
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kelvo
from conftest import read_corpus

REPO = pathlib.Path(__file__).resolve().parents[2]

DOCUMENT = b'{"b":[1,2.5,"x/y"],"a":{}}'

# The default layout: four spaces per level, no blank after ':' or ',', and
# an empty container still gets its two newlines.
DOCUMENT_INDENTED = b"""\
{
    "b":[
        1,
        2.5,
        "x/y"
    ],
    "a":{

    }
}
"""


def _installedCommand():
    # The console script that pip put beside this interpreter: the tool as
    # its users run it, not the module of the source tree.
    script = pathlib.Path(sysconfig.get_path("scripts")) / "kelvo"
    return str(script) if os.access(script, os.X_OK) else None


KELVO = _installedCommand()


def kelvoCommand():
    if KELVO is None:
        pytest.skip("the kelvo command is not installed beside this interpreter "
                    "(pip install .)")
    return [KELVO]


def runTool(args, stdin=b"", cwd=None, command=None, **options):
    command = command or kelvoCommand()
    return subprocess.run(command + list(args), input=stdin, capture_output=True,
                          cwd=cwd, timeout=60, **options)


@pytest.fixture
def documentFile(tmp_path):
    path = tmp_path / "doc.json"
    path.write_bytes(DOCUMENT)
    return path


def test_file_is_rewritten_with_four_space_indent(documentFile, tmp_path):
    # From another directory than the source tree, with a relative name.
    result = runTool([documentFile.name], cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == DOCUMENT_INDENTED


@pytest.mark.parametrize("args", [[], ["-"]], ids=["no-argument", "dash"])
def test_stdin_is_read(args):
    result = runTool(args, stdin=DOCUMENT)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == DOCUMENT_INDENTED


OPTION_CASES = [
    # (arguments, input, expected output without its final newline)
    (["--compact"], DOCUMENT, DOCUMENT),
    (["--indent", "0"], DOCUMENT, DOCUMENT),
    (["--indent", "1"], b'{"a":[1]}', b'{\n "a":[\n  1\n ]\n}'),
    (["--compact", "--sort-keys"], DOCUMENT, b'{"a":{},"b":[1,2.5,"x/y"]}'),
    (["--compact"], '["\u00e9\U0001f600"]'.encode(), b'["\\u00e9\\ud83d\\ude00"]'),
    (["--compact", "--no-ensure-ascii"], '["\u00e9\U0001f600"]'.encode(),
     '["\u00e9\U0001f600"]'.encode()),
    # By default a float keeps its value; --double-precision rounds.
    (["--compact"], b"[3.14159265358979]", b"[3.14159265358979]"),
    (["--compact"], b"[123456.789,1e300,0.1,-2.5e-7]", b"[123456.789,1e+300,0.1,-2.5e-07]"),
    (["--compact", "--double-precision", "15"], b"[123456.789,1e300,0.1,-2.5e-7]",
     b"[123456.789000000004307,1.000000000000000e+300,0.1,-0.00000025]"),
    (["--compact", "--double-precision", "10"], b"[3.14159265358979]", b"[3.1415926536]"),
    (["--compact", "--double-precision", "2"], b"[3.14159265358979]", b"[3.14]"),
    (["--compact", "--double-precision", "0"], b"[2.5]", b"[2]"),
    (["--compact", "--escape-forward-slashes"], b'["a/b"]', b'["a\\/b"]'),
    (["--compact"], b'["<&>"]', b'["<&>"]'),
    (["--compact", "--encode-html-chars"], b'["<&>"]', b'["\\u003c\\u0026\\u003e"]'),
    # Floats are read exactly (the fast decoder would cut the text after 15
    # fraction digits and give ...345), with or without the old option.
    (["--compact", "--double-precision", "15"], b"[0.1234567890123456789]",
     b"[0.123456789012346]"),
    (["--compact", "--double-precision", "15", "--precise-float"], b"[0.1234567890123456789]",
     b"[0.123456789012346]"),
    (["--compact", "--double-precision", "15"], b"[1.234e-20]", b"[0.0]"),
    # Numbers beyond the signed 64-bit range survive the round trip.
    (["--compact"], b"[18446744073709551615,-9223372036854775808]",
     b"[18446744073709551615,-9223372036854775808]"),
    # One tab per level; the blank line inside an empty container stays bare.
    (["--tab"], b'{"a":[1,{"b":[]}],"c":{}}',
     b'{\n\t"a":[\n\t\t1,\n\t\t{\n\t\t\t"b":[\n\n\t\t\t]\n\t\t}\n\t],\n\t"c":{\n\n\t}\n}'),
    # Spaces inside strings are no indentation.
    (["--tab"], b'{"a  b":"  \\n  "}', b'{\n\t"a  b":"  \\n  "\n}'),
    (["--tab", "--sort-keys"], b'{"b":1,"a":2}', b'{\n\t"a":2,\n\t"b":1\n}'),
    # One line with a blank after each separator, none inside strings, even
    # next to escaped quotes and backslashes.
    (["--no-indent"], b'{"a":[1,{"b":[]}],"c":{}}', b'{"a": [1, {"b": []}], "c": {}}'),
    (["--no-indent"], b'{"k:,\\"":"x, y: \\"z\\", \\\\","w":[":",","]}',
     b'{"k:,\\"": "x, y: \\"z\\", \\\\", "w": [":", ","]}'),
    (["--no-indent", "--sort-keys"], b'{"b":1,"a":[2,3]}', b'{"a": [2, 3], "b": 1}'),
]


@pytest.mark.parametrize("args,source,expected", OPTION_CASES,
                         ids=[" ".join(args) + " " + source.decode()[:30]
                              for args, source, _ in OPTION_CASES])
def test_options(args, source, expected):
    result = runTool(args, stdin=source)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == expected + b"\n"


INVALID_CASES = [
    # (input, message printed after the file name)
    (b"", "line 1, column 1: Expected object or value"),
    (b'{"a":1} x', "line 1, column 9: Trailing data"),
    (b"[1,]", "line 1, column 4: Unexpected character found when decoding array value (1)"),
    (b'{"a" 1}', "line 1, column 6: No ':' found when decoding object value"),
    # Integers beyond 64 bits, either way.
    (b"18446744073709551616", "line 1, column 1: Value is too big!"),
    (b'{"a":[0,\n  -9223372036854775809]}', "line 2, column 3: Value is too small"),
    (b'"\\ud83d"', "line 1, column 1: Unpaired high surrogate when decoding 'string'"),
    # Read exactly, they have no double (the fast reader would give inf).
    (b"[1e400]", "line 1, column 2: Range error when decoding numeric as double"),
    (b'{"a":[1,\r\n 2e999]}', "line 2, column 2: Range error when decoding numeric as double"),
    # Empty exponents pass only the fast reader.
    (b"1e", "line 1, column 2: Trailing data"),
    # Columns count characters, not bytes; the end of the text is past its
    # last line.
    ('[\n"\u00e9\u20ac\U0001f600", x]'.encode(), "line 2, column 8: Expected object or value"),
    (b"[1,\n", "line 2, column 1: Expected object or value"),
    (b"\xef\xbb\xbf[1]", "the text starts with a UTF-8 byte order mark (EF BB BF), which "
                         "JSON text must not have; remove it and run again"),
    (b"\xff\xfe[\x001\x00]\x00", "the text starts with a UTF-16 byte order mark (FF FE), "
                                   "which JSON text must not have; remove it and run again"),
]


@pytest.mark.parametrize("source,message", INVALID_CASES,
                         ids=[message for _, message in INVALID_CASES])
def test_invalid_file_reports_name_and_message(tmp_path, source, message):
    path = tmp_path / "bad.json"
    path.write_bytes(source)
    result = runTool([str(path)])
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode() == f"{path}: {message}\n"


def test_invalid_stdin_is_named_stdin():
    result = runTool([], stdin=b"[1 2]")
    assert result.returncode == 1
    assert result.stderr == (
        b"<stdin>: line 1, column 4: Unexpected character found when decoding array value (2)\n")


INVALID_LINES = [
    # (input, message printed after the name: the line of the file)
    (b'[1]\n[2,]\n', "line 2, column 4: Unexpected character found when decoding array value (1)"),
    # A blank line is no document, as json.tool has it.
    (b"[1]\n\n[2]\n", "line 2, column 1: Expected object or value"),
    (b"[1]\r\n\r\n", "line 2, column 2: Expected object or value"),
    ('1\n2\n["\u00e9", 18446744073709551616]'.encode(), "line 3, column 7: Value is too big!"),
    # A document may not go on over the next line.
    (b'{"a":\n1}\n', "line 1, column 6: Expected object or value"),
]


@pytest.mark.parametrize("source,message", INVALID_LINES,
                         ids=[message for _, message in INVALID_LINES])
def test_invalid_json_line_names_its_line(tmp_path, source, message):
    target = tmp_path / "out.jsonl"
    target.write_bytes(b"keep me")
    result = runTool(["--json-lines", "-", str(target)], stdin=source)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == f"<stdin>: {message}\n"
    assert target.read_bytes() == b"keep me"


# Far more values than one piece of output holds, so that a writer that
# failed on the way would already have written some of them.
MANY_ZEROS = b",".join([b"0"] * 200000)

SURROGATE_CASES = [
    # (input, the path that the message names)
    (b'["\\udc00"]', "$[0]"),
    (b'{"a":[' + MANY_ZEROS + b',{"b c":"x\\udc00"}]}', '$.a[200000]["b c"]'),
    # In a key, and encoded as bytes rather than as an escape.
    (b'[' + MANY_ZEROS + b',{"k\xed\xb0\x80":1}]', "$[200000]"),
]


@pytest.mark.parametrize("source,path", SURROGATE_CASES, ids=["first", "deep", "key"])
def test_lone_surrogate_is_reported_before_anything_is_written(tmp_path, source, path):
    # The decoder lets a lone low surrogate through; the encoder cannot write
    # it as UTF-8. The user sees one line with the place, and no output.
    result = runTool(["-"], stdin=source)
    assert result.returncode == 1
    assert result.stdout == b""
    stderr = result.stderr.decode()
    assert stderr.startswith(f"<stdin>: {path}") and stderr.count("\n") == 1
    assert "surrogates not allowed" in stderr and "nothing was written" in stderr


def test_output_file(documentFile, tmp_path):
    target = tmp_path / "out.json"
    result = runTool(["--sort-keys", "--indent", "2", str(documentFile), str(target)])
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert target.read_bytes() == (
        b'{\n  "a":{\n\n  },\n  "b":[\n    1,\n    2.5,\n    "x/y"\n  ]\n}\n')


def test_output_file_may_be_the_input_file(documentFile):
    result = runTool(["--compact", str(documentFile), str(documentFile)])
    assert result.returncode == 0
    assert documentFile.read_bytes() == DOCUMENT + b"\n"


def test_failed_run_leaves_output_file_untouched(tmp_path):
    source = tmp_path / "bad.json"
    source.write_bytes(b"[1,]")
    target = tmp_path / "out.json"
    target.write_bytes(b"keep me")
    result = runTool([str(source), str(target)])
    assert result.returncode == 1
    assert target.read_bytes() == b"keep me"


def test_no_ensure_ascii_output_file_is_utf8(tmp_path):
    target = tmp_path / "out.json"
    result = runTool(["--compact", "--no-ensure-ascii", "-", str(target)],
                     stdin='{"k":"\u00e9"}'.encode())
    assert result.returncode == 0
    assert target.read_text(encoding="utf-8") == '{"k":"\u00e9"}\n'


USAGE_ERRORS = [
    # (arguments, text that the error message must contain)
    (["--double-precision", "16"], "between 0 and 15"),
    (["--double-precision", "x"], "invalid integer"),
    (["--indent", "-1"], "between 0 and"),
    (["--indent", "2", "--compact"], "not allowed with"),
    (["--tab", "--indent", "2"], "not allowed with"),
    (["--no-indent", "--compact"], "not allowed with"),
    (["--tab", "--no-indent"], "not allowed with"),
    (["--no-such-option"], "unrecognized arguments"),
]


@pytest.mark.parametrize("args,text", USAGE_ERRORS)
def test_usage_errors_exit_2(tmp_path, args, text):
    result = runTool(args, stdin=DOCUMENT, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == b""
    assert text in result.stderr.decode()


def test_help_documents_every_option():
    result = runTool(["--help"])
    assert result.returncode == 0
    text = result.stdout.decode()
    for option in ["--indent", "--compact", "--tab", "--no-indent", "--json-lines",
                   "--sort-keys", "--no-ensure-ascii", "--double-precision",
                   "--escape-forward-slashes", "--encode-html-chars", "--precise-float",
                   "infile", "outfile"]:
        assert option in text
    assert "(default: 4)" in text and "as repr writes it" in text
    # The tool is lenient and says so, and says that --double-precision rounds.
    assert "no strict validator" in text
    assert "asks for rounding" in text


def test_version():
    result = runTool(["--version"])
    assert (result.returncode, result.stdout) == (0, b"kelvo 1.34\n")


@pytest.mark.parametrize("unbuffered", [False, True], ids=["buffered", "unbuffered"])
def test_closed_pipe_ends_quietly(tmp_path, unbuffered):
    # Far more output than a pipe holds, and a reader that stops after a byte.
    # Unbuffered, the output is the raw file, which takes part of the text and
    # only fails on the next write.
    source = tmp_path / "big.json"
    source.write_bytes(b"[" + b",".join(b"%d" % i for i in range(200000)) + b"]")
    env = {key: value for key, value in os.environ.items() if key != "PYTHONUNBUFFERED"}
    if unbuffered:
        env["PYTHONUNBUFFERED"] = "1"
    with subprocess.Popen(kelvoCommand() + [str(source)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        first = process.stdout.read(1)
        process.stdout.close()
        stderr = process.stderr.read()
        status = process.wait(timeout=60)
    assert first == b"["
    assert status == 1
    assert b"Traceback" not in stderr and b"Exception ignored" not in stderr


def test_example_file_of_the_readme():
    result = runTool([str(REPO / "examples" / "sample.json")])
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.startswith(b'{\n    "name":"kelvo",\n')
    assert result.stdout.endswith(b"\n}\n")


@pytest.mark.skipif(shutil.which("kelvo") is None, reason="the console script is not installed")
def test_console_script_matches_module(documentFile, tmp_path):
    viaScript = runTool(["--sort-keys", documentFile.name], cwd=tmp_path,
                        command=[shutil.which("kelvo")])
    viaModule = runTool(["--sort-keys", documentFile.name], cwd=tmp_path)
    assert viaScript.returncode == 0
    assert viaScript.stdout == viaModule.stdout != b""


# By default every float is written as repr writes it (and json.dumps):
# nothing is refused and only the form changes, never the double.
FLOAT_TEXTS = [
    # (input, output)
    (b"[1E2,1e2,100,1.00,2.50e0]", b"[100.0,100.0,100,1.0,2.5]"),
    (b"[-0.0,0.0,-0,0e0,-0e-5]", b"[-0.0,0.0,0,0.0,-0.0]"),
    # Two-decimal prices and the classic sum keep their text.
    (b"[19.99,100.01,0.1,0.30000000000000004]", b"[19.99,100.01,0.1,0.30000000000000004]"),
    (b"[1.234e-20,4.9e-324,5e-324,2.2250738585072014e-308,2.225073858507201e-308]",
     b"[1.234e-20,5e-324,5e-324,2.2250738585072014e-308,2.225073858507201e-308]"),
    (b"[1e16,1e+16,9007199254740993.0,12345678901234567890.0,1.2345678901234567e20]",
     b"[1e+16,1e+16,9007199254740992.0,1.2345678901234567e+19,1.2345678901234567e+20]"),
    (b"[1.7976931348623157e308,-1.7976931348623157e308,1.7976931348623158e308]",
     b"[1.7976931348623157e+308,-1.7976931348623157e+308,1.7976931348623157e+308]"),
    (b"[0.12345678901234568,123456.789,1e300,-2.5e-7,1e-5,0.0001]",
     b"[0.12345678901234568,123456.789,1e+300,-2.5e-07,1e-05,0.0001]"),
    (b"-0.0", b"-0.0"),
    (b'{"x y":{"k":[0.25,1e-17]}}', b'{"x y":{"k":[0.25,1e-17]}}'),
]


@pytest.mark.parametrize("source,expected", FLOAT_TEXTS,
                         ids=[source.decode()[:40] for source, _ in FLOAT_TEXTS])
def test_floats_are_written_as_repr_writes_them(source, expected):
    result = runTool(["--compact"], stdin=source)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == expected + b"\n"


def test_random_doubles_keep_their_text():
    # Any finite double written as repr writes it comes back unchanged, in
    # every layout; the bit patterns reach subnormals and huge exponents.
    generator = random.Random(2211)
    numbers = []
    while len(numbers) < 20000:
        number = struct.unpack("<d", generator.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(number):
            numbers.append(number)
    numbers += [generator.random() for _ in range(5000)]
    numbers += [round(generator.uniform(0, 1000), 2) for _ in range(5000)]
    source = ("[" + ",".join(map(repr, numbers)) + "]").encode()
    for args in (["--compact"], ["--no-indent"], ["--indent", "1"], ["--json-lines"]):
        result = runTool(args, stdin=source)
        assert (result.returncode, result.stderr) == (0, b"")
        words = result.stdout.decode().replace("\n", "").replace(" ", "")[1:-1].split(",")
        assert words == [repr(number) for number in numbers], args


# With --double-precision a float is rounded as asked; one that would round
# beyond the largest double has no text a reader takes back.
ROUNDED_BEYOND_RANGE = [
    # (arguments, input, path named, the float as repr writes it)
    ([], b'{"a":[1,1.7976931348623157e308]}', "$.a[1]", "1.7976931348623157e+308"),
    ([], b"[0.5,-1.7976931348623157e308]", "$[1]", "-1.7976931348623157e+308"),
    ([], b"1.7976931348623157e308", "$", "1.7976931348623157e+308"),
    # The smallest double that rounds up; the one below it does not.
    ([], b"[1.7976931348623153e308,1.7976931348623155e308]", "$[1]", "1.7976931348623155e+308"),
    # The first one in document order, past many values.
    ([], b"[" + b",".join([b"0.5"] * 70000) + b',{"k":1.7976931348623157e308},'
     b'-1.7976931348623157e308]', "$[70000].k", "1.7976931348623157e+308"),
    (["--json-lines"], b"[1e308]\n[2,1.7976931348623157e308]\n", "line 2: $[1]",
     "1.7976931348623157e+308"),
]


@pytest.mark.parametrize("args,source,path,number", ROUNDED_BEYOND_RANGE,
                         ids=[case[2] for case in ROUNDED_BEYOND_RANGE])
def test_float_rounded_beyond_the_range_fails_and_writes_nothing(tmp_path, args, source,
                                                                path, number):
    infile = tmp_path / "in.json"
    infile.write_bytes(source)
    outfile = tmp_path / "out.json"
    outfile.write_bytes(b"keep me")
    # 16 significant digits in kelvo's exponent form, the last rounded up.
    written = number[:number.index("1")] + "1.797693134862316e+308"
    for outputs in ([str(infile)], [str(infile), str(outfile)]):
        result = runTool(["--double-precision", "15"] + args + outputs)
        assert result.returncode == 1
        assert result.stdout == b""
        assert result.stderr.decode() == (
            f"{infile}: {path}: the float {number} would be written as {written}, which is "
            f"beyond the range of a double; nothing was written (leave out --double-precision "
            f"to write every float exactly)\n")
    assert outfile.read_bytes() == b"keep me"
    assert sorted(os.listdir(tmp_path)) == ["in.json", "out.json"]


def test_explicit_double_precision_rounds_without_a_check():
    result = runTool(["--compact", "--double-precision", "15"],
                     stdin=b"[1.234e-20,-0.0,0.12345678901234568]")
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == b"[0.0,0.0,0.123456789012346]\n"


@pytest.mark.parametrize("corpus", ["canada", "twitter", "citm_catalog"])
def test_default_run_keeps_every_value_of_the_corpus(tmp_path, corpus):
    # canada holds 111,080 floats with up to 15 fraction digits.
    source = read_corpus(corpus)
    path = tmp_path / "in.json"
    path.write_bytes(source)
    for args in ([], ["--compact", "--sort-keys", "--no-ensure-ascii"], ["--indent", "1"]):
        result = runTool(args + [str(path)])
        assert (result.returncode, result.stderr) == (0, b"")
        before = kelvo.loads(source, precise_float=True)
        after = kelvo.loads(result.stdout, precise_float=True)
        _assertSameTree(after, before)


def _assertSameTree(a, b, path="$"):
    # Stricter than ==, which takes 1 for 1.0 and 0.0 for -0.0.
    assert type(a) is type(b), path
    if isinstance(a, dict):
        assert sorted(a) == sorted(b), path
        for key in a:
            _assertSameTree(a[key], b[key], f"{path}.{key}")
    elif isinstance(a, list):
        assert len(a) == len(b), path
        for position, (x, y) in enumerate(zip(a, b)):
            _assertSameTree(x, y, f"{path}[{position}]")
    else:
        assert repr(a) == repr(b), path


def test_failed_write_under_a_file_size_limit_leaves_the_file_as_it_was(tmp_path):
    # The file is larger than the limit, and rewritten onto itself.
    source = b"[" + b",".join(b'{"n":%d,"s":"%s"}' % (i, b"x" * 40) for i in range(20000)) + b"]"
    assert len(source) > 500 * 1024
    path = tmp_path / "t.json"
    path.write_bytes(source)

    def limitFileSize():
        resource.setrlimit(resource.RLIMIT_FSIZE, (100 * 1024, resource.RLIM_INFINITY))

    result = runTool([str(path), str(path)], preexec_fn=limitFileSize)
    assert result.returncode == 1
    assert result.stderr.decode() == f"can't write '{path}': File too large; it is unchanged\n"
    assert path.read_bytes() == source
    assert os.listdir(tmp_path) == ["t.json"]


def test_output_file_keeps_its_mode_and_symbolic_link(tmp_path):
    target = tmp_path / "real.json"
    target.write_bytes(b"old")
    target.chmod(0o640)
    link = tmp_path / "link.json"
    link.symlink_to(target.name)
    result = runTool(["--compact", "-", str(link)], stdin=b"[1]")
    assert (result.returncode, result.stderr) == (0, b"")
    assert link.is_symlink() and target.read_bytes() == b"[1]\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["link.json", "real.json"]


def test_new_output_file_gets_the_umask_mode(tmp_path):
    target = tmp_path / "new.json"
    result = runTool(["--compact", "-", str(target)], stdin=b"[1]",
                     preexec_fn=lambda: os.umask(0o027))
    assert (result.returncode, result.stderr) == (0, b"")
    assert stat.S_IMODE(target.stat().st_mode) == 0o640


def _closeStdin():
    os.close(0)


def _closeStdout():
    os.close(1)


def _limitMemory():
    # Room for the interpreter and the module, not for the document below.
    resource.setrlimit(resource.RLIMIT_AS, (300 * 1024 * 1024, resource.RLIM_INFINITY))


# AddressSanitizer maps terabytes for its shadow memory at start, which no
# limit on the address space leaves room for.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime cannot start under an address-space limit")
def test_memory_error_is_one_line_and_status_1(hugeListFile):
    # Every symbol bound at start: the dynamic linker binds the interpreter's
    # own calls lazily (munmap, _PyErr_NoMemory), and a first call made once
    # the address space is used up dies in the binding, whose stack cannot
    # grow (a third of runs here, whatever the module does).
    result = subprocess.run(kelvoCommand() + [str(hugeListFile)],
                            capture_output=True, preexec_fn=_limitMemory, timeout=120,
                            env={**os.environ, "LD_BIND_NOW": "1"})
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == f"{hugeListFile}: out of memory\n"


@pytest.fixture
def hugeListFile(tmp_path):
    # 21 MB of text, 7 million empty lists of 56 bytes each and their
    # pointers: more than 400 MB as Python objects.
    path = tmp_path / "huge.json"
    path.write_bytes(b"[" + b"[]," * (7 * 1024 * 1024) + b"[]]")
    return path


def test_environment_failures_are_one_line_and_status_1(tmp_path):
    document = tmp_path / "doc.json"
    document.write_bytes(DOCUMENT)
    cases = [
        # (arguments, stdin, stdout, preparation in the child, message)
        (["-"], None, subprocess.PIPE, _closeStdin, "<stdin>: standard input is closed\n"),
        ([str(document)], None, subprocess.PIPE, _closeStdout,
         "<stdout>: standard output is closed\n"),
        (["no-such-file.json"], None, subprocess.PIPE, None,
         "can't read 'no-such-file.json': No such file or directory\n"),
        ([str(tmp_path)], None, subprocess.PIPE, None,
         f"can't read '{tmp_path}': Is a directory\n"),
        ([str(document), str(tmp_path / "missing" / "out.json")], None, subprocess.PIPE, None,
         f"can't write '{tmp_path / 'missing' / 'out.json'}': No such file or directory\n"),
    ]
    for args, stdin, stdout, prepare, message in cases:
        result = subprocess.run(kelvoCommand() + args, cwd=tmp_path,
                                stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                preexec_fn=prepare, timeout=120)
        assert (args, result.returncode, result.stderr.decode()) == (args, 1, message)


@pytest.mark.parametrize("indent", ["0", "2"])
def test_deepest_document_with_a_large_inside_is_written_whole(indent):
    # Every level holds more values than one piece, so each is opened by
    # the writer itself.
    source = b"[" * 1024 + b",".join([b"0.5"] * 20000) + b"]" * 1024
    result = runTool(["--indent", indent], stdin=source)
    assert (result.returncode, result.stderr) == (0, b"")
    expected = kelvo.dumps(kelvo.loads(source), indent=int(indent))
    assert result.stdout == expected.encode() + b"\n"


jsonTrees = st.recursive(
    st.none() | st.booleans() | st.integers(-2**63, 2**64 - 1)
    | st.floats(allow_nan=False, allow_infinity=False) | st.text(max_size=5),
    lambda children: st.lists(children, max_size=6)
    | st.dictionaries(st.text(max_size=4), children, max_size=6),
    max_leaves=60)


@settings(max_examples=300, deadline=None)
@given(value=jsonTrees, indent=st.sampled_from([0, 1, 4]), sortKeys=st.booleans(),
       exact=st.booleans(), pieceValues=st.integers(1, 12), small=st.integers(1, 8))
def test_output_in_pieces_is_the_text_of_one_dumps_call(value, indent, sortKeys, exact,
                                                       pieceValues, small):
    # Pieces far smaller than in a real run, so that containers at every
    # depth are opened by the writer and their members cut into batches.
    import kelvo_cli

    options = dict(ensure_ascii=True, encode_html_chars=False,
                   escape_forward_slashes=False, sort_keys=sortKeys, indent=indent)
    if exact:
        options["exact_floats"] = True
    else:
        options["double_precision"] = 15
    survey = kelvo_cli.Survey(None)
    survey.SMALL = small
    survey.run("<test>", value)
    pieces = []
    kelvo_cli.PieceWriter(pieces.append, options, survey, pieceValues=pieceValues).write(value)
    assert "".join(pieces) == kelvo.dumps(value, **options)


# Runs a module as python -m does and, at exit, writes the high-water mark
# of the resident set to standard error. The mark is read in the process
# itself: it starts afresh at exec, where the child's rusage would also count
# the copy of the parent that fork made.
PEAK_RUNNER = """\
import atexit, runpy, sys
def report():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                sys.stderr.write(line.split()[1])
atexit.register(report)
sys.argv = sys.argv[1:]
runpy.run_module(sys.argv[0], run_name="__main__", alter_sys=True)
"""


def _peakKiB(module, path):
    result = subprocess.run([sys.executable, "-c", PEAK_RUNNER, module, str(path)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
    assert result.returncode == 0, result.stderr
    return int(result.stderr)


# The debug interpreter's allocator fills every block it hands out, so the
# room the decoder reserves for strings, untouched in a release run, becomes
# resident and the comparison says nothing about the tool.
@pytest.mark.skipif(hasattr(sys, "gettotalrefcount"),
                    reason="the debug allocator touches reserved memory")
def test_peak_memory_of_a_rewrite_is_no_more_than_json_tools(tmp_path):
    # Many floats nested deep: indented, the text is four times the input
    # (36 MB), so a copy of it shows. What the document costs, above what
    # each tool needs to start, is compared. Both peak with the input and the
    # decoded values (the same objects in both); the allowance is for costs
    # that do not grow with the document, such as the stack the decoder
    # touches (its scratch array alone is 128 KiB).
    canada = read_corpus("canada").strip()
    big = tmp_path / "big.json"
    big.write_bytes(b"[" + b",".join([canada] * 4) + b"]")
    tiny = tmp_path / "tiny.json"
    tiny.write_bytes(b"[1.5]")
    cost = {}
    for module in ("kelvo_cli", "json.tool"):
        start = min(_peakKiB(module, tiny) for _ in range(2))
        cost[module] = _peakKiB(module, big) - start
    assert cost["kelvo_cli"] <= cost["json.tool"] + 1024, cost


JSON_LINES_CASES = [
    # (arguments, input, expected output)
    # One document per output line; a CR before the newline is whitespace.
    (["--json-lines", "--compact"], b'{"a": 1}\n[2, 3]\r\n"x"\n', b'{"a":1}\n[2,3]\n"x"\n'),
    # The last line needs no newline.
    (["--json-lines", "--compact"], b"1\n  2  ", b"1\n2\n"),
    (["--json-lines", "--no-indent", "--sort-keys"], b'{"b":[1,2],"a":{}}\n[]\n',
     b'{"a": {}, "b": [1, 2]}\n[]\n'),
    # Each document is laid out as the other options say, one after another.
    (["--json-lines"], b'{"a":[1]}\n2\n', b'{\n    "a":[\n        1\n    ]\n}\n2\n'),
    (["--json-lines", "--tab"], b'[1]\n[2]\n', b'[\n\t1\n]\n[\n\t2\n]\n'),
    # No line, no document.
    (["--json-lines"], b"", b""),
]


@pytest.mark.parametrize("args,source,expected", JSON_LINES_CASES,
                         ids=[" ".join(args) + " " + repr(source)[:30]
                              for args, source, _ in JSON_LINES_CASES])
def test_json_lines(tmp_path, args, source, expected):
    result = runTool(args, stdin=source)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == expected
    # The same to a file, which is written once whole.
    target = tmp_path / "out.jsonl"
    result = runTool(args + ["-", str(target)], stdin=source)
    assert (result.returncode, result.stderr) == (0, b"")
    assert target.read_bytes() == expected


def test_json_lines_bad_line_writes_nothing(tmp_path):
    # The surrogate is in the third line; the first two were good, and still
    # nothing of them is written.
    target = tmp_path / "out.jsonl"
    target.write_bytes(b"keep me")
    source = b'[1]\n{"a":2}\n{"k":["\\udc00"]}\n[4]\n'
    for outfile in (["-"], ["-", str(target)]):
        result = runTool(["--json-lines", "--compact"] + outfile, stdin=source)
        assert (result.returncode, result.stdout) == (1, b"")
        stderr = result.stderr.decode()
        assert stderr.startswith("<stdin>: line 3: $.k[0]: ") and stderr.count("\n") == 1
        assert "nothing was written" in stderr
    assert target.read_bytes() == b"keep me"
    assert os.listdir(tmp_path) == ["out.jsonl"]


# What both tools write alike: integers, strings and the layouts without an
# indent, in which json.tool's separators are kelvo's.
SAME_AS_JSON_TOOL = [
    ["--compact"],
    ["--no-indent"],
    ["--no-indent", "--sort-keys"],
    ["--no-indent", "--no-ensure-ascii"],
    ["--json-lines", "--compact"],
    ["--json-lines", "--no-indent", "--sort-keys"],
]

SAME_AS_JSON_TOOL_INPUT = '{"z": [1, -2, {"q\\"": "a/b\\\\c"}], "e": "\u00e9\U0001f600", "n": null, ' \
    '"t": [true, false, [], {}], "k:,": ", :"}\n[0, "x"]\n"s"\n'


@pytest.mark.parametrize("args", SAME_AS_JSON_TOOL, ids=" ".join)
def test_layouts_without_indent_match_json_tool(args):
    source = SAME_AS_JSON_TOOL_INPUT.encode()
    if "--json-lines" not in args:
        source = source.split(b"\n")[0]
    ours = runTool(args, stdin=source)
    theirs = runTool(args, stdin=source, command=[sys.executable, "-m", "json.tool"])
    assert (ours.returncode, ours.stderr) == (0, b"")
    assert theirs.returncode == 0
    assert ours.stdout == theirs.stdout


def _makeNode(path, kind):
    """A device node, FIFO or socket in a scratch folder, never the system's."""
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(str(path))
        listener.close()
    else:
        number = {"null": (1, 3), "full": (1, 7)}[kind]
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(*number))
        except PermissionError:
            pytest.skip("making a device node is not permitted here (it needs root)")
    return path


def _nodeKind(path):
    status = os.lstat(path)
    return stat.S_IFMT(status.st_mode), status.st_rdev


NODE_CASES = [
    # (node, exit status, message after the name, or None)
    ("null", 0, None),
    ("full", 1, "No space left on device"),
    ("fifo", 0, None),
    # json.tool cannot open one either; it must not become a file.
    ("socket", 1, "No such device or address"),
]


@pytest.mark.parametrize("kind,status,message", NODE_CASES, ids=[c[0] for c in NODE_CASES])
@pytest.mark.parametrize("through", ["name", "link"])
def test_output_node_is_written_in_place(tmp_path, kind, status, message, through):
    node = _makeNode(tmp_path / kind, kind)
    before = _nodeKind(node)
    outfile = node
    if through == "link":
        outfile = tmp_path / "link"
        outfile.symlink_to(node.name)
    # A reader that is there before the writer and does not wait for it.
    reader = os.open(node, os.O_RDONLY | os.O_NONBLOCK) if kind == "fifo" else None
    try:
        result = runTool(["--compact", "-", str(outfile)], stdin=DOCUMENT)
        if reader is not None:
            assert os.read(reader, 1 << 16) == DOCUMENT + b"\n"
            assert os.read(reader, 1 << 16) == b""
    finally:
        if reader is not None:
            os.close(reader)
    assert result.returncode == status
    expected = "" if message is None else f"can't write '{outfile}': {message}\n"
    assert result.stderr.decode() == expected
    assert _nodeKind(node) == before
    assert sorted(os.listdir(tmp_path)) == sorted({kind, outfile.name})


@pytest.mark.parametrize("kind", ["null", "full", "fifo"])
def test_bad_input_leaves_an_output_node_unopened(tmp_path, kind):
    # A full device would say so if the tool wrote into it; a FIFO's reader
    # would get the text.
    node = _makeNode(tmp_path / kind, kind)
    reader = os.open(node, os.O_RDONLY | os.O_NONBLOCK) if kind == "fifo" else None
    try:
        result = runTool(["-", str(node)], stdin=b"[1,]")
        if reader is not None:
            assert os.read(reader, 1 << 16) == b""
    finally:
        if reader is not None:
            os.close(reader)
    assert result.returncode == 1
    assert result.stderr.decode().startswith("<stdin>: ")
    assert "Unexpected character" in result.stderr.decode()
    assert os.listdir(tmp_path) == [kind]


def test_standard_output_on_a_full_device_is_one_line(tmp_path):
    full = _makeNode(tmp_path / "full", "full")
    with open(full, "wb") as stdout:
        result = subprocess.run(kelvoCommand() + ["-"], input=DOCUMENT, stdout=stdout,
                                stderr=subprocess.PIPE, timeout=60)
    assert (result.returncode, result.stderr) == (
        1, b"<stdout>: can't write: No space left on device\n")


@pytest.mark.parametrize("name", ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "link"])
def test_descriptor_names_write_to_the_descriptor(tmp_path, name):
    if name == "link":
        name = str(tmp_path / "out")
        os.symlink("/dev/stdout", name)
    # Into a pipe, as in `kelvo doc.json /dev/stdout | cat`.
    result = runTool(["--compact", "-", name], stdin=DOCUMENT)
    assert (result.returncode, result.stderr, result.stdout) == (0, b"", DOCUMENT + b"\n")
    # Into a file the shell opened for appending: appended, not replaced.
    log = tmp_path / "log"
    log.write_bytes(b"old\n")
    with open(log, "ab") as stdout:
        result = subprocess.run(kelvoCommand() + ["--compact", "-", name], input=DOCUMENT,
                                stdout=stdout, stderr=subprocess.PIPE, timeout=60)
    assert (result.returncode, result.stderr) == (0, b"")
    assert log.read_bytes() == b"old\n" + DOCUMENT + b"\n"


def test_dev_stdout_in_a_shell_pipe(documentFile):
    shell = shutil.which("sh")
    if shell is None:
        pytest.skip("no sh on PATH")
    result = subprocess.run([shell, "-c", '"$0" --compact "$1" /dev/stdout | cat',
                             kelvoCommand()[0], str(documentFile)],
                            capture_output=True, timeout=60)
    assert (result.returncode, result.stderr, result.stdout) == (0, b"", DOCUMENT + b"\n")


def test_dev_stdout_to_a_closed_reader_ends_quietly(tmp_path):
    source = tmp_path / "big.json"
    source.write_bytes(b"[" + b",".join(b"%d" % i for i in range(200000)) + b"]")
    with subprocess.Popen(kelvoCommand() + [str(source), "/dev/stdout"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        first = process.stdout.read(1)
        process.stdout.close()
        stderr = process.stderr.read()
        status = process.wait(timeout=60)
    assert (first, status, stderr) == (b"[", 1, b"")


@pytest.fixture(scope="module")
def bigDocument():
    # Some 20 MB of text that takes the tool a good part of a second to
    # write, long enough to be caught in the middle of it.
    return b"[" + b",".join(b'{"n":%d,"s":"%s","f":[1,2,3]}' % (i, b"x" * 20)
                            for i in range(400000)) + b"]"


def _defaultSignals():
    # As a shell's foreground job starts the tool: a test run in the
    # background or under nohup hands down SIGINT, SIGQUIT and SIGHUP ignored.
    for signum in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)


def _noCoreFile():
    _defaultSignals()
    # SIGQUIT and SIGXCPU dump core once the tool hands them back.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def _stoppedWhileRewriting(path, source, preexec_fn=_noCoreFile):
    """A rewrite of path onto itself, stopped while its new file is there."""
    folder = path.parent
    for _ in range(5):
        # Run in the folder, where a core file would also show.
        process = subprocess.Popen(kelvoCommand() + [path.name, path.name], cwd=folder,
                                   stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        while len(os.listdir(folder)) == 1 and process.poll() is None:
            time.sleep(0.001)
        os.kill(process.pid, signal.SIGSTOP)
        names = os.listdir(folder)
        # The new file still there means the rename has not happened.
        if len(names) == 2 and process.poll() is None:
            return process, sorted(names)
        os.kill(process.pid, signal.SIGCONT)
        process.communicate(timeout=60)
        # Back to the original for the next try.
        path.write_bytes(source)
    pytest.fail("the rewrite was never caught in the middle")


SIGNAL_CASES = [
    # (signal, exit status, standard error with {path} for the file)
    (signal.SIGINT, 130, "interrupted; '{path}' is unchanged\n"),
    (signal.SIGTERM, -signal.SIGTERM, ""),
    (signal.SIGHUP, -signal.SIGHUP, ""),
    (signal.SIGQUIT, -signal.SIGQUIT, ""),
    (signal.SIGUSR1, -signal.SIGUSR1, ""),
    (signal.SIGUSR2, -signal.SIGUSR2, ""),
    (signal.SIGALRM, -signal.SIGALRM, ""),
    (signal.SIGXCPU, -signal.SIGXCPU, ""),
    (signal.SIGRTMIN, -signal.SIGRTMIN, ""),
]


@pytest.mark.parametrize("signum,status,stderr", SIGNAL_CASES,
                         ids=[signal.Signals(c[0]).name for c in SIGNAL_CASES])
def test_signal_during_a_rewrite_removes_the_new_file(tmp_path, bigDocument, signum, status,
                                                     stderr):
    path = tmp_path / "doc.json"
    path.write_bytes(bigDocument)
    process, names = _stoppedWhileRewriting(path, bigDocument)
    assert names[0].startswith(".doc.json.") and names[1] == "doc.json"
    os.kill(process.pid, signum)
    os.kill(process.pid, signal.SIGCONT)
    _, errors = process.communicate(timeout=60)
    assert (process.returncode, errors.decode()) == (status, stderr.format(path=path.name))
    assert os.listdir(tmp_path) == ["doc.json"]
    assert path.read_bytes() == bigDocument


def test_ignored_hangup_is_still_ignored(tmp_path, bigDocument):
    # As under nohup: the signal does not end the rewrite.
    path = tmp_path / "doc.json"
    path.write_bytes(bigDocument)

    def ignoreHangup():
        signal.signal(signal.SIGHUP, signal.SIG_IGN)

    process, _ = _stoppedWhileRewriting(path, bigDocument, preexec_fn=ignoreHangup)
    os.kill(process.pid, signal.SIGHUP)
    os.kill(process.pid, signal.SIGCONT)
    _, errors = process.communicate(timeout=60)
    assert (process.returncode, errors) == (0, b"")
    assert os.listdir(tmp_path) == ["doc.json"]
    assert path.read_bytes() == kelvo.dumps(kelvo.loads(bigDocument), indent=4).encode() + b"\n"


def _handlesTerm(pid):
    # The tool's handlers are in place once SIGTERM shows as caught.
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("SigCgt:"):
                return int(line.split()[1], 16) >> (signal.SIGTERM - 1) & 1
    return False


def test_ctrl_c_while_reading_is_one_line_and_status_130():
    with subprocess.Popen(kelvoCommand(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, preexec_fn=_defaultSignals) as process:
        deadline = time.monotonic() + 30
        while not _handlesTerm(process.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        process.stdin.write(b"[1,")
        process.stdin.flush()
        os.kill(process.pid, signal.SIGINT)
        output, errors = process.communicate(timeout=60)
    assert (process.returncode, output, errors) == (130, b"", b"interrupted\n")


_CAP_DAC_OVERRIDE = 1
_CAP_DAC_READ_SEARCH = 2
_PR_CAPBSET_DROP = 24


def _withoutOverride():
    # Root with these capabilities dropped at exec obeys file permissions
    # like any user (the interpreter may live where no other user can go).
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (_CAP_DAC_OVERRIDE, _CAP_DAC_READ_SEARCH):
        if libc.prctl(_PR_CAPBSET_DROP, capability, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


@pytest.fixture
def unprivileged(tmp_path):
    """A preexec_fn under which the child obeys folder permissions."""
    prepare = _withoutOverride if os.geteuid() == 0 else None
    probe = tmp_path / "probe"
    probe.mkdir(mode=0o555)
    try:
        result = subprocess.run([sys.executable, "-c", "open('probe/x', 'w')"], cwd=tmp_path,
                                preexec_fn=prepare, capture_output=True, timeout=60)
    except subprocess.SubprocessError as error:
        pytest.skip(f"cannot start a process without the override of permissions: {error}")
    finally:
        probe.chmod(0o755)
        with contextlib.suppress(FileNotFoundError):
            (probe / "x").unlink()
        probe.rmdir()
    if result.returncode == 0:
        pytest.skip("this process writes into read-only folders (a privilege that cannot be "
                    "dropped here)")
    return prepare


READ_ONLY_CASES = [
    # (folder mode, file mode, message after "can't write '{name}': ")
    (0o555, 0o644, "its folder '{folder}' is not writable (Permission denied); the new text "
                   "goes to a new file in that folder, which then replaces the old one; it is "
                   "unchanged"),
    (0o755, 0o444, "Permission denied"),
    (0o555, 0o444, "Permission denied"),
]


@pytest.mark.parametrize("folderMode,fileMode,message", READ_ONLY_CASES,
                         ids=["folder", "file", "both"])
def test_rewrite_in_a_folder_without_write_permission(tmp_path, unprivileged, folderMode,
                                                      fileMode, message):
    folder = tmp_path / "ro"
    folder.mkdir()
    path = folder / "doc.json"
    path.write_bytes(DOCUMENT)
    path.chmod(fileMode)
    folder.chmod(folderMode)
    try:
        result = runTool(["--compact", "ro/doc.json", "ro/doc.json"], cwd=tmp_path,
                         preexec_fn=unprivileged)
        assert os.listdir(folder) == ["doc.json"]
    finally:
        folder.chmod(0o755)
    assert result.returncode == 1
    assert result.stderr.decode() == (
        f"can't write 'ro/doc.json': {message.format(folder='ro')}\n")
    assert path.read_bytes() == DOCUMENT
