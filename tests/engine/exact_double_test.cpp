// The shortest round-trip text of a double, against a reference built on
// another shortest-digits implementation (the C++ library's to_chars) and
// a plain rendering of repr's layout; the bytes it may store; and the
// option through the writer.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "encoder.h"
#include "exact_double.h"
#include "fake_adapter.h"

namespace {

// Each double is rendered by two routes that must agree: written calls the writer under test
// inside a buffer of sentinels, and reference lays out the digits of to_chars. Fixed cases pin
// both routes to literal text; random bit patterns from fromBits and the powers of two and ten
// then compare them with each other. Both take finite numbers here, so the sweeps filter
// infinities and NaN out first. The last two tests turn on exactFloats in an encoder, calling
// writeDouble directly and then encoding a whole array through FakeAdapter.
double fromBits(std::uint64_t bits) {
    double number;
    std::memcpy(&number, &bits, sizeof number);
    return number;
}

// repr's text: the shortest digits from to_chars in scientific form, laid
// out fixed when the exponent is from -4 to 15, scientific otherwise.
std::string reference(double number) {
    char buffer[64];
    // Without a precision argument to_chars gives the shortest digits that read back as the same
    // double. It adds no terminating NUL, so the text is cut at r.ptr.
    const std::to_chars_result r =
        std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    std::string text(buffer, r.ptr);
    std::string sign;
    if (text[0] == '-') {
        sign = "-";
        text.erase(0, 1);
    }
    // For 125.0 the text is "1.25e+02": digits becomes "125" and exponent 2.
    const std::size_t e = text.find('e');
    std::string digits = text.substr(0, e);
    if (digits.size() > 1) digits.erase(1, 1);  // the point
    const int exponent = std::atoi(text.c_str() + e + 1);
    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char tail[16];
        // The sign is printed apart from the magnitude, which is padded to two digits: -5 gives
        // "e-05", while -324 keeps its three.
        std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + tail;
    }
    // Exponent -4 puts three zeros between the point and the first digit, as in 0.0001.
    if (exponent < 0) return sign + "0." + std::string(-exponent - 1, '0') + digits;
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    // Equal lengths belong here too: 9999999999999998 has 16 digits and whole is 16, so it needs
    // ".0" and no padding. 1e15 has one digit and gets 15 zeros.
    if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
    return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

// Writes into a buffer of sentinels and checks the room rule.
std::string written(double number) {
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    // Starting 8 bytes in leaves sentinels on both sides of the text.
    char* const end = exact::writeExactDouble(buffer + 8, number);
    EXPECT_LE(end - (buffer + 8), static_cast<std::ptrdiff_t>(exact::exactDoubleLength));
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], '#') << "stored before the text";
    // The writer may store beyond the end it returns, but not beyond exactDoubleRoom, so the check
    // starts there and not at end.
    for (std::size_t i = 8 + exact::exactDoubleRoom; i < sizeof buffer; ++i) {
        EXPECT_EQ(buffer[i], '#') << "stored past the room, " << number;
    }
    return std::string(buffer + 8, end);
}

TEST(ExactDouble, Boundaries) {
    struct Case {
        double number;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {-5e-324, "-5e-324"},
        {2.225073858507201e-308, "2.225073858507201e-308"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.0000000000000002e16, "1.0000000000000002e+16"},
        {1234567890123456.8, "1234567890123456.8"},
        {123456789012345.67, "123456789012345.67"},
        {1.2345678901234567, "1.2345678901234567"},
        {0.0001, "0.0001"},
        {0.00012345678901234567, "0.00012345678901234567"},
        {1e-5, "1e-05"},
        {1e23, "1e+23"},
        {1e100, "1e+100"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {100.0, "100.0"},
        {-65.613616999999977, "-65.61361699999998"},
        {43.418052999999986, "43.418052999999986"},
    };
    for (const Case& c : cases) {
        // Checking both routes against the literal keeps an error they share from passing as
        // agreement.
        EXPECT_EQ(written(c.number), c.text);
        EXPECT_EQ(reference(c.number), c.text);
    }
}

TEST(ExactDouble, RandomBitPatternsMatchTheReference) {
    // The fixed seed makes a failing pattern repeatable.
    std::mt19937_64 random(31337);
    int compared = 0;
    for (int i = 0; i < 1000000; ++i) {
        std::uint64_t bits = random();
        switch (i % 4) {
        case 1:  // few significand bits: short digits, whole numbers
            // Clears the lowest 0 to 52 bits; at 52 the whole significand is gone and a power of
            // two remains, unless the exponent field is all zeros or all ones.
            bits &= ~((std::uint64_t{1} << (random() % 53)) - 1);
            break;
        case 2:  // exponents that put the point near the layout's edges
            // Keeps sign and significand and sets a biased exponent from 953 to 1092, so
            // magnitudes run from 2^-70 to just under 2^70.
            bits = (bits & 0x800FFFFFFFFFFFFFull) | ((1023 + random() % 140 - 70) << 52);
            break;
        case 3:  // subnormal
            bits &= 0x800FFFFFFFFFFFFFull;
            break;
        }
        const double number = fromBits(bits);
        if (!std::isfinite(number)) continue;
        ASSERT_EQ(written(number), reference(number)) << std::hex << bits;
        ++compared;
    }
    // About one raw exponent in 2048 is infinity or NaN, so few patterns drop out; the floor shows
    // that the loop really compared.
    EXPECT_GT(compared, 990000);
}

TEST(ExactDouble, PowersAndTheirNeighbours) {
    // Powers of two have the narrower interval below them; powers of ten
    // and their neighbours move the point and the digit count.
    for (int e = -1074; e <= 1023; ++e) {
        const double p = std::ldexp(1.0, e);
        for (double n : {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY), -p}) {
            if (std::isfinite(n)) {
                ASSERT_EQ(written(n), reference(n)) << e;
            }
        }
    }
    for (int e = -323; e <= 308; ++e) {
        // Parsing the decimal text gives the double nearest to the power of ten, which repeated
        // multiplication might miss.
        const double p = std::strtod(("1e" + std::to_string(e)).c_str(), nullptr);
        for (double n : {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY), 9.999999999999999 * p}) {
            // At e = 308 the product with 9.999999999999999 overflows to infinity and is skipped.
            if (std::isfinite(n) && n != 0.0) {
                ASSERT_EQ(written(n), reference(n)) << e;
            }
        }
    }
}

// ------------------------------------------------------ Through the writer

struct ExactScratch {
    char buffer[64];
    JsonEncoder encoder{};
    ExactScratch() {
        // The encoder points into this object's own buffer, so a copied ExactScratch would still
        // write into the original's.
        encoder.bufferBegin = encoder.cursor = buffer;
        encoder.bufferEnd = buffer + sizeof buffer;
        encoder.exactFloats = 1;
    }
};

TEST(ExactDouble, WriteDoubleFollowsTheOption) {
    // With exactFloats set, doublePrecision must not change the text, even at 0.
    for (int precision : {0, 3, 10, 15}) {
        ExactScratch s;
        s.encoder.doublePrecision = precision;
        ASSERT_EQ(writeDouble(nullptr, &s.encoder, 3.14159265358979), 1);
        EXPECT_EQ(std::string(s.buffer, s.encoder.cursor), "3.14159265358979") << precision;
    }
    const struct {
        double number;
        const char* message;
    } refused[] = {
        {INFINITY, "Invalid Inf value when encoding double"},
        {-INFINITY, "Invalid Inf value when encoding double"},
        {NAN, "Invalid Nan value when encoding double"},
    };
    for (const auto& c : refused) {
        ExactScratch s;
        // Only the address matters: it stands for the value handle that the error must report.
        int marker;
        EXPECT_EQ(writeDouble(&marker, &s.encoder, c.number), 0);
        EXPECT_STREQ(s.encoder.errorMessage, c.message);
        EXPECT_EQ(s.encoder.errorValue, &marker);
        // A refused number must leave no partial text behind.
        EXPECT_EQ(s.encoder.cursor, s.encoder.bufferBegin);
    }
}

TEST(ExactDouble, WholeDocumentsInBothLayouts) {
    // Both passes share this tree, so the callback counts in its nodes add up and checkPairing
    // would not hold after the second.
    FakeNode root = arrayNode({doubleNode(0.1), doubleNode(1e16), doubleNode(-0.0), doubleNode(5e-324)});
    for (int indent : {0, 2}) {
        FakeAdapter adapter;
        JsonEncoder e{};
        adapter.fill(e);
        e.exactFloats = 1;
        e.indent = indent;
        const char* text = encodeToBuffer(static_cast<JsonValue>(&root), &e, nullptr, 0);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), indent ? "[\n  0.1,\n  1e+16,\n  -0.0,\n  5e-324\n]"
                                            : "[0.1,1e+16,-0.0,5e-324]");
        // The block is released only after the comparison, since text may point into it.
        if (e.ownsBuffer) e.freeBlock(e.bufferBegin);
    }
}

}  // namespace
