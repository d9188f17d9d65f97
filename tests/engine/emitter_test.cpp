// Emitter tests: the emitter driven directly, in each of its forms and
// layouts, against the plain reference writer of tests/fuzz, on written
// and generated call sequences; the record of wide runs and the joins that
// make a str's units of it; growth; the escapers of code units, tier by
// tier.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "emitter.h"
#include "fake_adapter.h"
#include "../fuzz/emitter_programs.h"
#include "../fuzz/reference_writer.h"

namespace {

using emit::Form;
using reference::Call;
using reference::Op;
using reference::Program;
using reference::Text;

const char* formName(Form form) {
    return form == Form::ascii ? "ascii" : form == Form::utf8 ? "utf8" : "units";
}
constexpr Form allForms[] = {Form::ascii, Form::utf8, Form::units};

emit::Allocator testAllocator() { return {TestAllocator::alloc, TestAllocator::realloc, TestAllocator::free}; }

struct Options {
    int indent = 0;
    bool slash = false;
    bool html = false;
    int maxDepth = 0;
    int precision = 10;
    bool exact = false;        // exactFloats
    std::size_t area = 65536;  // the caller's area; 0 for none at all
    std::uint64_t hint = 0;
};

emit::Settings settingsOf(const Options& o) {
    emit::Settings s;
    s.maxDepth = o.maxDepth;
    s.doublePrecision = o.precision;
    s.indent = o.indent;
    s.escapeSlash = o.slash;
    s.escapeHtml = o.html;
    s.exactFloats = o.exact;
    return s;
}

std::string describe(Form form, const Options& o) {
    return std::string(formName(form)) + " indent " + std::to_string(o.indent) + " slash " +
           std::to_string(o.slash) + " html " + std::to_string(o.html) + " maxDepth " + std::to_string(o.maxDepth) +
           " exact " + std::to_string(o.exact) + " area " + std::to_string(o.area);
}

// The emitter behind the members reference::play calls.
template <Form form, bool indented>
struct Live {
    emit::Emitter<form, indented> e;
    Live(const emit::Settings& s, emit::Output& o, emit::WideRuns* r) : e(s, o, r) {}
    bool element() { return e.element(); }
    bool key(const Text& t) { return e.key(t.view()); }
    bool beginArray() { return e.beginArray(); }
    bool beginObject() { return e.beginObject(); }
    bool endArray() { return e.endArray(); }
    bool endObject() { return e.endObject(); }
    bool null() { return e.null(); }
    bool boolean(bool v) { return e.boolean(v); }
    bool integer(std::int64_t v) { return e.integer(v); }
    bool integer(std::uint64_t v) { return e.integer(v); }
    bool number(double v) { return e.number(v); }
    bool string(const Text& t) { return e.string(t.view()); }
    bool nothing() { return e.nothing(); }
    bool emptyArray() { return e.emptyArray(); }
    bool emptyObject() { return e.emptyObject(); }
    bool finish() { return e.finish(); }
};

// The UTF-8 of code units.
template <typename Unit>
std::string utf8Of(const Unit* units, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) reference::appendUtf8(out, units[i]);
    return out;
}

// joinUnitsInPlace as the module calls it: the text at the start of a
// block, the units from `offset` bytes on in the same block, which has room
// for the larger of the two; the units given back as UTF-8.
template <typename Unit>
std::string joinedInPlace(const char* text, std::size_t length, const emit::WideRuns& runs, std::size_t offset) {
    const std::size_t count = length - runs.extraBytes();
    const std::size_t size = offset + std::max(length, count * sizeof(Unit));
    std::unique_ptr<std::uint64_t[]> block(new std::uint64_t[size / 8 + 1]);
    char* bytes = reinterpret_cast<char*>(block.get());
    std::memcpy(bytes, text, length);
    std::vector<emit::WideRuns::Run> scratch(runs.count() + 1);
    Unit* out = reinterpret_cast<Unit*>(bytes + offset);
    emit::joinUnitsInPlace(bytes, length, runs, out, scratch.data());
    return utf8Of(out, count);
}

// Every join of a text with runs and no UTF-8 run, at every width that
// holds it, copied and in place; all must give `want`.
void expectJoinsGive(const char* text, std::size_t length, const emit::WideRuns& runs, const std::string& want,
                     const std::string& where) {
    const std::size_t count = length - runs.extraBytes();
    std::unique_ptr<std::uint32_t[]> u32(new std::uint32_t[count + 1]);
    emit::joinUnits(text, length, runs, u32.get());
    EXPECT_EQ(utf8Of(u32.get(), count), want) << where;
    for (std::size_t offset : {0, 16, 24, 40}) {
        EXPECT_EQ(joinedInPlace<std::uint32_t>(text, length, runs, offset), want) << where << " offset " << offset;
    }
    if (runs.widest() <= 2) {
        std::unique_ptr<std::uint16_t[]> u16(new std::uint16_t[count + 1]);
        emit::joinUnits(text, length, runs, u16.get());
        EXPECT_EQ(utf8Of(u16.get(), count), want) << where;
        for (std::size_t offset : {0, 16, 24}) {
            EXPECT_EQ(joinedInPlace<std::uint16_t>(text, length, runs, offset), want) << where << " offset " << offset;
        }
    }
    if (runs.widest() == 0) {
        std::unique_ptr<std::uint8_t[]> u8(new std::uint8_t[count + 1]);
        emit::joinUnits(text, length, runs, u8.get());
        EXPECT_EQ(utf8Of(u8.get(), count), want) << where;
        for (std::size_t offset : {0, 16}) {
            EXPECT_EQ(joinedInPlace<std::uint8_t>(text, length, runs, offset), want) << where << " offset " << offset;
        }
    }
}

struct Result {
    std::size_t done = 0;  // calls that returned true
    bool finished = false;
    std::string message;
    bool refused = false;
    std::string raw;   // the bytes written, begin to cursor
    std::string text;  // the same as UTF-8: in the units form joined from the runs
    emit::TextFacts facts;
    bool hasUtf8 = false;
    unsigned widest = 0;
    bool owns = false;
    std::uint64_t capacity = 0;
    std::size_t allocations = 0;
};

// Plays the program on one emitter into a fresh caller area of exactly
// o.area bytes (so that a byte written past it shows under ASan), and
// releases every block, checking that none is left.
template <Form form, bool indented>
Result runAs(const Program& program, const Options& o) {
    std::unique_ptr<char[]> area(o.area ? new char[o.area] : nullptr);
    emit::Output out;
    out.allocator = testAllocator();
    out.sizeHint = o.hint;
    out.begin = out.cursor = area.get();
    out.end = area.get() + o.area;
    Result r;
    const int callsBefore = TestAllocator::calls;
    {
        emit::WideRuns runs(testAllocator());
        {
            Live<form, indented> live(settingsOf(o), out, &runs);
            r.done = reference::play(program, live, &r.finished);
            r.message = live.e.message() ? live.e.message() : "";
            r.refused = live.e.refusedText();
            r.facts = live.e.facts();
            EXPECT_EQ(live.e.failed(), !r.message.empty());
        }
        // The emitter's end gave the cursor back to the output.
        EXPECT_TRUE(out.begin <= out.cursor && out.cursor <= out.end);
        r.raw.assign(out.begin, out.cursor);
        if (r.finished) {
            EXPECT_EQ(*out.cursor, '\0');
        }
        r.hasUtf8 = runs.hasUtf8();
        r.widest = runs.widest();
        if (form != Form::units) {
            EXPECT_TRUE(runs.empty());
            r.text = r.raw;
        } else if (r.finished) {
            const std::size_t length = r.raw.size();
            std::unique_ptr<char[]> joined(new char[2 * length + 1]);
            char* end = emit::joinUtf8(out.begin, length, runs, joined.get());
            EXPECT_LE(static_cast<std::size_t>(end - joined.get()), 2 * length);
            r.text.assign(joined.get(), end);
            // At every width that holds the widest run, the same
            // characters.
            if (!runs.hasUtf8()) expectJoinsGive(out.begin, length, runs, r.text, describe(form, o));
        }
    }
    r.owns = out.owns;
    r.capacity = static_cast<std::uint64_t>(out.end - out.begin);
    r.allocations = static_cast<std::size_t>(TestAllocator::calls - callsBefore);
    if (out.owns) TestAllocator::free(out.begin);
    EXPECT_EQ(TestAllocator::liveBlocks, 0);
    return r;
}

Result run(Form form, const Program& program, const Options& o) {
    const bool indented = o.indent > 0;
    switch (form) {
    case Form::ascii: return indented ? runAs<Form::ascii, true>(program, o) : runAs<Form::ascii, false>(program, o);
    case Form::utf8: return indented ? runAs<Form::utf8, true>(program, o) : runAs<Form::utf8, false>(program, o);
    case Form::units: break;
    }
    return indented ? runAs<Form::units, true>(program, o) : runAs<Form::units, false>(program, o);
}

reference::Writer referenceOf(Form form, const Options& o) {
    return reference::Writer(form == Form::ascii, o.indent, o.slash, o.html, o.maxDepth, o.precision, o.exact);
}

// Plays the program on the emitter of `form` and on the reference and
// compares all that both tell: where the calls stopped, the message, the
// refusal of a text, the text (also the text left behind by a failed call,
// but in the units form, whose runs a failed text never records) and the
// facts the module makes its str from. Returns the emitter's result.
Result expectAsReference(Form form, const Program& program, const Options& o, const std::string& what = "") {
    reference::Writer ref = referenceOf(form, o);
    bool refFinished = false;
    const std::size_t refDone = reference::play(program, ref, &refFinished);
    const Result r = run(form, program, o);
    const std::string where = describe(form, o) + " " + what;
    EXPECT_EQ(r.done, refDone) << where;
    EXPECT_EQ(r.finished, refFinished) << where;
    EXPECT_EQ(r.message, ref.message ? ref.message : "") << where;
    EXPECT_EQ(r.refused, ref.refused) << where;
    if (r.finished || form != Form::units) {
        EXPECT_EQ(r.text.size(), ref.text.size()) << where;
        EXPECT_TRUE(r.text == ref.text) << where << "\n got: " << r.text.substr(0, 300)
                                        << "\nwant: " << ref.text.substr(0, 300);
    }
    if (r.finished) {
        switch (form) {
        case Form::ascii:
            // Any UTF-8 text with a byte from 0x80 up, escaped or copied:
            // the module then looks at the text itself.
            EXPECT_EQ(r.facts.utf8, ref.facts.highUtf8) << where;
            EXPECT_FALSE(r.facts.latin1) << where;
            break;
        case Form::units:
            EXPECT_FALSE(r.facts.utf8) << where;
            EXPECT_EQ(r.facts.latin1, ref.facts.latin1) << where;
            EXPECT_EQ(r.hasUtf8, ref.facts.highUtf8) << where;
            EXPECT_EQ(r.widest, ref.facts.widest) << where;
            break;
        case Form::utf8:
            // The text is UTF-8 whatever it holds; its callers ask for no
            // facts.
            break;
        }
        if (form == Form::ascii) {
            bool high = false;
            for (unsigned char c : r.raw) high |= c >= 0x80;
            EXPECT_TRUE(!high || r.facts.utf8) << where << ": a byte from 0x80 up unreported";
        }
    }
    return r;
}

// Hand-written programs.
class Build {
public:
    Build& element() { return add(Op::element); }
    Build& key(const std::string& name) { return key(reference::utf8Text(name)); }
    Build& key(Text name) {
        add(Op::key).p_.calls.back().text = store(std::move(name));
        return *this;
    }
    Build& beginArray() { return add(Op::beginArray); }
    Build& endArray() { return add(Op::endArray); }
    Build& beginObject() { return add(Op::beginObject); }
    Build& endObject() { return add(Op::endObject); }
    Build& null() { return add(Op::null); }
    Build& boolean(bool v) {
        add(Op::boolean).p_.calls.back().flag = v;
        return *this;
    }
    Build& integer(std::int64_t v) {
        add(Op::integer).p_.calls.back().integer = v;
        return *this;
    }
    Build& uinteger(std::uint64_t v) {
        add(Op::uinteger).p_.calls.back().uinteger = v;
        return *this;
    }
    Build& number(double v) {
        add(Op::number).p_.calls.back().number = v;
        return *this;
    }
    Build& string(const std::string& s) { return string(reference::utf8Text(s)); }
    Build& string(Text t) {
        add(Op::string).p_.calls.back().text = store(std::move(t));
        return *this;
    }
    Build& nothing() { return add(Op::nothing); }
    Build& emptyArray() { return add(Op::emptyArray); }
    Build& emptyObject() { return add(Op::emptyObject); }
    // The root announced, then `levels` arrays, each the only element of
    // the one around it, with the value `inner` innermost.
    Build& nest(int levels, const Build& inner) {
        element();
        for (int i = 0; i < levels; ++i) beginArray().element();
        append(inner);
        for (int i = 0; i < levels; ++i) endArray();
        return *this;
    }
    Build& append(const Build& other) {
        const std::uint32_t base = static_cast<std::uint32_t>(p_.texts.size());
        for (const Text& t : other.p_.texts) p_.texts.push_back(t);
        for (Call c : other.p_.calls) {
            c.text += base;
            p_.calls.push_back(c);
        }
        return *this;
    }
    const Program& program() const { return p_; }

private:
    Build& add(Op op) {
        p_.calls.push_back(Call{op});
        return *this;
    }
    std::uint32_t store(Text t) {
        p_.texts.push_back(std::move(t));
        return static_cast<std::uint32_t>(p_.texts.size() - 1);
    }
    Program p_;
};

class EmitterTest : public ::testing::Test {
protected:
    void SetUp() override { TestAllocator::reset(); }
};

Text units(TextUnits kind, const std::u32string& points) { return reference::unitsText(kind, points); }

// ------------------------------------------------------------ Layout

// Written texts in both layouts, the same in every form.
TEST_F(EmitterTest, Layout) {
    struct Case {
        Build program;
        int indent;
        const char* text;
    };
    const Build example = Build()
                              .element()
                              .beginObject()
                              .key("a")
                              .beginArray()
                              .element()
                              .integer(1)
                              .element()
                              .integer(2)
                              .endArray()
                              .key("b")
                              .emptyObject()
                              .endObject();
    const Build beginEnd = Build().element().beginObject().key("b").beginObject().endObject().endObject();
    const Build invalids = Build().element().beginArray().element().integer(1).element().nothing().element().integer(2).endArray();
    const Build lastNothing = Build().element().beginObject().key("a").nothing().endObject();
    const Build scalars = Build()
                              .element()
                              .beginArray()
                              .element()
                              .null()
                              .element()
                              .boolean(true)
                              .element()
                              .boolean(false)
                              .element()
                              .integer(INT64_MIN)
                              .element()
                              .uinteger(UINT64_MAX)
                              .element()
                              .number(-0.25)
                              .element()
                              .string("s")
                              .element()
                              .emptyArray()
                              .endArray();
    std::vector<Case> cases = {
        {example, 0, R"({"a":[1,2],"b":{}})"},
        {example, -3, R"({"a":[1,2],"b":{}})"},
        {example, 2, "{\n  \"a\":[\n    1,\n    2\n  ],\n  \"b\":{\n\n  }\n}"},
        // An object opened and closed with no member: the same text as an
        // empty one.
        {beginEnd, 0, R"({"b":{}})"},
        {beginEnd, 2, "{\n  \"b\":{\n\n  }\n}"},
        {Build().element().emptyArray(), 0, "[]"},
        {Build().element().emptyArray(), 2, "[\n\n]"},
        {Build().element().beginArray().endArray(), 2, "[\n\n]"},
        {Build().element().emptyObject(), 3, "{\n\n}"},
        {Build().nest(1, Build().emptyArray()), 4, "[\n    [\n\n    ]\n]"},
        {Build().nest(2, Build().beginArray().endArray()), 1, "[\n [\n  [\n\n  ]\n ]\n]"},
        {invalids, 0, "[1,,2]"},
        {invalids, 1, "[\n 1,\n ,\n 2\n]"},
        {lastNothing, 0, R"({"a":})"},
        {lastNothing, 2, "{\n  \"a\":\n}"},
        {Build().element().nothing(), 0, ""},
        {Build().element().nothing(), 2, ""},
        {Build().element().beginArray().element().nothing().endArray(), 0, "[]"},
        {Build().element().beginObject().key("").integer(1).endObject(), 0, R"({"":1})"},
        {scalars, 0, "[null,true,false,-9223372036854775808,18446744073709551615,-0.25,\"s\",[]]"},
        {Build().element().number(1e17), 0, "1.000000000000000e+17"},
        {Build().element().number(1e16), 0, "10000000000000000.0"},
    };
    // The shortest text of doubles, in repr's layout.
    const Build doubles = Build()
                              .element()
                              .beginArray()
                              .element()
                              .number(0.1)
                              .element()
                              .number(-0.0)
                              .element()
                              .number(1e16)
                              .element()
                              .number(1e-5)
                              .element()
                              .number(123456.789)
                              .element()
                              .number(5e-324)
                              .endArray();
    for (int indent : {0, 2}) {
        Options o;
        o.indent = indent;
        o.exact = true;
        o.precision = 3;  // not used for the shortest text
        for (Form form : allForms) {
            const Result r = expectAsReference(form, doubles.program(), o, "exact");
            EXPECT_EQ(r.text, indent ? "[\n  0.1,\n  -0.0,\n  1e+16,\n  1e-05,\n  123456.789,\n  5e-324\n]"
                                     : "[0.1,-0.0,1e+16,1e-05,123456.789,5e-324]");
        }
        const Result nan = expectAsReference(Form::ascii, Build().element().number(NAN).program(), o);
        EXPECT_EQ(nan.message, "Invalid Nan value when encoding double");
        const Result inf = expectAsReference(Form::units, Build().element().number(-INFINITY).program(), o);
        EXPECT_EQ(inf.message, "Invalid Inf value when encoding double");
    }
    for (Case& c : cases) {
        Options o;
        o.indent = c.indent;
        for (Form form : allForms) {
            const Result r = expectAsReference(form, c.program.program(), o, c.text);
            EXPECT_TRUE(r.finished) << c.text;
            EXPECT_EQ(r.text, c.text) << formName(form);
        }
    }
}

// Indentation of every width, the short stores, the blocks of sixteen and
// the long runs among them, at several depths, in empty containers too.
TEST_F(EmitterTest, IndentOfEveryWidth) {
    const Build inner = Build()
                            .beginObject()
                            .key("k")
                            .emptyArray()
                            .key("l")
                            .beginArray()
                            .element()
                            .integer(7)
                            .element()
                            .emptyObject()
                            .endArray()
                            .endObject();
    const Build program = Build().nest(3, inner);
    for (int indent : {1, 2, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 255, 256, 257, 300, 1000}) {
        Options o;
        o.indent = indent;
        const std::string s1(indent, ' '), s2(2 * indent, ' '), s3(3 * indent, ' '), s4(4 * indent, ' '),
            s5(5 * indent, ' ');
        const std::string want = "[\n" + s1 + "[\n" + s2 + "[\n" + s3 + "{\n" + s4 + "\"k\":[\n\n" + s4 + "],\n" + s4 +
                                 "\"l\":[\n" + s5 + "7,\n" + s5 + "{\n\n" + s5 + "}\n" + s4 + "]\n" + s3 + "}\n" + s2 +
                                 "]\n" + s1 + "]\n]";
        for (Form form : allForms) {
            const Result r = expectAsReference(form, program.program(), o);
            EXPECT_EQ(r.text, want) << indent;
        }
    }
}

// ------------------------------------------------------------ Texts

// Every kind of text in every form, as a key and as a string, short (the
// whole-copy paths) and long (escaped in pieces), with and without the
// options' escapes.
TEST_F(EmitterTest, TextsOfEveryKindInEveryForm) {
    const std::u32string samples[] = {
        U"",
        U"plain",
        U"sixteen chars...",
        U"a \"quoted\" \\ word/<b>&\t\n\x01\x1f\x7f",
        U"caf\u00e9 \u00ff\u0080",
        U"\u3042\u3044\u3046 \u4e2d\u6587 \u0100\u07ff\u0800\uffff",
        U"\U0001f600 emoji \U00010000\U0010ffff",
    };
    std::vector<Text> texts;
    for (const std::u32string& s : samples) {
        std::u32string::value_type widest = 0;
        for (char32_t c : s) widest = c > widest ? c : widest;
        std::string utf8;
        for (char32_t c : s) reference::appendUtf8(utf8, c);
        texts.push_back(reference::utf8Text(utf8));
        if (widest < 0x80) texts.push_back(units(TextUnits::ascii, s));
        if (widest <= 0xff) texts.push_back(units(TextUnits::latin1, s));
        if (widest <= 0xffff) texts.push_back(units(TextUnits::ucs2, s));
        texts.push_back(units(TextUnits::ucs4, s));
        // The same texts long, across the pieces of 65536 units, shifted so
        // that multi-byte sequences straddle a piece's end.
        for (std::size_t shift : {0, 1, 2, 3}) {
            // Shifts matter to UTF-8 sequences alone.
            if (s.empty() || (shift != 0 && widest < 0x80)) break;
            std::u32string many(shift, U'x');
            while (many.size() < 140000) many += s;
            std::string manyUtf8;
            for (char32_t c : many) reference::appendUtf8(manyUtf8, c);
            texts.push_back(reference::utf8Text(manyUtf8));
            if (shift != 0) continue;
            if (widest < 0x80) texts.push_back(units(TextUnits::ascii, many));
            if (widest <= 0xff) texts.push_back(units(TextUnits::latin1, many));
            if (widest <= 0xffff) texts.push_back(units(TextUnits::ucs2, many));
            texts.push_back(units(TextUnits::ucs4, many));
        }
    }
    for (const Text& t : texts) {
        const Build asString = Build().element().string(t);
        const Build asKey = Build().element().beginObject().key(t).integer(1).key(t).string(t).endObject();
        const bool longText = t.codes.size() > 1000;
        for (int indent : {0, 2}) {
            for (int extras = 0; extras < 4; ++extras) {
                // Long texts take the pieces' paths whatever the layout.
                if (longText && (indent != 0 || extras == 1 || extras == 2)) continue;
                Options o;
                o.indent = indent;
                o.slash = extras & 1;
                o.html = extras & 2;
                o.area = longText ? 0 : 65536;
                const std::string what = "kind " + std::to_string(static_cast<int>(t.units)) + " length " +
                                         std::to_string(t.codes.size());
                for (Form form : allForms) {
                    EXPECT_TRUE(expectAsReference(form, asString.program(), o, what).finished) << what;
                    EXPECT_TRUE(expectAsReference(form, asKey.program(), o, what).finished) << what;
                }
            }
        }
    }
}

// In the units form a text keeps its units: Latin-1 as bytes outside any
// run, two- and four-byte units as runs at their width, UTF-8 beyond ASCII
// as a run of its bytes; escapes inside a wide run are units of its width.
TEST_F(EmitterTest, UnitsFormKeepsWidths) {
    struct Case {
        Text text;
        std::string raw;  // the bytes written, for the string alone
        bool latin1;
        bool hasUtf8;
        unsigned widest;
    };
    auto wide = [](std::initializer_list<std::uint32_t> units, unsigned width) {
        std::string s;
        for (std::uint32_t u : units) s.append(reinterpret_cast<const char*>(&u), width);
        return s;
    };
    std::vector<Case> cases = {
        {reference::utf8Text("ab"), "\"ab\"", false, false, 0},
        {units(TextUnits::ascii, std::u32string(70000, U'a') + U"\"\n"),
         "\"" + std::string(70000, 'a') + "\\\"\\n\"", false, false, 0},
        {units(TextUnits::latin1, U"\u00e9\"\u00ff"), "\"\xe9\\\"\xff\"", true, false, 0},
        {units(TextUnits::ucs2, U"\u3042\"\n"), "\"" + wide({0x3042, '\\', '"', '\\', 'n'}, 2) + "\"", false, false, 2},
        {units(TextUnits::ucs4, U"\U0001f600\x01"), "\"" + wide({0x1f600, '\\', 'u', '0', '0', '0', '1'}, 4) + "\"",
         false, false, 4},
        {reference::utf8Text("\xc3\xa9\"x"), "\"\xc3\xa9\\\"x\"", false, true, 0},
    };
    for (Case& c : cases) {
        const Build program = Build().element().string(c.text);
        for (int indent : {0, 2}) {
            Options o;
            o.indent = indent;
            const Result r = expectAsReference(Form::units, program.program(), o);
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.raw, c.raw);
            EXPECT_EQ(r.facts.latin1, c.latin1);
            EXPECT_EQ(r.hasUtf8, c.hasUtf8);
            EXPECT_EQ(r.widest, c.widest);
        }
    }
}

// The slash and HTML escapes are a table chosen once per call: every ASCII
// character as itself or its escape under each of the four option sets, in
// every form and kind of text, alone and amid clean text (whole-copy and
// block paths).
TEST_F(EmitterTest, SlashAndHtmlTable) {
    for (int extras = 0; extras < 4; ++extras) {
        Options o;
        o.slash = extras & 1;
        o.html = extras & 2;
        for (std::uint32_t c = 0; c < 0x80; ++c) {
            std::string want;
            switch (c) {
            case '\b': want = "\\b"; break;
            case '\t': want = "\\t"; break;
            case '\n': want = "\\n"; break;
            case '\f': want = "\\f"; break;
            case '\r': want = "\\r"; break;
            case '"': want = "\\\""; break;
            case '\\': want = "\\\\"; break;
            case '/': want = o.slash ? "\\/" : "/"; break;
            case '&': want = o.html ? "\\u0026" : "&"; break;
            case '<': want = o.html ? "\\u003c" : "<"; break;
            case '>': want = o.html ? "\\u003e" : ">"; break;
            default: {
                if (c < 0x20) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\u%04x", c);
                    want = hex;
                } else {
                    want = std::string(1, static_cast<char>(c));
                }
            }
            }
            for (const std::u32string& around : {std::u32string(), std::u32string(20, U'm')}) {
                const std::u32string s = around + static_cast<char32_t>(c) + around;
                const std::string clean(around.size(), 'm');
                const std::string expected = "\"" + clean + want + clean + "\"";
                std::string utf8(clean + static_cast<char>(c) + clean);
                for (const Text& t : {reference::utf8Text(utf8), units(TextUnits::ascii, s), units(TextUnits::latin1, s),
                                      units(TextUnits::ucs2, s), units(TextUnits::ucs4, s)}) {
                    for (Form form : allForms) {
                        const Result r = expectAsReference(form, Build().element().string(t).program(), o);
                        ASSERT_EQ(r.text, expected) << formName(form) << " " << c << " extras " << extras;
                        const Result k = expectAsReference(
                            form, Build().element().beginObject().key(t).null().endObject().program(), o);
                        ASSERT_EQ(k.text, "{" + expected + ":null}") << formName(form) << " " << c;
                    }
                }
            }
        }
    }
}

// A code unit with no UTF-8 form refuses its text in every form, as a key
// or a string, in the first piece or a later one; the caller is told it
// was such a unit (refusedText) and not a text that is no UTF-8.
TEST_F(EmitterTest, SurrogatesAreRefused) {
    for (std::uint32_t surrogate : {0xd800u, 0xdbffu, 0xdc00u, 0xdfffu}) {
        for (TextUnits kind : {TextUnits::ucs2, TextUnits::ucs4}) {
            for (std::size_t before : {std::size_t(0), std::size_t(5), std::size_t(17), std::size_t(70000)}) {
                std::u32string s(before, U'\u3042');
                s += static_cast<char32_t>(surrogate);
                s += U"tail";
                const Text t = units(kind, s);
                for (int indent : {0, 3}) {
                    Options o;
                    o.indent = indent;
                    o.area = 0;
                    for (Form form : allForms) {
                        const Build asString = Build().element().beginArray().element().string(t).endArray();
                        const Result r = expectAsReference(form, asString.program(), o);
                        EXPECT_EQ(r.done, 3u);
                        EXPECT_EQ(r.message, emit::msgNoUtf8);
                        EXPECT_TRUE(r.refused);
                        const Build asKey = Build().element().beginObject().key(t).null().endObject();
                        const Result k = expectAsReference(form, asKey.program(), o);
                        EXPECT_EQ(k.done, 2u);
                        EXPECT_TRUE(k.refused);
                    }
                }
            }
        }
    }
    // Encoded in UTF-8 a surrogate is not refused; a text that is no UTF-8
    // fails in the ASCII form with the escaper's message, not as refused.
    for (Form form : allForms) {
        const Result r = expectAsReference(form, Build().element().string("\xed\xa0\x80").program(), Options{});
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.text, form == Form::ascii ? "\"\\ud800\"" : "\"\xed\xa0\x80\"");
        const Result bad = expectAsReference(form, Build().element().string("ab\xc3").program(), Options{});
        EXPECT_EQ(bad.finished, form != Form::ascii);
        EXPECT_FALSE(bad.refused);
    }
}

// ------------------------------------------------------------ Depth

// The values of a container opened beyond the limit are refused by key and
// by element before anything of them is written; once that container is
// closed (with no values), its siblings are written again.
TEST_F(EmitterTest, DepthLimit) {
    for (int maxDepth : {1, 2, 5}) {
        for (int indent : {0, 2}) {
            Options o;
            o.maxDepth = maxDepth;
            o.indent = indent;
            for (Form form : allForms) {
                // maxDepth + 1 containers, the innermost without values,
                // then a sibling at each level on the way out.
                Build recovers = Build().element();
                for (int i = 0; i < maxDepth; ++i) recovers.beginArray().element();
                recovers.beginObject().endObject();
                for (int i = 0; i < maxDepth; ++i) recovers.element().integer(i).endArray();
                const Result ok = expectAsReference(form, recovers.program(), o);
                EXPECT_TRUE(ok.finished) << ok.message;

                // An empty container announced at the limit is written at
                // once.
                Build empties = Build().element();
                for (int i = 0; i < maxDepth; ++i) empties.beginArray().element();
                empties.emptyObject();
                for (int i = 0; i < maxDepth; ++i) empties.endArray();
                EXPECT_TRUE(expectAsReference(form, empties.program(), o).finished);

                // A value inside the container opened beyond the limit: by
                // element and by key.
                Build tooDeep = Build().element();
                for (int i = 0; i <= maxDepth; ++i) tooDeep.beginArray().element();
                tooDeep.integer(1);
                const Result deep = expectAsReference(form, tooDeep.program(), o);
                EXPECT_EQ(deep.message, emit::msgMaxDepth);
                EXPECT_EQ(deep.done, static_cast<std::size_t>(2 * maxDepth + 2));
                EXPECT_FALSE(deep.refused);

                Build keyTooDeep = Build().element();
                for (int i = 0; i < maxDepth; ++i) keyTooDeep.beginArray().element();
                keyTooDeep.beginObject().key(std::string(200, 'k')).integer(1);
                const Result deepKey = expectAsReference(form, keyTooDeep.program(), o);
                EXPECT_EQ(deepKey.message, emit::msgMaxDepth);
                EXPECT_EQ(deepKey.done, static_cast<std::size_t>(2 * maxDepth + 2));
            }
        }
    }
    // The default limit: 1025 nested containers are written, a value in
    // the 1025th is refused.
    for (Form form : allForms) {
        Options o;
        Build limit = Build().element();
        for (int i = 0; i < 1024; ++i) limit.beginArray().element();
        limit.emptyArray();
        for (int i = 0; i < 1024; ++i) limit.endArray();
        const Result r = expectAsReference(form, limit.program(), o);
        EXPECT_EQ(r.text, std::string(1025, '[') + std::string(1025, ']'));
        Build over = Build().element();
        for (int i = 0; i < 1025; ++i) over.beginArray().element();
        over.null();
        EXPECT_EQ(expectAsReference(form, over.program(), o).message, emit::msgMaxDepth);
    }
}

// ------------------------------------------------------------ Int runs

// An array item as the module's walk meets it: an int the run may take, or
// anything else, which ends the run and is written the usual way (here as
// null).
struct RunItem {
    bool plain;
    std::int64_t value;
};

// The text of an array of `items` inside `levels` arrays, written by
// integerElements where `runs`, else element by element, into an area of
// `area` bytes; or the emitter's message. Every block is released.
template <Form form>
std::string intArrayText(const std::vector<RunItem>& items, std::size_t area, int maxDepth, int levels, bool runs) {
    std::unique_ptr<char[]> buffer(area ? new char[area] : nullptr);
    emit::Output out;
    out.allocator = testAllocator();
    out.begin = out.cursor = buffer.get();
    out.end = buffer.get() + area;
    Options o;
    o.maxDepth = maxDepth;
    std::string text;
    {
        emit::WideRuns wide(testAllocator());
        emit::Emitter<form, false> e(settingsOf(o), out, &wide);
        bool ok = e.element();
        for (int level = 0; ok && level < levels; ++level) ok = e.beginArray() && e.element();
        ok = ok && e.beginArray();
        for (std::size_t i = 0; ok && i < items.size(); ++i) {
            if (runs) {
                i += e.integerElements(items.data() + i, items.size() - i, [](const RunItem& item, std::int64_t& n) {
                    n = item.value;
                    return item.plain;
                });
                if (i == items.size()) break;
            }
            ok = e.element() && (items[i].plain ? e.integer(items[i].value) : e.null());
        }
        ok = ok && e.endArray();
        for (int level = 0; ok && level < levels; ++level) ok = e.endArray();
        ok = ok && e.finish();
        text = ok ? std::string(out.begin, out.cursor) : std::string("failed: ") + (e.message() ? e.message() : "");
    }
    if (out.owns) TestAllocator::free(out.begin);
    EXPECT_EQ(TestAllocator::liveBlocks, 0);
    return text;
}

// A run writes what element() and integer() write, item for item: ints of
// every length, runs broken by other items, areas that the run fills (and
// none at all), a failed growth, and arrays at and past the depth limit.
TEST_F(EmitterTest, IntegerElementsWriteWhatElementsWrite) {
    std::mt19937_64 rng(2027);
    std::vector<std::vector<RunItem>> arrays = {{{true, 0}}, {{false, 0}}, {{true, INT64_MIN}, {true, INT64_MAX}}};
    for (int n : {3, 40, 5000}) {
        std::vector<RunItem> items;
        for (int i = 0; i < n; ++i) {
            const std::int64_t value = static_cast<std::int64_t>(rng()) >> (rng() % 64);
            items.push_back({rng() % 50 != 0, value});
        }
        arrays.push_back(items);
    }
    for (const auto& items : arrays) {
        for (std::size_t area : {std::size_t(0), std::size_t(1), std::size_t(160), std::size_t(161), std::size_t(4096)}) {
            for (int levels : {0, 3}) {
                for (int maxDepth : {0, 3, 4}) {
                    for (Form form : {Form::ascii, Form::utf8, Form::units}) {
                        const auto text = [&](bool runs) {
                            return form == Form::ascii  ? intArrayText<Form::ascii>(items, area, maxDepth, levels, runs)
                                   : form == Form::utf8 ? intArrayText<Form::utf8>(items, area, maxDepth, levels, runs)
                                                        : intArrayText<Form::units>(items, area, maxDepth, levels, runs);
                        };
                        const std::string usual = text(false);
                        EXPECT_EQ(text(true), usual) << items.size() << " items, area " << area << " levels " << levels
                                                     << " maxDepth " << maxDepth << " " << formName(form);
                        // The array inside three is the fourth level.
                        if (maxDepth == 3 && levels == 3) {
                            EXPECT_EQ(usual, std::string("failed: ") + emit::msgMaxDepth);
                        } else {
                            EXPECT_EQ(usual.front(), '[');
                        }
                    }
                }
            }
        }
    }
    // A growth that fails within a run: the same message as element by
    // element, and no block left.
    const std::vector<RunItem> many(20000, RunItem{true, 123456});
    for (bool runs : {false, true}) {
        TestAllocator::reset();
        TestAllocator::failAt = 3;
        EXPECT_EQ(intArrayText<Form::ascii>(many, 1000, 0, 0, runs), std::string("failed: ") + emit::msgNoMemory);
    }
}

// ------------------------------------------------------------ Growth

// Texts from a few bytes to past 65536, from no area, a tiny one, the
// module's 64 KiB, and exactly the room of one value: the text is the same,
// the block its own once the area is outgrown.
TEST_F(EmitterTest, GrowthAcross65536) {
    Build many = Build().element().beginArray();
    for (int i = 0; i < 4000; ++i) {
        many.element().beginObject().key("id").integer(i).key("name").string("item \xc3\xa9 " + std::to_string(i));
        many.key("ratio").number(i / 7.0).key(units(TextUnits::ucs2, U"\u3042\u3044")).string(units(TextUnits::ucs4, U"\U0001f600!"));
        many.endObject();
    }
    many.endArray();
    for (std::size_t area : {std::size_t(0), std::size_t(1), std::size_t(159), std::size_t(160), std::size_t(65536)}) {
        for (int indent : {0, 4}) {
            Options o;
            o.area = area;
            o.indent = indent;
            for (Form form : allForms) {
                const Result r = expectAsReference(form, many.program(), o);
                ASSERT_TRUE(r.finished);
                EXPECT_GT(r.raw.size(), 65536u);
                EXPECT_TRUE(r.owns);
                // Doubling from the capacity: the last block is less than
                // twice what the text needs at worst.
                EXPECT_LE(r.capacity, 4 * r.raw.size() + 4 * 65536) << describe(form, o);
            }
        }
    }
}

// A container closed with no values right after a growth that moved the
// text: it is still told from one with values (its two newlines kept).
TEST_F(EmitterTest, EmptyContainerClosedAfterGrowth) {
    for (Form form : allForms) {
        for (bool object : {false, true}) {
            Options o;
            o.indent = 1000;
            o.area = 1200;  // the inner line fits, the closing line does not
            Build b = Build().element().beginArray().element();
            if (object) {
                b.beginObject().endObject();
            } else {
                b.beginArray().endArray();
            }
            b.endArray();
            const Result r = expectAsReference(form, b.program(), o);
            const std::string spaces(1000, ' ');
            EXPECT_EQ(r.text, "[\n" + spaces + (object ? "{\n\n" : "[\n\n") + spaces + (object ? "}" : "]") + "\n]")
                << formName(form);
            EXPECT_TRUE(r.owns);
        }
    }
}

// The room rule: element() leaves valueRoom bytes free, the scalars and
// the NUL that finish puts where the root's separator was fit in them, so
// a caller area of valueRoom bytes needs no block of its own for a short
// root value, and one byte less does.
TEST_F(EmitterTest, RootWithinTheValueRoom) {
    constexpr std::size_t room = emit::Emitter<Form::ascii, false>::valueRoom;
    const std::string longest128(128, 'x');
    const Build roots[] = {
        Build().element().null(),
        Build().element().integer(INT64_MIN),
        Build().element().number(-1.7976931348623157e308),
        Build().element().number(-123456789012345.678),
        Build().element().string(longest128),
        Build().element().emptyObject(),
    };
    for (const Build& b : roots) {
        for (Form form : allForms) {
            Options fits;
            fits.area = room;
            const Result r = expectAsReference(form, b.program(), fits);
            EXPECT_TRUE(r.finished);
            EXPECT_FALSE(r.owns) << formName(form) << " " << r.text;
            EXPECT_EQ(r.allocations, 0u);
            Options short1 = fits;
            short1.area = room - 1;
            const Result g = expectAsReference(form, b.program(), short1);
            EXPECT_TRUE(g.finished);
            EXPECT_TRUE(g.owns);
            EXPECT_EQ(g.text, r.text);
        }
    }
}

// Fail each allocation of a text in turn, the wide runs' record included:
// the calls stop at once with the growth's message, the text so far is the
// start of the whole one (but for the separator of its last value), and
// every block is accounted for.
TEST_F(EmitterTest, FailedAllocationAtEveryStep) {
    Build program = Build().element().beginObject();
    for (int i = 0; i < 300; ++i) {
        program.key("k" + std::to_string(i)).beginArray();
        program.element().string(std::string(300, 'a' + i % 26) + "\xe2\x82\xac");
        program.element().string(units(TextUnits::ucs2, std::u32string(50, U'\u3042')));
        program.element().string(units(TextUnits::latin1, U"\u00e9t\u00e9"));
        program.element().number(i / 3.0).endArray();
    }
    program.key(std::string(100000, 'L')).string(units(TextUnits::ucs4, std::u32string(70000, U'\U0001f600')));
    program.endObject();
    for (int indent : {0, 3}) {
        for (std::size_t area : {std::size_t(0), std::size_t(1000)}) {
            for (Form form : allForms) {
                Options o;
                o.indent = indent;
                o.area = area;
                TestAllocator::reset();
                const Result full = expectAsReference(form, program.program(), o);
                ASSERT_TRUE(full.finished);
                const int steps = TestAllocator::calls;
                ASSERT_GE(steps, 4) << describe(form, o);
                for (int k = 1; k <= steps; ++k) {
                    TestAllocator::reset();
                    TestAllocator::failAt = k;
                    const Result r = run(form, program.program(), o);
                    EXPECT_FALSE(r.finished) << k;
                    EXPECT_EQ(r.message, emit::msgNoMemory) << k;
                    EXPECT_FALSE(r.refused);
                    EXPECT_EQ(TestAllocator::calls, k) << "no allocation after the failure";
                    EXPECT_LT(r.done, program.program().calls.size());
                    if (form == Form::units) continue;  // the runs of the failed text are not recorded
                    std::string written = r.raw;
                    const std::string separator = indent ? ",\n" : ",";
                    if (full.raw.compare(0, written.size(), written) != 0 && written.size() >= separator.size() &&
                        written.compare(written.size() - separator.size(), separator.size(), separator) == 0) {
                        written.resize(written.size() - separator.size());
                    }
                    EXPECT_EQ(full.raw.compare(0, written.size(), written), 0) << k << " " << describe(form, o);
                }
            }
        }
    }
}

// Growth itself: doubling from the capacity, never wrapping, the size hint
// taken when near, the caller's area copied into the first own block, and
// a failure that leaves the buffer as it was.
TEST_F(EmitterTest, GrowthRules) {
    struct Case {
        std::size_t capacity;
        std::size_t used;
        std::uint64_t needed;
        std::uint64_t hint;
        int failAt;
        std::size_t want;
    };
    const Case cases[] = {
        {100, 40, 700, 0, 0, 800},
        {100, 10, 150, 0, 0, 400},  // measured from the capacity: 250, not 160
        {100, 100, 1, 0, 0, 200},
        {65536, 65530, 258, 0, 0, 131072},
        {0, 0, 1, 0, 0, emit::firstBlockSize},  // no area at all: the first block's size
        {0, 0, 40000, 0, 0, 2 * emit::firstBlockSize},
        // The hint, from 65536 bytes with 258 more needed (doubling gives
        // 131072).
        {65536, 65530, 258, 100000, 0, 131072},  // no larger than the doubling
        {65536, 65530, 258, 200000, 0, 200000},  // within four times the capacity
        {65536, 65530, 258, 262144, 0, 262144},
        {65536, 65530, 258, 262148, 0, 131072},  // too far to trust
        {65536, 65530, 258, 200000, 1, 131072},  // refused: doubling after all
        {65536, 65530, 258, static_cast<std::uint64_t>(PTRDIFF_MAX) + 1, 0, 131072},
        {100, 90, 20, 400, 0, 400},
    };
    for (const Case& c : cases) {
        for (bool owned : {false, true}) {
            TestAllocator::reset();
            std::vector<char> area(c.capacity + 1, 'x');
            emit::Output out;
            out.allocator = testAllocator();
            out.sizeHint = c.hint;
            if (owned && c.capacity) {
                out.begin = static_cast<char*>(TestAllocator::alloc(c.capacity));
                std::memset(out.begin, 'y', c.capacity);
                out.owns = true;
            } else if (c.capacity) {
                out.begin = area.data();
            }
            out.cursor = out.begin + c.used;
            out.end = out.begin + c.capacity;
            const int before = TestAllocator::calls;
            TestAllocator::failAt = c.failAt ? before + c.failAt : 0;
            ASSERT_TRUE(emit::grow(out, c.needed)) << c.capacity << "+" << c.needed;
            EXPECT_EQ(static_cast<std::size_t>(out.end - out.begin), c.want) << c.capacity << "+" << c.needed << " hint " << c.hint;
            EXPECT_EQ(static_cast<std::size_t>(out.cursor - out.begin), c.used);
            EXPECT_TRUE(out.owns);
            const char fill = owned && c.capacity ? 'y' : 'x';
            EXPECT_EQ(std::string(out.begin, c.used), std::string(c.used, fill));
            TestAllocator::free(out.begin);
            EXPECT_EQ(TestAllocator::liveBlocks, 0);
        }
    }

    // Failures leave everything as it was.
    TestAllocator::reset();
    char area[100];
    emit::Output out;
    out.allocator = testAllocator();
    out.begin = area;
    out.cursor = area + 10;
    out.end = area + 100;
    TestAllocator::failAt = 1;
    EXPECT_FALSE(emit::grow(out, 100));
    EXPECT_EQ(out.begin, area);
    EXPECT_EQ(out.cursor, area + 10);
    EXPECT_EQ(out.end, area + 100);
    EXPECT_FALSE(out.owns);
    // Beyond any block: refused without asking the allocator.
    TestAllocator::reset();
    EXPECT_FALSE(emit::grow(out, UINT64_MAX));
    EXPECT_EQ(TestAllocator::calls, 0);
    // Doubling that would pass the largest block is capped, not wrapped.
    TestAllocator::sizeLimit = 1u << 30;
    EXPECT_FALSE(emit::grow(out, static_cast<std::uint64_t>(PTRDIFF_MAX) - 200));
    EXPECT_EQ(TestAllocator::largestRequest, static_cast<std::uint64_t>(PTRDIFF_MAX));
    EXPECT_EQ(out.begin, area);
}

// A good hint spares the doublings: the whole text in one block of the
// hint's size, its first growth going straight to it.
TEST_F(EmitterTest, SizeHintSparesDoublings) {
    Build program = Build().element().beginArray();
    for (int i = 0; i < 20000; ++i) program.element().string("value number " + std::to_string(i));
    program.endArray();
    Options o;
    o.area = 65536;
    const Result plain = expectAsReference(Form::ascii, program.program(), o);
    ASSERT_TRUE(plain.finished);
    EXPECT_GE(plain.allocations, 3u);
    o.hint = plain.raw.size() + 1000;
    const Result hinted = expectAsReference(Form::ascii, program.program(), o);
    ASSERT_TRUE(hinted.finished);
    EXPECT_EQ(hinted.text, plain.text);
    // The first growth doubles (the hint is more than four times the
    // area), the next goes to the hint.
    EXPECT_EQ(hinted.allocations, 2u);
    EXPECT_EQ(hinted.capacity, o.hint);
}

// finish() ends the text with a NUL where the root's separator was, and
// refuses once anything failed; fail() keeps the first message.
TEST_F(EmitterTest, FinishAndFail) {
    for (int indent : {0, 2}) {
        char area[400];
        emit::Output out;
        out.allocator = testAllocator();
        out.begin = out.cursor = area;
        out.end = area + sizeof area;
        emit::Settings s;
        s.indent = indent;
        {
            emit::Emitter<Form::ascii, false> e(s, out, nullptr);
            ASSERT_TRUE(e.element() && e.beginArray() && e.element() && e.integer(std::int64_t{5}) && e.endArray());
            EXPECT_EQ(e.depth(), 0);
            EXPECT_TRUE(e.finish());
        }
        EXPECT_EQ(std::string(out.begin, out.cursor), "[5]");
        EXPECT_EQ(*out.cursor, '\0');

        out.cursor = area;
        {
            emit::Emitter<Form::utf8, true> e(s, out, nullptr);
            ASSERT_TRUE(e.element() && e.beginArray() && e.element());
            EXPECT_EQ(e.depth(), 1);
            EXPECT_FALSE(e.fail("first"));
            EXPECT_FALSE(e.fail("second"));
            EXPECT_TRUE(e.failed());
            EXPECT_STREQ(e.message(), "first");
            EXPECT_FALSE(e.refusedText());
            EXPECT_FALSE(e.number(NAN));
            EXPECT_STREQ(e.message(), "first");
            EXPECT_FALSE(e.finish());
        }
    }
}

// ------------------------------------------------------------ Generated

struct RandomSource {
    std::mt19937 random;
    std::uint32_t next() { return random(); }
};

// Generated programs (containers, chains past the limit, texts of every
// kind, short and long, now and then bad) under every option, in every
// form and layout, against the reference.
TEST_F(EmitterTest, GeneratedProgramsMatchTheReference) {
    RandomSource source{std::mt19937(20240901)};
    reference::Generator<RandomSource>::Shape shape;
    shape.budget = 3000;
    reference::Generator<RandomSource> generator(source, shape);
    const int depths[] = {0, 1, 2, 3, 5, 1024, -3};
    const int indents[] = {0, 0, 1, 2, 4, 17, 300, -1};
    const std::size_t areas[] = {0, 1, 161, 4096, 65536};
    int finished = 0, refused = 0, tooDeep = 0, failed = 0;
    for (int round = 0; round < 500; ++round) {
        const Program program = generator.program();
        Options o;
        o.maxDepth = depths[source.next() % 7];
        o.indent = indents[source.next() % 8];
        o.slash = source.next() % 2;
        o.html = source.next() % 2;
        o.precision = static_cast<int>(source.next() % 18) - 1;
        o.exact = source.next() % 4 == 0;
        o.area = areas[source.next() % 5];
        for (Form form : allForms) {
            const Result r = expectAsReference(form, program, o, "round " + std::to_string(round));
            if (::testing::Test::HasFailure()) return;
            finished += r.finished;
            refused += r.refused;
            tooDeep += r.message == emit::msgMaxDepth;
            failed += !r.finished;
        }
    }
    // Every outcome is met, not only the texts.
    EXPECT_GT(finished, 300);
    EXPECT_GT(refused, 0);
    EXPECT_GT(tooDeep, 50);
    EXPECT_GT(failed, 100);
}

// ------------------------------------------------------------ Wide runs

// Runs as the units form records them: offsets and counts of any size
// (several bytes of their seven-bit form), empty runs dropped, the widest
// unit, the bytes beyond the units.
TEST_F(EmitterTest, WideRunsRecord) {
    struct Added {
        std::uint64_t offset, count;
        emit::WideRuns::Kind kind;
    };
    std::mt19937_64 random(3);
    for (int round = 0; round < 200; ++round) {
        TestAllocator::reset();
        std::vector<Added> runs;
        std::uint64_t at = 0;
        const int count = static_cast<int>(random() % 300);
        for (int i = 0; i < count; ++i) {
            const auto kind = static_cast<emit::WideRuns::Kind>(1 + random() % 3);
            at += random() % 4 == 0 ? 0 : random() >> (random() % 64);
            at %= 1ull << 50;
            const std::uint64_t units = random() % 8 == 0 ? 0 : (random() >> (random() % 64)) % (1ull << 40);
            runs.push_back({at, units, kind});
            at += units * emit::WideRuns::unitSize(kind);
        }
        std::uint64_t extra = 0;
        unsigned widest = 0;
        bool utf8 = false;
        std::vector<Added> kept;
        {
            emit::WideRuns record(testAllocator());
            for (const Added& a : runs) {
                ASSERT_TRUE(record.add(a.offset, a.count, a.kind));
                if (a.count == 0) continue;
                kept.push_back(a);
                extra += a.count * (emit::WideRuns::unitSize(a.kind) - 1);
                if (a.kind == emit::WideRuns::utf8) utf8 = true;
                else widest = std::max(widest, emit::WideRuns::unitSize(a.kind));
            }
            std::vector<Added> seen;
            record.forEach([&](const emit::WideRuns::Run& r) { seen.push_back({r.offset, r.count, r.kind}); });
            ASSERT_EQ(seen.size(), kept.size());
            for (std::size_t i = 0; i < seen.size(); ++i) {
                EXPECT_EQ(seen[i].offset, kept[i].offset);
                EXPECT_EQ(seen[i].count, kept[i].count);
                EXPECT_EQ(seen[i].kind, kept[i].kind);
            }
            EXPECT_EQ(record.empty(), kept.empty());
            EXPECT_EQ(record.extraBytes(), extra);
            EXPECT_EQ(record.widest(), widest);
            EXPECT_EQ(record.hasUtf8(), utf8);
        }
        EXPECT_EQ(TestAllocator::liveBlocks, 0);
    }
    // A record that cannot grow says so and keeps what it has.
    TestAllocator::reset();
    emit::WideRuns record(testAllocator());
    TestAllocator::failAt = 2;
    int added = 0;
    while (record.add(static_cast<std::uint64_t>(added) * 10, 3, emit::WideRuns::ucs2)) ++added;
    EXPECT_GT(added, 10);
    int seen = 0;
    record.forEach([&](const emit::WideRuns::Run& r) {
        EXPECT_EQ(r.offset, static_cast<std::uint64_t>(seen) * 10);
        ++seen;
    });
    EXPECT_EQ(seen, added);
}

// The joins of a text with runs, against a plain reading of it: bytes
// outside the runs are Latin-1, runs of two or four bytes are units, UTF-8
// runs are copied (joinUtf8 only).
TEST_F(EmitterTest, JoinsAgainstReference) {
    std::mt19937 random(17);
    for (int round = 0; round < 3000; ++round) {
        TestAllocator::reset();
        std::string text;
        std::u32string points;  // what joinUnits must give
        std::string utf8;       // what joinUtf8 must give
        bool withUtf8 = round % 3 == 0;
        unsigned widest = 0;
        emit::WideRuns runs(testAllocator());
        const int pieces = static_cast<int>(random() % 12);
        for (int i = 0; i < pieces; ++i) {
            // Latin-1 bytes, then maybe a run.
            for (unsigned n = random() % 40; n > 0; --n) {
                const unsigned char c = static_cast<unsigned char>(random() % 3 ? random() % 0x80 : random() % 0x100);
                text += static_cast<char>(c);
                points += static_cast<char32_t>(c);
                reference::appendUtf8(utf8, c);
            }
            const unsigned kind = random() % (withUtf8 ? 3 : 2);
            const std::uint64_t offset = text.size();
            const unsigned count = random() % 40;
            if (kind == 0) {
                for (unsigned n = 0; n < count; ++n) {
                    const std::uint16_t u = static_cast<std::uint16_t>(random() % 0xd800);
                    text.append(reinterpret_cast<const char*>(&u), 2);
                    points += static_cast<char32_t>(u);
                    reference::appendUtf8(utf8, u);
                }
                ASSERT_TRUE(runs.add(offset, count, emit::WideRuns::ucs2));
                if (count) widest = std::max(widest, 2u);
            } else if (kind == 1) {
                for (unsigned n = 0; n < count; ++n) {
                    const std::uint32_t u = random() % 2 ? 0x10000 + random() % 0x100000 : random() % 0xd800;
                    text.append(reinterpret_cast<const char*>(&u), 4);
                    points += static_cast<char32_t>(u);
                    reference::appendUtf8(utf8, u);
                }
                ASSERT_TRUE(runs.add(offset, count, emit::WideRuns::ucs4));
                if (count) widest = 4;
            } else {
                std::string seq;
                for (unsigned n = 0; n < count; ++n) reference::appendUtf8(seq, 0x80 + random() % 0x10000);
                text += seq;
                utf8 += seq;
                ASSERT_TRUE(runs.add(offset, seq.size(), emit::WideRuns::utf8));
            }
        }
        const std::size_t length = text.size();
        // Exactly sized copies, so that a read or write past them shows.
        std::unique_ptr<char[]> source(new char[length + 1]);
        std::memcpy(source.get(), text.data(), length);
        std::unique_ptr<char[]> joined(new char[2 * length + 1]);
        char* end = emit::joinUtf8(source.get(), length, runs, joined.get());
        ASSERT_EQ(std::string(joined.get(), end), utf8) << round;
        if (runs.hasUtf8()) continue;
        ASSERT_EQ(runs.widest(), widest);
        const std::size_t count = length - runs.extraBytes();
        ASSERT_EQ(count, points.size());
        std::unique_ptr<std::uint32_t[]> u32(new std::uint32_t[count + 1]);
        emit::joinUnits(source.get(), length, runs, u32.get());
        ASSERT_EQ(std::u32string(u32.get(), u32.get() + count), points) << round;
        expectJoinsGive(source.get(), length, runs, utf8, "round " + std::to_string(round));
        if (::testing::Test::HasFailure()) return;
    }
}

// A wide run's record that cannot grow fails the text with the growth's
// message.
TEST_F(EmitterTest, RunRecordFailure) {
    for (TextUnits kind : {TextUnits::ucs2, TextUnits::ucs4, TextUnits::utf8}) {
        TestAllocator::reset();
        const Text t = kind == TextUnits::utf8 ? reference::utf8Text("\xc3\xa9") : units(kind, U"\u3042");
        Options o;
        TestAllocator::failAt = 1;  // the caller's area is enough; the first call is the runs'
        const Result r = run(Form::units, Build().element().string(t).program(), o);
        EXPECT_FALSE(r.finished);
        EXPECT_EQ(r.message, emit::msgNoMemory);
        EXPECT_FALSE(r.refused);
        EXPECT_EQ(TestAllocator::calls, 1);
    }
}


// ------------------------------------------------------------ Escapers

// Code units drawn towards the classes the escapers treat apart, in runs
// long enough to cross their blocks.
std::vector<std::uint32_t> randomUnits(std::mt19937& random, std::uint32_t limit, bool surrogates) {
    static const std::uint32_t special[] = {0, 1, 0x1f, '"', '\\', '/', '&', '<', '>', 0x7f, 0x80, 0xe9, 0xff,
                                            0x100, 0x7ff, 0x800, 0xd7ff, 0xe000, 0xffff, 0x10000, 0x10ffff};
    std::vector<std::uint32_t> units(random() % 90);
    const int style = static_cast<int>(random() % 3);  // mostly ASCII, mostly wide, mixed
    for (std::uint32_t& u : units) {
        const unsigned c = random() % 8;
        if (c == 0) {
            u = special[random() % (sizeof special / sizeof special[0])];
        } else if (style == 0 ? c < 6 : style == 1 ? c < 2 : c < 4) {
            u = 0x20 + random() % 0x5f;
        } else {
            u = 0x80 + random() % (limit - 0x7f);
        }
        if (u > limit) u = 'x';
        if (!surrogates && reference::isSurrogate(u)) u = 'y';
    }
    if (surrogates && !units.empty() && random() % 2) units[random() % units.size()] = 0xd800 + random() % 0x800;
    return units;
}

// What copyWideUnits must give: each unit from 0x80 up as itself, each
// below as its escape (or itself) in units of the same width, up to a
// surrogate.
template <typename Unit>
std::string wideReference(const std::vector<std::uint32_t>& units, bool slash, bool html, bool& whole) {
    std::string out;
    whole = true;
    for (std::uint32_t u : units) {
        if (reference::isSurrogate(u)) {
            whole = false;
            break;
        }
        std::string bytes;
        if (u >= 0x80 || !reference::escapeLowByte(bytes, static_cast<std::uint8_t>(u), html, slash)) {
            bytes.clear();
            const Unit unit = static_cast<Unit>(u);
            out.append(reinterpret_cast<const char*>(&unit), sizeof unit);
            continue;
        }
        for (unsigned char b : bytes) {
            const Unit unit = b;
            out.append(reinterpret_cast<const char*>(&unit), sizeof unit);
        }
    }
    return out;
}

template <typename Unit, bool extras>
void compareWideCopies(std::uint32_t limit) {
    std::mt19937 random(sizeof(Unit) * 100 + extras);
    for (int round = 0; round < 4000; ++round) {
        const bool slash = extras && random() % 2, html = extras && (!slash || random() % 2);
        const escape::Set set = escape::setFor(slash, html);
        ASSERT_EQ(set.extras, extras);
        const std::vector<std::uint32_t> points = randomUnits(random, limit, true);
        // Exactly sized input and room, so that ASan sees a step past either.
        std::unique_ptr<Unit[]> input(new Unit[points.size() + 1]);
        for (std::size_t i = 0; i < points.size(); ++i) input[i] = static_cast<Unit>(points[i]);
        const std::size_t room = 6 * sizeof(Unit) * points.size() + escape::blockSlack;
        std::unique_ptr<char[]> area(new char[room]);
        char* cursor = area.get();
        const Unit* r = escape::copyWideUnits<Unit, extras>(set, input.get(), input.get() + points.size(), cursor);
        bool whole = false;
        const std::string want = wideReference<Unit>(points, slash, html, whole);
        ASSERT_EQ(r != nullptr, whole) << round;
        if (r) {
            ASSERT_EQ(r, input.get() + points.size());
        }
        ASSERT_EQ(std::string(area.get(), cursor), want) << round;
    }
}

// The units form keeps two- and four-byte text at its width: escapes as
// units, the rest copied, a surrogate refused after the units before it.
TEST(Escapers, WideCopiesAgainstReference) {
    compareWideCopies<std::uint16_t, false>(0xffff);
    compareWideCopies<std::uint16_t, true>(0xffff);
    compareWideCopies<std::uint32_t, false>(0x10ffff);
    compareWideCopies<std::uint32_t, true>(0x10ffff);
}

#if defined(KELVO_X86_SSE2)
// The \u escapes of the units from 0x80 up before the first unit below
// 0x80 or surrogate, as the block escapers must write them, and how many.
std::size_t highPrefix(const std::vector<std::uint32_t>& units, std::size_t limit, std::string& escapes) {
    std::size_t n = 0;
    for (; n < units.size() && n < limit; ++n) {
        if (units[n] < 0x80 || reference::isSurrogate(units[n])) break;
        reference::putU(escapes, units[n]);
    }
    return n;
}

// The SSE2 tier's eight units at a time, which the escaper takes where
// SSSE3 is missing; called here directly so that every processor tests it.
TEST(Escapers, EightUnitsAtATime) {
    std::mt19937 random(8);
    int partial = 0;
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint32_t> units = randomUnits(random, 0xffff, true);
        units.resize(8, 0x3042);
        std::uint16_t input[8];
        for (int i = 0; i < 8; ++i) input[i] = static_cast<std::uint16_t>(units[i]);
        char out[48 + 2];
        std::string want;
        const std::size_t valid = highPrefix(units, 8, want);
        const int done = escape::escapeEightUnits(out, input);
        ASSERT_EQ(static_cast<std::size_t>(done), valid) << round;
        ASSERT_EQ(std::string(out, 6 * valid), want) << round;
        partial += valid > 0 && valid < 8;
    }
    EXPECT_GT(partial, 1000);
}

// The SSSE3 escaper of runs of units from 0x80 up, where the processor has
// it: it stops at the first unit that needs another treatment, or when
// fewer than eight are left.
TEST(Escapers, HighUnitsByShuffle) {
    if (!cpuFeatures().ssse3) GTEST_SKIP() << "no SSSE3 on this processor";
    std::mt19937 random(9);
    for (int round = 0; round < 20000; ++round) {
        const std::vector<std::uint32_t> units = randomUnits(random, 0xffff, true);
        std::unique_ptr<std::uint16_t[]> input(new std::uint16_t[units.size() + 1]);
        for (std::size_t i = 0; i < units.size(); ++i) input[i] = static_cast<std::uint16_t>(units[i]);
        const std::size_t room = 6 * units.size() + escape::blockSlack;
        std::unique_ptr<char[]> area(new char[room]);
        char* out = area.get();
        const std::uint16_t* p = input.get();
        escape::escapeHighUnits(out, p, input.get() + units.size());
        std::string want;
        std::size_t valid = highPrefix(units, units.size(), want);
        // Whole blocks of eight only: a block with a stop in it counts up
        // to the stop, the last few units are left.
        const std::size_t blocks = units.size() / 8;
        if (valid >= 8 * blocks) {
            valid = 8 * blocks;
            want.resize(6 * valid);
        }
        ASSERT_EQ(static_cast<std::size_t>(p - input.get()), valid) << round;
        ASSERT_EQ(std::string(area.get(), out), want) << round;
    }
}
#endif

#if defined(KELVO_X86_AVX512)
// The AVX-512 escaper of mixed UCS-2 text, where the processor has it.
TEST(Escapers, MixedUnitsWithAvx512) {
    if (!cpuFeatures().avx512) GTEST_SKIP() << "no AVX-512 (F, BW, VL, VBMI, VBMI2) on this processor";
    std::mt19937 random(10);
    for (int round = 0; round < 20000; ++round) {
        const bool slash = random() % 2, html = random() % 2;
        const escape::Set set = escape::setFor(slash, html);
        const std::vector<std::uint32_t> units = randomUnits(random, 0xffff, true);
        std::unique_ptr<std::uint16_t[]> input(new std::uint16_t[units.size() + 1]);
        for (std::size_t i = 0; i < units.size(); ++i) input[i] = static_cast<std::uint16_t>(units[i]);
        const std::size_t room = 6 * units.size() + escape::blockSlack;
        std::unique_ptr<char[]> area(new char[room]);
        char* out = area.get();
        const std::uint16_t* p = input.get();
        escape::escapeMixedUnits(set.marks, set.extras, out, p, input.get() + units.size());
        // Up to the first unit that needs more than a copy or a \u escape,
        // in whole blocks of eight.
        std::string want;
        std::size_t n = 0;
        for (; n < units.size(); ++n) {
            const std::uint32_t u = units[n];
            std::string low;
            if (reference::isSurrogate(u)) break;
            if (u >= 0x80) {
                reference::putU(low, u);
            } else if (!reference::escapeLowByte(low, static_cast<std::uint8_t>(u), html, slash) ||
                       low != std::string(1, static_cast<char>(u))) {
                break;
            }
            if (n / 8 == units.size() / 8) break;  // the last few are left
            want += low;
        }
        ASSERT_EQ(static_cast<std::size_t>(p - input.get()), n) << round;
        ASSERT_EQ(std::string(area.get(), out), want) << round;
    }
}
#endif

}  // namespace
