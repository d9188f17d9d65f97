// Decoder engine tests: values and traces, messages and positions, ownership
// of every value on every path, the scratch block, and locale independence.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "decoder.h"
#include "decoder_impl.h"
#include "fake_builder.h"

namespace {

// A string literal with its full length, so embedded NUL bytes count.
template <std::size_t N>
std::string lit(const char (&s)[N]) {
    return std::string(s, N - 1);
}

struct Outcome {
    bool ok = false;
    std::string trace;        // rendering of the root on success
    bool hasMessage = false;
    std::string message;
    std::ptrdiff_t position = 0;  // errorPosition minus the text's first byte
    std::vector<std::string> released;
    int valueCalls = 0;
    int asciiStrings = 0;  // strings that took makeAsciiString
    int strings16 = 0;     // strings that took makeString16
    std::ptrdiff_t token = -1;  // errorOffset with a message (decodeForm only)
};

// Decodes `text` from a heap copy of exactly text.size() + 1 bytes (so ASan
// sees any read past the NUL) and checks the ownership rules: no misuse of a
// value, nothing live after a failure, exactly the root's tree after success,
// and every scratch block released.
Outcome decodeOnce(const std::string& text, bool precise, int failAt, bool fastStrings) {
    std::unique_ptr<char[]> buffer(new char[text.size() + 1]);
    std::memcpy(buffer.get(), text.data(), text.size());
    buffer[text.size()] = '\0';

    FakeBuilder builder;
    builder.failAt = failAt;
    JsonDecoder decoder = builder.makeDecoder(precise, fastStrings);
    auto* root = static_cast<FakeNode*>(decodeDocument(&decoder, buffer.get(), text.size()));

    Outcome out;
    out.valueCalls = builder.valueCalls;
    out.released = builder.released;
    out.asciiStrings = builder.asciiStrings;
    out.strings16 = builder.strings16;
    for (const std::string& fault : builder.faults) ADD_FAILURE() << fault;
    for (const std::string& fault : fakeHeap().faults) ADD_FAILURE() << fault;
    fakeHeap().faults.clear();
    EXPECT_TRUE(fakeHeap().blocks.empty()) << "scratch block not released";

    if (decoder.errorMessage != nullptr) {
        out.hasMessage = true;
        out.message = decoder.errorMessage;
        EXPECT_NE(decoder.errorPosition, nullptr);
        out.position = static_cast<std::ptrdiff_t>(
            reinterpret_cast<std::uintptr_t>(decoder.errorPosition) -
            reinterpret_cast<std::uintptr_t>(buffer.get()));
    } else {
        EXPECT_EQ(decoder.errorPosition, nullptr);
    }

    if (root == nullptr) {
        EXPECT_TRUE(builder.live.empty()) << builder.live.size() << " values leaked";
        return out;
    }
    EXPECT_FALSE(out.hasMessage) << "root returned together with a message";
    if (builder.checkedNode(root, "root", true) == nullptr) {
        ADD_FAILURE() << "root is not a free live value";
        return out;
    }
    EXPECT_EQ(builder.treeSize(root), builder.live.size()) << "values live outside the root";
    out.ok = true;
    out.trace = renderNode(root);
    decoder.releaseValue(&builder, root);
    EXPECT_TRUE(builder.live.empty());
    return out;
}

// decodeOnce through decodeTextWith, over text of any form given as its
// units, with the builder of the record (so fastStrings as there).
template <class Text>
Outcome decodeForm(const std::vector<typename Text::Unit>& units, bool precise, int failAt, bool fastStrings) {
    using Unit = typename Text::Unit;
    std::unique_ptr<Unit[]> buffer(new Unit[units.size() + 1]);
    std::copy(units.begin(), units.end(), buffer.get());
    buffer[units.size()] = 0;

    FakeBuilder builder;
    builder.failAt = failAt;
    JsonDecoder record = builder.makeDecoder(precise, fastStrings);
    RecordAdapter adapter(&record);
    DecodeSetup setup = {record.allocBlock, record.freeBlock, record.reallocBlock, "stale", "stale",
                         record.preciseFloat, 12345};
    auto* root = static_cast<FakeNode*>(decodeTextWith<Text>(adapter, &setup, buffer.get(), units.size()));

    Outcome out;
    out.valueCalls = builder.valueCalls;
    out.released = builder.released;
    for (const std::string& fault : builder.faults) ADD_FAILURE() << fault;
    for (const std::string& fault : fakeHeap().faults) ADD_FAILURE() << fault;
    fakeHeap().faults.clear();
    EXPECT_TRUE(fakeHeap().blocks.empty()) << "scratch block not released";
    if (setup.errorMessage != nullptr) {
        out.hasMessage = true;
        out.message = setup.errorMessage;
        out.position = static_cast<std::ptrdiff_t>(
            (reinterpret_cast<std::uintptr_t>(setup.errorPosition) -
             reinterpret_cast<std::uintptr_t>(buffer.get())) / sizeof(Unit));
        out.token = static_cast<std::ptrdiff_t>(setup.errorOffset);
        EXPECT_LE(setup.errorOffset, units.size());
    }
    if (root == nullptr) {
        EXPECT_TRUE(builder.live.empty()) << builder.live.size() << " values leaked";
        return out;
    }
    EXPECT_FALSE(out.hasMessage);
    out.ok = true;
    out.trace = renderNode(root);
    record.releaseValue(&builder, root);
    return out;
}

template <class Text>
void checkForm(const std::vector<std::uint32_t>& points, const Outcome& bytes,
               const std::vector<std::size_t>& offsets, bool precise, int failAt, bool fastStrings) {
    std::vector<typename Text::Unit> units(points.begin(), points.end());
    Outcome form = decodeForm<Text>(units, precise, failAt, fastStrings);
    EXPECT_EQ(form.ok, bytes.ok);
    EXPECT_EQ(form.trace, bytes.trace);
    EXPECT_EQ(form.message, bytes.message);
    EXPECT_EQ(form.valueCalls, bytes.valueCalls);
    if (bytes.hasMessage) {
        // The same token, counted in code points.
        const auto at = std::find(offsets.begin(), offsets.end(), static_cast<std::size_t>(bytes.token));
        ASSERT_NE(at, offsets.end()) << "token inside a character";
        EXPECT_EQ(form.token, at - offsets.begin());
    }
}

// The text read through decodeTextWith as bytes must give what the record
// did, and where it is strict UTF-8, read as the units of a str of each
// width that holds its code points (as a str front hands them over, and so
// never in precise mode) it must give the same values, messages and error
// tokens. Returns the bytes' error token. The allocator's counters are left
// as the record's run left them.
std::ptrdiff_t checkTextForms(const std::string& text, bool precise, int failAt, const Outcome& record) {
    struct KeepHeap {
        const FakeHeap saved = fakeHeap();
        ~KeepHeap() { fakeHeap() = saved; }
    } keep;
    std::vector<unsigned char> bytes(text.begin(), text.end());
    Outcome utf8 = decodeForm<Utf8Text>(bytes, precise, failAt, true);
    EXPECT_EQ(utf8.ok, record.ok);
    EXPECT_EQ(utf8.trace, record.trace);
    EXPECT_EQ(utf8.message, record.message);
    EXPECT_EQ(utf8.position, record.position);
    EXPECT_EQ(utf8.released, record.released);
    std::vector<std::uint32_t> points;
    std::vector<std::size_t> offsets;
    // A string without escapes needs no scratch array in str text, so a
    // failing allocator tells the forms apart.
    const bool heapFails = fakeHeap().failAlloc || fakeHeap().failRealloc;
    if (precise || heapFails || !strictUtf8(text, points, offsets)) return utf8.token;
    std::uint32_t widest = 0;
    for (std::uint32_t cp : points) widest = cp > widest ? cp : widest;
    for (bool fastStrings : {false, true}) {
        SCOPED_TRACE(fastStrings ? "16-bit strings" : "32-bit strings");
        if (widest < 0x100) {
            SCOPED_TRACE("Latin-1 units");
            checkForm<Latin1Text>(points, utf8, offsets, precise, failAt, fastStrings);
        }
        if (widest < 0x10000) {
            SCOPED_TRACE("UCS-2 units");
            checkForm<Ucs2Text>(points, utf8, offsets, precise, failAt, fastStrings);
        }
        SCOPED_TRACE("UCS-4 units");
        checkForm<Ucs4Text>(points, utf8, offsets, precise, failAt, fastStrings);
    }
    return utf8.token;
}

// decodeOnce as the Python front drives the engine (plain ASCII strings
// straight from the text, other strings as 16-bit units where they fit),
// after a run where every string takes the general path, which must give the
// same outcome in every respect. The allocator's counters are those of the
// first configuration.
Outcome decode(const std::string& text, bool precise = false, int failAt = 0) {
    const FakeHeap before = fakeHeap();
    Outcome general = decodeOnce(text, precise, failAt, false);
    EXPECT_EQ(general.asciiStrings + general.strings16, 0);
    fakeHeap() = before;
    Outcome out = decodeOnce(text, precise, failAt, true);
    EXPECT_EQ(out.ok, general.ok);
    EXPECT_EQ(out.trace, general.trace);
    EXPECT_EQ(out.hasMessage, general.hasMessage);
    EXPECT_EQ(out.message, general.message);
    EXPECT_EQ(out.position, general.position);
    EXPECT_EQ(out.released, general.released);
    EXPECT_EQ(out.valueCalls, general.valueCalls);
    out.token = checkTextForms(text, precise, failAt, out);
    return out;
}

struct ValueCase {
    std::string input;
    std::string trace;
};

void checkValues(const std::vector<ValueCase>& cases, bool precise) {
    for (const ValueCase& c : cases) {
        SCOPED_TRACE("input: " + c.input);
        Outcome out = decode(c.input, precise);
        EXPECT_TRUE(out.ok) << out.message;
        EXPECT_EQ(out.trace, c.trace);
    }
}

TEST(DecoderValues, DocumentsAndContainers) {
    checkValues({
        {lit("\t\r\n true\n"), "true"},
        {lit("false"), "false"},
        {lit("null"), "null"},
        {lit("42"), "i42"},
        {lit("\"s\""), "\"s\""},
        {lit("[]"), "[]"},
        {lit("[ ]"), "[]"},
        {lit("{}"), "{}"},
        {lit("{ }"), "{}"},
        {lit("{\"a\":[1,2.5,\"x\"]}"), "{\"a\":[i1,d2.5,\"x\"]}"},
        {lit("\t[\n1\r,\t2 ]\n"), "[i1,i2]"},
        {lit(" { \"a\" : 1 , \"b\"\t:\n[ ] , \"c\" :{ } } "), "{\"a\":i1,\"b\":[],\"c\":{}}"},
        {lit("{\"a\":1,}"), "{\"a\":i1}"},
        {lit("{\"a\":1,\"a\":2}"), "{\"a\":i1,\"a\":i2}"},
        {lit("[true,false,null,[[]],{\"k\":{\"l\":null}}]"),
         "[true,false,null,[[]],{\"k\":{\"l\":null}}]"},
        {lit("[-]"), "[i0]"},
        {lit("[1.2,3]"), "[d1.2,i3]"},
    }, false);
}

TEST(DecoderValues, Strings) {
    checkValues({
        {lit("\"\""), "\"\""},
        {lit("\"a\\u00e9b\""), "\"a\\u{E9}b\""},
        {lit("\"a\\u00E9b\""), "\"a\\u{E9}b\""},
        {lit("\"a\xC3\xA9" "b\""), "\"a\\u{E9}b\""},
        {lit("\"\\ud83d\\ude00\""), "\"\\u{1F600}\""},
        {lit("\"\\uD83D\\uDE00x\""), "\"\\u{1F600}x\""},
        {lit("\"\xF0\x9F\x98\x80\""), "\"\\u{1F600}\""},
        {lit("\"\xE2\x82\xAC\""), "\"\\u{20AC}\""},
        {lit("\"\\ude00\""), "\"\\u{DE00}\""},
        {lit("\"\\u0000\""), "\"\\u{0}\""},
        {lit("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\""), "\"\\u{22}\\u{5C}/\\u{8}\\u{C}\\u{A}\\u{D}\\u{9}\""},
        {lit("\"a\tb\nc\""), "\"a\\u{9}b\\u{A}c\""},
        {lit("\"\x01\x7F\""), "\"\\u{1}\\u{7F}\""},
        {lit("\"\x80\""), "\"\\u{80}\""},
        {lit("\"\xBF" "a\""), "\"\\u{BF}a\""},
        {lit("\"\xC3\xC3\""), "\"\\u{C3}\""},
        {lit("\"\xF4\x90\x80\x80\""), "\"\\u{110000}\""},
        {lit("\"\xF7\xBF\xBF\xBF\""), "\"\\u{1FFFFF}\""},
        {lit("\"\xED\xA0\x80\""), "\"\\u{D800}\""},
        {lit("[\"a\",\"bc\"]"), "[\"a\",\"bc\"]"},
    }, false);
}

TEST(DecoderValues, NumbersFastMode) {
    checkValues({
        {lit("0"), "i0"},
        {lit("-0"), "i0"},
        {lit("-"), "i0"},
        {lit("007"), "i7"},
        {lit("-0.0"), "d-0"},
        {lit("1."), "d1"},
        {lit("-.5"), "d-0.5"},
        {lit("1e"), "d1"},
        {lit("1e-"), "d1"},
        {lit("1E+"), "d1"},
        {lit("-e5"), "d-0"},
        {lit("1.5e3"), "d1500"},
        {lit("[1e5,2E-2,3e+1,25e-1]"), "[d1e+05,d0.02,d30,d2.5]"},
        {lit("0.3"), "d0.30000000000000004"},
        {lit("0.1234567890123456789"), "d0.12345678901234501"},
        {lit("0.0000000000000001"), "d0"},
        {lit("1e400"), "dinf"},
        {lit("-1e400"), "d-inf"},
        {lit("1e-400"), "d0"},
        // A zero significand stays zero however large the exponent.
        {lit("0e400"), "d0"},
        {lit("0.0e999"), "d0"},
        {lit("-0e400"), "d-0"},
        {lit("[0E+99999999999999999999999]"), "[d0]"},
        {lit("2147483647"), "i2147483647"},
        {lit("2147483648"), "l2147483648"},
        {lit("-2147483647"), "i-2147483647"},
        {lit("-2147483648"), "l-2147483648"},
        {lit("9223372036854775807"), "l9223372036854775807"},
        {lit("9223372036854775808"), "u9223372036854775808"},
        {lit("18446744073709551615"), "u18446744073709551615"},
        {lit("-9223372036854775808"), "l-9223372036854775808"},
        {lit("-9223372036854775807"), "l-9223372036854775807"},
        {lit("00000000000000000000000000018446744073709551615"), "u18446744073709551615"},
    }, false);
}

TEST(DecoderValues, NumbersPreciseMode) {
    checkValues({
        {lit("0.3"), "d0.3"},
        {lit("0.0000000000000001"), "d1e-16"},
        {lit("12"), "i12"},
        {lit("-9223372036854775808"), "l-9223372036854775808"},
        {lit("[1.5,-2.25e2,1E+1]"), "[d1.5,d-225,d10]"},
        {lit("-0.0"), "d-0"},
        {lit("1.7976931348623157e308"), "d1.7976931348623157e+308"},
        // Underflow is not an error: subnormal or rounded to zero.
        {lit("5e-324"), "d5e-324"},
        {lit("1e-400"), "d0"},
        {lit("-1e-400"), "d-0"},
        {lit("2.2250738585072011e-308"), "d2.225073858507201e-308"},
        {lit("-0e400"), "d-0"},
    }, true);
}

struct ErrorCase {
    std::string input;
    bool precise;
    const char* message;
    std::ptrdiff_t position;  // offset of errorPosition from the first byte
};

constexpr char expectedValue[] = "Expected object or value";
constexpr char trailing[] = "Trailing data";
constexpr char arrayValue1[] = "Unexpected character found when decoding array value (1)";
constexpr char arrayValue2[] = "Unexpected character found when decoding array value (2)";
constexpr char keyNotString[] = "Key name of object must be 'string' when decoding 'object'";
constexpr char noColon[] = "No ':' found when decoding object value";
constexpr char objectValue[] = "Unexpected character in found when decoding object value";
constexpr char unmatched[] = "Unmatched ''\"' when when decoding 'string'";
constexpr char invalidOctet[] = "Invalid octet in UTF-8 sequence when decoding 'string'";
constexpr char unpaired[] = "Unpaired high surrogate when decoding 'string'";
constexpr char unrecognized[] = "Unrecognized escape sequence when decoding 'string'";
constexpr char unexpectedUnicode[] =
    "Unexpected character in unicode escape sequence when decoding 'string'";
constexpr char tooBig[] = "Value is too big!";
constexpr char tooSmall[] = "Value is too small";
constexpr char rangeError[] = "Range error when decoding numeric as double";

void checkErrors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE("input: " + c.input + (c.precise ? " (precise)" : ""));
        Outcome out = decode(c.input, c.precise);
        EXPECT_FALSE(out.ok) << out.trace;
        EXPECT_TRUE(out.hasMessage);
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(out.position, c.position);
    }
}

TEST(DecoderErrors, DocumentAndLiterals) {
    checkErrors({
        {lit(""), false, expectedValue, -1},
        {lit(" \t\n\r "), false, expectedValue, 4},
        {lit("True"), false, expectedValue, -1},
        {lit("\f1"), false, expectedValue, -1},
        {lit("\xEF\xBB\xBF" "1"), false, expectedValue, -1},
        {lit("\x80"), false, expectedValue, -1},
        {lit("+1"), false, expectedValue, -1},
        {lit(".5"), false, expectedValue, -1},
        {lit("tru"), false, "Unexpected character found when decoding 'true'", -1},
        {lit("  trUe"), false, "Unexpected character found when decoding 'true'", 1},
        {lit("fals"), false, "Unexpected character found when decoding 'false'", -1},
        {lit("nul"), false, "Unexpected character found when decoding 'null'", -1},
        {lit("[1,nulL]"), false, "Unexpected character found when decoding 'null'", 2},
        {lit("true false"), false, trailing, 4},
        {lit("truex"), false, trailing, 3},
        {lit("1\f"), false, trailing, 0},
        {lit("1\0" "2"), false, trailing, 0},
        {lit("1.2.3"), false, trailing, 2},
        {lit("[] ]"), false, trailing, 2},
    });
}

TEST(DecoderErrors, Containers) {
    checkErrors({
        {lit("[1,]"), false, arrayValue1, 2},
        {lit("[1, \n]"), false, arrayValue1, 4},
        {lit("[[1,]]"), false, arrayValue1, 3},
        {lit("[1 2]"), false, arrayValue2, 3},
        {lit("[1"), false, arrayValue2, 2},
        {lit("[1}"), false, arrayValue2, 2},
        {lit("["), false, expectedValue, 0},
        {lit("[,1]"), false, expectedValue, 0},
        {lit("[1,,2]"), false, expectedValue, 2},
        {lit("{"), false, expectedValue, 0},
        {lit("{,}"), false, expectedValue, 0},
        {lit("{\"a\":1,,}"), false, expectedValue, 6},
        {lit("{\"a\":}"), false, expectedValue, 4},
        {lit("{\"a\" 1}"), false, noColon, 5},
        {lit("{\"a\"}"), false, noColon, 4},
        {lit("{\"a\""), false, noColon, 4},
        {lit("{\"a\":1 \"b\":2}"), false, objectValue, 7},
        {lit("{\"a\":1"), false, objectValue, 6},
        {lit("{\"a\":1]"), false, objectValue, 6},
        {lit("{1:2}"), false, keyNotString, 1},
        {lit("{null:1}"), false, keyNotString, 4},
        {lit("{true:1}"), false, keyNotString, 4},
        {lit("{-12.5e1:1}"), false, keyNotString, 7},
        {lit("{[\"x\"]:1}"), false, keyNotString, 5},
        {lit("{{\"a\":\"b\"}:1}"), false, keyNotString, 9},
    });
}

// errorOffset: the first unit of the token each message is about, beside
// errorPosition (the unit before the cursor), which differs from it for
// consumed separators, keys and strings.
TEST(DecoderErrors, TokenOfEachMessage) {
    struct TokenCase {
        std::string input;
        const char* message;
        std::ptrdiff_t position;
        std::ptrdiff_t token;
    };
    const std::vector<TokenCase> cases = {
        {lit(""), expectedValue, -1, 0},
        {lit("  @"), expectedValue, 1, 2},
        {lit("[1, tru]"), "Unexpected character found when decoding 'true'", 3, 4},
        {lit("1 2"), trailing, 1, 2},
        {lit("[1,]"), arrayValue1, 2, 3},
        {lit("[1 2]"), arrayValue2, 3, 3},
        {lit("[1"), arrayValue2, 2, 2},
        {lit("{\"a\" 1}"), noColon, 5, 5},
        {lit("{\"a\":1 \"b\"}"), objectValue, 7, 7},
        {lit("{\"a\":1, -12.5e1:1}"), keyNotString, 14, 8},
        {lit("{[\"x\"]:1}"), keyNotString, 5, 1},
        {lit("[\"ab\\x\"]"), unrecognized, 1, 1},
        {lit("[\"\xC3\xA9\xC0\x41\"]"), invalidOctet, 1, 1},
        {lit("[\"abc"), unmatched, 1, 1},
        {lit("[99999999999999999999]"), tooBig, 0, 1},
        {lit("[[[]]] ]"), trailing, 6, 7},
        {std::string(1025, '['), "Reached object decoding depth limit", 1023, 1024},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE("input: " + c.input.substr(0, 40));
        Outcome out = decode(c.input);
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(out.position, c.position);
        EXPECT_EQ(out.token, c.token);
    }
}

TEST(DecoderErrors, Strings) {
    checkErrors({
        {lit("\"abc"), false, unmatched, 0},
        {lit("[\"abc"), false, unmatched, 1},
        {lit("\"a\0b\""), false, unmatched, 0},
        {lit("\"\xF8\""), false, "Invalid UTF-8 sequence length when decoding 'string'", 0},
        {lit("\"\xFF\""), false, "Invalid UTF-8 sequence length when decoding 'string'", 0},
        {lit("\"\xC0\x80\""), false, "Overlong 2 byte UTF-8 sequence detected when decoding 'string'", 0},
        {lit("\"\xC0\x41\""), false, invalidOctet, 0},
        {lit("\"\xC3"), false, invalidOctet, 0},
        {lit("\"\xE2\x82\""), false, invalidOctet, 0},
        {lit("\"\xE2\x41\x82\""), false, invalidOctet, 0},
        {lit("\"\xF0\x9F\x98\""), false, invalidOctet, 0},
        {lit("\"\xE0\x80\x80\""), false, "Overlong 3 byte UTF-8 sequence detected when decoding 'string'", 0},
        {lit("\"\xF0\x80\x80\x80\""), false, "Overlong 4 byte UTF-8 sequence detected when decoding 'string'", 0},
        {lit("\"\\"), false, "Unterminated escape sequence when decoding 'string'", 0},
        {lit("\"\\x\""), false, unrecognized, 0},
        {lit("\"\\'\""), false, unrecognized, 0},
        {lit("\"\\U0041\""), false, unrecognized, 0},
        {lit("\"\\u12"), false, "Unterminated unicode escape sequence when decoding 'string'", 0},
        {lit("\"\\u12\""), false, unexpectedUnicode, 0},
        {lit("\"\\u12G4\""), false, unexpectedUnicode, 0},
        {lit("\"\\ud83d\""), false, unpaired, 0},
        {lit("\"\\ud83dx\""), false, unpaired, 0},
        {lit("\"\\ud83d\\n\""), false, unpaired, 0},
        {lit("\"\\ud83d\\u0041\""), false, unpaired, 0},
        {lit("\"\\ud83d\\ud83d\""), false, unpaired, 0},
        {lit("\"\\ud83d\\ue000\""), false, unpaired, 0},
        {lit("\"\\ud83d\xC3\xA9\""), false, unpaired, 0},
        // An error while reading the item after the high surrogate keeps its own message.
        {lit("\"\\ud83d"), false, unmatched, 0},
        {lit("\"\\ud83d\\x\""), false, unrecognized, 0},
        {lit("\"\\ud83d\\u12G4\""), false, unexpectedUnicode, 0},
        {lit("\"\\ud83d\xC0\x41\""), false, invalidOctet, 0},
        {lit("{\"a\":\"\\x\"}"), false, unrecognized, 5},
        {lit("{\"\\x\":1}"), false, unrecognized, 1},
    });
}

TEST(DecoderErrors, Numbers) {
    checkErrors({
        {lit("18446744073709551616"), false, tooBig, -1},
        {lit("30000000000000000000"), false, tooBig, -1},
        {lit("[1, 18446744073709551616]"), false, tooBig, 3},
        {lit("184467440737095516150"), false, tooBig, -1},
        {lit("-9223372036854775809"), false, tooSmall, -1},
        {lit("-20000000000000000000"), false, tooSmall, -1},
        {lit("100000000000000000000.5"), false, tooBig, -1},
        {lit("100000000000000000000.5"), true, tooBig, -1},
        {lit("1e400"), true, rangeError, -1},
        {lit("[-1e400]"), true, rangeError, 0},
        {lit("1.8e308"), true, rangeError, -1},
        // strtod stops by its own rules; the caller meets what it left.
        {lit("1.5e"), true, trailing, 2},
        {lit("-.x"), true, trailing, -1},
        {lit("[-e5]"), true, arrayValue2, 1},
    });
}

TEST(DecoderErrors, DepthLimit) {
    std::string arrays1025(1025, '[');
    checkErrors({
        {arrays1025, false, "Reached object decoding depth limit", 1023},
    });
    // Objects count like arrays: 512 object/array pairs then one more array.
    std::string mixed;
    for (int i = 0; i < 512; ++i) mixed += "{\"k\":[";
    mixed += "[";
    checkErrors({
        {mixed, false, "Reached object decoding depth limit",
         static_cast<std::ptrdiff_t>(mixed.size()) - 2},
    });
}

TEST(DecoderDepth, AtTheLimitDecodes) {
    std::string arrays = std::string(1024, '[') + std::string(1024, ']');
    Outcome a = decode(arrays);
    EXPECT_TRUE(a.ok) << a.message;
    EXPECT_EQ(a.trace, arrays);

    std::string objects;
    for (int i = 0; i < 1023; ++i) objects += "{\"k\":";
    objects += "{}" + std::string(1023, '}');
    Outcome o = decode(objects);
    EXPECT_TRUE(o.ok) << o.message;
    EXPECT_EQ(o.trace, objects);

    // Closing a container gives its level back: two 1023-deep siblings in one array.
    std::string branch = std::string(1023, '[') + std::string(1023, ']');
    Outcome s = decode("[" + branch + "," + branch + "]");
    EXPECT_TRUE(s.ok) << s.message;
}

// What releaseValue received, in order, on failure paths.
TEST(DecoderOwnership, ReleasesInOrderOnFailure) {
    struct Case {
        std::string input;
        std::vector<std::string> released;
    };
    const std::vector<Case> cases = {
        {lit("true false"), {"true"}},
        {lit("{\"a\":1} x"), {"{\"a\":i1}"}},
        {lit("{1:2}"), {"{}", "i1"}},
        {lit("{[\"x\"]:1}"), {"{}", "[\"x\"]"}},
        {lit("{\"a\" 1}"), {"{}", "\"a\""}},
        {lit("{\"a\":1,\"b\":tru}"), {"{\"a\":i1}", "\"b\""}},
        {lit("{\"a\":1 \"b\"}"), {"{\"a\":i1}"}},
        {lit("[[1,]]"), {"[i1]", "[]"}},
        {lit("[1,[2,{\"k\":[3 4]}]]"), {"[i3]", "{}", "\"k\"", "[i2]", "[i1]"}},
        {lit("-.x"), {"d0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input: " + c.input);
        bool precise = c.input == "-.x";
        Outcome out = decode(c.input, precise);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.released, c.released);
    }
}

// failAt = n makes the n-th value callback return null: the document fails
// with no message and releases everything made before.
TEST(DecoderOwnership, EveryFailedCallbackLeaksNothing) {
    const std::vector<std::string> documents = {
        lit("{\"a\":[1,2.5,\"x\",true,false,null,{\"b\":-5000000000}],\"c\":18446744073709551615}"),
        lit("[[[\"deep\"]],{\"k\":{\"l\":[null]}},\"\\u00e9\"]"),
        lit("{\"k1\":\"v1\",\"k2\":{},\"k3\":[],\"k4\":0.5e1}"),
        lit("\"root\""),
    };
    for (const std::string& doc : documents) {
        SCOPED_TRACE("document: " + doc);
        Outcome full = decode(doc);
        ASSERT_TRUE(full.ok);
        ASSERT_GT(full.valueCalls, 0);
        for (int n = 1; n <= full.valueCalls; ++n) {
            SCOPED_TRACE("failAt " + std::to_string(n));
            Outcome out = decode(doc, false, n);
            EXPECT_FALSE(out.ok);
            EXPECT_FALSE(out.hasMessage) << out.message;
            // The failing callback is the last one: nothing goes on after it.
            EXPECT_EQ(out.valueCalls, n);
        }
    }
}

// The same document whose root would be followed by trailing data: a failed
// callback ends the call before that test, with no message.
TEST(DecoderOwnership, FailedCallbackSkipsTrailingTest) {
    Outcome container = decode(lit("[1] x"), false, 1);
    EXPECT_FALSE(container.ok);
    EXPECT_FALSE(container.hasMessage);
    EXPECT_TRUE(container.released.empty());

    Outcome element = decode(lit("[1] x"), false, 2);
    EXPECT_FALSE(element.ok);
    EXPECT_FALSE(element.hasMessage);
    EXPECT_EQ(element.released, std::vector<std::string>{"[]"});
}

double bitsToDouble(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

std::uint64_t doubleBits(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

double decodeDouble(const std::string& text, bool precise) {
    std::unique_ptr<char[]> buffer(new char[text.size() + 1]);
    std::memcpy(buffer.get(), text.data(), text.size() + 1);
    FakeBuilder builder;
    JsonDecoder decoder = builder.makeDecoder(precise);
    auto* root = static_cast<FakeNode*>(decodeDocument(&decoder, buffer.get(), text.size()));
    EXPECT_NE(root, nullptr) << text;
    if (root == nullptr) return std::nan("");
    EXPECT_EQ(root->kind, FakeNode::Double) << text;
    return root->doubleValue;
}

TEST(DecoderDoubles, FastAndPreciseBitExact) {
    struct Case {
        std::string text;
        double fast;
        double precise;
    };
    const std::vector<Case> cases = {
        {"0.3", 0.30000000000000004, 0.3},
        {"2.5", 2.5, 2.5},
        {"-0.0", -0.0, -0.0},
        {"-0e400", -0.0, -0.0},
        {"0.0e999", 0.0, 0.0},
        {"0.1234567890123456789", 0.12345678901234501, 0.12345678901234568},
        {"0.0000000000000001", 0.0, 1e-16},
        {"3.3e-7", 3.2999999999999996e-07, 3.3e-07},
        {"7e-10", 7.000000000000001e-10, 7e-10},
        {"1.7976931348623157e308", 1.7976931348623151e+308, 1.7976931348623157e+308},
        {"5e-324", 0.0, bitsToDouble(1)},
        {"1e-400", 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(doubleBits(decodeDouble(c.text, false)), doubleBits(c.fast));
        EXPECT_EQ(doubleBits(decodeDouble(c.text, true)), doubleBits(c.precise));
    }
    EXPECT_EQ(decodeDouble("1e400", false), std::numeric_limits<double>::infinity());
    EXPECT_FALSE(std::isnan(decodeDouble("0e99999", false)));
}

// The run scanner handles sixteen plain ASCII bytes at once; every kind of
// stop must be found at every offset within and across those blocks, also
// when the text ends less than sixteen bytes after it.
TEST(DecoderStrings, StopsAtEveryOffsetOfARun) {
    struct Stop {
        std::string bytes;  // what stands at the offset inside the string
        std::string shown;  // its rendering in the trace
    };
    const std::vector<Stop> stops = {
        {"\\n", "\\u{A}"},  {"\\u0041", "A"},      {"\xC3\xA9", "\\u{E9}"},
        {"\x80", "\\u{80}"}, {"\x7F", "\\u{7F}"}, {"\xE2\x82\xAC", "\\u{20AC}"},
        {"", ""},
    };
    for (int before = 0; before <= 40; ++before) {
        for (int after = 0; after <= 20; after += 3) {
            for (const Stop& stop : stops) {
                std::string content = std::string(before, 'x') + stop.bytes + std::string(after, 'y');
                std::string shown = std::string(before, 'x') + stop.shown + std::string(after, 'y');
                for (const std::string& tail : {std::string(), std::string(",1]")}) {
                    std::string doc = (tail.empty() ? "" : "[") + ("\"" + content + "\"") + tail;
                    SCOPED_TRACE(doc);
                    Outcome out = decode(doc);
                    EXPECT_EQ(out.trace, tail.empty() ? "\"" + shown + "\"" : "[\"" + shown + "\",i1]");
                }
            }
            // A NUL inside the run ends the string as unmatched.
            std::string withNul = "\"" + std::string(before, 'x') + std::string(1, '\0') +
                                  std::string(after, 'y') + "\"";
            Outcome out = decode(withNul);
            EXPECT_EQ(out.message, unmatched) << before << "/" << after;
            EXPECT_EQ(out.position, 0);
        }
    }
}

// Strings built from pieces of every class of byte a string can hold, at
// lengths that put the pieces at every place around the sixteen-byte blocks,
// decoded with and without the plain ASCII path (decode compares the two).
// The bytes are often invalid on purpose: both paths must then fail alike.
TEST(DecoderStrings, PlainPathMatchesGeneralPathOnGeneratedStrings) {
    const std::vector<std::string> pieces = {
        "a", "Z", "0", " ", "~", "\x01", "\x1F", "\t", "\x7F", "/", "'",  // plain ASCII
        "\\\"", "\\\\", "\\/", "\\b", "\\n", "\\u0041", "\\u00e9", "\\ud83d\\ude00",  // escapes
        "\\ud83d", "\\ude00", "\\x", "\\u12G4",                                      // bad escapes
        "\x80", "\xBF",                                   // stray continuation bytes
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x90\x80\x80", "\xED\xA0\x80",
        "\xC0\x80", "\xC3\x41", "\xE0\x80\x80", "\xF8", "\xFF",  // malformed UTF-8
        std::string(1, '\0'),
    };
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    int plainOnly = 0;
    int tookPlainPath = 0;
    int took16 = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string content;
        bool plain = next(3) == 0;  // a third of the strings are ASCII only
        const int count = static_cast<int>(next(6));
        for (int i = 0; i < count; ++i) {
            content += std::string(next(40), static_cast<char>('a' + next(26)));
            if (plain) continue;
            content += pieces[next(static_cast<std::uint32_t>(pieces.size()))];
        }
        if (plain) content += pieces[next(11)];  // ends in one of the plain pieces
        const std::string doc = next(2) ? "\"" + content + "\"" : "[\"" + content + "\",\"k\"]";
        SCOPED_TRACE(doc);
        Outcome out = decode(doc);
        if (plain) {
            ++plainOnly;
            EXPECT_TRUE(out.ok) << out.message;
            tookPlainPath += out.asciiStrings > 0;
        }
        took16 += out.strings16 > 0;
    }
    EXPECT_GT(plainOnly, 1000);
    EXPECT_EQ(tookPlainPath, plainOnly);
    EXPECT_GT(took16, 300);  // the 16-bit scan is compared on many strings
}

// Text the 16-bit scan takes (ASCII runs, two- and three-byte sequences in
// runs of every length, stray continuation bytes, lone surrogates from the
// bytes, simple escapes), with at most one piece that makes it give up (a
// four-byte sequence, a Unicode escape, bad UTF-8) at some place: the result
// must be that of the general path (decode compares), and with no such piece
// the 16-bit scan must have made the string.
TEST(DecoderStrings, Scan16MatchesGeneralPathOnBmpText) {
    const std::vector<std::string> taken = {
        "a", " ", "\x7F", "\xC3\xA9", "\xC2\x80", "\xDF\xBF", "\xC3\xC3", "\xE2\x82\xAC",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE", "\xE0\xA4\x85", "\xEF\xBF\xBF",
        "\xED\xA0\x80", "\xED\xBF\xBF", "\x80", "\xBF", "\\n", "\\\"", "\\/", "\t",
    };
    const std::vector<std::string> givesUp = {
        "\xF0\x9F\x98\x80", "\\u00e9", "\\ud83d\\ude00", "\\ud83d", "\xE0\x80\x80", "\xC0\x80",
        "\xE2\x41", "\xF8", "\\x", std::string(1, '\0'),
    };
    std::uint32_t seed = 4242;
    auto next = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    int clean = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string content;
        const int count = static_cast<int>(next(30));
        const std::string& piece = taken[next(static_cast<std::uint32_t>(taken.size()))];
        for (int i = 0; i < count; ++i) {
            // Runs of one piece reach the loops that stay in one sequence length.
            content += next(3) ? piece : taken[next(static_cast<std::uint32_t>(taken.size()))];
        }
        const bool spoiled = next(4) == 0;
        if (spoiled) {
            content.insert(next(static_cast<std::uint32_t>(content.size() + 1)),
                           givesUp[next(static_cast<std::uint32_t>(givesUp.size()))]);
        }
        const std::string doc = "[\"" + content + "\",\"\xC3\xA9\"]";
        SCOPED_TRACE(doc);
        Outcome out = decode(doc);
        if (!spoiled) {
            ++clean;
            EXPECT_TRUE(out.ok) << out.message;
            EXPECT_EQ(out.strings16 + out.asciiStrings, 2);
        }
    }
    EXPECT_GT(clean, 2000);
}

// Blank runs are skipped sixteen bytes at a time: every length of run, ended
// by each kind of byte, before and after values and separators.
TEST(DecoderBlanks, RunsOfEveryLength) {
    const std::string blanks = " \t\n\r";
    for (int length = 0; length <= 50; ++length) {
        std::string run;
        for (int i = 0; i < length; ++i) run += blanks[(i * 7 + length) % 4];
        SCOPED_TRACE(length);
        Outcome out = decode(run + "[" + run + "1" + run + "," + run + "{" + run + "\"a\"" + run +
                             ":" + run + "true" + run + "}" + run + "]" + run);
        EXPECT_EQ(out.trace, "[i1,{\"a\":true}]");
        for (const char* stop : {"\f", "\v", "\xC2\xA0", "x"}) {
            Outcome bad = decode("[1" + run + stop + "]");
            EXPECT_EQ(bad.message, "Unexpected character found when decoding array value (2)");
            EXPECT_EQ(bad.position, 2 + length);
            Outcome trailing = decode("1" + run + stop);
            EXPECT_EQ(trailing.message, "Trailing data");
            EXPECT_EQ(trailing.position, length);
        }
        // The text may end inside the run: the NUL after it stops the skip.
        EXPECT_EQ(decode("[1" + run).message,
                  "Unexpected character found when decoding array value (2)");
        EXPECT_TRUE(decode("1" + run).ok);
    }
}

// Consecutive blank runs of lengths close to each other and far apart, so
// that the skip which takes the length of the previous run as its first guess
// meets runs shorter, longer and equal, and each kind of byte that ends one.
TEST(DecoderBlanks, RunsOfChangingLength) {
    const std::string blanks = " \t\n\r";
    std::uint32_t seed = 777;
    auto next = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 400; ++round) {
        int length = static_cast<int>(next(20));
        auto run = [&]() {
            const std::uint32_t how = next(4);
            if (how == 1 && length > 0) --length;
            if (how == 2) ++length;
            if (how == 3) length = static_cast<int>(next(40));
            std::string r;
            for (int i = 0; i < length; ++i) r += blanks[next(4)];
            return r;
        };
        const int elements = 1 + static_cast<int>(next(12));
        std::string doc = "[" + run();
        std::string trace = "[";
        for (int i = 0; i < elements; ++i) {
            if (i) doc += "," + run(), trace += ",";
            doc += next(2) ? "1" : "{" + run() + "\"k\"" + run() + ":" + run() + "2" + run() + "}";
            trace += doc.back() == '1' ? "i1" : "{\"k\":i2}";
            doc += run();
        }
        SCOPED_TRACE(doc);
        EXPECT_EQ(decode(doc + "]" + run()).trace, trace + "]");
        // A byte that is no blank, after one more run: reported at the byte before it.
        const std::string stop = std::string(1, "\f\vx"[next(3)]);
        const std::string bad = doc + "," + run() + stop + "]";
        Outcome out = decode(bad);
        EXPECT_EQ(out.message, "Expected object or value");
        EXPECT_EQ(out.position, static_cast<std::ptrdiff_t>(bad.size()) - 3);
    }
}

struct DecoderScratch : ::testing::Test {
    void SetUp() override { fakeHeap() = FakeHeap{}; }
    void TearDown() override { fakeHeap() = FakeHeap{}; }
};

// A string of n copies of e-acute: 2n bytes of text, n code points, and it
// takes the general path, which decodes into the scratch array.
std::string wideString(std::size_t n) {
    std::string s = "\"";
    for (std::size_t i = 0; i < n; ++i) s += "\xC3\xA9";
    return s + "\"";
}

TEST_F(DecoderScratch, ShortStringsStayOnTheStack) {
    // A long text of short strings: every string fits the stack array, and
    // the length of the rest of the text does not matter.
    std::string doc = "[";
    for (int i = 0; i < 20000; ++i) doc += "\"a\xC3\xA9z\",";
    doc += "\"" + std::string(100000, ' ') + "\"]";
    Outcome out = decode(doc);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(fakeHeap().allocCalls, 0);
    EXPECT_EQ(fakeHeap().reallocCalls, 0);
}

TEST_F(DecoderScratch, PlainAsciiNeedsNoScratchAtAnyLength) {
    Outcome out = decode("[\"" + std::string(300000, 'a') + "\"," + wideString(10) + "]");
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.asciiStrings, 1);
    EXPECT_EQ(fakeHeap().allocCalls, 0);
}

TEST_F(DecoderScratch, RoomFollowsTheLongestString) {
    // The stack holds 32768 code points; 32752 and 16 more for the scan step
    // still fit, one more does not.
    Outcome fits = decode(wideString(32752) + std::string(200000, ' '));
    EXPECT_TRUE(fits.ok);
    EXPECT_EQ(fakeHeap().allocCalls, 0);

    fakeHeap() = FakeHeap{};
    Outcome grown = decode(wideString(32753) + std::string(200000, ' '));
    EXPECT_TRUE(grown.ok);
    EXPECT_EQ(fakeHeap().allocCalls, 1);
    EXPECT_EQ(fakeHeap().lastSize, 2u * 32768 * 4);  // doubled, not the whole rest
    EXPECT_EQ(fakeHeap().reallocCalls, 0);
    EXPECT_EQ(fakeHeap().freeCalls, 1);

    // Doubling stops at the string's own bound: the bytes after its quote.
    fakeHeap() = FakeHeap{};
    std::string doc = wideString(40000);
    Outcome bounded = decode(doc);
    ASSERT_TRUE(bounded.ok);
    EXPECT_EQ(fakeHeap().allocCalls, 1);
    EXPECT_EQ(fakeHeap().lastSize, 65536u * 4);
    fakeHeap() = FakeHeap{};
    doc = "\"\\n" + std::string(40000, 'a') + "\"";  // 40003 bytes after the quote
    Outcome capped = decode(doc);
    ASSERT_TRUE(capped.ok);
    EXPECT_EQ(fakeHeap().allocCalls, 1);
    EXPECT_EQ(fakeHeap().lastSize, std::size_t{40003} * 4);
}

TEST_F(DecoderScratch, GrowthKeepsWhatWasReadAndLaterStringsReuseTheBlock) {
    // Escapes, every UTF-8 length and ASCII runs across each growth.
    std::string content;
    std::string expected;
    for (int i = 0; i < 30000; ++i) {
        content += "ab\\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u00e9cdefghijklmnopq";
        expected += "ab\\u{A}\\u{E9}\\u{20AC}\\u{1F600}\\u{E9}cdefghijklmnopq";
    }
    std::string doc = "[\"" + content + "\",\"" + content + "\"," + wideString(3) + "]";
    Outcome out = decode(doc);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.trace, "[\"" + expected + "\",\"" + expected + "\",\"\\u{E9}\\u{E9}\\u{E9}\"]");
    EXPECT_EQ(fakeHeap().allocCalls, 1);
    EXPECT_GE(fakeHeap().reallocCalls, 1);
    const int reallocs = fakeHeap().reallocCalls;
    EXPECT_EQ(fakeHeap().freeCalls, 1);
    // The second copy found the room the first one left.
    fakeHeap() = FakeHeap{};
    decode("[\"" + content + "\"]");
    EXPECT_EQ(fakeHeap().reallocCalls, reallocs);
}

TEST_F(DecoderScratch, BlockReleasedOnceWhenTheDocumentFailsLater) {
    const std::vector<std::string> failing = {
        "[" + wideString(40000) + ",]",
        "[" + wideString(40000) + ",\"\\x\"]",
        wideString(40000) + " x",
        "[" + wideString(40000).substr(0, 69999) + "\\x\"]",  // inside the grown string
    };
    for (const std::string& doc : failing) {
        fakeHeap() = FakeHeap{};
        Outcome out = decode(doc);
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(out.hasMessage);
        EXPECT_EQ(fakeHeap().allocCalls, 1);
        EXPECT_EQ(fakeHeap().freeCalls, 1);
        EXPECT_TRUE(fakeHeap().blocks.empty());
    }
}

TEST_F(DecoderScratch, FailedAllocationIsReportedAtTheQuote) {
    fakeHeap().failAlloc = true;
    std::string doc = "[1, " + wideString(40000) + "]";
    Outcome out = decode(doc);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, "Could not reserve memory block");
    EXPECT_EQ(out.position, 4);
    EXPECT_EQ(fakeHeap().allocCalls, 1);
    EXPECT_EQ(fakeHeap().freeCalls, 0);  // nothing was obtained, nothing is released
    EXPECT_EQ(out.released, std::vector<std::string>{"[i1]"});

    // A failed growth of a block in use: the same message, the block released once.
    fakeHeap() = FakeHeap{};
    fakeHeap().failRealloc = true;
    Outcome regrow = decode("[1, " + wideString(100000) + "]");
    EXPECT_EQ(regrow.message, "Could not reserve memory block");
    EXPECT_EQ(regrow.position, 4);
    EXPECT_EQ(fakeHeap().allocCalls, 1);
    EXPECT_EQ(fakeHeap().reallocCalls, 1);
    EXPECT_EQ(fakeHeap().freeCalls, 1);
}

// The room is taken as strings are read, not for the whole rest of the text:
// a length that claims far more text than memory holds costs a short string
// nothing.
TEST_F(DecoderScratch, HugeRestReservesNothingForAShortString) {
    // Zeros after the text, so that blocks read ahead of the NUL stay inside.
    char text[64] = "\"\\u00e9bc\"";
    FakeBuilder builder;
    JsonDecoder decoder = builder.makeDecoder(false);
    const std::uint64_t length = (std::uint64_t{1} << 62) + 1;
    EXPECT_EQ(decodeDocument(&decoder, text, length), nullptr);
    EXPECT_STREQ(decoder.errorMessage, "Trailing data");  // the NUL is not a blank
    EXPECT_EQ(decoder.errorPosition, text + std::strlen(text) - 1);
    EXPECT_EQ(fakeHeap().allocCalls, 0);
    EXPECT_TRUE(builder.live.empty());
}

// A failed string callback with the block in use: the block is still freed.
TEST_F(DecoderScratch, FailedCallbackStillReleasesTheBlock) {
    std::string doc = "[" + wideString(40000) + "]";
    Outcome out = decode(doc, false, 2);
    EXPECT_FALSE(out.ok);
    EXPECT_FALSE(out.hasMessage);
    EXPECT_EQ(fakeHeap().allocCalls, 1);
    EXPECT_EQ(fakeHeap().freeCalls, 1);
}

// Restores the "C" locale however the test ends.
struct LocaleGuard {
    ~LocaleGuard() { std::setlocale(LC_ALL, "C"); }
};

TEST(DecoderLocale, PreciseModeIgnoresADecimalCommaLocale) {
    LocaleGuard guard;
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr &&
        std::setlocale(LC_ALL, "de_DE.utf8") == nullptr) {
        GTEST_SKIP() << "no de_DE locale on this machine";
    }
    // The locale really changes the C library's reading of a point.
    char* stop = nullptr;
    const char* sample = "1.5";
    EXPECT_EQ(std::strtod(sample, &stop), 1.0);
    EXPECT_EQ(stop, sample + 1);

    Outcome out = decode("[1.5,-2.25e1,0.3]", true);
    EXPECT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.trace, "[d1.5,d-22.5,d0.3]");
}

TEST(DecoderRecord, ErrorFieldsAreResetOnReuse) {
    FakeBuilder builder;
    JsonDecoder decoder = builder.makeDecoder(false);
    const char bad[] = "[1,]";
    EXPECT_EQ(decodeDocument(&decoder, bad, 4), nullptr);
    EXPECT_STREQ(decoder.errorMessage, arrayValue1);
    const char good[] = "[2]";
    JsonValue root = decodeDocument(&decoder, good, 3);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(decoder.errorMessage, nullptr);
    EXPECT_EQ(decoder.errorPosition, nullptr);
    EXPECT_EQ(renderNode(static_cast<FakeNode*>(root)), "[i2]");
    decoder.releaseValue(&builder, root);
    EXPECT_TRUE(builder.live.empty());
}

}  // namespace
