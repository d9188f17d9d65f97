"""Address space that loads needs beyond its input, beside the stdlib json's.

Each case runs in a fresh process that builds one document, then finds by
bisection the smallest address-space headroom (RLIMIT_AS above what the
process already maps) under which a library's loads still succeeds. The
decoder's scratch room must follow the strings it meets, not the length of
the document: a long document of blanks or of short strings needs about
nothing beyond its values.

The moderate documents always run; KELVO_STRESS=1 adds documents of a few
hundred MiB.
"""
import os
import subprocess
import sys
import textwrap

import pytest

STRESS = os.environ.get("KELVO_STRESS") == "1"
heavy = pytest.mark.skipif(not STRESS, reason="heavy: set KELVO_STRESS=1")
# A sanitizer runtime maps terabytes of shadow memory: an address-space
# limit tells nothing there.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="address-space limits under a sanitizer runtime")
MIB = 1024 * 1024

CHILD = textwrap.dedent("""
    import gc, json, resource, sys, kelvo

    kind, library, megabytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
    size = megabytes * 1024 * 1024
    lib = kelvo if library == "kelvo" else json
    if kind == "blanks":
        # a few short strings, then the rest of the document is blanks
        text = b'["\\xc3\\xa9", "ab", {"k": "v"}' + b" " * size + b"]"
    elif kind == "short-strings":
        item = '"caf\\u00e9 \\u20ac %d"'
        count = size // len(item % 100000)
        text = ("[" + ",".join(item % (i % 100000) for i in range(count)) + "]").encode()
    elif kind == "long-string":
        # one string of almost the whole document, after a short one
        text = ('["x", "' + "\\u00e9\\u20ac" * (size // 5) + '"]').encode()
    expected = json.loads(text) if megabytes <= 64 else None

    def mapped():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

    _, hard = resource.getrlimit(resource.RLIMIT_AS)

    def succeeds(headroom):
        gc.collect()
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + headroom, hard))
        try:
            result = lib.loads(text)
        except MemoryError:
            return False
        except ValueError as error:
            if str(error) != "Could not reserve memory block":
                raise
            return False
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        if expected is not None:
            assert result == expected
        del result
        return True

    step = 4 * 1024 * 1024
    low, high = 0, step
    while not succeeds(high):
        low, high = high, high * 2
    while high - low > step:
        middle = (low + high) // 2
        if succeeds(middle):
            high = middle
        else:
            low = middle
    print(len(text), high)
""")


def headroom(kind, library, megabytes):
    done = subprocess.run([sys.executable, "-c", CHILD, kind, library, str(megabytes)],
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-3000:]
    document, need = map(int, done.stdout.split())
    print("\n%s %s: document %.0f MiB, needs %.0f MiB of address space beyond it"
          % (kind, library, document / MIB, need / MIB))
    return document, need


def check(kind, megabytes):
    document, need = headroom(kind, "kelvo", megabytes)
    _, reference = headroom(kind, "json", megabytes)
    assert document >= megabytes * MIB
    if kind == "long-string":
        # A string of L bytes may take room for L code points while it is
        # read, beside the finished str.
        assert need <= 6 * document + 16 * MIB
    else:
        # No room in proportion to the text: what the values cost, as they
        # do for json (which also decodes the bytes to a str first).
        assert need <= reference + 16 * MIB
    if kind == "blanks":
        assert need <= 16 * MIB


@pytest.mark.parametrize("kind", ["blanks", "short-strings", "long-string"])
def test_moderate_documents(kind):
    check(kind, 48)


@heavy
@pytest.mark.parametrize("kind", ["blanks", "short-strings", "long-string"])
def test_documents_of_hundreds_of_mib(kind):
    check(kind, 300)
