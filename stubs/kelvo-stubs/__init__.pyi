# Type information for the kelvo extension module, which carries none itself.
# The truth-tested options accept any object at run time; they are typed bool
# here because that is what callers mean to pass. With exact_floats true every
# float is written as repr writes it and double_precision has no effect on
# floats.

from typing import Any, Protocol

__version__: str

class _Reader(Protocol):
    # load() calls read() once with no argument; str and bytes both decode.
    def read(self) -> str | bytes: ...

class _Writer(Protocol):
    # dump() calls write() once with the whole text; its result is ignored.
    def write(self, text: str, /) -> object: ...

def encode(
    obj: Any,
    ensure_ascii: bool = True,
    double_precision: int = 10,
    encode_html_chars: bool = False,
    escape_forward_slashes: bool = False,
    sort_keys: bool = False,
    indent: int = 0,
    *,
    exact_floats: bool = False,
) -> str: ...
def dumps(
    obj: Any,
    ensure_ascii: bool = True,
    double_precision: int = 10,
    encode_html_chars: bool = False,
    escape_forward_slashes: bool = False,
    sort_keys: bool = False,
    indent: int = 0,
    *,
    exact_floats: bool = False,
) -> str: ...
def dump(
    obj: Any,
    fp: _Writer,
    /,
    *,
    ensure_ascii: bool = True,
    double_precision: int = 10,
    encode_html_chars: bool = False,
    escape_forward_slashes: bool = False,
    sort_keys: bool = False,
    indent: int = 0,
    exact_floats: bool = False,
) -> None: ...
def decode(obj: str | bytes, precise_float: bool = False) -> Any: ...
def loads(obj: str | bytes, precise_float: bool = False) -> Any: ...
def load(fp: _Reader, /, *, precise_float: bool = False) -> Any: ...
