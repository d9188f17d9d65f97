// Text views, word loads and typed stores shared by the encoder's pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// What a string's characters are stored as: UTF-8 bytes (ascii when every
// one is known to be below 0x80, as a str of ASCII characters holds them),
// or the code points themselves in units of one, two or four bytes. The
// two kinds of bytes come first, so that one compare tells them.
enum class TextUnits : std::uint8_t { ascii, utf8, latin1, ucs2, ucs4 };

inline bool isBytes(TextUnits units) { return units <= TextUnits::utf8; }

struct TextView {
    const void* data = nullptr;
    std::uint64_t length = 0;  // in units
    TextUnits units = TextUnits::utf8;
};

namespace text {

inline std::uint64_t load64(const void* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline std::uint32_t load32(const void* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::uint16_t load16(const void* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline void store64(void* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
inline void store32(void* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline void store16(void* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// Sixteen bytes stored through this type cannot, by the aliasing rules,
// change a pointer (the cursor, the buffer's end), as a char store may:
// the line starts of indented text go this way.
typedef std::uint32_t Block __attribute__((vector_size(16), aligned(1)));

// Four bytes as the unit that stores them in this order.
constexpr std::uint32_t quadOf(const char* bytes) {
    std::uint32_t quad = 0;
    for (int i = 0; i < 4; ++i) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        quad = quad << 8 | static_cast<unsigned char>(bytes[i]);
#else
        quad |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
#endif
    }
    return quad;
}

}  // namespace text
