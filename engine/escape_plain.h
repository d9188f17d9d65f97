// The escapers' sixteen-byte blocks in plain C++, two 64-bit words at a
// time: what every target compiles. The same interface as escape_sse2.h.
#pragma once

#include <cstdint>
#include <cstring>

namespace escape {

struct Vec {
    std::uint64_t low, high;  // the block's first eight bytes in `low`, as a load gives them
};

[[gnu::always_inline]] inline Vec loadVec(const void* p) {
    Vec v;
    std::memcpy(&v.low, p, 8);
    std::memcpy(&v.high, static_cast<const char*>(p) + 8, 8);
    return v;
}
[[gnu::always_inline]] inline void storeVec(void* out, Vec v) {
    std::memcpy(out, &v.low, 8);
    std::memcpy(static_cast<char*>(out) + 8, &v.high, 8);
}
[[gnu::always_inline]] inline Vec vecOfWords(std::uint64_t low, std::uint64_t high) { return Vec{low, high}; }

constexpr std::uint64_t bytesOf(unsigned char c) { return 0x0101010101010101ull * c; }

// 0x80 in each byte of x equal to c. Exact for the lowest such byte, and
// for every byte when no byte below it matches: the subtraction's borrows
// only mark bytes above one that is marked anyway. The block tests use the
// lowest mark only, or whether there is one.
[[gnu::always_inline]] inline std::uint64_t equalBytes(std::uint64_t x, unsigned char c) {
    const std::uint64_t y = x ^ bytesOf(c);
    return (y - bytesOf(1)) & ~y & bytesOf(0x80);
}

// The high bit of each byte of `marks` gathered into eight bits, byte i's
// into bit i, as a vector's mask gives it: the lowest mark names the first
// byte on a little-endian machine. A big-endian one reads the bytes of a
// word the other way round, so its bits are reversed first.
[[gnu::always_inline]] inline unsigned gather(std::uint64_t marks) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    marks = __builtin_bswap64(marks);
#endif
    return static_cast<unsigned>(((marks >> 7) * 0x0102040810204080ull) >> 56);
}

template <bool ascii>
[[gnu::always_inline]] inline std::uint64_t jsonWordMarks(std::uint64_t x) {
    std::uint64_t m = (x - bytesOf(0x20)) & ~x & bytesOf(0x80);  // below 0x20
    m |= equalBytes(x, '"') | equalBytes(x, '\\');
    if constexpr (ascii) m |= x & bytesOf(0x80);  // 0x80 and up
    return m;
}

// See escape_sse2.h. The lowest mark and the test for none are exact; a
// byte above a marked one may be marked too (see equalBytes), which no
// caller minds.
template <bool ascii>
[[gnu::always_inline]] inline unsigned jsonMarks(Vec v) {
    return gather(jsonWordMarks<ascii>(v.low)) | gather(jsonWordMarks<ascii>(v.high)) << 8;
}

struct Extras {
    unsigned char a, b, c, d;
};

inline Extras extrasFor(char a, char b, char c, char d) {
    return {static_cast<unsigned char>(a), static_cast<unsigned char>(b), static_cast<unsigned char>(c),
            static_cast<unsigned char>(d)};
}

[[gnu::always_inline]] inline std::uint64_t extraWordMarks(std::uint64_t x, const Extras& e) {
    return equalBytes(x, e.a) | equalBytes(x, e.b) | equalBytes(x, e.c) | equalBytes(x, e.d);
}

[[gnu::always_inline]] inline unsigned extraMarks(Vec v, const Extras& e) {
    return gather(extraWordMarks(v.low, e)) | gather(extraWordMarks(v.high, e)) << 8;
}

template <typename Unit>
[[gnu::always_inline]] inline Vec narrowUnits(const Unit* p) {
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = p[i] > 0xFF ? 0xFF : static_cast<unsigned char>(p[i]);
    return loadVec(bytes);
}

// See escape_sse2.h: every byte of a marked unit is marked, so the lowest
// mark divided by the unit's size names the unit.
template <typename Unit, bool extras>
[[gnu::always_inline]] inline unsigned wideMarks(Vec v, const Extras& e) {
    Unit units[16 / sizeof(Unit)];
    std::memcpy(units, &v, 16);
    unsigned m = 0;
    for (unsigned i = 0; i < 16 / sizeof(Unit); ++i) {
        const std::uint32_t c = units[i];
        bool special = c < 0x20 || c == '"' || c == '\\' || (c & 0xFFFFF800u) == 0xD800u;
        if constexpr (extras) special = special || c == e.a || c == e.b || c == e.c || c == e.d;
        if (special) m |= ((1u << sizeof(Unit)) - 1) << (i * sizeof(Unit));
    }
    return m;
}

// No eight-at-a-time escapes here: the caller goes unit by unit.
inline int escapeEightUnits(char*, const std::uint16_t*) { return 0; }

}  // namespace escape
