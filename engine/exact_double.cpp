// writeExactDouble: the shortest digits from Zmij, laid out in words.
#include "exact_double.h"

#include <cstdint>
#include <cstring>

#include "cpu.h"
#if defined(KELVO_X86_SSE2)
#include <emmintrin.h>
#endif

// Zmij is one source file, kept as it comes; only its to_decimal is used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#include "third_party/zmij/zmij.cc"
#pragma GCC diagnostic pop

namespace exact {
namespace {

inline void storeWord(char* out, std::uint64_t word) { std::memcpy(out, &word, sizeof word); }

constexpr std::uint64_t eachByte(std::uint8_t b) { return 0x0101010101010101ull * b; }

// Words of text hold their first byte lowest on little-endian machines,
// highest on big-endian ones.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
// `word` with `byte` put in front and its last byte dropped.
inline std::uint64_t putInFront(std::uint64_t word, std::uint64_t byte) {
    return (word >> 8) | (byte & 0xFF) << 56;
}
inline char firstByte(std::uint64_t word) { return static_cast<char>(word >> 56); }
inline std::uint64_t lastByte(std::uint64_t word) { return word & 0xFF; }
// How many bytes of `word` there are up to its last nonzero one.
[[maybe_unused]] inline int bytesToLastNonzero(std::uint64_t word) {
    return word == 0 ? 0 : 8 - __builtin_ctzll(word) / 8;
}
#else
inline std::uint64_t putInFront(std::uint64_t word, std::uint64_t byte) {
    return (word << 8) | (byte & 0xFF);
}
inline char firstByte(std::uint64_t word) { return static_cast<char>(word); }
inline std::uint64_t lastByte(std::uint64_t word) { return word >> 56; }
[[maybe_unused]] inline int bytesToLastNonzero(std::uint64_t word) {
    return word == 0 ? 0 : (71 - __builtin_clzll(word)) / 8;
}
#endif

// `word` with a '.' put in before its byte `at` (0 to 7): the first 8
// bytes of the 9.
inline std::uint64_t withPoint(std::uint64_t word, int at) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const std::uint64_t before = at == 0 ? 0 : ~(~0ull >> (8 * at));
    return (word & before) | (static_cast<std::uint64_t>('.') << (56 - 8 * at)) | ((word & ~before) >> 8);
#else
    const std::uint64_t before = (1ull << (8 * at)) - 1;
    return (word & before) | (static_cast<std::uint64_t>('.') << (8 * at)) | ((word & ~before) << 8);
#endif
}

// The eight digits of a value below 10^8, leading zeros included, as the
// word that stores them in text order. Each step halves the width of the
// lanes that are divided at once: two lanes of four digits, four of two,
// eight of one.
[[maybe_unused]] inline std::uint64_t eightDigits(std::uint32_t value) {
    const std::uint64_t fours = (value / 10000) | (static_cast<std::uint64_t>(value % 10000) << 32);
    const std::uint64_t highPairs = ((fours * 5243) >> 19) & 0x0000007F0000007Full;  // lane / 100
    const std::uint64_t pairs = highPairs | ((fours - 100 * highPairs) << 16);
    const std::uint64_t highDigits = ((pairs * 103) >> 10) & 0x000F000F000F000Full;  // lane / 10
    const std::uint64_t digits = highDigits | ((pairs - 10 * highDigits) << 8);
    std::uint64_t text = digits + eachByte('0');
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    text = __builtin_bswap64(text);
#endif
    return text;
}

// The sixteen digits of a value below 10^16, leading zeros included, as two
// words of text, and how many of them there are up to the last that is not
// zero.
struct SixteenDigits {
    std::uint64_t first;
    std::uint64_t last;
    int length;
};

inline SixteenDigits sixteenDigits(std::uint64_t value) {
    const std::uint64_t high = value / 100000000;
    const std::uint64_t low = value - high * 100000000;
#if defined(KELVO_X86_SSE2)
    // eightDigits for both halves at once: four lanes of four digits, then
    // eight of two, then sixteen of one.
    const __m128i halves = _mm_set_epi64x(static_cast<long long>(low), static_cast<long long>(high));
    const __m128i upper4 = _mm_srli_epi64(_mm_mul_epu32(halves, _mm_set1_epi32(-776530087)), 45);  // / 10^4
    const __m128i lower4 = _mm_sub_epi32(halves, _mm_mul_epu32(upper4, _mm_set1_epi32(10000)));
    const __m128i fours = _mm_or_si128(upper4, _mm_slli_epi64(lower4, 32));
    // Kept as multiplications: compilers turn them into longer runs of
    // shifts and adds.
    __m128i hundred = _mm_set1_epi16(100), ten = _mm_set1_epi16(10);
    __asm__("" : "+x"(hundred), "+x"(ten));
    const __m128i upper2 = _mm_srli_epi16(_mm_mulhi_epu16(fours, _mm_set1_epi16(5243)), 3);  // / 100
    const __m128i lower2 = _mm_sub_epi16(fours, _mm_mullo_epi16(upper2, hundred));
    const __m128i pairs = _mm_or_si128(upper2, _mm_slli_epi32(lower2, 16));
    const __m128i upper1 = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));  // / 10
    const __m128i lower1 = _mm_sub_epi16(pairs, _mm_mullo_epi16(upper1, ten));
    const __m128i digits = _mm_or_si128(upper1, _mm_slli_epi16(lower1, 8));
    const __m128i text = _mm_add_epi8(digits, _mm_set1_epi8('0'));
    // Bit i of `nonzero` for a byte i that is not '0'; doubled and one
    // added, so that no digit at all gives length 0.
    const unsigned nonzero = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_setzero_si128()))) & 0xFFFF;
    return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(text)),
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(text, text))),
            31 - __builtin_clz((nonzero << 1) | 1)};
#else
    SixteenDigits d;
    d.first = eightDigits(static_cast<std::uint32_t>(high));
    d.last = eightDigits(static_cast<std::uint32_t>(low));
    const int inLast = bytesToLastNonzero(d.last ^ eachByte('0'));
    d.length = inLast != 0 ? 8 + inLast : bytesToLastNonzero(d.first ^ eachByte('0'));
    return d;
#endif
}

// The text of significand × 10^exponent, the significand of 17 digits
// (`lead`) or 16. The digits d1...dcount are one run: with 17, d1 on its
// own, then the sixteen of `rest`; trailing zeros are part of the run but
// not of count. Each form stores the rest where its later digits belong,
// then its first words over the place of the first ones, so no run is
// shifted byte by byte. Made once for each width, so that the stores'
// places are constants and the choice of width a branch, which measured
// faster than any arithmetic on it.
template <bool lead>
inline char* writeDigits(char* out, std::uint64_t significand, int exponent) {
    constexpr int hasLead = lead ? 1 : 0;
    const std::uint64_t first = lead ? significand / 10000000000000000ull : 0;
    const SixteenDigits rest = sixteenDigits(significand - first * 10000000000000000ull);
    const int count = hasLead + rest.length;
    // The number is 0.d1d2...dcount times 10^point.
    const int point = 16 + hasLead + exponent;
    // The run's first eight bytes and the eight after them.
    const std::uint64_t head = lead ? putInFront(rest.first, '0' + first) : rest.first;
    const std::uint64_t second = lead ? putInFront(rest.last, lastByte(rest.first)) : rest.last;

    // A point after d`at` (1 to 16, below count): d1...d`at` stay, the rest
    // move one byte up. Returns the end of the digits.
    const auto withPointAfter = [&](char* at0, int at) {
        storeWord(at0 + 1 + hasLead, rest.first);
        storeWord(at0 + 9 + hasLead, rest.last);
        if (__builtin_expect(at < 8, 1)) {
            storeWord(at0, withPoint(head, at));
        } else {
            storeWord(at0, head);
            if (at < 16) {
                storeWord(at0 + 8, withPoint(second, at - 8));
            } else {
                storeWord(at0 + 8, second);
                at0[16] = '.';
            }
        }
        return at0 + count + 1;
    };

    if (__builtin_expect(point > 0 && point <= 16, 1)) {
        if (point < count) return withPointAfter(out, point);
        // Whole, so at most 16 digits: the zeros of the run reach the
        // point, then ".0".
        storeWord(out, head);
        storeWord(out + 8, second);
        std::memcpy(out + point, ".0", 2);
        return out + point + 2;
    }
    if (point <= 0 && point >= -3) {
        // "0." and up to three zeros before the digits.
        std::memcpy(out, "0.000000", 8);
        char* const digits = out + 2 - point;
        storeWord(digits, head);
        storeWord(digits + 8, second);
        digits[16] = static_cast<char>(lastByte(rest.last));
        return digits + count;
    }
    // Scientific: d1, the point and the rest unless d1 is all, the exponent.
    if (count == 1) {
        *out++ = firstByte(head);
    } else {
        out = withPointAfter(out, 1);
    }
    int e = point - 1;
    out[0] = 'e';
    out[1] = '+';
    if (e < 0) {
        out[1] = '-';
        e = -e;
    }
    if (e >= 100) {
        out[2] = static_cast<char>('0' + e / 100);
        e %= 100;
        ++out;
    }
    out[2] = static_cast<char>('0' + e / 10);
    out[3] = static_cast<char>('0' + e % 10);
    return out + 4;
}

}  // namespace

char* writeExactDouble(char* out, double number) {
    std::uint64_t bits;
    std::memcpy(&bits, &number, sizeof bits);
    *out = '-';
    out += bits >> 63;
    if ((bits << 1) == 0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    const zmij::dec_fp decimal = zmij::to_decimal(number);
    std::uint64_t significand = static_cast<std::uint64_t>(decimal.sig);
    int exponent = decimal.exp;
    // Normal doubles come with 16 or 17 digits, trailing zeros included;
    // subnormal ones may come with fewer.
    while (__builtin_expect(significand < 1000000000000000ull, 0)) {
        significand *= 10;
        --exponent;
    }
    if (significand >= 10000000000000000ull) return writeDigits<true>(out, significand, exponent);
    return writeDigits<false>(out, significand, exponent);
}

}  // namespace exact
