// The UCS-2 escapers of ASCII mode with SSSE3's byte shuffle, taken when
// cpuFeatures() says the processor has it.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace escape {

// The \u escapes of UCS-2 units from 0x80 up (ASCII mode), eight at a time
// while eight are left before stop, up to the first unit below 0x80 or a
// surrogate, which need another treatment. The hex digits of a block are
// one table shuffle, and each four escapes are put in place by two more,
// with no store per unit. Each block writes its 48 bytes whole, within the
// caller's room of 6 bytes per unit.
[[gnu::target("ssse3")]] inline void escapeHighUnits(char*& out, const std::uint16_t*& p, const std::uint16_t* stop) {
    const __m128i hexDigits = _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd',
                                            'e', 'f');
    const __m128i nibbles = _mm_set1_epi16(0x0F0F);
    // Each unit's four digits come as low-high, low-low, high-high,
    // high-low nibble; these put them in text order after backslash and u.
    const __m128i firstPlaces = _mm_setr_epi8(-1, -1, 2, 3, 0, 1, -1, -1, 6, 7, 4, 5, -1, -1, 10, 11);
    const __m128i secondPlaces = _mm_setr_epi8(8, 9, -1, -1, 14, 15, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i firstLeads = _mm_setr_epi8('\\', 'u', 0, 0, 0, 0, '\\', 'u', 0, 0, 0, 0, '\\', 'u', 0, 0);
    const __m128i secondLeads = _mm_setr_epi8(0, 0, '\\', 'u', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    char* o = out;
    const std::uint16_t* q = p;
    while (stop - q >= 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i ascii =
            _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80))), _mm_setzero_si128());
        const __m128i surrogate = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800))),
                                                  _mm_set1_epi16(static_cast<short>(0xD800)));
        const unsigned bad = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(ascii, surrogate)));
        const int valid = bad == 0 ? 8 : __builtin_ctz(bad) / 2;
        if (valid == 0) break;
        const __m128i high = _mm_and_si128(_mm_srli_epi16(units, 4), nibbles);
        const __m128i low = _mm_and_si128(units, nibbles);
        const __m128i first = _mm_shuffle_epi8(hexDigits, _mm_unpacklo_epi8(high, low));
        const __m128i second = _mm_shuffle_epi8(hexDigits, _mm_unpackhi_epi8(high, low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                         _mm_or_si128(_mm_shuffle_epi8(first, firstPlaces), firstLeads));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16),
                         _mm_or_si128(_mm_shuffle_epi8(first, secondPlaces), secondLeads));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 24),
                         _mm_or_si128(_mm_shuffle_epi8(second, firstPlaces), firstLeads));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 40),
                         _mm_or_si128(_mm_shuffle_epi8(second, secondPlaces), secondLeads));
        o += 6 * valid;
        q += valid;
        if (valid < 8) break;
    }
    out = o;
    p = q;
}

}  // namespace escape
