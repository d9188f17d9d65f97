"""The command-line tool, run as a separate process the way a user runs it."""

import contextlib
import os
import pathlib
import resource
import shutil
import stat
import subprocess
import sys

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


def runTool(args, stdin=b"", cwd=None, command=None, preexec_fn=None):
    command = command or [sys.executable, "-m", "kelvo_cli"]
    return subprocess.run(command + list(args), input=stdin, capture_output=True,
                          cwd=cwd, timeout=60, preexec_fn=preexec_fn)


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
    (["--compact"], b"[123456.789,1e300,0.1,-2.5e-7]",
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
    # Read exactly, it has no double (the fast reader would give inf).
    (b"[1e400]", "Range error when decoding numeric as double"),
    # Empty exponents pass only the fast reader.
    (b"1e", "Trailing data"),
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
    assert result.stderr == b"<stdin>: Unexpected character found when decoding array value (2)\n"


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
    assert "(default: 4)" in text and "(default: 15" in text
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


# Floats that kelvo's number format cannot give back exactly: at most 15
# digits after the point, 16 significant digits in the exponent form above
# 1e16, and no negative zero.
UNKEPT_FLOATS = [
    # (input, path named, the float as Python writes it, as it would be written)
    (b'{"a":[1,2,3,1.234e-20]}', "$.a[3]", "1.234e-20", "0.0"),
    (b"[0.5,-0.0]", "$[1]", "-0.0", "0.0"),
    (b'{"x y":{"k":[0.25,0.12345678901234568]}}', '$["x y"].k[1]', "0.12345678901234568",
     "0.123456789012346"),
    (b'[{"\\u00e9":4.9e-324}]', '$[0]["\\u00e9"]', "5e-324", "0.0"),
    (b"1.2345678901234567e20", "$", "1.2345678901234567e+20", "1.234567890123457e+20"),
    # The first one in document order is named, also past the first batch of
    # floats that are checked together.
    (b"[" + b",".join([b"0.5"] * 70000) + b",1e-17,1e-18]", "$[70000]", "1e-17", "0.0"),
]


@pytest.mark.parametrize("source,path,number,written", UNKEPT_FLOATS,
                         ids=[case[1] for case in UNKEPT_FLOATS])
def test_float_that_would_change_fails_and_writes_nothing(tmp_path, source, path, number,
                                                         written):
    infile = tmp_path / "in.json"
    infile.write_bytes(source)
    outfile = tmp_path / "out.json"
    outfile.write_bytes(b"keep me")
    for args in ([str(infile)], [str(infile), str(outfile)]):
        result = runTool(args)
        assert result.returncode == 1
        assert result.stdout == b""
        assert result.stderr.decode() == (
            f"{infile}: {path}: the float {number} would be written as {written}, which reads "
            f"back as {float(written)!r}; nothing was written (pass --double-precision N to "
            f"allow rounding)\n")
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

    result = subprocess.run([sys.executable, "-m", "kelvo_cli", str(path), str(path)],
                            capture_output=True, timeout=60, preexec_fn=limitFileSize)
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
    result = subprocess.run([sys.executable, "-m", "kelvo_cli", str(hugeListFile)],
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
        ([str(document)], None, "/dev/full", None,
         "<stdout>: can't write: No space left on device\n"),
        (["no-such-file.json"], None, subprocess.PIPE, None,
         "can't read 'no-such-file.json': No such file or directory\n"),
        ([str(tmp_path)], None, subprocess.PIPE, None,
         f"can't read '{tmp_path}': Is a directory\n"),
        ([str(document), str(tmp_path / "missing" / "out.json")], None, subprocess.PIPE, None,
         f"can't write '{tmp_path / 'missing' / 'out.json'}': No such file or directory\n"),
    ]
    for args, stdin, stdout, prepare, message in cases:
        with contextlib.ExitStack() as stack:
            if stdout == "/dev/full":
                stdout = stack.enter_context(open("/dev/full", "wb"))
            result = subprocess.run([sys.executable, "-m", "kelvo_cli"] + args, cwd=tmp_path,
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
       pieceValues=st.integers(1, 12), small=st.integers(1, 8))
def test_output_in_pieces_is_the_text_of_one_dumps_call(value, indent, sortKeys, pieceValues,
                                                       small):
    # Pieces far smaller than in a real run, so that containers at every
    # depth are opened by the writer and their members cut into batches.
    import kelvo_cli

    options = dict(ensure_ascii=True, double_precision=15, encode_html_chars=False,
                   escape_forward_slashes=False, sort_keys=sortKeys, indent=indent)
    survey = kelvo_cli.Survey("<test>", value, None)
    survey.SMALL = small
    survey.run()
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
