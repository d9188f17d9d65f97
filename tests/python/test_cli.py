"""The command-line tool, run as a separate process the way a user runs it."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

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


def runTool(args, stdin=b"", cwd=None, command=None):
    command = command or [sys.executable, "-m", "kelvo_cli"]
    return subprocess.run(command + list(args), input=stdin, capture_output=True,
                          cwd=cwd, timeout=60)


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
    (["--compact"], b"[3.14159265358979]", b"[3.1415926536]"),
    (["--compact", "--double-precision", "2"], b"[3.14159265358979]", b"[3.14]"),
    (["--compact", "--double-precision", "0"], b"[2.5]", b"[2]"),
    (["--compact", "--escape-forward-slashes"], b'["a/b"]', b'["a\\/b"]'),
    (["--compact"], b'["<&>"]', b'["<&>"]'),
    (["--compact", "--encode-html-chars"], b'["<&>"]', b'["\\u003c\\u0026\\u003e"]'),
    # The fast decoder keeps 15 fraction digits and cuts the rest; the exact
    # one rounds the whole text, which shows in the 15th digit.
    (["--compact", "--double-precision", "15"], b"[0.1234567890123456789]",
     b"[0.123456789012345]"),
    (["--compact", "--double-precision", "15", "--precise-float"], b"[0.1234567890123456789]",
     b"[0.123456789012346]"),
    # Numbers beyond the signed 64-bit range survive the round trip.
    (["--compact"], b"[18446744073709551615,-9223372036854775808]",
     b"[18446744073709551615,-9223372036854775808]"),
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
    (b"", "Expected object or value"),
    (b'{"a":1} x', "Trailing data"),
    (b"[1,]", "Unexpected character found when decoding array value (1)"),
    (b'{"a" 1}', "No ':' found when decoding object value"),
    (b"18446744073709551616", "Value is too big!"),
    (b'"\\ud83d"', "Unpaired high surrogate when decoding 'string'"),
    # Decodes (to inf), but has no JSON text.
    (b"[1e400]", "Invalid Inf value when encoding double"),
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
    assert result.stderr == b"<stdin>: Unexpected character found when decoding array value (2)\n"


def test_lone_surrogate_that_cannot_be_encoded_is_reported(tmp_path):
    # The decoder lets a lone low surrogate through; the encoder cannot write
    # it as UTF-8. The user sees a message, not a traceback.
    path = tmp_path / "surrogate.json"
    path.write_bytes(b'["\\udc00"]')
    result = runTool([str(path)])
    assert result.returncode == 1
    stderr = result.stderr.decode()
    assert stderr.startswith(f"{path}: ") and "surrogates not allowed" in stderr
    assert "Traceback" not in stderr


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
    (["no-such-file.json"], "can't open 'no-such-file.json'"),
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
    for option in ["--indent", "--compact", "--sort-keys", "--no-ensure-ascii",
                   "--double-precision", "--escape-forward-slashes", "--encode-html-chars",
                   "--precise-float", "infile", "outfile"]:
        assert option in text
    assert "(default: 4)" in text and "(default: 10)" in text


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
    with subprocess.Popen([sys.executable, "-m", "kelvo_cli", str(source)], env=env,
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
