// Encoder engine micro-benchmarks: the two escapers on texts of different
// kinds, the double writer, and whole trees through the record walk over a
// fake adapter that only reads an array of nodes. Bytes/s counts input
// bytes for the escapers and output bytes for the walks; doubles/s counts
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

// ------------------------------------------------------------ Record walk

// A tree as a flat array, a container's children side by side: the fake
// adapter only reads it and allocates nothing, so a walk's time is the
// engine's and the callbacks' calls.
struct Node {
    JsonType type = JsonType::Null;
    std::int64_t integer = 0;
    double number = 0.0;
    const char* text = nullptr;  // Utf8
    std::uint64_t length = 0;
    const char* key = nullptr;   // as a member of an object
    std::uint64_t keyLength = 0;
    std::uint32_t first = 0;     // containers: the first child's index
    std::uint32_t count = 0;     // containers: how many
};

const std::vector<Node>* walked = nullptr;

// A value is its node; the context's state counts the children given.
const Node* nodeOf(JsonValue v) { return static_cast<const Node*>(v); }
void classify(JsonValue v, ValueContext* c, JsonEncoder*) {
    c->type = nodeOf(v)->type;
    c->state = nullptr;
}
void finishValue(JsonValue, ValueContext*) {}
const char* stringOf(JsonValue v, ValueContext*, std::uint64_t* length) {
    *length = nodeOf(v)->length;
    return nodeOf(v)->text;
}
std::int64_t int64Of(JsonValue v, ValueContext*) { return nodeOf(v)->integer; }
std::uint64_t uint64Of(JsonValue v, ValueContext*) { return static_cast<std::uint64_t>(nodeOf(v)->integer); }
std::int32_t int32Of(JsonValue v, ValueContext*) { return static_cast<std::int32_t>(nodeOf(v)->integer); }
double doubleOf(JsonValue v, ValueContext*) { return nodeOf(v)->number; }
int nextChild(JsonValue v, ValueContext* c) {
    const auto given = reinterpret_cast<std::uintptr_t>(c->state);
    if (given >= nodeOf(v)->count) return 0;
    c->state = reinterpret_cast<void*>(given + 1);
    return 1;
}
void endChildren(JsonValue, ValueContext*) {}
const Node& currentChild(JsonValue v, ValueContext* c) {
    return (*walked)[nodeOf(v)->first + reinterpret_cast<std::uintptr_t>(c->state) - 1];
}
JsonValue childValue(JsonValue v, ValueContext* c) { return const_cast<Node*>(&currentChild(v, c)); }
const char* childName(JsonValue v, ValueContext* c, std::uint64_t* length) {
    const Node& child = currentChild(v, c);
    *length = child.keyLength;
    return child.key;
}

struct Tree {
    std::vector<Node> nodes;
    std::vector<std::string> texts;  // what the nodes point to
};

Node textNode(const char* text) {
    Node n;
    n.type = JsonType::Utf8;
    n.text = text;
    n.length = std::strlen(text);
    return n;
}

void setKey(Node& n, const char* key) {
    n.key = key;
    n.keyLength = std::strlen(key);
}

// 10^4 rows of a database table: ten members of every scalar kind.
Tree rowsTree() {
    constexpr int rows = 10000;
    static const char* const keys[10] = {"id",      "name",  "email",   "active", "score",
                                         "created", "ratio", "comment", "parent", "tags"};
    Tree t;
    t.texts.reserve(rows);
    t.nodes.resize(1 + rows);
    t.nodes[0].type = JsonType::Array;
    t.nodes[0].first = 1;
    t.nodes[0].count = rows;
    std::mt19937 random(5);
    for (int r = 0; r < rows; ++r) {
        t.nodes[1 + r].type = JsonType::Object;
        t.nodes[1 + r].first = static_cast<std::uint32_t>(t.nodes.size());
        t.nodes[1 + r].count = 10;
        t.texts.push_back("user" + std::to_string(r) + "@example.com");
        Node m[10];
        m[0].type = JsonType::Long;
        m[0].integer = r;
        m[1] = textNode(r % 2 ? "Ada Lovelace" : "Grace Hopper");
        m[2] = textNode(t.texts.back().c_str());
        m[3].type = r % 3 ? JsonType::True : JsonType::False;
        m[4].type = JsonType::Double;
        m[4].number = static_cast<double>(random() % 100000) / 100.0;
        m[5].type = JsonType::Long;
        m[5].integer = 1700000000 + r;
        m[6].type = JsonType::Double;
        m[6].number = r / 7.0;
        m[7] = textNode("a \"quoted\" remark\n");
        m[8].type = JsonType::Null;
        m[9].type = JsonType::Array;  // empty
        for (int k = 0; k < 10; ++k) {
            setKey(m[k], keys[k]);
            t.nodes.push_back(m[k]);
        }
    }
    return t;
}

// 10^5 doubles of the kinds found in data.
Tree doublesTree() {
    Tree t;
    const std::vector<double> numbers = mixedDoubles();
    t.nodes.resize(1);
    t.nodes[0].type = JsonType::Array;
    t.nodes[0].first = 1;
    for (int i = 0; i < 100000; ++i) {
        Node n;
        n.type = JsonType::Double;
        n.number = numbers[i % numbers.size()] + i;
        t.nodes.push_back(n);
    }
    t.nodes[0].count = static_cast<std::uint32_t>(t.nodes.size() - 1);
    return t;
}

// 10^4 strings of prose, of Cyrillic and of escape-heavy text.
Tree stringsTree() {
    Tree t;
    t.nodes.resize(1);
    t.nodes[0].type = JsonType::Array;
    t.nodes[0].first = 1;
    const std::string* sources[3] = {&asciiText(), &utf8Text(), &escapeHeavyText()};
    t.texts.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
        const std::string& source = *sources[i % 3];
        // Cut at character boundaries, so that the ASCII escaper takes
        // every piece.
        auto boundary = [&](std::size_t at) {
            while (at < source.size() && (static_cast<unsigned char>(source[at]) & 0xC0) == 0x80) ++at;
            return at;
        };
        const std::size_t begin = boundary((i * 37) % 4096), end = boundary(begin + 20 + i % 200);
        t.texts.push_back(source.substr(begin, end - begin));
        t.nodes.push_back(textNode(t.texts.back().c_str()));
    }
    t.nodes[0].count = static_cast<std::uint32_t>(t.nodes.size() - 1);
    return t;
}

// 900 levels of nesting, arrays and objects in turn, around an integer.
Tree deepTree() {
    Tree t;
    constexpr int levels = 900;
    t.nodes.resize(levels + 1);
    for (int i = 0; i < levels; ++i) {
        Node& n = t.nodes[i];
        n.type = i % 2 ? JsonType::Object : JsonType::Array;
        n.first = static_cast<std::uint32_t>(i + 1);
        n.count = 1;
        if (i > 0 && t.nodes[i - 1].type == JsonType::Object) setKey(n, "k");
    }
    t.nodes[levels].type = JsonType::Long;
    t.nodes[levels].integer = 42;
    if (t.nodes[levels - 1].type == JsonType::Object) setKey(t.nodes[levels], "k");
    return t;
}

const Tree& treeOf(int which) {
    static const Tree trees[4] = {rowsTree(), doublesTree(), stringsTree(), deepTree()};
    return trees[which];
}

// One tree through encodeToBuffer per iteration, into a caller's area of
// 64 KiB as the module passes, the block released each time.
void recordWalk(benchmark::State& state) {
    const Tree& tree = treeOf(static_cast<int>(state.range(0)));
    walked = &tree.nodes;
    JsonEncoder e{};
    e.classify = classify;
    e.finishValue = finishValue;
    e.stringOf = stringOf;
    e.int64Of = int64Of;
    e.uint64Of = uint64Of;
    e.int32Of = int32Of;
    e.doubleOf = doubleOf;
    e.nextChild = nextChild;
    e.endChildren = endChildren;
    e.childValue = childValue;
    e.childName = childName;
    e.ensureAscii = static_cast<std::int32_t>(state.range(1));
    e.indent = static_cast<std::int32_t>(state.range(2));
    e.doublePrecision = 10;
    std::vector<char> area(65536);
    std::size_t length = 0;
    for (auto _ : state) {
        char* text = encodeToBuffer(const_cast<Node*>(&tree.nodes[0]), &e, area.data(), area.size());
        if (text == nullptr) {
            state.SkipWithError(e.errorMessage ? e.errorMessage : "no text");
            break;
        }
        length = static_cast<std::size_t>(e.cursor - e.bufferBegin) - 1;
        benchmark::DoNotOptimize(text);
        if (e.ownsBuffer) e.freeBlock(e.bufferBegin);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
    state.counters["text_bytes"] = static_cast<double>(length);
}
// Trees: 0 rows, 1 doubles, 2 strings, 3 deep; then ensureAscii, indent.
BENCHMARK(recordWalk)
    ->ArgNames({"tree", "ascii", "indent"})
    ->Args({0, 1, 0})
    ->Args({0, 0, 0})
    ->Args({0, 1, 2})
    ->Args({1, 1, 0})
    ->Args({2, 1, 0})
    ->Args({2, 0, 0})
    ->Args({3, 1, 0})
    ->Args({3, 1, 2});

}  // namespace

BENCHMARK_MAIN();
