// The UCS-2 escaper of ASCII mode with AVX-512 (F, BW, VL, VBMI, VBMI2)
// and BMI2, taken when cpuFeatures() says the processor has them.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "escape_sse2.h"

namespace escape {

// GCC 12's headers fill the undefined lanes of some of these intrinsics in a
// way its own warnings take for an uninitialised read.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// UCS-2 units in ASCII mode, eight at a time whatever their mix, from p
// while eight are left before stop: a unit below 0x80 as itself, any other
// as its \u escape. Each unit gets an 8-byte slot (the unit, or backslash,
// u and four hex digits) and one compress keeps one or six bytes of each,
// so mixed text such as Japanese with ASCII between its words needs no
// branch per run; eight plain ASCII units are just narrowed. Stops at the first unit that needs more (a control,
// quote, backslash, an option's escape or a surrogate) for the caller to
// treat. The caller's room of 6 bytes per unit and blockSlack more covers
// each 64-byte store.
// The options' escapes are `x`, looked for when `extras`.
[[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi2,popcnt")]] inline void escapeMixedUnits(
    const Extras& x, bool extras, char*& out, const std::uint16_t*& p, const std::uint16_t* stop) {
    // The option bytes in 16-bit lanes.
    const __m128i zero = _mm_setzero_si128();
    const __m128i extraA = _mm_unpacklo_epi8(x.a, zero), extraB = _mm_unpacklo_epi8(x.b, zero);
    const __m128i extraC = _mm_unpacklo_epi8(x.c, zero), extraD = _mm_unpacklo_epi8(x.d, zero);
    const __m512i hexDigits = _mm512_broadcast_i32x4(_mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
                                                                  'a', 'b', 'c', 'd', 'e', 'f'));
    // Bytes 2 to 5 of a slot take the unit's four nibbles, highest first.
    const __m512i nibbleShifts = _mm512_set1_epi64(0x00000004080C0000ll);
    const __m512i lead = _mm512_set1_epi64('\\' | 'u' << 8);
    // Sign bits of the bytes a slot keeps: one of a copied unit, six of an
    // escape.
    const __m512i keepOne = _mm512_set1_epi64(0x80);
    const __m512i keepSix = _mm512_set1_epi64(0x808080808080ll);
    char* o = out;
    const std::uint16_t* q = p;
    while (stop - q >= 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        __mmask8 special = _mm_cmplt_epu16_mask(units, _mm_set1_epi16(0x20));
        special |= _mm_cmpeq_epi16_mask(units, _mm_set1_epi16('"'));
        special |= _mm_cmpeq_epi16_mask(units, _mm_set1_epi16('\\'));
        if (extras) {
            special |= _mm_cmpeq_epi16_mask(units, extraA) | _mm_cmpeq_epi16_mask(units, extraB) |
                       _mm_cmpeq_epi16_mask(units, extraC) | _mm_cmpeq_epi16_mask(units, extraD);
        }
        special |= _mm_cmpeq_epi16_mask(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800))),
                                        _mm_set1_epi16(static_cast<short>(0xD800)));
        const __mmask8 high = _mm_cmpgt_epu16_mask(units, _mm_set1_epi16(0x7F));
        if ((special | high) == 0) {
            // Eight ASCII units that need no escape: their bytes.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(units, units));
            o += 8;
            q += 8;
            continue;
        }
        const unsigned count = special ? static_cast<unsigned>(__builtin_ctz(special)) : 8;

        const __m512i wide = _mm512_cvtepu16_epi64(units);
        const __m512i digits = _mm512_shuffle_epi8(
            hexDigits, _mm512_and_si512(_mm512_multishift_epi64_epi8(nibbleShifts, wide), _mm512_set1_epi8(15)));
        // Bytes 0 and 1: backslash and u for an escape, the unit itself
        // for a copy.
        const __m512i slots =
            _mm512_mask_blend_epi8(0x0303030303030303ull, digits, _mm512_mask_blend_epi64(high, wide, lead));
        const __mmask64 keep = _mm512_movepi8_mask(_mm512_mask_blend_epi64(high, keepOne, keepSix)) &
                               _bzhi_u64(~0ull, 8 * count);
        _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, slots));
        o += _mm_popcnt_u64(keep);
        q += count;
        if (count < 8) break;
    }
    out = o;
    p = q;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace escape
