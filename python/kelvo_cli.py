"""Command-line front of kelvo: reformat JSON without changing its values.

Reads one JSON document from a file or standard input, decodes it with
kelvo.loads and writes it again with kelvo.dumps, to standard output or to a
file. Run it as ``kelvo`` (the console script) or ``python -m kelvo_cli``.
"""

import argparse
import math
import os
import sys

import kelvo

DEFAULT_INDENT = 4
MAX_DOUBLE_PRECISION = 15
STDIN_NAME = "<stdin>"
STDOUT_NAME = "<stdout>"

# A piece of the document handed to one dumps call holds at most about this
# many values, so that the whole text never sits in memory at once (twice,
# even: the encoder's buffer and the str made from it).
PIECE_VALUES = 1 << 13
# Floats checked per round trip through the encoder and the exact decoder.
CHECK_FLOATS = 1 << 14
# Text handed to one write call, in characters.
WRITE_CHUNK = 1 << 20

BYTE_ORDER_MARKS = [
    (b"\xef\xbb\xbf", "a UTF-8 byte order mark (EF BB BF)"),
    (b"\xff\xfe", "a UTF-16 byte order mark (FF FE)"),
    (b"\xfe\xff", "a UTF-16 byte order mark (FE FF)"),
]

DESCRIPTION = """\
Decode one JSON document and write it again, indented, sorted or escaped as
asked. With no INFILE, or with INFILE '-', the text is read from standard
input; with no OUTFILE, or with OUTFILE '-', it goes to standard output.

Values are not changed behind your back: floats are read exactly, written
with the most digits kelvo's number format has (15 after the point), and
every one is checked to read back as the same double. When one would not
(1.234e-20 has no form with 15 fraction digits, -0.0 is written as 0.0), the
run fails, names the first such value and its place (like $.a[3]) and writes
nothing. Passing --double-precision asks for rounding: floats are then
written with at most N fraction digits and not checked.

OUTFILE is replaced only after the whole text has been written to a new file
next to it, so it may be the same file as INFILE, and a failed run (a full
disk, a file-size limit) leaves it as it was.

The text is read the way kelvo reads it, which is lenient: a lone minus sign,
'007', '1.', {"a":1,} and raw control characters inside strings are
accepted. This tool reformats JSON; it is no strict validator.
"""

EPILOG = """\
Exit status: 0 on success; 1 when the input cannot be read, is not JSON as
kelvo reads it, holds a float that would not survive the rewrite, or the
output cannot be written (one line on standard error names the file and the
reason, such as "Trailing data"); 2 for a usage error.

The layout options map to the keyword arguments of kelvo.dumps; the indent
is 4 spaces as in python -m json.tool (use --compact or --indent 0 for a
single line).
"""


class Failure(Exception):
    """A run that ends with one line on standard error and status 1."""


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
                        type=_nonNegativeInt(MAX_DOUBLE_PRECISION), default=None,
                        help=f"round floats to at most N digits after the point, 0 to "
                             f"{MAX_DOUBLE_PRECISION}; giving it asks for rounding, so floats "
                             f"are no longer checked (default: {MAX_DOUBLE_PRECISION} "
                             f"digits, and a float that would change fails the run)")
    parser.add_argument("--escape-forward-slashes", action="store_true",
                        help="write / as \\/")
    parser.add_argument("--encode-html-chars", action="store_true",
                        help="write <, > and & as \\u003c, \\u003e and \\u0026")
    # Floats are always read exactly now; the option stays so that scripts
    # written for the old default keep working.
    parser.add_argument("--precise-float", action="store_true",
                        help="read floats exactly; this is the default, and the option is "
                             "kept for old scripts")
    parser.add_argument("--version", action="version", version=f"kelvo {kelvo.__version__}")
    return parser


def _oneLine(error):
    text = str(error) or type(error).__name__
    return " ".join(text.split("\n"))


def _readInput(name):
    # Bytes go to the decoder as they are: it checks the UTF-8 itself, and a
    # bytes argument spares the copy that a str needs.
    if name == "-":
        if sys.stdin is None:
            raise Failure(f"{STDIN_NAME}: standard input is closed")
        try:
            return STDIN_NAME, sys.stdin.buffer.read()
        except OSError as error:
            raise Failure(f"{STDIN_NAME}: can't read: {error.strerror or error}") from None
    try:
        with open(name, "rb") as handle:
            return name, handle.read()
    except OSError as error:
        raise Failure(f"can't read '{name}': {error.strerror or error}") from None


def _decode(name, data):
    for mark, description in BYTE_ORDER_MARKS:
        if data.startswith(mark):
            raise Failure(f"{name}: the text starts with {description}, which JSON text "
                          f"must not have; remove it and run again")
    try:
        # The caller drops the bytes right after this call: only the
        # decoded values stay for the encoding.
        return kelvo.loads(data, precise_float=True)
    except (ValueError, TypeError, RecursionError) as error:
        raise Failure(f"{name}: {_oneLine(error)}") from None


def _children(value):
    # A dict gives its members, so that keys are checked too.
    return iter(value.items()) if type(value) is dict else iter(value)


def _pathOf(value, target):
    """Path ($.a[3]) of the first place in document order that holds target."""
    if value is target:
        return "$"
    stack = [("$", _steps(value))]
    while stack:
        path, steps = stack[-1]
        for step, child in steps:
            if child is target:
                return path + step
            if type(child) is list or type(child) is dict:
                stack.append((path + step, _steps(child)))
                break
        else:
            stack.pop()
    raise AssertionError("value not found in its own document")


def _steps(container):
    # A member gives its key first, then its value, both at the key's path.
    if type(container) is dict:
        for key, child in container.items():
            step = _member(key)
            yield step, key
            yield step, child
    else:
        for position, child in enumerate(container):
            yield f"[{position}]", child


def _member(key):
    if key.isidentifier() and key.isascii():
        return "." + key
    try:
        return "[" + kelvo.dumps(key) + "]"
    except UnicodeError:
        return "[" + ascii(key) + "]"


def _sameDouble(a, b):
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


class Survey:
    """One walk over a decoded tree before anything is written.

    It fails on what the encoder would refuse (a str with a lone surrogate)
    and, when precision is given, on the first float that the text would not
    give back. It also notes the number of values under every container
    holding more than SMALL, which tells the writer where to cut.
    """

    SMALL = 256

    def __init__(self, name, value, precision):
        self.name = name
        self.value = value
        self.precision = precision
        self.sizes = {}
        self._floats = []

    def run(self):
        value = self.value
        kind = type(value)
        if kind is not list and kind is not dict:
            self._scalar(value)
        else:
            self._walk(value)
        if self._floats:
            self._checkFloats()
        return self

    def _scalar(self, value):
        if type(value) is str:
            if not value.isascii():
                self._checkText(value)
        elif type(value) is float and self.precision is not None:
            self._floats.append(value)

    def _walk(self, root):
        sizes = self.sizes
        small = self.SMALL
        checkFloats = self.precision is not None
        floats = self._floats
        count = 1
        # Each entry: the children still to see, the container, and the
        # count of values when it was entered.
        stack = [(_children(root), root, count)]
        while stack:
            for child in stack[-1][0]:
                count += 1
                kind = type(child)
                if kind is tuple:
                    key, child = child
                    if not key.isascii():
                        self._checkText(key)
                    kind = type(child)
                if kind is float:
                    if checkFloats:
                        floats.append(child)
                        if len(floats) == CHECK_FLOATS:
                            self._checkFloats()
                            floats = self._floats
                elif kind is str:
                    if not child.isascii():
                        self._checkText(child)
                elif kind is list or kind is dict:
                    stack.append((_children(child), child, count))
                    break
            else:
                _, container, entered = stack.pop()
                size = count - entered + 1
                if size > small:
                    sizes[id(container)] = size

    def sizeBound(self, value):
        """The number of values in value's tree, or a bound of it."""
        kind = type(value)
        if kind is not list and kind is not dict:
            return 1
        return self.sizes.get(id(value), self.SMALL)

    def _checkText(self, text):
        try:
            text.encode("utf-8")
        except UnicodeEncodeError as error:
            path = _pathOf(self.value, text)
            raise Failure(f"{self.name}: {path}: {_oneLine(error)}; nothing was written") \
                from None

    def _checkFloats(self):
        chunk = self._floats
        back = kelvo.loads(kelvo.dumps(chunk, double_precision=self.precision),
                           precise_float=True)
        # A zero's sign does not show in ==.
        if back != chunk or 0.0 in chunk:
            for number, reread in zip(chunk, back):
                if not _sameDouble(number, reread):
                    path = _pathOf(self.value, number)
                    text = kelvo.dumps(number, double_precision=self.precision)
                    raise Failure(
                        f"{self.name}: {path}: the float {number!r} would be written as "
                        f"{text}, which reads back as {float(text)!r}; nothing was written "
                        f"(pass --double-precision N to allow rounding)")
        self._floats = []


class PieceWriter:
    """Writes a decoded tree as the same text as one dumps call, in pieces.

    Containers too large for one piece are opened and closed here; their
    children go to dumps in batches, whose text is moved to the right depth.
    The encoder escapes every newline inside strings, so each newline in its
    text is layout, and a blank line is the inside of an empty container,
    which takes no indentation.
    """

    def __init__(self, put, options, survey, pieceValues=PIECE_VALUES):
        self.put = put
        self.options = options
        self.indent = options["indent"]
        self.survey = survey
        self.pieceValues = pieceValues

    def write(self, value):
        self._value(value, 0)

    def _encode(self, value, level):
        text = kelvo.dumps(value, **self.options)
        if self.indent and level:
            pad = " " * (self.indent * level)
            text = text.replace("\n", "\n" + pad).replace("\n" + pad + "\n", "\n\n")
        return text

    def _value(self, value, level):
        # An empty container has its own layout: dumps writes it.
        if self.survey.sizeBound(value) <= self.pieceValues or not value:
            self.put(self._encode(value, level))
            return
        isDict = type(value) is dict
        if isDict:
            keys = sorted(value) if self.options["sort_keys"] else value
            children = ((key, value[key]) for key in keys)
        else:
            children = ((None, child) for child in value)
        self.put("{" if isDict else "[")
        opening = "\n" + " " * (self.indent * (level + 1)) if self.indent else ""
        closing = "\n" + " " * (self.indent * level) if self.indent else ""
        batch = {} if isDict else []
        batchSize = 0
        first = True

        def flush():
            nonlocal batch, batchSize, first
            text = self._encode(batch, level)
            # Without its brackets and the closing line: the members as they
            # stand inside this container.
            inner = text[1:len(text) - 1 - len(closing)]
            if not first:
                self.put(",")
            self.put(inner)
            first = False
            batch = {} if isDict else []
            batchSize = 0

        for key, child in children:
            size = self.survey.sizeBound(child)
            if size <= self.pieceValues or not child:
                if isDict:
                    batch[key] = child
                else:
                    batch.append(child)
                batchSize += size
                if batchSize >= self.pieceValues:
                    flush()
                continue
            if batch:
                flush()
            if not first:
                self.put(",")
            self.put(opening)
            if isDict:
                self.put(kelvo.dumps(key, **self.options) + ":")
            self._value(child, level + 1)
            first = False
        if batch:
            flush()
        self.put(closing + ("}" if isDict else "]"))


class _Output:
    """UTF-8 text to a binary stream, in chunks, so no copy of the whole."""

    def __init__(self, stream):
        self.stream = stream

    def put(self, text):
        write = self.stream.write
        for start in range(0, len(text), WRITE_CHUNK):
            data = text[start:start + WRITE_CHUNK].encode("utf-8")
            # Under python -u this is the raw file, whose write may take
            # only part of the data: go on until it all went out.
            view = memoryview(data)
            while view:
                view = view[write(view):]


def _writeDocument(stream, value, options, survey):
    output = _Output(stream)
    PieceWriter(output.put, options, survey).write(value)
    output.put("\n")
    stream.flush()


def _silenceStdout():
    # Send the interpreter's final flush of what is left in the buffer to
    # nowhere, so that it does not fail a second time at exit.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def _writeStdout(value, options, survey):
    if sys.stdout is None:
        raise Failure(f"{STDOUT_NAME}: standard output is closed")
    try:
        _writeDocument(sys.stdout.buffer, value, options, survey)
    except BrokenPipeError:
        # The reader went away (| head): nothing to tell it.
        _silenceStdout()
        raise Failure(None) from None
    except OSError as error:
        _silenceStdout()
        raise Failure(f"{STDOUT_NAME}: can't write: {error.strerror or error}") from None


def _writeFile(name, value, options, survey):
    # Write next to the real file (through a symbolic link), so that the
    # rename stays within one file system and replaces what the name shows.
    target = os.path.realpath(name)
    folder = os.path.dirname(target)
    try:
        mode = os.stat(target).st_mode & 0o7777
        # The rename would replace a file that may not be written to.
        if not os.access(target, os.W_OK):
            raise PermissionError(13, os.strerror(13))
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    except OSError as error:
        raise Failure(f"can't write '{name}': {error.strerror or error}") from None
    descriptor, temporary = _createTemporary(name, target)
    try:
        with open(descriptor, "wb") as handle:
            _writeDocument(handle, value, options, survey)
            os.fsync(handle.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except OSError as error:
        _remove(temporary)
        raise Failure(f"can't write '{name}': {error.strerror or error}; "
                      f"it is unchanged") from None
    except BaseException:
        _remove(temporary)
        raise


def _createTemporary(name, target):
    # A new file of our own next to the target (tempfile would do, but its
    # imports cost memory that the peak of a large run would carry).
    folder, base = os.path.split(target)
    for _ in range(100):
        path = os.path.join(folder, f".{base}.{os.urandom(4).hex()}.tmp")
        try:
            return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), path
        except FileExistsError:
            continue
        except OSError as error:
            raise Failure(f"can't write '{name}': {error.strerror or error}") from None
    raise Failure(f"can't write '{name}': no free name for a temporary file")


def _remove(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def _encodeOptions(args):
    return dict(
        ensure_ascii=args.ensure_ascii,
        double_precision=(MAX_DOUBLE_PRECISION if args.double_precision is None
                          else args.double_precision),
        encode_html_chars=args.encode_html_chars,
        escape_forward_slashes=args.escape_forward_slashes,
        sort_keys=args.sort_keys,
        indent=args.indent,
    )


def _run(args):
    name, data = _readInput(args.infile)
    value = _decode(name, data)
    del data
    options = _encodeOptions(args)
    survey = Survey(name, value, options["double_precision"] if args.double_precision is None
                    else None).run()
    try:
        if args.outfile is None or args.outfile == "-":
            _writeStdout(value, options, survey)
        else:
            _writeFile(args.outfile, value, options, survey)
    except (OverflowError, UnicodeError, TypeError, ValueError) as error:
        # What decodes need not encode: a lone low surrogate escape decodes
        # to a str that has no UTF-8 form.
        raise Failure(f"{name}: {_oneLine(error)}") from None


def _report(message):
    if message and sys.stderr is not None:
        try:
            print(message, file=sys.stderr, flush=True)
        except OSError:
            pass


def main(argv=None):
    # The writer recurses once per nesting level of the large containers,
    # and a decoded document has up to 1024 of them.
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 1024 + 200))
    parser = buildParser()
    args = parser.parse_args(argv)
    try:
        _run(args)
    except Failure as failure:
        _report(failure.args[0])
        return 1
    except MemoryError:
        _report(f"{'<stdin>' if args.infile == '-' else args.infile}: out of memory")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
