"""Command-line front of kelvo: reformat JSON without changing its values.

Reads one JSON document (or, with --json-lines, one per line) from a file or
standard input, decodes it with kelvo.loads and writes it again with
kelvo.dumps, to standard output or to a file. Run it as ``kelvo`` (the
console script) or ``python -m kelvo_cli``.
"""

import argparse
import errno
import math
import os
import re
import signal
import stat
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
# Text handed to one write call, in characters.
WRITE_CHUNK = 1 << 20
# Small pieces (the documents of short lines) are joined up to this many
# characters before they are written.
JOIN_CHUNK = 1 << 16
# Above this, a float rounded by --double-precision may be written as a
# number beyond the largest double, so its text is looked at.
NEAR_DOUBLE_MAX = 1e308

BYTE_ORDER_MARKS = [
    (b"\xef\xbb\xbf", "a UTF-8 byte order mark (EF BB BF)"),
    (b"\xff\xfe", "a UTF-16 byte order mark (FF FE)"),
    (b"\xfe\xff", "a UTF-16 byte order mark (FE FF)"),
]

DESCRIPTION = """\
Decode one JSON document and write it again, indented, sorted or escaped as
asked. With no INFILE, or with INFILE '-', the text is read from standard
input; with no OUTFILE, or with OUTFILE '-', it goes to standard output.

Values are not changed behind your back: floats are read exactly and written
as the shortest text that reads back as the same double, which is the text
Python's repr gives (1E2 becomes 100.0, 0.50 becomes 0.5, -0.0 stays -0.0).
Passing --double-precision asks for rounding: floats are then written with
at most N digits after the point in kelvo's number format.

A regular OUTFILE is replaced only after the whole text has been written to a
new file next to it, so it may be the same file as INFILE, and a failed run
(a full disk, a file-size limit, a signal) leaves it as it was. Any other
OUTFILE (a device, a FIFO, /dev/stdout) is written in place.

The text is read the way kelvo reads it, which is lenient: a lone minus sign,
'007', '1.', {"a":1,} and raw control characters inside strings are
accepted. This tool reformats JSON; it is no strict validator.
"""

EPILOG = """\
Exit status: 0 on success; 1 when the input cannot be read, is not JSON as
kelvo reads it (an integer beyond 64 bits or a number beyond the range of a
double among others), or the output cannot be written: one line on standard
error names the file, the line and column where the text is wrong, and the
reason, such as "Trailing data". 2 for a usage error; 130 when interrupted
by Ctrl-C. Other signals end the tool as they end any program, after
removing the new file of an unfinished rewrite.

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
    layout.add_argument("--tab", dest="layout", action="store_const", const="tab",
                        help="indent nested values by one tab per level")
    layout.add_argument("--no-indent", dest="layout", action="store_const", const="line",
                        help="write everything on one line, with a space after each ',' "
                             "and ':'")
    layout.add_argument("--compact", dest="indent", action="store_const", const=0,
                        help="write everything on one line, with no spaces: like "
                             "--indent 0")
    parser.add_argument("--json-lines", action="store_true",
                        help="read one document per line and write each one as the other "
                             "options say; with --compact or --no-indent the output is "
                             "JSON Lines too")
    parser.add_argument("--sort-keys", action="store_true",
                        help="sort the members of every object by key")
    parser.add_argument("--no-ensure-ascii", dest="ensure_ascii", action="store_false",
                        help="write non-ASCII characters as UTF-8 instead of \\u escapes")
    parser.add_argument("--double-precision", metavar="N",
                        type=_nonNegativeInt(MAX_DOUBLE_PRECISION), default=None,
                        help=f"round floats to at most N digits after the point, 0 to "
                             f"{MAX_DOUBLE_PRECISION}; giving it asks for rounding (default: "
                             f"every float written exactly, as repr writes it)")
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


# Bytes that continue a UTF-8 sequence: a column counts the others.
_CONTINUATION_BYTES = bytes(range(0x80, 0xC0))


def _position(data, offset):
    """Line and column, from 1 and in characters, of the byte at offset."""
    start = data.rfind(b"\n", 0, offset) + 1
    line = data.count(b"\n", 0, start) + 1
    column = 1
    # In slices: a minified document is one line of any length.
    for piece in range(start, offset, WRITE_CHUNK):
        column += len(data[piece:min(piece + WRITE_CHUNK, offset)]
                      .translate(None, _CONTINUATION_BYTES))
    return line, column


def _checkByteOrderMark(name, data):
    for mark, description in BYTE_ORDER_MARKS:
        if data.startswith(mark):
            raise Failure(f"{name}: the text starts with {description}, which JSON text "
                          f"must not have; remove it and run again")


def _decode(name, data, firstLine=1):
    try:
        return kelvo.loads(data, precise_float=True)
    except (ValueError, TypeError, RecursionError) as error:
        offset = getattr(error, "pos", None)
        if type(offset) is int and 0 <= offset <= len(data):
            line, column = _position(data, offset)
            where = f"line {firstLine + line - 1}, column {column}: "
        else:
            where = ""
        raise Failure(f"{name}: {where}{_oneLine(error)}") from None


def _decodeDocument(name, data):
    _checkByteOrderMark(name, data)
    # The caller drops the bytes right after this call: only the decoded
    # values stay for the encoding.
    return [_decode(name, data)]


def _decodeLines(name, data):
    """The value of every line; a blank line is an error, as in json.tool."""
    _checkByteOrderMark(name, data)
    documents = []
    start = 0
    while start < len(data):
        end = data.find(b"\n", start)
        if end < 0:
            end = len(data)
        documents.append(_decode(name, data[start:end], len(documents) + 1))
        start = end + 1
    return documents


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


class Survey:
    """One walk over a decoded tree before anything is written.

    It fails on what the encoder would refuse (a str with a lone surrogate)
    and, when floats are rounded to a precision, on one whose rounded text
    would be beyond the range of a double. It also notes the number of
    values under every container holding more than SMALL, which tells the
    writer where to cut. One survey serves every document of a run: the
    documents all stay alive until they are written, so the ids of their
    containers differ.
    """

    SMALL = 256

    def __init__(self, precision):
        self.precision = precision
        self.sizes = {}
        self.where = self.value = None

    def run(self, where, value):
        """Looks at value, which where (a file name, a line) names in messages."""
        self.where = where
        self.value = value
        kind = type(value)
        if kind is not list and kind is not dict:
            self._scalar(value)
        else:
            self._walk(value)
        self.where = self.value = None
        return self

    def _scalar(self, value):
        if type(value) is str:
            if not value.isascii():
                self._checkText(value)
        elif type(value) is float and self.precision is not None:
            self._checkFloat(value)

    def _walk(self, root):
        sizes = self.sizes
        small = self.SMALL
        # Written exactly, every float has a text; rounded, one near the
        # largest double may round beyond it.
        limit = math.inf if self.precision is None else NEAR_DOUBLE_MAX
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
                    if not -limit <= child <= limit:
                        self._checkFloat(child)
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
            raise Failure(f"{self.where}: {path}: {_oneLine(error)}; nothing was written") \
                from None

    def _checkFloat(self, number):
        text = kelvo.dumps(number, double_precision=self.precision)
        # float() reads a text beyond the range as an infinity.
        if math.isinf(float(text)):
            path = _pathOf(self.value, number)
            raise Failure(
                f"{self.where}: {path}: the float {number!r} would be written as {text}, "
                f"which is beyond the range of a double; nothing was written (leave out "
                f"--double-precision to write every float exactly)")


class PieceWriter:
    """Writes a decoded tree as the same text as one dumps call, in pieces.

    Containers too large for one piece are opened and closed here; their
    children go to dumps in batches, whose text is moved to the right depth.
    The encoder escapes every newline inside strings, so each newline in its
    text is layout, and a blank line is the inside of an empty container,
    which takes no indentation. Every piece handed to put holds whole
    tokens and whole line starts, which the layout filters rely on.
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


# Indented text has spaces only at line starts and inside strings.
_LINE_START = re.compile(r"\n +")
# A string of the encoder's output, whose quotes inside are all escaped.
_STRING = re.compile(r'("[^"\\]*(?:\\.[^"\\]*)*")')


def _tabs(text):
    # Written with an indent of 1: one space per level.
    return _LINE_START.sub(lambda match: "\n" + "\t" * (len(match.group()) - 1), text)


def _spaced(text):
    # Written compact; json.tool's line has ", " and ": " between items.
    parts = _STRING.split(text)
    for index in range(0, len(parts), 2):
        parts[index] = parts[index].replace(",", ", ").replace(":", ": ")
    return "".join(parts)


LAYOUT_FILTERS = {"tab": _tabs, "line": _spaced}


class _Output:
    """UTF-8 text to a binary stream, in chunks, so no copy of the whole."""

    def __init__(self, stream):
        self.stream = stream
        self.pending = []
        self.size = 0

    def put(self, text):
        if len(text) >= JOIN_CHUNK:
            self.flush()
            self._write(text)
            return
        self.pending.append(text)
        self.size += len(text)
        if self.size >= JOIN_CHUNK:
            self.flush()

    def flush(self):
        if self.pending:
            text = "".join(self.pending)
            self.pending = []
            self.size = 0
            self._write(text)

    def _write(self, text):
        write = self.stream.write
        for start in range(0, len(text), WRITE_CHUNK):
            data = text[start:start + WRITE_CHUNK].encode("utf-8")
            # A raw file (python -u, a device) may take only part of the
            # data: go on until it all went out.
            view = memoryview(data)
            while view:
                view = view[write(view):]


def _writeDocuments(stream, documents, survey, options, layout):
    output = _Output(stream)
    put = output.put
    layoutFilter = LAYOUT_FILTERS.get(layout)
    if layoutFilter is not None:
        def put(text):
            output.put(layoutFilter(text))
    writer = PieceWriter(put, options, survey)
    for value in documents:
        writer.write(value)
        output.put("\n")
    output.flush()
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


def _writeStdout(write):
    if sys.stdout is None:
        raise Failure(f"{STDOUT_NAME}: standard output is closed")
    try:
        write(sys.stdout.buffer)
    except BrokenPipeError:
        # The reader went away (| head): nothing to tell it.
        _silenceStdout()
        raise Failure(None) from None
    except OSError as error:
        _silenceStdout()
        raise Failure(f"{STDOUT_NAME}: can't write: {error.strerror or error}") from None


def _descriptorOf(name):
    """The descriptor that name (/dev/stdout, /dev/fd/3, a link to one) opens."""
    # Where such a name ends: a descriptor of this very process.
    folders = re.compile(r"/dev/fd|/proc/(?:self|%d)(?:/task/\d+)?/fd" % os.getpid())
    path = os.path.abspath(name)
    for _ in range(40):
        folder, base = os.path.split(path)
        folder = os.path.realpath(folder)
        if base.isdigit() and folders.fullmatch(folder):
            return int(base)
        try:
            link = os.readlink(path)
        except OSError:
            return None
        path = os.path.normpath(os.path.join(folder, link))
    return None


def _writeDescriptor(name, descriptor, write):
    # What the descriptor holds (a pipe, a terminal, a file opened for
    # appending) is written as it stands, as standard output is.
    try:
        stream = open(os.dup(descriptor), "wb", buffering=0)
    except OSError as error:
        raise Failure(f"can't write '{name}': {error.strerror or error}") from None
    with stream:
        try:
            write(stream)
        except BrokenPipeError:
            raise Failure(None) from None
        except OSError as error:
            raise Failure(f"can't write '{name}': {error.strerror or error}") from None


def _writeInPlace(name, write):
    """Writes into an existing file that is not a regular one; False if it is."""
    try:
        # No O_CREAT: a FIFO or device removed meanwhile is not made a file.
        # Opening a FIFO waits for its reader, as json.tool does.
        descriptor = os.open(name, os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as error:
        raise Failure(f"can't write '{name}': {error.strerror or error}") from None
    if stat.S_ISREG(os.fstat(descriptor).st_mode):
        # Replaced by a regular file since it was looked at.
        os.close(descriptor)
        return False
    with open(descriptor, "wb", buffering=0) as stream:
        try:
            write(stream)
        except OSError as error:
            raise Failure(f"can't write '{name}': {error.strerror or error}") from None
    return True


def _writeOutput(name, write):
    descriptor = _descriptorOf(name)
    if descriptor is not None:
        _writeDescriptor(name, descriptor, write)
        return
    try:
        mode = os.stat(name).st_mode
    except OSError:
        mode = None
    if mode is not None and stat.S_ISDIR(mode):
        raise Failure(f"can't write '{name}': {os.strerror(errno.EISDIR)}")
    # A device, FIFO or socket is written in place: a new file renamed over
    # it would put a regular file where the node was.
    if mode is not None and not stat.S_ISREG(mode) and _writeInPlace(name, write):
        return
    _writeFile(name, write)


def _writeFile(name, write):
    # Write next to the real file (through a symbolic link), so that the
    # rename stays within one file system and replaces what the name shows.
    target = os.path.realpath(name)
    try:
        mode = os.stat(target).st_mode & 0o7777
        # The rename would replace a file that may not be written to.
        if not os.access(target, os.W_OK):
            readOnly = os.statvfs(target).f_flag & os.ST_RDONLY
            code = errno.EROFS if readOnly else errno.EACCES
            raise OSError(code, os.strerror(code))
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    except OSError as error:
        raise Failure(f"can't write '{name}': {error.strerror or error}") from None
    descriptor, temporary = _createTemporary(name, target)
    try:
        with open(descriptor, "wb") as handle:
            write(handle)
            os.fsync(handle.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, target)
        _Rewrite.done()
    except OSError as error:
        _Rewrite.abandon()
        raise Failure(f"can't write '{name}': {error.strerror or error}; "
                      f"it is unchanged") from None
    except BaseException:
        _Rewrite.abandon()
        raise


def _createTemporary(name, target):
    # A new file of our own next to the target (tempfile would do, but its
    # imports cost memory that the peak of a large run would carry).
    folder, base = os.path.split(target)
    for _ in range(100):
        path = os.path.join(folder, f".{base}.{os.urandom(4).hex()}.tmp")
        try:
            # Held off, a signal cannot fall between the file's making and
            # its noting, where its handler would not know of it.
            with _SignalsHeld():
                descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                _Rewrite.begin(path, name)
            return descriptor, path
        except FileExistsError:
            continue
        except OSError as error:
            if error.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
                shown = folder if os.path.islink(name) else os.path.dirname(name) or "."
                raise Failure(
                    f"can't write '{name}': its folder '{shown}' is not writable "
                    f"({error.strerror}); the new text goes to a new file in that folder, "
                    f"which then replaces the old one; it is unchanged") from None
            raise Failure(f"can't write '{name}': {error.strerror or error}") from None
    raise Failure(f"can't write '{name}': no free name for a temporary file")


class _Rewrite:
    """The new file of a rewrite while it is not yet renamed over the old one."""

    temporary = None
    name = None

    @classmethod
    def begin(cls, temporary, name):
        cls.temporary, cls.name = temporary, name

    @classmethod
    def done(cls):
        cls.temporary = cls.name = None

    @classmethod
    def abandon(cls):
        temporary, cls.temporary, cls.name = cls.temporary, None, None
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError:
                pass


# Signals whose default ends the process and that a handler can take. Left
# out: SIGPIPE and SIGXFSZ, which the interpreter ignores so that a write
# fails with an error instead; faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
# SIGABRT, SIGTRAP, SIGSYS), after which no Python code can run; SIGKILL.
ENDING_SIGNALS = [getattr(signal, name) for name in (
    "SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM", "SIGUSR1", "SIGUSR2", "SIGALRM",
    "SIGVTALRM", "SIGPROF", "SIGXCPU", "SIGIO", "SIGPWR", "SIGSTKFLT")
    if hasattr(signal, name)]
if hasattr(signal, "SIGRTMIN"):
    ENDING_SIGNALS += range(signal.SIGRTMIN, signal.SIGRTMAX + 1)


class _SignalsHeld:
    """Holds the ending signals back for a few steps that must not be cut."""

    def __enter__(self):
        self.previous = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)

    def __exit__(self, *exception):
        signal.pthread_sigmask(signal.SIG_SETMASK, self.previous)


def _onSignal(signum, frame):
    name = _Rewrite.name
    _Rewrite.abandon()
    if signum == signal.SIGINT:
        message = "interrupted" + (f"; '{name}' is unchanged" if name is not None else "")
        try:
            os.write(2, message.encode("utf-8", "backslashreplace") + b"\n")
        except OSError:
            pass
        os._exit(130)
    # Ended by the signal itself, so that a shell or a parent sees which.
    signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)


def _takeSignals():
    """Handles every ending signal not ignored; gives back the old handlers."""
    previous = {}
    for signum in ENDING_SIGNALS:
        try:
            handler = signal.getsignal(signum)
            # An ignored signal (nohup, a background job) stays ignored.
            if handler is signal.SIG_DFL or handler is signal.default_int_handler:
                signal.signal(signum, _onSignal)
                previous[signum] = handler
        except (OSError, ValueError):
            continue
    return previous


def _giveBackSignals(previous):
    for signum, handler in previous.items():
        signal.signal(signum, handler)


def _encodeOptions(args):
    options = dict(
        ensure_ascii=args.ensure_ascii,
        encode_html_chars=args.encode_html_chars,
        escape_forward_slashes=args.escape_forward_slashes,
        sort_keys=args.sort_keys,
        # A tab is written as one space per level, then replaced; the line
        # of --no-indent is the compact one with spaces put in.
        indent={"tab": 1, "line": 0}.get(args.layout, args.indent),
    )
    if args.double_precision is None:
        options["exact_floats"] = True
    else:
        options["double_precision"] = args.double_precision
    return options


def _run(args):
    name, data = _readInput(args.infile)
    documents = (_decodeLines if args.json_lines else _decodeDocument)(name, data)
    del data
    options = _encodeOptions(args)
    # Everything is decoded and looked at before any output is opened, so
    # bad input leaves every output as it was.
    survey = Survey(args.double_precision)
    if args.json_lines:
        for number, value in enumerate(documents, 1):
            survey.run(f"{name}: line {number}", value)
    else:
        survey.run(name, documents[0])

    def write(stream):
        _writeDocuments(stream, documents, survey, options, args.layout)

    try:
        if args.outfile is None or args.outfile == "-":
            _writeStdout(write)
        else:
            _writeOutput(args.outfile, write)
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
    previous = _takeSignals()
    try:
        return _main(argv)
    finally:
        _giveBackSignals(previous)


def _main(argv):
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
