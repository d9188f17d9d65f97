// Precise numbers against strtod, the C library's own exact reading that
// the decoder's precise mode must match: on a million generated numerals of
// every shape (long mantissas, huge and tiny exponents, leading zeros, empty
// parts, exponents without digits, and the exact halfway points between
// neighbouring doubles with the numerals just above and below them), each
// read by the decoder must give the same double bit for bit, stop where
// strtod stops, and be refused as out of range exactly when strtod reports
// ERANGE with an infinity.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoder.h"
#include "fake_builder.h"

namespace {

constexpr const char* rangeMessage = "Range error when decoding numeric as double";
constexpr const char* arrayMessage = "Unexpected character found when decoding array value (2)";

std::uint64_t bitsOf(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

struct Reference {
    bool refused;
    double value;
    std::size_t stop;  // bytes of the numeral strtod converts
};

Reference strtodReading(const std::string& numeral) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    errno = 0;
    char* stop = nullptr;
    const double value = strtod_l(numeral.c_str(), &stop, cLocale);
    const bool refused = errno == ERANGE && (value == HUGE_VAL || value == -HUGE_VAL);
    return {refused, value, static_cast<std::size_t>(stop - numeral.c_str())};
}

// Decodes "[numeral]" in precise mode and checks it against strtod: the
// value, or the array's complaint at the byte where strtod stopped, or the
// range message at the numeral.
void expectSameAsStrtod(const std::string& numeral) {
    const Reference ref = strtodReading(numeral);
    const std::string text = "[" + numeral + "]";
    std::unique_ptr<char[]> buffer(new char[text.size() + 1]);
    std::memcpy(buffer.get(), text.c_str(), text.size() + 1);
    FakeBuilder builder;
    JsonDecoder decoder = builder.makeDecoder(true);
    auto* root = static_cast<FakeNode*>(decodeDocument(&decoder, buffer.get(), text.size()));
    if (ref.refused) {
        ASSERT_EQ(root, nullptr) << numeral;
        ASSERT_STREQ(decoder.errorMessage, rangeMessage) << numeral;
        ASSERT_EQ(decoder.errorPosition, buffer.get()) << numeral;
    } else if (ref.stop == numeral.size()) {
        ASSERT_NE(root, nullptr) << numeral << ": " << decoder.errorMessage;
        ASSERT_EQ(root->items.size(), 1u) << numeral;
        ASSERT_EQ(root->items[0]->kind, FakeNode::Double) << numeral;
        ASSERT_EQ(bitsOf(root->items[0]->doubleValue), bitsOf(ref.value)) << numeral;
    } else {
        ASSERT_EQ(root, nullptr) << numeral;
        ASSERT_STREQ(decoder.errorMessage, arrayMessage) << numeral;
        ASSERT_EQ(decoder.errorPosition - buffer.get(), static_cast<std::ptrdiff_t>(1 + ref.stop)) << numeral;
    }
    if (root != nullptr) decoder.releaseValue(&builder, root);
    ASSERT_TRUE(builder.live.empty()) << numeral;
}

// ------------------------------------------------- Exact halfway points

// A nonnegative integer in base 10^9, lowest limb first.
struct Big {
    std::vector<std::uint32_t> limbs{0};
    void multiply(std::uint32_t factor) {
        std::uint64_t carry = 0;
        for (std::uint32_t& limb : limbs) {
            const std::uint64_t product = static_cast<std::uint64_t>(limb) * factor + carry;
            limb = static_cast<std::uint32_t>(product % 1000000000);
            carry = product / 1000000000;
        }
        while (carry) {
            limbs.push_back(static_cast<std::uint32_t>(carry % 1000000000));
            carry /= 1000000000;
        }
    }
    std::string digits() const {
        std::string out = std::to_string(limbs.back());
        char part[16];
        for (std::size_t i = limbs.size() - 1; i-- > 0;) {
            std::snprintf(part, sizeof part, "%09u", limbs[i]);
            out += part;
        }
        return out;
    }
};

// The decimal digits and exponent of the point halfway between the finite,
// nonnegative double `d` and the next double up: digits × 10^-scale.
void halfwayAbove(double d, std::string* digits, int* scale) {
    std::uint64_t bits = bitsOf(d);
    std::uint64_t significand = bits & ((std::uint64_t{1} << 52) - 1);
    int exponent = static_cast<int>(bits >> 52);
    if (exponent == 0) {
        exponent = 1;
    } else {
        significand |= std::uint64_t{1} << 52;
    }
    exponent -= 1075;  // d = significand × 2^exponent
    // halfway = (2 significand + 1) × 2^(exponent - 1)
    const std::uint64_t odd = 2 * significand + 1;
    Big n;
    n.limbs = {static_cast<std::uint32_t>(odd % 1000000000), static_cast<std::uint32_t>(odd / 1000000000 % 1000000000),
               static_cast<std::uint32_t>(odd / 1000000000000000000ull)};
    while (n.limbs.size() > 1 && n.limbs.back() == 0) n.limbs.pop_back();
    int power = exponent - 1;
    *scale = 0;
    for (; power > 0; --power) n.multiply(2);
    // × 2^-k = × 5^k / 10^k
    for (; power < 0; ++power) {
        n.multiply(5);
        ++*scale;
    }
    *digits = n.digits();
}

// `digits` × 10^-scale as a numeral: fixed when its integer part stays
// within the decoder's integer range, else with an exponent.
std::string numeralOf(const std::string& digits, int scale, bool negative, bool fixed) {
    std::string out = negative ? "-" : "";
    const int whole = static_cast<int>(digits.size()) - scale;
    if (fixed && whole <= 18) {
        if (whole <= 0) return out + "0." + std::string(-whole, '0') + digits;
        const std::size_t size = digits.size();
        if (static_cast<std::size_t>(whole) >= size) return out + digits + std::string(whole - size, '0') + ".0";
        return out + digits.substr(0, whole) + "." + digits.substr(whole);
    }
    return out + digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(whole - 1);
}

// The digits rounded down to `keep` of them, and one unit of their last
// place higher: just below and just above the point they came from.
std::string truncated(const std::string& digits, std::size_t keep, bool up) {
    std::string out = digits.substr(0, keep);
    if (up) {
        std::size_t i = out.size();
        while (i > 0 && out[i - 1] == '9') out[--i] = '0';
        if (i == 0) return "1" + out;
        ++out[i - 1];
    }
    return out;
}

// ----------------------------------------------------------- Generation

std::string digitRun(std::mt19937_64& random, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('0' + random() % 10);
    return out;
}

// A numeral of a random shape, within the decoder's integer range.
std::string randomNumeral(std::mt19937_64& random) {
    static const std::size_t lengths[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 18, 19, 20, 24, 40, 120, 800};
    // Only '-' or a digit begins a number.
    std::string out = random() % 2 ? "-" : "";
    switch (random() % 4) {
    case 0:  // no integer digits
        break;
    case 1: out += std::string(random() % 30, '0');  // leading zeros
        [[fallthrough]];
    default: out += digitRun(random, random() % 19);
    }
    if (out.empty()) out = "0";
    const int ending = static_cast<int>(random() % 8);
    if (ending != 0) {
        out += '.';
        out += digitRun(random, lengths[random() % (sizeof lengths / sizeof lengths[0])]);
        if (random() % 4 == 0) out += std::string(random() % 25, '0');
    }
    if (ending == 0 || random() % 2 == 0) {
        out += random() % 2 ? 'e' : 'E';
        static const char* signs[] = {"", "+", "-"};
        out += signs[random() % 3];
        switch (random() % 6) {
        case 0: break;  // no exponent digits
        case 1: out += std::string(random() % 12, '0') + std::to_string(random() % 400); break;
        case 2: out += std::to_string(280 + random() % 70); break;   // near the top of the range
        case 3: out += std::to_string(300 + random() % 40); break;
        case 4: out += std::to_string(random() % 100000000); break;  // far beyond it
        default: out += std::to_string(random() % 30); break;
        }
    }
    return out;
}

TEST(PreciseNumbers, MillionGeneratedNumeralsAsStrtodReadsThem) {
    std::mt19937_64 random(19491001);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int checked = 0;
    while (checked < 1000000) {
        if (checked % 4 != 0) {
            expectSameAsStrtod(randomNumeral(random));
            ++checked;
            continue;
        }
        // A halfway point, exactly and cut short, and just above and below.
        double d;
        switch (random() % 4) {
        case 0: d = std::ldexp(unit(random), static_cast<int>(random() % 2098) - 1074); break;
        case 1: d = std::nextafter(std::numeric_limits<double>::max(), 0.0) * unit(random); break;
        case 2: d = static_cast<double>(random() % 100000000) / 1e4; break;
        default: {
            std::uint64_t bits = random() & 0x7FFFFFFFFFFFFFFFull;
            std::memcpy(&d, &bits, sizeof d);
        }
        }
        if (!std::isfinite(d)) continue;
        if (random() % 200 == 0) d = std::numeric_limits<double>::max();
        std::string digits;
        int scale;
        halfwayAbove(d, &digits, &scale);
        const bool negative = random() % 2;
        const bool fixed = random() % 2;
        expectSameAsStrtod(numeralOf(digits, scale, negative, fixed));
        const std::size_t keep = std::min<std::size_t>(digits.size(), 16 + random() % 10);
        for (bool up : {false, true}) {
            const std::string cut = truncated(digits, keep, up);
            // A carry out of the last place ("99" up to "100") keeps the scale.
            const int cutScale = scale - static_cast<int>(digits.size() - keep);
            expectSameAsStrtod(numeralOf(cut, cutScale, negative, fixed));
        }
        checked += 3;
    }
}

TEST(PreciseNumbers, EdgesOfTheRangeAndTheSyntax) {
    const char* numerals[] = {
        "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
        "1.797693134862315807937289714053e308", "1.797693134862315807937289714054e308",
        "1797693134862315807e289", "-1.7976931348623159e308", "1e309", "1e400",
        "-1e400", "1e99999999", "1e-99999999", "0e99999999", "-0e400", "0.0e999", "4.9e-324",
        "2.4703282292062327e-324", "2.4703282292062328e-324", "2.2250738585072011e-308",
        "2.2250738585072012e-308", "1e-400", "-1e-400", "1.", "-.5", "1.e5", "1.5e", "1.5e+",
        "1.5e-", "1.5E3", "1.5e+03", "-.", "-.e5", "-e5", "0.", "00000000000000000000000000001.5",
        "0.000000000000000000000000000000000000000000000000001", "9007199254740993.0",
        "9007199254740993.000000000000000000000001", "0.1e1", "123456789012345678.9",
        "1234567890123456789e-10", "0.30000000000000004", "3.0000000000000004e-1",
        "1.2345678901234567890123456789e-300", "1e00000000000000000000000000000000000000022",
        "1e+0000000000000000000000000000000000000000000000308", "7.2057594037927933e16",
        "1.00000000000000011102230246251565404236316680908203125",
        "1.00000000000000011102230246251565404236316680908203124",
        "1.00000000000000011102230246251565404236316680908203126",
    };
    for (const char* numeral : numerals) expectSameAsStrtod(numeral);
}

TEST(PreciseNumbers, LongNumerals) {
    // Mantissas of thousands of digits, with exponents that make up for
    // them, where only the last digit decides the rounding.
    std::string digits;
    int scale;
    halfwayAbove(1.0, &digits, &scale);
    for (std::size_t zeros : {0, 1000, 100000}) {
        const std::string exact = "0." + std::string(zeros, '0') + digits;
        const std::string power = "e" + std::to_string(static_cast<long>(zeros) + static_cast<long>(digits.size()) - scale);
        expectSameAsStrtod(exact + power);
        expectSameAsStrtod(exact + "1" + power);
        expectSameAsStrtod(exact + std::string(5000, '0') + "1" + power);
    }
}

}  // namespace
