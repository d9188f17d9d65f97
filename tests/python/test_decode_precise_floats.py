"""precise_float against Python's own exact reading (float(), correctly
rounded as the C library's strtod is): every float of the corpora, and long
numerals whose last digit decides the rounding, bit for bit."""
import json
import struct

import pytest

import kelvo
from conftest import CORPUS_NAMES, read_corpus


def floats_of(value, out):
    if isinstance(value, float):
        out.append(value)
    elif isinstance(value, list):
        for item in value:
            floats_of(item, out)
    elif isinstance(value, dict):
        for item in value.values():
            floats_of(item, out)
    return out


def bits(values):
    return [struct.pack("<d", v) for v in values]


@pytest.mark.parametrize("name", CORPUS_NAMES)
def test_corpus_floats_as_float_reads_them(name):
    text = read_corpus(name)
    expected = floats_of(json.loads(text), [])
    read = floats_of(kelvo.loads(text, precise_float=True), [])
    assert len(read) == len(expected)
    assert bits(read) == bits(expected)


@pytest.mark.parametrize(
    "numeral",
    [
        # 1 + 2^-53 (halfway between 1.0 and the next double) and its neighbours
        "1.00000000000000011102230246251565404236316680908203125",
        "1.00000000000000011102230246251565404236316680908203124",
        "1.000000000000000111022302462515654042363166809082031250000000000001",
        "0." + "0" * 400 + "1e401",
        "-0." + "0" * 30 + "17976931348623158e339",
        "0.000000000000000000000000000000000000000000000000000000002470328229206232720882e-266",
        "2.4703282292062327208828439643411068618252990130716238221279284125033775364e-324",
        "179769313486231580.793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497791e291",
    ],
)
def test_long_numerals(numeral):
    value = kelvo.loads(numeral, precise_float=True)
    assert struct.pack("<d", value) == struct.pack("<d", float(numeral))
