// Encoder engine micro-benchmarks: the two escapers on texts of different
// kinds, and the double writer. Bytes/s counts input bytes; doubles/s counts
// numbers written.
// Usage: encode_bench [--benchmark_filter=REGEX] (any Google Benchmark flag).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encoder.h"

namespace {

constexpr std::size_t textSize = 64 * 1024;

std::string repeatTo(const std::string& piece, std::size_t size) {
    std::string s;
    while (s.size() + piece.size() <= size) s += piece;
    return s;
}

// Prose with the occasional quote, as in most string values.
const std::string& asciiText() {
    static const std::string s = repeatTo(
        "The quick brown fox jumps over the lazy dog; \"pack my box\" with five dozen liquor jugs. ", textSize);
    return s;
}

// About one byte in four needs an escape.
const std::string& escapeHeavyText() {
    static const std::string s = repeatTo("line\n\t\"quoted\"\\path\\to\x01 end\r\n", textSize);
    return s;
}

// Mostly 2- and 3-byte sequences, some 4-byte ones, little ASCII.
const std::string& utf8Text() {
    static const std::string s = repeatTo(
        "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe4\xb8\x96\xe7\x95\x8c "
        "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf \xf0\x9f\x98\x80 caf\xc3\xa9 ",
        textSize);
    return s;
}

struct Output {
    std::vector<char> buffer;
    JsonEncoder encoder{};
    explicit Output(std::size_t room) : buffer(room) {
        encoder.bufferBegin = buffer.data();
        encoder.bufferEnd = buffer.data() + room;
    }
};

template <bool ascii>
void escapeBench(benchmark::State& state, const std::string& text, bool options) {
    Output out(6 * text.size());
    out.encoder.escapeForwardSlashes = options;
    out.encoder.encodeHtmlChars = options;
    for (auto _ : state) {
        out.encoder.cursor = out.encoder.bufferBegin;
        const int ok = ascii ? escapeAscii(nullptr, &out.encoder, text.data(), text.data() + text.size())
                             : escapeVerbatim(&out.encoder, text.data(), text.data() + text.size());
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.encoder.cursor);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["out/in"] =
        static_cast<double>(out.encoder.cursor - out.encoder.bufferBegin) / static_cast<double>(text.size());
}
void verbatim(benchmark::State& state, const std::string& text, bool options) {
    escapeBench<false>(state, text, options);
}
void ascii(benchmark::State& state, const std::string& text, bool options) {
    escapeBench<true>(state, text, options);
}

// The ceiling: a plain copy of the same bytes.
void BM_Memcpy(benchmark::State& state) {
    const std::string& text = asciiText();
    std::vector<char> out(text.size());
    for (auto _ : state) {
        std::memcpy(out.data(), text.data(), text.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Memcpy);

BENCHMARK_CAPTURE(verbatim, ascii, asciiText(), false);
BENCHMARK_CAPTURE(ascii, ascii, asciiText(), false);
BENCHMARK_CAPTURE(ascii, ascii_slash_html, asciiText(), true);
BENCHMARK_CAPTURE(verbatim, escapes, escapeHeavyText(), false);
BENCHMARK_CAPTURE(ascii, escapes, escapeHeavyText(), false);
BENCHMARK_CAPTURE(verbatim, utf8, utf8Text(), false);
BENCHMARK_CAPTURE(ascii, utf8, utf8Text(), false);

// Numbers of the kind found in data: prices, measurements, ratios.
std::vector<double> mixedDoubles() {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> v;
    for (int i = 0; i < 4096; ++i) {
        switch (i % 4) {
        case 0: v.push_back(static_cast<double>(random() % 100000) / 100.0); break;  // 2 decimals
        case 1: v.push_back(unit(random) * 1000.0 - 500.0); break;
        case 2: v.push_back(unit(random)); break;
        default: v.push_back(static_cast<double>(random() % 1000000)); break;  // whole
        }
    }
    return v;
}

// Map coordinates: longitude and latitude pairs with two or three whole
// digits and all seventeen significant digits, as in GeoJSON, so that
// most fraction digits round away and the text length varies.
std::vector<double> coordinates() {
    std::mt19937_64 random(13);
    std::uniform_real_distribution<double> longitude(-141.0, -52.0), latitude(41.0, 84.0);
    std::vector<double> v;
    for (int i = 0; i < 4096; ++i) v.push_back(i % 2 ? latitude(random) : longitude(random));
    return v;
}

std::vector<double> largeDoubles() {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> exponent(17.0, 300.0);
    std::vector<double> v;
    for (int i = 0; i < 4096; ++i) v.push_back(std::pow(10.0, exponent(random)) * (i % 2 ? -1 : 1));
    return v;
}

void doubleBench(benchmark::State& state, const std::vector<double>& numbers) {
    Output out(64 * numbers.size());
    out.encoder.doublePrecision = static_cast<std::int32_t>(state.range(0));
    for (auto _ : state) {
        out.encoder.cursor = out.encoder.bufferBegin;
        for (double d : numbers) writeDouble(nullptr, &out.encoder, d);
        benchmark::DoNotOptimize(out.encoder.cursor);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * numbers.size()));
}
BENCHMARK_CAPTURE(doubleBench, fixed, mixedDoubles())->Arg(10)->Arg(15)->Arg(3);
BENCHMARK_CAPTURE(doubleBench, coordinates, coordinates())->Arg(10)->Arg(6);

// For scale: the C library's formatting of the same numbers.
void BM_SnprintfFixed(benchmark::State& state) {
    const std::vector<double> numbers = mixedDoubles();
    char text[64];
    for (auto _ : state) {
        for (double d : numbers) benchmark::DoNotOptimize(std::snprintf(text, sizeof text, "%.10f", d));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * numbers.size()));
}
BENCHMARK(BM_SnprintfFixed);
BENCHMARK_CAPTURE(doubleBench, scientific, largeDoubles())->Arg(10);

}  // namespace

BENCHMARK_MAIN();
