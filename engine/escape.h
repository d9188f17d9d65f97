// String escaping: the tables, the sixteen-byte block tests and the
// escapers of UTF-8 bytes and of code units (Latin-1, UCS-2, UCS-4).
//
// Every escaper writes at `out` without bound tests: the caller reserves
// the most it can need, stated at each, plus blockSlack for the whole-block
// stores. None writes a quote; the emitter does.
//
// The vector tier is chosen at compile time for the block tests (SSE2 on
// x86-64, plain words elsewhere or with KELVO_PORTABLE),
// and at run time for the wider UCS-2 escapers (cpu.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu.h"
#include "text.h"

#if defined(KELVO_X86_SSE2)
#include "escape_sse2.h"
#else
#include "escape_plain.h"
#endif
#if defined(KELVO_X86_SSE2)
#include "escape_ssse3.h"
#endif
#if defined(KELVO_X86_AVX512)
#include "escape_avx512.h"
#endif

namespace escape {

// -------------------------------------------------------------------- Tables

// What the escapers do with a byte. Any other entry is the letter of a
// two-character escape (backslash and that letter).
enum Action : std::uint8_t {
    copyByte = 0,   // the byte itself
    hexEscape = 1,  // \u00 and the byte's two hex digits
    lead2 = 2,      // lead of an n-byte UTF-8 sequence (ASCII mode only)
    lead3 = 3,
    lead4 = 4,
    leadLong = 5,   // lead of a 5- or 6-byte sequence (ASCII mode only)
};

using Table = std::array<std::uint8_t, 256>;

constexpr Table makeTable(bool ascii, bool slash, bool html) {
    Table t{};
    for (int c = 0; c < 0x20; ++c) t[c] = hexEscape;
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    if (slash) t['/'] = '/';
    if (html) t['&'] = t['<'] = t['>'] = hexEscape;
    if (ascii) {
        // 0x80..0xBF (stray continuation bytes), 0xFE and 0xFF are copied.
        for (int c = 0xC0; c < 0xE0; ++c) t[c] = lead2;
        for (int c = 0xE0; c < 0xF0; ++c) t[c] = lead3;
        for (int c = 0xF0; c < 0xF8; ++c) t[c] = lead4;
        for (int c = 0xF8; c < 0xFE; ++c) t[c] = leadLong;
    }
    return t;
}

// One table per mode and option set; which one is chosen before the loop.
template <bool ascii, bool slash, bool html>
inline constexpr Table table = makeTable(ascii, slash, html);

// The text every byte becomes under a table, itself or its escape, in the
// low bytes of a word, and its length in the top byte: a byte is then one
// 8-byte store and one add, whatever it needs. Bytes from 0x80 up are
// themselves; in ASCII mode the escapers take them elsewhere.
using Spellings = std::array<std::uint64_t, 256>;

constexpr Spellings makeSpellings(const Table& t) {
    constexpr char digits[] = "0123456789abcdef";
    Spellings w{};
    for (int c = 0; c < 256; ++c) {
        const std::uint8_t action = c < 0x80 ? t[c] : std::uint8_t{copyByte};
        std::uint64_t text = static_cast<std::uint64_t>(c);
        std::uint64_t n = 1;
        if (action == hexEscape) {
            text = std::uint64_t{'\\'} | std::uint64_t{'u'} << 8 | std::uint64_t{'0'} << 16 |
                   std::uint64_t{'0'} << 24 | static_cast<std::uint64_t>(digits[c >> 4]) << 32 |
                   static_cast<std::uint64_t>(digits[c & 15]) << 40;
            n = 6;
        } else if (action != copyByte) {
            text = std::uint64_t{'\\'} | static_cast<std::uint64_t>(action) << 8;
            n = 2;
        }
        w[c] = text | n << 56;
    }
    return w;
}

template <bool slash, bool html>
inline constexpr Spellings spellings = makeSpellings(table<false, slash, html>);

// Writes a byte's spelling at out: 8 bytes stored, 1 to 6 of them kept.
[[gnu::always_inline]] inline char* writeSpelling(char* out, std::uint64_t spelling) {
    text::store64(out, spelling);
    return out + (spelling >> 56);
}

// The four lowercase hex digits of every 8-bit half of a 16-bit unit, two
// per entry, so that a \u escape is three stores.
constexpr std::array<char, 512> makeHexPairs() {
    std::array<char, 512> t{};
    constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
        t[2 * i] = digits[i >> 4];
        t[2 * i + 1] = digits[i & 15];
    }
    return t;
}
inline constexpr std::array<char, 512> hexPairs = makeHexPairs();

// The options beyond JSON's own escapes, chosen once per call: the table of
// the mode and the bytes the block tests look for besides the JSON set.
// An escape an option does not ask for is given as '"', which the block
// tests look for anyway, so its compare adds nothing.
struct Set {
    const Table* table;       // the table without UTF-8 actions
    const Table* asciiTable;  // the same with them, for UTF-8 in ASCII mode
    const Spellings* spell;   // the table's spellings
    bool extras;              // slash or HTML escapes are asked for
    Extras marks;             // the block tests' part of them
};

inline Set setFor(bool slash, bool html) {
    Set s;
    if (html) {
        s.table = slash ? &table<false, true, true> : &table<false, false, true>;
        s.asciiTable = slash ? &table<true, true, true> : &table<true, false, true>;
        s.spell = slash ? &spellings<true, true> : &spellings<false, true>;
    } else {
        s.table = slash ? &table<false, true, false> : &table<false, false, false>;
        s.asciiTable = slash ? &table<true, true, false> : &table<true, false, false>;
        s.spell = slash ? &spellings<true, false> : &spellings<false, false>;
    }
    s.extras = slash || html;
    // Read only when asked for.
    if (s.extras) s.marks = extrasFor(slash ? '/' : '"', html ? '&' : '"', html ? '<' : '"', html ? '>' : '"');
    return s;
}

// ----------------------------------------------------------------- Messages

inline constexpr const char* msgUnterminated = "Unterminated UTF-8 sequence when encoding string";
inline constexpr const char* msgOverlong2 = "Overlong 2 byte UTF-8 sequence detected when encoding string";
inline constexpr const char* msgOverlong3 = "Overlong 3 byte UTF-8 sequence detected when encoding string";
inline constexpr const char* msgOverlong4 = "Overlong 4 byte UTF-8 sequence detected when encoding string";
inline constexpr const char* msgUnsupported = "Unsupported UTF-8 sequence length when encoding string";

// ------------------------------------------------------------- Small pieces

// Bytes a whole-block store may write beyond the text it writes.
inline constexpr std::uint64_t blockSlack = 16;

// The marks of a block under the options: JSON's set, 0x80 and up in ASCII
// mode, and the options' escapes when `extras`.
template <bool ascii, bool extras>
[[gnu::always_inline]] inline unsigned marks(const Vec& v, const Set& s) {
    unsigned m = jsonMarks<ascii>(v);
    if constexpr (extras) m |= extraMarks(v, s.marks);
    return m;
}

// Copies n bytes (n below 16) with at most four overlapping stores.
[[gnu::always_inline]] inline void copyShort(char* out, const unsigned char* p, std::size_t n) {
    if (n >= 8) {
        const std::uint64_t a = text::load64(p), b = text::load64(p + n - 8);
        text::store64(out, a);
        text::store64(out + n - 8, b);
    } else if (n >= 4) {
        const std::uint32_t a = text::load32(p), b = text::load32(p + n - 4);
        text::store32(out, a);
        text::store32(out + n - 4, b);
    } else if (n > 0) {
        out[0] = static_cast<char>(p[0]);
        out[n / 2] = static_cast<char>(p[n / 2]);
        out[n - 1] = static_cast<char>(p[n - 1]);
    }
}

// Whether the n bytes at p (n below 16) need nothing but a copy, read with
// overlapping loads, never past p + n, and tested as one block.
template <bool ascii, bool extras>
[[gnu::always_inline]] inline bool shortIsClean(const unsigned char* p, std::size_t n, const Set& s) {
    if (n >= 8) return marks<ascii, extras>(vecOfWords(text::load64(p), text::load64(p + n - 8)), s) == 0;
    std::uint64_t x;
    if (n >= 4) {
        x = static_cast<std::uint64_t>(text::load32(p)) | static_cast<std::uint64_t>(text::load32(p + n - 4)) << 32;
    } else if (n > 0) {
        x = p[0] | static_cast<std::uint64_t>(p[n / 2]) << 8 | static_cast<std::uint64_t>(p[n - 1]) << 16;
        x |= 0x6161616161000000ull;  // 'a' in the bytes not read
    } else {
        return true;
    }
    return marks<ascii, extras>(vecOfWords(x, x), s) == 0;
}

// The longest UTF-8 text that the key and string writers test and copy
// whole, in overlapping blocks, before they turn to the escaper.
inline constexpr std::uint64_t wholeKeyLimit = 64;
inline constexpr std::uint64_t wholeStringLimit = 128;

// Copies the n bytes at p to out (n up to wholeStringLimit) when none needs
// more than a copy, and says whether it did; stores nothing beyond out + n.
template <bool ascii, bool extras>
[[gnu::always_inline]] inline bool copyIfClean(char* out, const unsigned char* p, std::size_t n, const Set& s) {
    if (n >= 16) {
        const Vec last = loadVec(p + n - 16);
        unsigned m = marks<ascii, extras>(last, s);
        for (std::size_t i = 16; i < n; i += 16) m |= marks<ascii, extras>(loadVec(p + i - 16), s);
        if (m != 0) return false;
        for (std::size_t i = 16; i < n; i += 16) storeVec(out + i - 16, loadVec(p + i - 16));
        storeVec(out + n - 16, last);
        return true;
    }
    if (!shortIsClean<ascii, extras>(p, n, s)) return false;
    copyShort(out, p, n);
    return true;
}

inline char* writeUnicodeEscape(char* out, std::uint32_t unit) {
    out[0] = '\\';
    out[1] = 'u';
    std::memcpy(out + 2, &hexPairs[2 * ((unit >> 8) & 0xFF)], 2);
    std::memcpy(out + 4, &hexPairs[2 * (unit & 0xFF)], 2);
    return out + 6;
}

// \u and four hex digits in one 8-byte store: two bytes of slack.
inline char* writeUnicodeEscapeWide(char* out, std::uint32_t unit) {
    std::uint16_t hi, lo;
    std::memcpy(&hi, &hexPairs[2 * ((unit >> 8) & 0xFF)], 2);
    std::memcpy(&lo, &hexPairs[2 * (unit & 0xFF)], 2);
    text::store64(out, static_cast<std::uint64_t>('\\') | static_cast<std::uint64_t>('u') << 8 |
                           static_cast<std::uint64_t>(hi) << 16 | static_cast<std::uint64_t>(lo) << 32);
    return out + 6;
}

// --------------------------------------------------------------- UTF-8 text

// Copies `length` bytes (below 32) of a clean stretch from a block array
// with whole-block stores.
[[gnu::always_inline]] inline char* copyStretch(char* out, const unsigned char* from, unsigned length) {
    storeVec(out, loadVec(from));
    if (length > 16) storeVec(out + 16, loadVec(from + 16));
    return out + length;
}

// Escapes the last n bytes of a text (n below 32) at p up to the first byte
// from 0x80 up in ASCII mode, and says how many it took. They are copied to
// the stack first, so that the clean stretches between escapes go as whole
// blocks however close the text's end is. Room: as escapeUtf8's.
template <bool ascii, bool extras>
[[gnu::always_inline]] inline std::size_t escapeTail(const Set& s, const unsigned char* p, std::size_t n,
                                                     char*& cursor) {
    if (n >= 32) __builtin_unreachable();
    alignas(16) unsigned char block[48];
    const Vec zero = vecOfWords(0, 0);
    storeVec(block + 16, zero);
    storeVec(block + 32, zero);
    if (n >= 16) {
        storeVec(block, loadVec(p));
        storeVec(block + n - 16, loadVec(p + n - 16));
    } else {
        storeVec(block, zero);
        copyShort(reinterpret_cast<char*>(block), p, n);
    }
    std::uint32_t m = marks<ascii, extras>(loadVec(block), s) |
                      static_cast<std::uint32_t>(marks<ascii, extras>(loadVec(block + 16), s)) << 16;
    m &= (std::uint32_t{1} << n) - 1;
    const Spellings& spell = *s.spell;
    char* out = cursor;
    unsigned at = 0;  // the bytes taken
    for (; m != 0; m &= m - 1) {
        const unsigned i = static_cast<unsigned>(__builtin_ctz(m));
        const unsigned c = block[i];
        if (ascii && c >= 0x80) {
            cursor = copyStretch(out, block + at, i - at);
            return i;
        }
        // A clean byte the plain tier marks is spelled as itself.
        out = writeSpelling(copyStretch(out, block + at, i - at), spell[c]);
        at = i + 1;
    }
    cursor = copyStretch(out, block + at, static_cast<unsigned>(n) - at);
    return n;
}


// Escapes the characters of the UTF-8 range [p, end) that start before
// `stop` at `out`: in ASCII mode each sequence becomes \u escapes (a
// surrogate pair above U+FFFF) and is checked on the way; otherwise every
// byte from 0x80 up is copied. Room: 6 bytes for every input byte read,
// that is 6 * (min(stop + 3, end) - p), and blockSlack. Returns where it
// stopped (at or after `stop`), or null with `*message` set (ASCII mode
// only), `out` then after the text written before the bad byte.
template <bool ascii, bool extras>
const unsigned char* escapeUtf8(const Set& s, const unsigned char* p, const unsigned char* stop,
                                const unsigned char* end, char*& cursor, const char** message) {
    const Table& t = ascii ? *s.asciiTable : *s.table;
    const Spellings& spell = *s.spell;
    char* out = cursor;
    while (p < stop) {
        // Bytes that need no escape go 16 at a time, up to the first one
        // that does. This replaces
        //     while (p < end && t[*p] == copyByte) *out++ = *p++;
        // In ASCII mode a lead byte starts a sequence to escape, so a run of
        // non-ASCII text skips the block test it would certainly fail.
        if (end - p >= 16) {
            if (!(ascii && *p >= 0xC0)) {
                const Vec v = loadVec(p);
                unsigned m = marks<ascii, extras>(v, s);
                storeVec(out, v);
                if (m == 0) {
                    out += 16;
                    p += 16;
                    continue;
                }
                if (end - p >= 32 && stop - p >= 16) {
                    // The block's escapes of bytes below 0x80 one after
                    // another, each clean stretch before the next stored
                    // from the text (the 16-byte loads stay inside it): the
                    // marks are found once a block, not once an escape.
                    unsigned at = 0;  // the block's bytes taken
                    unsigned i;
                    do {
                        i = static_cast<unsigned>(__builtin_ctz(m));
                        const unsigned c = p[i];
                        if (ascii && c >= 0x80) break;
                        // A clean byte the plain tier marks is spelled as
                        // itself.
                        storeVec(out, loadVec(p + at));
                        out = writeSpelling(out + (i - at), spell[c]);
                        at = i + 1;
                        m &= m - 1;
                    } while (m != 0);
                    storeVec(out, loadVec(p + at));
                    if (m == 0) {
                        out += 16 - at;
                        p += 16;
                        continue;
                    }
                    // A byte from 0x80 up at i, before stop: the byte path
                    // below takes it.
                    out += i - at;
                    p += i;
                } else if (stop == end) {
                    // The last 16 to 31 bytes; a byte from 0x80 up that
                    // stops it goes the byte path below.
                    p += escapeTail<ascii, extras>(s, p, static_cast<std::size_t>(end - p), out);
                    if (p == end) break;
                } else {
                    const int clean = __builtin_ctz(m);
                    out += clean;
                    p += clean;
                    if (p >= stop) break;
                }
            }
        } else if (stop == end) {
            // The last few bytes: a clean tail is copied at once.
            const std::size_t n = static_cast<std::size_t>(end - p);
            if (shortIsClean<ascii, extras>(p, n, s)) {
                copyShort(out, p, n);
                out += n;
                p = end;
                break;
            }
            p += escapeTail<ascii, extras>(s, p, n, out);
            if (p == end) break;
        }
        const unsigned c = *p;
        if (!ascii || c < 0x80) {
            out = writeSpelling(out, spell[c]);
            ++p;
            continue;
        }
        // ASCII mode, a byte from 0x80 up: a stray one is copied, a lead
        // starts a sequence that becomes \u escapes.
        const std::uint8_t action = t[c];
        if (action == copyByte) {
            *out++ = static_cast<char>(c);
            ++p;
            continue;
        }
        if (action == leadLong) {
            cursor = out;
            *message = msgUnsupported;
            return nullptr;
        }
        const std::ptrdiff_t n = action;
        // The length test comes first: a cut sequence is reported as
        // unterminated even when it could only be overlong. The
        // following bytes count by their low six bits only.
        const char* bad = nullptr;
        std::uint32_t cp = 0;
        if (end - p < n) {
            bad = msgUnterminated;
        } else if (n == 2) {
            cp = (c & 0x1Fu) << 6 | (p[1] & 0x3Fu);
            if (cp < 0x80) bad = msgOverlong2;
        } else if (n == 3) {
            cp = (c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
            if (cp < 0x800) bad = msgOverlong3;
        } else {
            cp = (c & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
            if (cp < 0x10000) bad = msgOverlong4;
        }
        if (bad) {
            cursor = out;
            *message = bad;
            return nullptr;
        }
        if (n < 4) {
            // Encoded surrogates are not refused: they get their own
            // escape.
            out = writeUnicodeEscape(out, cp);
        } else {
            // Above U+10FFFF the same formula gives a first unit
            // from \udc00 up; not refused either.
            const std::uint32_t v = cp - 0x10000;
            out = writeUnicodeEscape(out, 0xD800 + (v >> 10));
            out = writeUnicodeEscape(out, 0xDC00 + (v & 0x3FF));
        }
        p += n;
    }
    cursor = out;
    return p;
}

// --------------------------------------------------------------- Code units

// The most output bytes one code unit can give: a \u escape, or in ASCII
// mode two of them for a four-byte unit above U+FFFF.
template <typename Unit, bool ascii>
inline constexpr std::uint64_t unitRoom = (ascii && sizeof(Unit) == 4) ? 12 : 6;

inline bool isSurrogate(std::uint32_t c) { return (c & 0xFFFFF800u) == 0xD800u; }

// Sixteen code units as a block of bytes; a unit above 0xFF becomes 0xFF,
// which every mode marks as needing more than a copy.
template <typename Unit>
[[gnu::always_inline]] inline Vec narrowSixteen(const Unit* p) {
    if constexpr (sizeof(Unit) == 1) {
        return loadVec(p);
    } else {
        return narrowUnits(p);
    }
}

// Escapes the code units [p, stop) (each a code point) at `out`, every unit
// from 0x80 up as \u escapes in ASCII mode, as UTF-8 otherwise. Room:
// unitRoom per unit and blockSlack. A surrogate has no UTF-8 form and is
// refused in both modes: the result is then null, `out` after the text
// written before it.
template <typename Unit, bool ascii, bool extras>
const Unit* escapeUnits(const Set& s, const Unit* p, const Unit* stop, char*& cursor) {
    const Spellings& spell = *s.spell;
    char* out = cursor;
#if defined(KELVO_X86_AVX512)
    const bool mixed = ascii && sizeof(Unit) == 2 && cpuFeatures().avx512;
#endif
#if defined(KELVO_X86_SSE2)
    const bool shuffled = ascii && sizeof(Unit) == 2 && cpuFeatures().ssse3;
#endif
    while (p < stop) {
#if defined(KELVO_X86_AVX512)
        if constexpr (ascii && sizeof(Unit) == 2) {
            // What it leaves, a unit that needs more or the last few, goes
            // the ways below.
            if (mixed && stop - p >= 8) {
                escapeMixedUnits(s.marks, extras, out, p, stop);
                if (p == stop) break;
            }
        }
#endif
        std::uint32_t c = *p;
        if (c < 0x80) {
            // Sixteen units below 0x80 that need no escape are narrowed and
            // stored at once.
            if (stop - p >= 16) {
                const Vec v = narrowSixteen(p);
                const unsigned m = marks<true, extras>(v, s);
                storeVec(out, v);
                if (m == 0) {
                    out += 16;
                    p += 16;
                    continue;
                }
                const int clean = __builtin_ctz(m);
                out += clean;
                p += clean;
                c = *p;
                if (c >= 0x80) continue;
            }
            out = writeSpelling(out, spell[c]);
            ++p;
            continue;
        }
        // A run of units from 0x80 up, the body of most non-Latin text.
        do {
            if constexpr (ascii && sizeof(Unit) == 2) {
#if defined(KELVO_X86_SSE2)
                if (shuffled && stop - p >= 8) {
                    const std::uint16_t* const before = p;
                    escapeHighUnits(out, p, stop);
                    if (p != before) continue;
                }
#endif
                if (stop - p >= 8) {
                    const int done = escapeEightUnits(out, p);
                    out += 6 * done;
                    p += done;
                    if (done != 0) continue;
                }
            }
            if constexpr (sizeof(Unit) > 1) {
                if (__builtin_expect(isSurrogate(c), 0)) {
                    cursor = out;
                    return nullptr;
                }
            }
            if constexpr (ascii) {
                if (sizeof(Unit) < 4 || c <= 0xFFFF) {
                    out = writeUnicodeEscapeWide(out, c);
                } else {
                    const std::uint32_t v = c - 0x10000;
                    out = writeUnicodeEscape(out, 0xD800 + (v >> 10));
                    out = writeUnicodeEscape(out, 0xDC00 + (v & 0x3FF));
                }
            } else {
                if (c < 0x800) {
                    out[0] = static_cast<char>(0xC0 | (c >> 6));
                    out[1] = static_cast<char>(0x80 | (c & 0x3F));
                    out += 2;
                } else if (sizeof(Unit) == 2 || c < 0x10000) {
                    out[0] = static_cast<char>(0xE0 | (c >> 12));
                    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    out[2] = static_cast<char>(0x80 | (c & 0x3F));
                    out += 3;
                } else {
                    out[0] = static_cast<char>(0xF0 | (c >> 18));
                    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    out[3] = static_cast<char>(0x80 | (c & 0x3F));
                    out += 4;
                }
            }
            ++p;
        } while (p < stop && (c = *p) >= 0x80);
    }
    cursor = out;
    return p;
}

// Copies the code units [p, stop) of a two- or four-byte str as units of
// the same width at `out` (the text stays at the str's width, to be joined
// into a str of its width), each escape a run of units too. Room: 6 units
// per unit and blockSlack. Null at a surrogate, which has no UTF-8 form,
// `out` then after the units written before it.
template <typename Unit, bool extras>
const Unit* copyWideUnits(const Set& s, const Unit* p, const Unit* stop, char*& cursor) {
    static_assert(sizeof(Unit) > 1, "Latin-1 text is copied as bytes");
    const Spellings& spell = *s.spell;
    char* out = cursor;
    constexpr std::ptrdiff_t perBlock = 16 / sizeof(Unit);
    while (p < stop) {
        if (stop - p >= perBlock) {
            const Vec v = loadVec(p);
            // Marks of the units' bytes that need more than a copy:
            // those below 0x80 by the table's test, and the surrogates.
            const unsigned m = wideMarks<Unit, extras>(v, s.marks);
            storeVec(out, v);
            if (m == 0) {
                out += 16;
                p += perBlock;
                continue;
            }
            const int clean = __builtin_ctz(m) / static_cast<int>(sizeof(Unit));
            out += clean * sizeof(Unit);
            p += clean;
        }
        const std::uint32_t c = *p;
        if (c >= 0x80) {
            if (__builtin_expect(isSurrogate(c), 0)) {
                cursor = out;
                return nullptr;
            }
            std::memcpy(out, p, sizeof(Unit));
            out += sizeof(Unit);
            ++p;
            continue;
        }
        const std::uint64_t spelling = spell[c];
        for (unsigned i = 0; i < (spelling >> 56); ++i) {
            const Unit u = static_cast<unsigned char>(spelling >> (8 * i));
            std::memcpy(out, &u, sizeof(Unit));
            out += sizeof(Unit);
        }
        ++p;
    }
    cursor = out;
    return p;
}

}  // namespace escape
