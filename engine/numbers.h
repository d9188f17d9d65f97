// Number text: integers in decimal and doubles in the fixed form, with a
// few tables and no library call on the usual paths.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu.h"
#include "exact_double.h"

#if defined(KELVO_X86_SSE2)
#include <emmintrin.h>
#endif

namespace numbers {

// -------------------------------------------------------------------- Tables

// "00" to "99", so that integers and fractions are written two digits per
// division.
constexpr std::array<char, 200> makeDigitPairs() {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[2 * i] = static_cast<char>('0' + i / 10);
        t[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
}
inline constexpr std::array<char, 200> digitPairs = makeDigitPairs();

// The text of every number below 1000 in the low three bytes of a word,
// first digit in the lowest, and its digit count in the top byte: a short
// integer or whole part is one load and one store, with no branch on its
// length.
constexpr std::array<std::uint32_t, 1000> makeShortNumbers() {
    std::array<std::uint32_t, 1000> t{};
    for (std::uint32_t i = 0; i < 1000; ++i) {
        const std::uint32_t count = i < 10 ? 1 : i < 100 ? 2 : 3;
        std::uint32_t text = 0;
        for (std::uint32_t d = count, v = i; d-- > 0; v /= 10) text |= ('0' + v % 10) << (8 * d);
        t[i] = text | count << 24;
    }
    return t;
}
inline constexpr std::array<std::uint32_t, 1000> shortNumbers = makeShortNumbers();

// The three digits of every number below 1000, leading zeros kept, in the
// low three bytes of a word, first digit in the lowest: the lower groups of
// a number of up to nine digits.
constexpr std::array<std::uint32_t, 1000> makeDigitTriples() {
    std::array<std::uint32_t, 1000> t{};
    for (std::uint32_t i = 0; i < 1000; ++i) {
        t[i] = ('0' + i / 100) | ('0' + i / 10 % 10) << 8 | ('0' + i % 10) << 16;
    }
    return t;
}
inline constexpr std::array<std::uint32_t, 1000> digitTriples = makeDigitTriples();

inline constexpr double powersOfTen[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
inline constexpr std::uint64_t integerPowersOfTen[20] = {
    1ull,
    10ull,
    100ull,
    1000ull,
    10000ull,
    100000ull,
    1000000ull,
    10000000ull,
    100000000ull,
    1000000000ull,
    10000000000ull,
    100000000000ull,
    1000000000000ull,
    10000000000000ull,
    100000000000000ull,
    1000000000000000ull,
    10000000000000000ull,
    100000000000000000ull,
    1000000000000000000ull,
    10000000000000000000ull};

// ------------------------------------------------------------------ Integers

// The eight decimal digits of n (below 1e8, leading zeros kept) as the
// values 0..9 in the bytes of a word, first digit in the lowest byte. It
// splits in lanes: two halves of four digits, four pairs, eight digits,
// each division a multiply and shift that is exact in its range.
[[gnu::always_inline]] inline std::uint64_t eightDigits(std::uint64_t n) {
    const std::uint64_t high4 = n / 10000;
    const std::uint64_t quads = high4 | (n - high4 * 10000) << 32;
    const std::uint64_t high2 = ((quads * 5243) >> 19) & 0x000000FF000000FFull;  // x / 100, x < 10000
    const std::uint64_t pairs = high2 | (quads - high2 * 100) << 16;
    const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000Full;  // x / 10, x < 100
    return tens | (pairs - tens * 10) << 8;
}

// The sixteen digits of hi * 1e8 + lo (both below 1e8, leading zeros
// kept) as the values 0..9 in the bytes of two words, as eightDigits gives
// them: hi's in the first, lo's in the second.
struct DigitWords {
    std::uint64_t head, tail;
};

#if defined(KELVO_X86_SSE2)
// eightDigits of both at once, hi in the low 64-bit lane and lo in the
// high one, with fewer steps one after the other: each eight digits split
// into two groups of four, and the digits of every group then taken from
// its quotients by 10, 100 and 1000 side by side. Each division is a
// multiply-high (and shift) exact in its range.
inline __m128i sixteenDigitsSse2(std::uint64_t hi, std::uint64_t lo) {
    const __m128i v = _mm_set_epi64x(static_cast<long long>(lo), static_cast<long long>(hi));
    // Opaque to the compiler, which would otherwise turn the multiplies by
    // 10 into shifts and adds: more instructions for the same wait.
    __m128i ten = _mm_set1_epi16(10);
    __asm__("" : "+x"(ten));
    // The four groups in text order, one in the low half of each 32-bit lane.
    const __m128i high4 = _mm_srli_epi64(_mm_mul_epu32(v, _mm_set1_epi64x(109951163)), 40);  // x / 10000
    const __m128i groups = _mm_or_si128(high4, _mm_slli_epi64(_mm_sub_epi32(v, _mm_mul_epu32(high4, _mm_set1_epi64x(10000))), 32));
    const __m128i by10 = _mm_mulhi_epu16(groups, _mm_set1_epi32(6554));
    const __m128i by100 = _mm_srli_epi16(_mm_mulhi_epu16(groups, _mm_set1_epi32(5243)), 3);
    const __m128i by1000 = _mm_srli_epi16(_mm_mulhi_epu16(groups, _mm_set1_epi32(8389)), 7);
    // A digit is its quotient less ten times the next quotient up.
    const __m128i ones = _mm_sub_epi16(groups, _mm_mullo_epi16(by10, ten));
    const __m128i tens = _mm_sub_epi16(by10, _mm_mullo_epi16(by100, ten));
    const __m128i hundreds = _mm_sub_epi16(by100, _mm_mullo_epi16(by1000, ten));
    return _mm_or_si128(_mm_or_si128(by1000, _mm_slli_epi32(hundreds, 8)),
                        _mm_or_si128(_mm_slli_epi32(tens, 16), _mm_slli_epi32(ones, 24)));
}
#endif

inline DigitWords sixteenDigitWords(std::uint64_t hi, std::uint64_t lo) {
#if defined(KELVO_X86_SSE2)
    const __m128i digits = sixteenDigitsSse2(hi, lo);
    return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(digits)),
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(digits, digits)))};
#else
    return {eightDigits(hi), eightDigits(lo)};
#endif
}

// The sixteen digits stored as text at out. Returns how many of them end
// at the last nonzero digit, 1 when all are zero, so that trailing zeros
// are cut without a loop or a branch. This one is for targets without
// SSE2.
inline int writeSixteenDigitsPortable(char* out, std::uint64_t hi, std::uint64_t lo) {
    const std::uint64_t head = eightDigits(hi), tail = eightDigits(lo);
    const std::uint64_t zeroChars = 0x3030303030303030ull;
    const std::uint64_t headText = head | zeroChars, tailText = tail | zeroChars;
    std::memcpy(out, &headText, 8);
    std::memcpy(out + 8, &tailText, 8);
    // The last nonzero digit is the highest nonzero byte.
    if (tail) return 16 - (__builtin_clzll(tail) >> 3);
    return head ? 8 - (__builtin_clzll(head) >> 3) : 1;
}

#if defined(KELVO_X86_SSE2)
// The same from one vector: the nonzero digits found by a byte compare.
inline int writeSixteenDigitsSse2(char* out, std::uint64_t hi, std::uint64_t lo) {
    const __m128i digits = sixteenDigitsSse2(hi, lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(digits, _mm_set1_epi8('0')));
    const unsigned nonzero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(digits, _mm_setzero_si128())));
    return 32 - __builtin_clz(nonzero | 1u);
}
#endif

[[gnu::always_inline]] inline int writeSixteenDigits(char* out, std::uint64_t hi, std::uint64_t lo) {
#if defined(KELVO_X86_SSE2)
    return writeSixteenDigitsSse2(out, hi, lo);
#else
    return writeSixteenDigitsPortable(out, hi, lo);
#endif
}

// Up to three digits from the table of short numbers (the whole part of
// most doubles); up to sixteen as one or two words of eightDigits, the
// leading zeros shifted out of the first; beyond, up to four top digits
// before sixteen. Stores up to seven bytes past the digits of a number
// below 1e8.
[[gnu::always_inline]] inline char* writeUnsigned(char* out, std::uint64_t n) {
    constexpr std::uint64_t zeroChars = 0x3030303030303030ull;
    if (n < 1000) {
        const std::uint32_t text = shortNumbers[n];
        std::memcpy(out, &text, 4);
        return out + (text >> 24);
    }
    if (n < 1000000) {
        // Four to six digits, the usual count or id: the top group from the
        // table of short numbers, the last three from the table of triples,
        // with one multiply for the split.
        const std::uint64_t top = n / 1000;
        const std::uint32_t text = shortNumbers[top];
        std::memcpy(out, &text, 4);
        out += text >> 24;
        std::memcpy(out, &digitTriples[n - top * 1000], 4);
        return out + 3;
    }
    if (n < 100000000) {
        const std::uint64_t digits = eightDigits(n);
        const int zeros = __builtin_ctzll(digits) >> 3;
        const std::uint64_t text = (digits >> (8 * zeros)) | zeroChars;
        std::memcpy(out, &text, 8);
        return out + 8 - zeros;
    }
    if (n < 100000000000ull) {
        // Nine to eleven digits, the usual id: the top ones from the table,
        // then eight with their zeros, cheaper than the sixteen-digit path.
        const std::uint64_t top = n / 100000000;
        const std::uint32_t text = shortNumbers[top];
        std::memcpy(out, &text, 4);
        out += text >> 24;
        const std::uint64_t rest = eightDigits(n - top * 100000000) | zeroChars;
        std::memcpy(out, &rest, 8);
        return out + 8;
    }
    if (n >= 10000000000000000ull) {
        // The top digits, at most 1844, then sixteen.
        const std::uint64_t top = n / 10000000000000000ull;
        if (top < 1000) {
            const std::uint32_t text = shortNumbers[top];
            std::memcpy(out, &text, 4);
            out += text >> 24;
        } else {
            std::memcpy(out, &digitPairs[2 * (top / 100)], 2);
            std::memcpy(out + 2, &digitPairs[2 * (top % 100)], 2);
            out += 4;
        }
        n -= top * 10000000000000000ull;
        const DigitWords words = sixteenDigitWords(n / 100000000, n % 100000000);
        const std::uint64_t head = words.head | zeroChars, tail = words.tail | zeroChars;
        std::memcpy(out, &head, 8);
        std::memcpy(out + 8, &tail, 8);
        return out + 16;
    }
    const DigitWords words = sixteenDigitWords(n / 100000000, n % 100000000);
    const int zeros = __builtin_ctzll(words.head) >> 3;
    const std::uint64_t head = (words.head >> (8 * zeros)) | zeroChars;
    const std::uint64_t tail = words.tail | zeroChars;
    std::memcpy(out, &head, 8);
    std::memcpy(out + 8 - zeros, &tail, 8);
    return out + 16 - zeros;
}

// The magnitude is taken unsigned, so the most negative value comes out
// whole.
[[gnu::always_inline]] inline char* writeSigned(char* out, std::int64_t number) {
    std::uint64_t magnitude = static_cast<std::uint64_t>(number);
    if (number < 0) {
        *out++ = '-';
        magnitude = 0 - magnitude;
    }
    return writeUnsigned(out, magnitude);
}

// -------------------------------------------------------------------- Doubles

// The "%.15e" form, for magnitudes above 1e16: at most 23 bytes. Out of
// line; numbers.cpp.
char* writeScientific(char* out, double number);

inline constexpr const char* msgInf = "Invalid Inf value when encoding double";
inline constexpr const char* msgNan = "Invalid Nan value when encoding double";

// The most bytes writeFixedDouble stores: a sign, 17 whole digits, the point
// and the sixteen-digit fraction store.
inline constexpr std::uint64_t fixedDoubleRoom = 40;

// Whether a double takes the fixed form below: finite and below 1e16 in
// magnitude. One test for NaN, the infinities, 1e16 and the scientific form.
[[gnu::always_inline]] inline bool fixedForm(double number) { return std::fabs(number) < 1e16; }

// Not finite, 1e16 itself or above: the rare cases, kept out of the
// inlined path. 1e16 is the one fixed text with seventeen whole digits,
// too long for the inlined path's sixteen-byte fraction store. Room:
// fixedDoubleRoom. Returns the end of the text, or null with `*message`
// for an infinity or NaN, nothing written.
[[gnu::noinline]] inline char* writeUnusualDouble(char* out, double number, int precision, const char** message) {
    if (!std::isfinite(number)) {
        *message = std::isinf(number) ? msgInf : msgNan;
        return nullptr;
    }
    if (std::fabs(number) > 1e16) return writeScientific(out, number);
    const char* text = number < 0.0 ? "-10000000000000000.0" : "10000000000000000.0";
    const std::size_t length = std::strlen(text) - (precision == 0 ? 2 : 0);
    std::memcpy(out, text, length);
    return out + length;
}

// A double that fixedForm takes, in that form: at most `precision` (0 to
// 15) fraction digits, trailing zeros removed, from integer arithmetic of
// our own; ties go to the even neighbour, except that a tie between 0 and
// 1 goes up. Room: fixedDoubleRoom. Returns the end of the text.
//
// It needs no branch on the data but for a whole part of four digits or
// more and the rare roundings below: the sign, the whole part's length and
// the trailing zeros are all arithmetic.
[[gnu::always_inline]] inline char* writeFixedDouble(char* out, double number, int precision) {
    const double magnitude = std::fabs(number);
    // Signed conversions: the magnitude is below 1e16 and the scaled rest
    // below 1e15, so neither needs the unsigned conversion's extra steps.
    std::uint64_t whole = static_cast<std::uint64_t>(static_cast<std::int64_t>(magnitude));
    const double rest = magnitude - static_cast<double>(static_cast<std::int64_t>(whole));
    // -0.0 is not below 0 and keeps no sign in the fixed form.
    *out = '-';
    out += number < 0.0;

    if (precision == 0) {
        whole += (rest > 0.5) | ((rest == 0.5) & ((whole & 1) != 0));
        return writeUnsigned(out, whole);
    }
    const double scaled = rest * powersOfTen[precision];
    // Rounded as trunc(scaled + 0.5): the sum is exact for scaled of 0.5
    // and more (below 2^50 here), and its whole part right for all but
    // two kinds of scaled, whose sum comes out whole: a tie (scaled is
    // k + 0.5) and the one double below 0.5, whose sum rounds up to 1.
    // Those take the rule itself. This keeps the test of the remainder off
    // the path from the number to its digits.
    const double halfUp = scaled + 0.5;
    std::uint64_t fraction = static_cast<std::uint64_t>(static_cast<std::int64_t>(halfUp));
    if (__builtin_expect(static_cast<double>(static_cast<std::int64_t>(fraction)) == halfUp, 0)) {
        fraction = static_cast<std::uint64_t>(static_cast<std::int64_t>(scaled));
        const double remainder = scaled - static_cast<double>(static_cast<std::int64_t>(fraction));
        fraction += (remainder > 0.5) | ((remainder == 0.5) & (((fraction & 1) != 0) | (fraction == 0)));
    }
    // A fraction rounded up to 10^precision carries into the whole part.
    if (__builtin_expect(fraction >= integerPowersOfTen[precision], 0)) {
        ++whole;
        fraction = 0;
    }

    out = writeUnsigned(out, whole);
    *out++ = '.';
    // The fraction's digits left-aligned in sixteen; a zero fraction gives
    // its one "0".
    const std::uint64_t aligned = fraction * integerPowersOfTen[16 - precision];
    const std::uint64_t head = aligned / 100000000;
    return out + writeSixteenDigits(out, head, aligned - head * 100000000);
}

// The shortest text that reads back as the same double, laid out as repr
// lays it out (exact_double.h). Room: exact::exactDoubleRoom. Returns the
// end of the text, or null with `*message` for an infinity or NaN, nothing
// written.
inline char* writeExactNumber(char* out, double number, const char** message) {
    if (__builtin_expect(!std::isfinite(number), 0)) {
        *message = std::isinf(number) ? msgInf : msgNan;
        return nullptr;
    }
    return exact::writeExactDouble(out, number);
}

}  // namespace numbers
