"""Command-line front of kelvo: validate and reformat JSON.

Reads one JSON document from a file or standard input, decodes it with
kelvo.loads and writes it again with kelvo.dumps, to standard output or to a
file. Run it as ``kelvo`` (the console script) or ``python -m kelvo_cli``.
"""

import argparse
import os
import sys

import kelvo

DEFAULT_INDENT = 4
DEFAULT_DOUBLE_PRECISION = 10
MAX_DOUBLE_PRECISION = 15
STDIN_NAME = "<stdin>"

DESCRIPTION = """\
Decode one JSON document and write it again, indented, sorted or escaped as
asked. With no INFILE, or with INFILE '-', the text is read from standard
input; with no OUTFILE it goes to standard output. OUTFILE is written only
after the whole document has been decoded and encoded, so it may be the same
file as INFILE, and a failed run leaves it untouched.
"""

EPILOG = """\
Exit status: 0 on success; 1 when the input is not valid JSON or cannot be
written as JSON (the message names the file and gives kelvo's own text, such
as "Trailing data"); 2 for a usage error or a file that cannot be opened.

The options map to the keyword arguments of kelvo.loads and kelvo.dumps; the
library's defaults apply except for the indentation, which is 4 spaces as in
python -m json.tool (use --compact or --indent 0 for a single line). Numbers
with a fraction are written with at most --double-precision digits after the
point (default 10): pass --double-precision 15 and --precise-float to keep
long fractions.
"""


def _nonNegativeInt(limit):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid integer: {text!r}") from None
        if not 0 <= value <= limit:
            raise argparse.ArgumentTypeError(f"must be between 0 and {limit}, got {value}")
        return value

    return parse


def buildParser():
    parser = argparse.ArgumentParser(
        prog="kelvo",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("infile", nargs="?", default="-",
                        help="JSON file to read (default: standard input)")
    parser.add_argument("outfile", nargs="?", default=None,
                        help="file to write (default: standard output)")
    layout = parser.add_mutually_exclusive_group()
    # The encoder takes the indent as a C int.
    layout.add_argument("--indent", metavar="N", type=_nonNegativeInt(2**31 - 1),
                        default=DEFAULT_INDENT,
                        help=f"indent nested values by N spaces; 0 writes one line "
                             f"(default: {DEFAULT_INDENT})")
    layout.add_argument("--compact", dest="indent", action="store_const", const=0,
                        help="write everything on one line, like --indent 0")
    parser.add_argument("--sort-keys", action="store_true",
                        help="sort the members of every object by key")
    parser.add_argument("--no-ensure-ascii", dest="ensure_ascii", action="store_false",
                        help="write non-ASCII characters as UTF-8 instead of \\u escapes")
    parser.add_argument("--double-precision", metavar="N",
                        type=_nonNegativeInt(MAX_DOUBLE_PRECISION),
                        default=DEFAULT_DOUBLE_PRECISION,
                        help=f"at most N digits after the point of a float, 0 to "
                             f"{MAX_DOUBLE_PRECISION} (default: {DEFAULT_DOUBLE_PRECISION})")
    parser.add_argument("--escape-forward-slashes", action="store_true",
                        help="write / as \\/")
    parser.add_argument("--encode-html-chars", action="store_true",
                        help="write <, > and & as \\u003c, \\u003e and \\u0026")
    parser.add_argument("--precise-float", action="store_true",
                        help="decode floats exactly instead of with the fast method")
    parser.add_argument("--version", action="version", version=f"kelvo {kelvo.__version__}")
    return parser


def _readInput(parser, name):
    # Bytes go to the decoder as they are: it checks the UTF-8 itself, and a
    # bytes argument spares the copy that a str needs.
    if name == "-":
        return STDIN_NAME, sys.stdin.buffer.read()
    try:
        with open(name, "rb") as handle:
            return name, handle.read()
    except OSError as error:
        parser.error(f"can't open '{name}': {error.strerror or error}")


def _writeOutput(parser, name, text):
    data = text.encode("utf-8")
    if name is None or name == "-":
        stream = sys.stdout.buffer
        # Under python -u this is the raw file, whose write may take only
        # part of the data (a pipe whose reader left): go on until it all
        # went out or the write fails.
        view = memoryview(data)
        while view:
            view = view[stream.write(view):]
        stream.flush()
        return
    try:
        with open(name, "wb") as handle:
            handle.write(data)
    except OSError as error:
        parser.error(f"can't write '{name}': {error.strerror or error}")


def main(argv=None):
    parser = buildParser()
    args = parser.parse_args(argv)
    name, data = _readInput(parser, args.infile)
    try:
        value = kelvo.loads(data, precise_float=args.precise_float)
    except (ValueError, TypeError) as error:
        print(f"{name}: {error}", file=sys.stderr)
        return 1
    try:
        text = kelvo.dumps(
            value,
            ensure_ascii=args.ensure_ascii,
            double_precision=args.double_precision,
            encode_html_chars=args.encode_html_chars,
            escape_forward_slashes=args.escape_forward_slashes,
            sort_keys=args.sort_keys,
            indent=args.indent,
        )
    except (OverflowError, UnicodeError, TypeError, ValueError) as error:
        # What decodes need not encode: 1e400 decodes to inf, which the
        # encoder refuses, and \udc00 to a lone surrogate.
        print(f"{name}: {error}", file=sys.stderr)
        return 1
    try:
        _writeOutput(parser, args.outfile, text + "\n")
    except BrokenPipeError:
        # The reader went away (| head); send the interpreter's final flush
        # to nowhere so that it does not fail a second time.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
