// The escapers' sixteen-byte blocks on SSE2, which every x86-64 processor
// has. The same interface as escape_plain.h.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace escape {

using Vec = __m128i;

[[gnu::always_inline]] inline Vec loadVec(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
[[gnu::always_inline]] inline void storeVec(void* out, Vec v) { _mm_storeu_si128(static_cast<__m128i*>(out), v); }
// The block of two words, `low` first.
[[gnu::always_inline]] inline Vec vecOfWords(std::uint64_t low, std::uint64_t high) {
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// One mark bit per byte (bit i for byte i) of the bytes that JSON's escapes
// need: the controls, '"' and '\\', and in ASCII mode every byte from 0x80
// up. The lowest mark names the first byte to escape.
template <bool ascii>
[[gnu::always_inline]] inline unsigned jsonMarks(Vec v) {
    __m128i m;
    if constexpr (ascii) {
        // Signed compare: the controls and every byte from 0x80 up.
        m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    } else {
        m = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);  // the controls
    }
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
}

// The options' escapes: four bytes, each a byte to look for.
struct Extras {
    __m128i a, b, c, d;
};

inline Extras extrasFor(char a, char b, char c, char d) {
    return {_mm_set1_epi8(a), _mm_set1_epi8(b), _mm_set1_epi8(c), _mm_set1_epi8(d)};
}

[[gnu::always_inline]] inline unsigned extraMarks(Vec v, const Extras& x) {
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, x.a), _mm_cmpeq_epi8(v, x.b)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, x.c), _mm_cmpeq_epi8(v, x.d)));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
}

// Sixteen code units narrowed to bytes; a unit above 0xFF becomes 0xFF.
[[gnu::always_inline]] inline Vec narrowUnits(const std::uint16_t* p) {
    return _mm_packus_epi16(loadVec(p), loadVec(p + 8));
}
[[gnu::always_inline]] inline Vec narrowUnits(const std::uint32_t* p) {
    const __m128i low = _mm_packs_epi32(loadVec(p), loadVec(p + 4));
    const __m128i high = _mm_packs_epi32(loadVec(p + 8), loadVec(p + 12));
    return _mm_packus_epi16(low, high);
}

// Marks (one bit per byte, every byte of a marked unit) of the units of a
// block of UCS-2 or UCS-4 that need more than a copy as they are: those
// below 0x20, '"', '\\', the options' escapes and the surrogates.
template <typename Unit, bool extras>
[[gnu::always_inline]] inline unsigned wideMarks(Vec v, const Extras& x) {
    __m128i m;
    if constexpr (sizeof(Unit) == 2) {
        // Below 0x20 by a signed compare after a shift of 0x8000.
        const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
        m = _mm_cmplt_epi16(_mm_xor_si128(v, bias), _mm_set1_epi16(static_cast<short>(0x8020)));
        m = _mm_or_si128(m, _mm_cmpeq_epi16(v, _mm_set1_epi16('"')));
        m = _mm_or_si128(m, _mm_cmpeq_epi16(v, _mm_set1_epi16('\\')));
        m = _mm_or_si128(m, _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xF800))),
                                            _mm_set1_epi16(static_cast<short>(0xD800))));
        if constexpr (extras) {
            // The option bytes widened: the high byte of each is 0.
            const __m128i zero = _mm_setzero_si128();
            m = _mm_or_si128(m, _mm_cmpeq_epi16(v, _mm_unpacklo_epi8(x.a, zero)));
            m = _mm_or_si128(m, _mm_cmpeq_epi16(v, _mm_unpacklo_epi8(x.b, zero)));
            m = _mm_or_si128(m, _mm_cmpeq_epi16(v, _mm_unpacklo_epi8(x.c, zero)));
            m = _mm_or_si128(m, _mm_cmpeq_epi16(v, _mm_unpacklo_epi8(x.d, zero)));
        }
    } else {
        // Code points are below 0x110000, so a signed compare is right.
        m = _mm_cmplt_epi32(v, _mm_set1_epi32(0x20));
        m = _mm_or_si128(m, _mm_cmpeq_epi32(v, _mm_set1_epi32('"')));
        m = _mm_or_si128(m, _mm_cmpeq_epi32(v, _mm_set1_epi32('\\')));
        m = _mm_or_si128(m, _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(static_cast<int>(0xFFFFF800u))),
                                            _mm_set1_epi32(0xD800)));
        if constexpr (extras) {
            const __m128i zero = _mm_setzero_si128();
            auto widen = [zero](__m128i b) { return _mm_unpacklo_epi16(_mm_unpacklo_epi8(b, zero), zero); };
            m = _mm_or_si128(m, _mm_cmpeq_epi32(v, widen(x.a)));
            m = _mm_or_si128(m, _mm_cmpeq_epi32(v, widen(x.b)));
            m = _mm_or_si128(m, _mm_cmpeq_epi32(v, widen(x.c)));
            m = _mm_or_si128(m, _mm_cmpeq_epi32(v, widen(x.d)));
        }
    }
    return static_cast<unsigned>(_mm_movemask_epi8(m));
}

// Writes the \u escapes of eight UCS-2 units at out, 48 bytes and 2 of
// slack, and returns how many of them, from the first, are valid: those
// before the first unit below 0x80 or a surrogate, which need another
// treatment.
inline int escapeEightUnits(char* out, const std::uint16_t* p) {
    const __m128i units = loadVec(p);
    const __m128i zero = _mm_setzero_si128();
    const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80))), zero);
    const __m128i surrogate = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800))),
                                              _mm_set1_epi16(static_cast<short>(0xD800)));
    const unsigned bad = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(ascii, surrogate)));
    const int valid = bad == 0 ? 8 : __builtin_ctz(bad) / 2;
    if (valid == 0) return 0;
    // Each 4-bit digit, in its 16-bit lane, becomes its lowercase hex
    // character.
    const __m128i fifteen = _mm_set1_epi16(15);
    auto hex = [](__m128i n) {
        const __m128i letters = _mm_and_si128(_mm_cmpgt_epi16(n, _mm_set1_epi16(9)), _mm_set1_epi16('a' - '0' - 10));
        return _mm_add_epi16(_mm_add_epi16(n, _mm_set1_epi16('0')), letters);
    };
    const __m128i d3 = hex(_mm_srli_epi16(units, 12));
    const __m128i d2 = hex(_mm_and_si128(_mm_srli_epi16(units, 8), fifteen));
    const __m128i d1 = hex(_mm_and_si128(_mm_srli_epi16(units, 4), fifteen));
    const __m128i d0 = hex(_mm_and_si128(units, fifteen));
    const __m128i high = _mm_or_si128(d3, _mm_slli_epi16(d2, 8));  // the first two digits, in order
    const __m128i low = _mm_or_si128(d1, _mm_slli_epi16(d0, 8));
    const __m128i lead = _mm_set1_epi16(static_cast<short>('\\' | 'u' << 8));
    // Per unit one 64-bit word: backslash, u, four digits, two zero bytes.
    const __m128i leadHigh0 = _mm_unpacklo_epi16(lead, high), leadHigh1 = _mm_unpackhi_epi16(lead, high);
    const __m128i low0 = _mm_unpacklo_epi16(low, zero), low1 = _mm_unpackhi_epi16(low, zero);
    const __m128i words[4] = {_mm_unpacklo_epi32(leadHigh0, low0), _mm_unpackhi_epi32(leadHigh0, low0),
                              _mm_unpacklo_epi32(leadHigh1, low1), _mm_unpackhi_epi32(leadHigh1, low1)};
    for (int i = 0; i < 4; ++i) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12 * i), words[i]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12 * i + 6), _mm_unpackhi_epi64(words[i], words[i]));
    }
    return valid;
}

}  // namespace escape
