// Encoder engine, the writer itself: a value tree to JSON text in the
// encoder's growing buffer, generic over the adapter that explains the
// values. The adapter is a template parameter, so its calls inline: an
// adapter that knows some kinds of value well can answer for them with
// plain code and no call at all, while encodeToBuffer instantiates the
// same writer over the function-pointer record of the JsonEncoder.
//
// The adapter concept (every member is called on the calling thread; values
// are only borrowed):
//
//   using Context = ...;   per-value record, on the writer's stack; it is
//                          not initialised before classify
//   JsonType classify(JsonValue, Context&, const JsonEncoder&);
//   void finish(JsonValue, Context&);        every type but Invalid
//   bool text(JsonValue, Context&, TextView&);   Utf8: false when the text
//                          cannot be had
//   void textRefused(JsonValue);             Utf8: the text held a code unit
//                          that has no UTF-8 form (a lone surrogate)
//   std::int32_t int32Of(...), std::int64_t int64Of(...),
//   std::uint64_t uint64Of(...), double doubleOf(JsonValue, Context&);
//   bool next(JsonValue, Context&);          Array/Object: a child is ready
//   JsonValue child(JsonValue, Context&);    once per child, after next
//   bool name(JsonValue, Context&, TextView&);   Object, after child: false
//                          when the child has no key
//   void end(JsonValue, Context&);           once, when the walk ends
//   void keepKey(const void*), void dropKey(const void*);   optional: the
//                          writer keeps the written text of keys that come
//                          with an identity, and holds each such identity
//                          through these while it does
//   template <class Writer> bool walk(JsonValue, Context&, Writer&);
//                          Array/Object, before the first next: true when
//                          the adapter has walked the children itself
//                          through the writer's item calls (startItem and
//                          the put calls for a child it can read in place,
//                          writeItem for any other), false to leave the
//                          walk to next, child and name. end follows
//                          either way.
//   void keepUnits(std::uint64_t offset, std::uint64_t count, unsigned size);
//                          optional: when text is not kept ASCII, the runs
//                          of code units from 0x80 up (of latin1, ucs2 and
//                          ucs4 texts) are written as they are, `count`
//                          units of `size` bytes at `offset` in the buffer,
//                          instead of as UTF-8, and each run is told here
//                          in the order written. The text is then no UTF-8
//                          until the adapter's caller makes it so; a caller
//                          that builds the final string at its own width
//                          spares the round trip.
//
// Room rule: every write is preceded by a reservation of the most it can
// need, so the writers below store bytes without bound tests.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    (!defined(KELVO_NO_AVX512) || !defined(KELVO_NO_AVX2))
#include <immintrin.h>
#endif

#include "encoder.h"
#include "exact_double.h"

// What a string's characters are stored as: UTF-8 bytes, or the code
// points themselves in units of one, two or four bytes.
enum class TextUnits : std::uint8_t { utf8, latin1, ucs2, ucs4 };

struct TextView {
    const void* data = nullptr;
    std::uint64_t length = 0;  // in units
    TextUnits units = TextUnits::utf8;
    // For a key: the object the text belongs to, when the adapter can keep
    // that object (keepKey) so that its address names this text for the
    // whole call; null for none.
    const void* identity = nullptr;
};

// Functions kept off the frame of every nesting level. Under ASan each
// local whose address is taken gets redzones, which would make that frame
// several times larger; without it, the hot key writer stays inline.
// GCC says so with __SANITIZE_ADDRESS__, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define KELVO_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVO_UNDER_ASAN 1
#endif
#endif
#if defined(KELVO_UNDER_ASAN)
#define KELVO_OFF_LEVEL_FRAME [[gnu::noinline]]
#else
#define KELVO_OFF_LEVEL_FRAME [[gnu::always_inline]]
#endif

namespace writer {

// -------------------------------------------------------------------- Tables

// What the escapers do with a byte. Any other entry is the letter of a
// two-character escape (backslash and that letter).
enum EscapeAction : std::uint8_t {
    copyByte = 0,   // the byte itself
    hexEscape = 1,  // \u00 and the byte's two hex digits
    lead2 = 2,      // lead of an n-byte UTF-8 sequence (ASCII mode only)
    lead3 = 3,
    lead4 = 4,
    leadLong = 5,   // lead of a 5- or 6-byte sequence (ASCII mode only)
    highUnit = 6,   // a code unit from 0x80 up (code-unit escapers)
};

constexpr std::array<std::uint8_t, 256> makeEscapeTable(bool ascii, bool slash, bool html) {
    std::array<std::uint8_t, 256> t{};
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

// One table per mode and option set, chosen before the loop.
template <bool ascii, bool slash, bool html>
inline constexpr std::array<std::uint8_t, 256> escapeTable = makeEscapeTable(ascii, slash, html);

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

// ------------------------------------------------------------------ Messages

inline constexpr const char* msgNoMemory = "Could not reserve memory block";
inline constexpr const char* msgMaxDepth = "Maximum recursion level reached";
inline constexpr const char* msgNoUtf8 = "utf-8 encoding error";
inline constexpr const char* msgUnterminated = "Unterminated UTF-8 sequence when encoding string";
inline constexpr const char* msgOverlong2 = "Overlong 2 byte UTF-8 sequence detected when encoding string";
inline constexpr const char* msgOverlong3 = "Overlong 3 byte UTF-8 sequence detected when encoding string";
inline constexpr const char* msgOverlong4 = "Overlong 4 byte UTF-8 sequence detected when encoding string";
inline constexpr const char* msgUnsupported = "Unsupported UTF-8 sequence length when encoding string";
inline constexpr const char* msgInf = "Invalid Inf value when encoding double";
inline constexpr const char* msgNan = "Invalid Nan value when encoding double";

inline void setError(JsonEncoder* encoder, const char* message, JsonValue value) {
    encoder->errorMessage = message;
    encoder->errorValue = value;
}

// -------------------------------------------------------------------- Buffer

inline constexpr std::uint64_t firstBlockSize = 32768;
inline constexpr std::uint64_t valueRoom = 258;  // key's closing quote and colon, any scalar, a bracket and newline

// Strings and keys are escaped in pieces of this many input units, each
// with its own reservation, so that a long text needs room in proportion
// to what it becomes rather than six bytes per input byte up front.
inline constexpr std::uint64_t escapePiece = 1 << 16;
// A piece ends at the first character boundary at or after its nominal
// end, so a UTF-8 piece may read up to three bytes of a sequence beyond it.
inline constexpr std::uint64_t longestSequenceTail = 3;

// The reservation step: one compare, the rare growth out of line. The
// caller tests errorMessage afterwards.
inline void reserve(JsonEncoder* encoder, std::uint64_t needed) {
    if (__builtin_expect(static_cast<std::uint64_t>(encoder->bufferEnd - encoder->cursor) < needed, 0)) {
        growBuffer(encoder, needed);
    }
}

// ------------------------------------------------------------------- Strings

inline std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline std::uint32_t load32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

constexpr std::uint64_t bytesOf(unsigned char c) { return 0x0101010101010101ull * c; }

// Nonzero when one of the eight bytes in `x` needs more than a copy under
// this option set. Exact as a yes/no answer: the subtraction's borrows only
// mark bytes above one that is marked anyway.
template <bool ascii, bool slash, bool html>
inline std::uint64_t wordMarks(std::uint64_t x) {
    constexpr std::uint64_t high = bytesOf(0x80);
    auto equalTo = [x](unsigned char c) {
        const std::uint64_t y = x ^ bytesOf(c);
        return (y - bytesOf(1)) & ~y;
    };
    std::uint64_t m = (x - bytesOf(0x20)) & ~x;  // below 0x20
    m |= equalTo('"') | equalTo('\\');
    if constexpr (slash) m |= equalTo('/');
    if constexpr (html) m |= equalTo('&') | equalTo('<') | equalTo('>');
    if constexpr (ascii) m |= x;  // 0x80 and up
    return m & high;
}

// Copies n bytes (n below 16) with at most four overlapping stores.
[[gnu::always_inline]] inline void copyShort(char* out, const unsigned char* p, std::size_t n) {
    if (n >= 8) {
        const std::uint64_t a = load64(p), b = load64(p + n - 8);
        std::memcpy(out, &a, 8);
        std::memcpy(out + n - 8, &b, 8);
    } else if (n >= 4) {
        const std::uint32_t a = load32(p), b = load32(p + n - 4);
        std::memcpy(out, &a, 4);
        std::memcpy(out + n - 4, &b, 4);
    } else if (n > 0) {
        out[0] = static_cast<char>(p[0]);
        out[n / 2] = static_cast<char>(p[n / 2]);
        out[n - 1] = static_cast<char>(p[n - 1]);
    }
}

#if defined(__SSE2__)
// Marks (one bit per byte) of the bytes of a 16-byte block that need more
// than a copy under this option set; zero when the block is clean. The
// lowest mark names the first byte to escape.
template <bool ascii, bool slash, bool html>
inline unsigned blockMarks(__m128i v) {
    __m128i m;
    if constexpr (ascii) {
        // Signed compare: the controls and every byte from 0x80 up.
        m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    } else {
        m = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);  // the controls
    }
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    if constexpr (slash) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('/')));
    if constexpr (html) {
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(m));
}

inline __m128i load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Stores the sixteen bytes of a block (within the caller's room) and moves
// past its clean ones: all sixteen, and then true, or those before the
// first mark.
template <typename Unit>
inline bool takeBlock(__m128i block, unsigned marks, char*& out, const Unit*& p) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
    const int clean = marks == 0 ? 16 : __builtin_ctz(marks);
    out += clean;
    p += clean;
    return marks == 0;
}

// Sixteen code units narrowed to bytes; a unit above 0xFF becomes 0xFF,
// which every mode marks as needing more than a copy.
inline __m128i narrowUnits(const std::uint16_t* p) {
    return _mm_packus_epi16(load128(p), load128(p + 8));
}
inline __m128i narrowUnits(const std::uint32_t* p) {
    const __m128i low = _mm_packs_epi32(load128(p), load128(p + 4));
    const __m128i high = _mm_packs_epi32(load128(p + 8), load128(p + 12));
    return _mm_packus_epi16(low, high);
}
#endif

// Whether the n bytes at p (n below 16) need nothing but a copy: the same
// overlapping loads, tested eight at a time.
template <bool ascii, bool slash, bool html>
[[gnu::always_inline]] inline bool shortIsClean(const unsigned char* p, std::size_t n) {
    std::uint64_t x;
    if (n >= 8) {
#if defined(__SSE2__)
        // Both words in one block: one test instead of two word tests.
        const __m128i v = _mm_set_epi64x(static_cast<long long>(load64(p + n - 8)), static_cast<long long>(load64(p)));
        return blockMarks<ascii, slash, html>(v) == 0;
#else
        return (wordMarks<ascii, slash, html>(load64(p)) | wordMarks<ascii, slash, html>(load64(p + n - 8))) == 0;
#endif
    } else if (n >= 4) {
        x = static_cast<std::uint64_t>(load32(p)) | static_cast<std::uint64_t>(load32(p + n - 4)) << 32;
    } else if (n > 0) {
        x = bytesOf('a');
        x = (x & ~0xFFFFFFull) | p[0] | static_cast<std::uint64_t>(p[n / 2]) << 8 |
            static_cast<std::uint64_t>(p[n - 1]) << 16;
    } else {
        return true;
    }
    return wordMarks<ascii, slash, html>(x) == 0;
}

// The longest UTF-8 text that the key and string writers test and copy
// whole, in overlapping 16-byte blocks, before they turn to the escaper.
#if defined(__SSE2__)
inline constexpr std::uint64_t wholeTextLimit = 64;
#else
inline constexpr std::uint64_t wholeTextLimit = 15;
#endif

// String values, which have the value's room to themselves, are copied
// whole up to this length (URLs, short sentences).
#if defined(__SSE2__)
inline constexpr std::uint64_t wholeStringLimit = 128;
#else
inline constexpr std::uint64_t wholeStringLimit = wholeTextLimit;
#endif

// Copies the n bytes at p to out (n up to wholeStringLimit) when none needs
// more than a copy, and says whether it did; stores nothing beyond out + n.
template <bool ascii, bool slash, bool html>
[[gnu::always_inline]] inline bool copyIfClean(char* out, const unsigned char* p, std::size_t n) {
#if defined(__SSE2__)
    if (n >= 16) {
        const __m128i last = load128(p + n - 16);
        unsigned marks = blockMarks<ascii, slash, html>(last);
        for (std::size_t i = 16; i < n; i += 16) marks |= blockMarks<ascii, slash, html>(load128(p + i - 16));
        if (marks != 0) return false;
        for (std::size_t i = 16; i < n; i += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i - 16), load128(p + i - 16));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), last);
        return true;
    }
#endif
    if (!shortIsClean<ascii, slash, html>(p, n)) return false;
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

// The escape of a byte below 0x80 whose table action is not copyByte.
inline char* writeSmallEscape(char* out, unsigned c, std::uint8_t action) {
    if (action == hexEscape) return writeUnicodeEscape(out, c);
    out[0] = '\\';
    out[1] = static_cast<char>(action);
    return out + 2;
}

// Escapes the characters of the UTF-8 range [p, end) that start before
// `stop` at the cursor, without quotes; the caller has reserved 6 bytes for
// every input byte read, that is 6 * (min(stop + 3, end) - p). Returns where
// it stopped (at or after `stop`), or null after recording an error (ASCII
// mode only), with the cursor after the text written before the bad byte.
template <bool ascii, bool slash, bool html>
const unsigned char* escapeBytes(JsonValue value, JsonEncoder* encoder, const unsigned char* p,
                                 const unsigned char* stop, const unsigned char* end) {
    const std::array<std::uint8_t, 256>& table = escapeTable<ascii, slash, html>;
    char* out = encoder->cursor;
    // A short text that needs no escape, the usual key, is copied whole
    // without a byte loop.
    if (end - p < 16 && stop == end && shortIsClean<ascii, slash, html>(p, static_cast<std::size_t>(end - p))) {
        copyShort(out, p, static_cast<std::size_t>(end - p));
        encoder->cursor = out + (end - p);
        return end;
    }
    while (p < stop) {
#if defined(__SSE2__)
        // Bytes that need no escape go 16 at a time, up to the first one
        // that does. This replaces
        //     while (p < end && table[*p] == copyByte) *out++ = *p++;
        // The 16-byte store is within the room: while p < stop, at least
        // 6 * 4 bytes of room remain. In ASCII mode a lead byte starts a
        // sequence to escape, so a run of non-ASCII text skips the block
        // test it would certainly fail.
        if (end - p >= 16) {
            if (!(ascii && *p >= 0xC0)) {
                const __m128i v = load128(p);
                if (takeBlock(v, blockMarks<ascii, slash, html>(v), out, p)) continue;
            }
        } else if (p < end && stop == end) {
            // The last few bytes: a clean tail is copied at once.
            const std::size_t n = static_cast<std::size_t>(end - p);
            if (shortIsClean<ascii, slash, html>(p, n)) {
                copyShort(out, p, n);
                out += n;
                p = end;
                break;
            }
        }
#endif
        // One byte (or UTF-8 sequence) through the table.
        const unsigned c = *p;
        const std::uint8_t action = table[c];
        if (action == copyByte) {
            *out++ = static_cast<char>(c);
            ++p;
            continue;
        }
        if constexpr (ascii) {
            if (action == leadLong) {
                encoder->cursor = out;
                setError(encoder, msgUnsupported, value);
                return nullptr;
            }
            if (action <= lead4 && action >= lead2) {
                const std::ptrdiff_t n = action;
                // The length test comes first: a cut sequence is reported as
                // unterminated even when it could only be overlong. The
                // following bytes count by their low six bits only.
                const char* message = nullptr;
                std::uint32_t cp = 0;
                if (end - p < n) {
                    message = msgUnterminated;
                } else if (n == 2) {
                    cp = (c & 0x1Fu) << 6 | (p[1] & 0x3Fu);
                    if (cp < 0x80) message = msgOverlong2;
                } else if (n == 3) {
                    cp = (c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
                    if (cp < 0x800) message = msgOverlong3;
                } else {
                    cp = (c & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
                    if (cp < 0x10000) message = msgOverlong4;
                }
                if (message) {
                    encoder->cursor = out;
                    setError(encoder, message, value);
                    return nullptr;
                }
                if (n < 4) {
                    // Encoded surrogates are not refused: they get their own
                    // escape.
                    out = writeUnicodeEscape(out, cp);
                } else {
                    // Above U+10FFFF the same formula gives a first unit from
                    // \udc00 up; not refused either.
                    const std::uint32_t v = cp - 0x10000;
                    out = writeUnicodeEscape(out, 0xD800 + (v >> 10));
                    out = writeUnicodeEscape(out, 0xDC00 + (v & 0x3FF));
                }
                p += n;
                continue;
            }
        }
        out = writeSmallEscape(out, c, action);
        ++p;
    }
    encoder->cursor = out;
    return p;
}

// The most output bytes one code unit can give: a \u escape, or in ASCII
// mode two of them for a four-byte unit above U+FFFF.
template <typename Unit, bool ascii>
inline constexpr std::uint64_t unitRoom = (ascii && sizeof(Unit) == 4) ? 12 : 6;
// The escapers of code units may store up to this many bytes beyond the
// text they write (whole words instead of their first six bytes, or a
// whole 64-byte block for eight units).
inline constexpr std::uint64_t unitSlack = 16;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(KELVO_NO_AVX512)
#define KELVO_WIDE_ESCAPES 1

// Whether the processor (and the system, which must save its registers)
// has what escapeMixedUnits needs; asked once.
inline bool hasWideEscapes() {
    static const bool wide = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") &&
                                                        __builtin_cpu_supports("avx512bw") &&
                                                        __builtin_cpu_supports("avx512vl") &&
                                                        __builtin_cpu_supports("avx512vbmi") &&
                                                        __builtin_cpu_supports("avx512vbmi2") &&
                                                        __builtin_cpu_supports("bmi2"));
    return wide;
}

// UCS-2 units in ASCII mode, eight at a time whatever their mix, from p
// while eight are left before stop: a unit below 0x80 as itself, any other
// as its \u escape. Each unit gets an 8-byte slot (the unit, or backslash,
// u and four hex digits) and one compress keeps one or six bytes of each,
// so mixed text such as Japanese with ASCII between its words needs no
// branch per run; eight plain ASCII units are just narrowed. Stops at the first unit that needs more (a control,
// quote, backslash, an option's escape or a surrogate) for the caller to
// treat. The caller's room of 6 bytes per unit and unitSlack more covers
// each 64-byte store.
// GCC 12's headers fill the undefined lanes of some of these intrinsics in a
// way its own warnings take for an uninitialised read.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <bool slash, bool html>
[[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi2,popcnt")]] inline void escapeMixedUnits(
    char*& out, const std::uint16_t*& p, const std::uint16_t* stop) {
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
        if constexpr (slash) special |= _mm_cmpeq_epi16_mask(units, _mm_set1_epi16('/'));
        if constexpr (html) {
            special |= _mm_cmpeq_epi16_mask(units, _mm_set1_epi16('&'));
            special |= _mm_cmpeq_epi16_mask(units, _mm_set1_epi16('<'));
            special |= _mm_cmpeq_epi16_mask(units, _mm_set1_epi16('>'));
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
#endif

#if defined(__SSE2__)
// Writes the \u escapes of eight UCS-2 units at out, 48 bytes and 2 of
// slack, and returns how many of them, from the first, are valid: those
// before the first unit below 0x80 or a surrogate, which need another
// treatment.
inline int escapeEightUnits(char* out, const std::uint16_t* p) {
    const __m128i units = load128(p);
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
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(KELVO_NO_AVX2)
#define KELVO_SHUFFLED_ESCAPES 1

// Whether the processor has the byte shuffle of escapeHighUnits; asked once.
inline bool hasShuffledEscapes() {
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
    return has;
}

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
#endif

// Escapes code units [p, stop) (Latin-1 bytes, UCS-2 or UCS-4 units, each a
// code point) at the cursor; the caller has reserved unitRoom per unit and
// unitSlack more. In ASCII mode every unit from 0x80 up becomes \u escapes
// (a surrogate pair above U+FFFF); otherwise it is written as UTF-8. A
// surrogate unit has no UTF-8 form and is refused in both modes: the result
// is then null, with the cursor after the text written before it and no
// message recorded.
//
// `stopAtHigh` (not in ASCII mode): the result is instead where the first
// unit from 0x80 up stands, or stop, for a caller that keeps those units
// as they are (copyHighUnits).
template <typename Unit, bool ascii, bool slash, bool html, bool stopAtHigh = false>
const Unit* escapeUnits(JsonEncoder* encoder, const Unit* p, const Unit* stop) {
    static_assert(!(ascii && stopAtHigh), "ASCII text escapes every unit from 0x80 up");
    const std::array<std::uint8_t, 256>& table = escapeTable<false, slash, html>;
    char* out = encoder->cursor;
#if defined(KELVO_WIDE_ESCAPES)
    const bool mixed = ascii && sizeof(Unit) == 2 && hasWideEscapes();
#endif
#if defined(KELVO_SHUFFLED_ESCAPES)
    const bool shuffled = ascii && sizeof(Unit) == 2 && hasShuffledEscapes();
#endif
    while (p < stop) {
#if defined(KELVO_WIDE_ESCAPES)
        if constexpr (ascii && sizeof(Unit) == 2) {
            // What it leaves, a unit that needs more or the last few, goes
            // the ways below.
            if (mixed && stop - p >= 8) {
                escapeMixedUnits<slash, html>(out, p, stop);
                if (p == stop) break;
            }
        }
#endif
        std::uint32_t c = *p;
        if (c < 0x80) {
#if defined(__SSE2__)
            // Sixteen units below 0x80 that need no escape are narrowed and
            // stored at once, as in escapeBytes.
            if (stop - p >= 16) {
                __m128i v;
                if constexpr (sizeof(Unit) == 1) {
                    v = load128(p);
                } else {
                    v = narrowUnits(p);
                }
                if (takeBlock(v, blockMarks<true, slash, html>(v), out, p)) continue;
                c = *p;
                if (c >= 0x80) continue;
            }
#endif
            const std::uint8_t action = table[c];
            if (action == copyByte) {
                *out++ = static_cast<char>(c);
            } else {
                out = writeSmallEscape(out, c, action);
            }
            ++p;
            continue;
        }
        if constexpr (stopAtHigh) break;
        // A run of units from 0x80 up, the body of most non-Latin text.
        do {
#if defined(KELVO_SHUFFLED_ESCAPES)
            if constexpr (ascii && sizeof(Unit) == 2) {
                if (shuffled && stop - p >= 8) {
                    const std::uint16_t* const before = p;
                    escapeHighUnits(out, p, stop);
                    if (p != before) continue;
                }
            }
#endif
#if defined(__SSE2__)
            if constexpr (ascii && sizeof(Unit) == 2) {
                if (stop - p >= 8) {
                    const int done = escapeEightUnits(out, p);
                    out += 6 * done;
                    p += done;
                    if (done != 0) continue;
                }
            }
#endif
            if constexpr (sizeof(Unit) > 1) {
                if (__builtin_expect((c & 0xFFFFF800u) == 0xD800u, 0)) {
                    encoder->cursor = out;
                    return nullptr;
                }
            }
            if constexpr (ascii) {
                if (sizeof(Unit) < 4 || c <= 0xFFFF) {
                    // One 8-byte store: the escape and two bytes of slack.
                    std::uint16_t hi, lo;
                    std::memcpy(&hi, &hexPairs[2 * (c >> 8)], 2);
                    std::memcpy(&lo, &hexPairs[2 * (c & 0xFF)], 2);
                    const std::uint64_t word = static_cast<std::uint64_t>('\\') | static_cast<std::uint64_t>('u') << 8 |
                                               static_cast<std::uint64_t>(hi) << 16 |
                                               static_cast<std::uint64_t>(lo) << 32;
                    std::memcpy(out, &word, 8);
                    out += 6;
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
    encoder->cursor = out;
    return p;
}

// Copies the run of units from 0x80 up that starts at p, up to stop, to
// out as they are, and returns where it ends: at stop, at a unit below 0x80
// or at a surrogate, which has no UTF-8 form (p itself when it is one).
// The caller's room of 6 bytes per unit and unitSlack more covers the
// 16-byte stores, which write at most 15 bytes beyond the copy.
template <typename Unit>
const Unit* copyHighUnits(char*& out, const Unit* p, const Unit* stop) {
    char* o = out;
#if defined(__SSE2__)
    constexpr std::ptrdiff_t perBlock = 16 / sizeof(Unit);
    while (stop - p >= perBlock) {
        const __m128i v = load128(p);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        // Marks of the bytes of units that end the run.
        __m128i ends;
        if constexpr (sizeof(Unit) == 1) {
            ends = _mm_cmpgt_epi8(v, _mm_set1_epi8(-1));  // below 0x80
        } else if constexpr (sizeof(Unit) == 2) {
            ends = _mm_or_si128(
                _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80))), _mm_setzero_si128()),
                _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xF800))),
                                _mm_set1_epi16(static_cast<short>(0xD800))));
        } else {
            ends = _mm_or_si128(
                _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(static_cast<int>(0xFFFFFF80u))), _mm_setzero_si128()),
                _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(static_cast<int>(0xFFFFF800u))),
                                _mm_set1_epi32(0xD800)));
        }
        const unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(ends));
        if (marks != 0) {
            const unsigned kept = static_cast<unsigned>(__builtin_ctz(marks)) / sizeof(Unit);
            out = o + kept * sizeof(Unit);
            return p + kept;
        }
        o += 16;
        p += perBlock;
    }
#endif
    for (; p < stop; ++p) {
        const std::uint32_t c = *p;
        if (c < 0x80 || (sizeof(Unit) > 1 && (c & 0xFFFFF800u) == 0xD800u)) break;
        std::memcpy(o, p, sizeof(Unit));
        o += sizeof(Unit);
    }
    out = o;
    return p;
}

// ------------------------------------------------------------------- Numbers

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

#if defined(__SSE2__)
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
#if defined(__SSE2__)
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

#if defined(__SSE2__)
// The same from one vector: the nonzero digits found by a byte compare.
inline int writeSixteenDigitsSse2(char* out, std::uint64_t hi, std::uint64_t lo) {
    const __m128i digits = sixteenDigitsSse2(hi, lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(digits, _mm_set1_epi8('0')));
    const unsigned nonzero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(digits, _mm_setzero_si128())));
    return 32 - __builtin_clz(nonzero | 1u);
}
#endif

[[gnu::always_inline]] inline int writeSixteenDigits(char* out, std::uint64_t hi, std::uint64_t lo) {
#if defined(__SSE2__)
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

// Fixed form (magnitude up to 1e16): at most doublePrecision fraction
// digits, trailing zeros removed, from integer arithmetic of our own; ties
// go to the even neighbour, except that a tie between 0 and 1 goes up.
// Room: 34 bytes. Above 1e16 the "%.15e" form. Returns 0 after recording
// an error; the cursor stays.
int writeScientific(JsonValue value, JsonEncoder* encoder, double number);

// Not finite, 1e16 itself or above: the rare cases, kept out of the
// inlined path. 1e16 is the one fixed text with seventeen whole digits,
// too long for the inlined path's sixteen-byte fraction store in 34 bytes.
[[gnu::noinline]] inline int writeUnusualDouble(JsonValue value, JsonEncoder* encoder, double number) {
    if (!std::isfinite(number)) {
        setError(encoder, std::isinf(number) ? msgInf : msgNan, value);
        return 0;
    }
    if (std::fabs(number) > 1e16) return writeScientific(value, encoder, number);
    const char* text = number < 0.0 ? "-10000000000000000.0" : "10000000000000000.0";
    const std::size_t length = std::strlen(text) - (encoder->doublePrecision == 0 ? 2 : 0);
    std::memcpy(encoder->cursor, text, length);
    encoder->cursor += length;
    return 1;
}

// The fixed form needs no branch on the data but for a whole part of four
// digits or more and the rare roundings below: the sign, the whole part's
// length and the trailing zeros are all arithmetic.
[[gnu::always_inline]] inline int writeFixedDouble(JsonValue value, JsonEncoder* encoder, double number) {
    const double magnitude = std::fabs(number);
    // One test for NaN, the infinities, 1e16 and the scientific form.
    if (__builtin_expect(!(magnitude < 1e16), 0)) return writeUnusualDouble(value, encoder, number);

    // encodeToBuffer has limited it already; a direct caller may not have.
    const int precision = static_cast<std::uint32_t>(encoder->doublePrecision) > 15 ? 15 : encoder->doublePrecision;
    // Signed conversions: the magnitude is at most 1e16 and the scaled rest
    // below 1e15, so neither needs the unsigned conversion's extra steps.
    std::uint64_t whole = static_cast<std::uint64_t>(static_cast<std::int64_t>(magnitude));
    const double rest = magnitude - static_cast<double>(static_cast<std::int64_t>(whole));
    char* out = encoder->cursor;
    // -0.0 is not below 0 and keeps no sign in the fixed form.
    *out = '-';
    out += number < 0.0;

    if (precision == 0) {
        whole += (rest > 0.5) | ((rest == 0.5) & ((whole & 1) != 0));
        encoder->cursor = writeUnsigned(out, whole);
        return 1;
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
    encoder->cursor = out + writeSixteenDigits(out, head, aligned - head * 100000000);
    return 1;
}

// The shortest round-trip text, for exactFloats. Room: exactDoubleRoom
// bytes. Returns 0 after recording an error; the cursor stays.
[[gnu::always_inline]] inline int writeExactDoubleValue(JsonValue value, JsonEncoder* encoder, double number) {
    if (__builtin_expect(!std::isfinite(number), 0)) {
        setError(encoder, std::isinf(number) ? msgInf : msgNan, value);
        return 0;
    }
    encoder->cursor = exact::writeExactDouble(encoder->cursor, number);
    return 1;
}

// -------------------------------------------------------------------- Values

// Whether the adapter can hold the identities of keys (keepKey, dropKey).
template <class Adapter, class = void>
struct KeepsKeys : std::false_type {};
template <class Adapter>
struct KeepsKeys<Adapter, std::void_t<decltype(&Adapter::keepKey), decltype(&Adapter::dropKey)>>
    : std::true_type {};

// Whether the adapter takes runs of code units written as they are
// (keepUnits).
template <class Adapter, class = void>
struct KeepsUnits : std::false_type {};
template <class Adapter>
struct KeepsUnits<Adapter, std::void_t<decltype(&Adapter::keepUnits)>> : std::true_type {};

// The written text of a key (quotes and colon included) by the key's
// identity, for the keys that most documents repeat in every record. Its
// slots are made at the first key with an identity; every identity in a
// slot is held through the adapter until the slot is reused or the writer
// ends, so its address cannot name another text meanwhile. A key has two
// slots it may take: the first stays with the key that took it, the second
// goes to the latest key met when both are taken, so that keys met once
// early cannot keep the frequent ones out. Small documents, with few
// keys, never make the slots.
struct KeySlot {
    const void* identity;
    std::uint64_t length;
    char text[32];
};
inline constexpr std::size_t keySlotCount = 512;
inline constexpr std::uint32_t keysBeforeSlots = 32;

inline std::size_t keySlotOf(const void* identity) {
    const auto bits = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(identity) >> 4);
    return (bits * 0x9E3779B1u) >> (32 - 9);
}
static_assert(keySlotCount == 512, "keySlotOf gives nine bits");

// Text stored through these types cannot, by the aliasing rules, change
// a field of the encoder (pointers) or the writer's record of it (an
// integer of another width), as a char store or an SSE store may: across
// such stores the compiler keeps the cursor and the encoder's address in
// registers instead of storing and loading them again. The indented
// layout's line starts, line ends and brackets go this way.
typedef std::uint32_t TextBlock __attribute__((vector_size(16), aligned(1)));
typedef std::uint16_t TextPair __attribute__((aligned(1)));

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
constexpr std::uint32_t blankQuad = quadOf("    ");
constexpr TextBlock blankBlock = {blankQuad, blankQuad, blankQuad, blankQuad};

[[gnu::always_inline]] inline void storeBlock(char* out, TextBlock block) {
    *reinterpret_cast<TextBlock*>(out) = block;
}

// A bracket and a newline.
[[gnu::always_inline]] inline void storeOpening(char* out, char bracket) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const auto both = static_cast<std::uint16_t>(static_cast<unsigned char>(bracket) << 8 | '\n');
#else
    const auto both = static_cast<std::uint16_t>('\n' << 8 | static_cast<unsigned char>(bracket));
#endif
    *reinterpret_cast<TextPair*>(out) = both;
}

// One writer per adapter, escaping option set and layout, so that the
// escapers inline into it and the compact writer carries no code of the
// indented one. `indented` is the encoder's indent > 0.
template <class Adapter, bool ascii, bool slash, bool html, bool indented = false>
class ValueWriter {
public:
    ValueWriter(JsonEncoder* encoder, Adapter& adapter)
        : encoderAddress_(reinterpret_cast<std::uintptr_t>(encoder)),
          adapter_(adapter),
          exact_(encoder->exactFloats != 0) {}
    ValueWriter(const ValueWriter&) = delete;
    ValueWriter& operator=(const ValueWriter&) = delete;
    ~ValueWriter() {
        if constexpr (KeepsKeys<Adapter>::value) {
            if (keySlots_ == nullptr) return;
            for (std::size_t i = 0; i < keySlotCount; ++i) {
                if (keySlots_[i].identity) adapter_.dropKey(keySlots_[i].identity);
            }
            encoderOf()->freeBlock(keySlots_);
        }
    }

    // Writes one value and everything inside it. Every way out lowers depth
    // by one: the container that raised it finds it unchanged after the
    // child. Adapter calls for the value: none when it stops before
    // classify; otherwise classify, its getter or walk, and finish last
    // unless it is Invalid.
    void writeValue(JsonValue value, const TextView* key, bool comma = false) {
        JsonEncoder* const e = encoderOf();
        if (__builtin_expect(e->depth > e->maxDepth, 0)) {
            if (!e->errorMessage) setError(e, msgMaxDepth, value);
            --e->depth;
            return;
        }
        // No growth is attempted once an error stands, so a failed growth
        // cannot replace an earlier message.
        bool ready;
        if (key) {
            ready = writeKey(value, *key, comma);
        } else {
            if (!e->errorMessage) reserve(e, valueRoom + 1);
            ready = !e->errorMessage;
            if (ready) {
                // The separator shares the value's reservation.
                *e->cursor = ',';
                e->cursor += comma;
            }
        }
        if (!ready) {
            --e->depth;
            return;
        }

        typename Adapter::Context context;
        const JsonType type = adapter_.classify(value, context, *e);

        // At least 255 reserved bytes are left here for any scalar text.
        char* out = e->cursor;
        switch (type) {
        case JsonType::Null:
            std::memcpy(out, "null", 4);
            e->cursor = out + 4;
            break;
        case JsonType::True:
            std::memcpy(out, "true", 4);
            e->cursor = out + 4;
            break;
        case JsonType::False:
            std::memcpy(out, "false", 5);
            e->cursor = out + 5;
            break;
        case JsonType::Int:
            e->cursor = writeSigned(out, adapter_.int32Of(value, context));
            break;
        case JsonType::Long:
            e->cursor = writeSigned(out, adapter_.int64Of(value, context));
            break;
        case JsonType::UnsignedLong:
            e->cursor = writeUnsigned(out, adapter_.uint64Of(value, context));
            break;
        case JsonType::Double:
            putDouble(value, adapter_.doubleOf(value, context));
            break;
        case JsonType::Utf8:
            writeString(value, context);
            break;
        case JsonType::Array:
            writeContainer(value, context, false);
            break;
        case JsonType::Object:
            writeContainer(value, context, true);
            break;
        case JsonType::Invalid:
            // Not an error for the engine; the adapter has nothing to finish.
            --e->depth;
            return;
        default:
            // A code outside JsonType: nothing written, but the adapter's
            // state is still released.
            break;
        }
        adapter_.finish(value, context);
        --e->depth;
    }

private:
    // The encoder's address kept as an integer: to the compiler a store of
    // any pointer (the cursor's, say) may change any pointer in memory, but
    // not an integer, so the address is not loaded again after each one,
    // and the cursor just stored is used from its register.
    std::uintptr_t encoderAddress_;
    JsonEncoder* encoderOf() const { return reinterpret_cast<JsonEncoder*>(encoderAddress_); }
    Adapter& adapter_;
    static constexpr bool indented_ = indented;
    // exactFloats, read once: a char store may alias the encoder.
    const bool exact_;
    // Indented, the spaces before a child's line in the container being
    // written, (its depth + 1) × indent, kept as the walks go down and up:
    // a line start needs no multiply and no loads of depth and indent.
    // Depth and indent are 32-bit and nonnegative, so it cannot wrap.
    std::uint64_t childSpaces_ = 0;
    KeySlot* keySlots_ = nullptr;
    bool keySlotsRefused_ = false;  // their block could not be had: go without
    std::uint32_t keysMet_ = 0;      // keys with an identity before the slots are made

    // The two slots a key with an identity may take, made at the first
    // one; null when there are none.
    KeySlot* keySlotsFor(const void* identity) {
        if (__builtin_expect(keySlots_ == nullptr, 0)) {
            if (keySlotsRefused_ || ++keysMet_ < keysBeforeSlots) return nullptr;
            keySlots_ = static_cast<KeySlot*>(encoderOf()->allocBlock(keySlotCount * sizeof(KeySlot)));
            if (keySlots_ == nullptr) {
                keySlotsRefused_ = true;
                return nullptr;
            }
            for (std::size_t i = 0; i < keySlotCount; ++i) keySlots_[i].identity = nullptr;
        }
        return &keySlots_[keySlotOf(identity) & ~static_cast<std::size_t>(1)];
    }

    // Keeps the text just written for a key, [begin, end), in `slot`.
    void keepKeyText(KeySlot* slot, const void* identity, const char* begin, const char* end) {
        const std::uint64_t length = static_cast<std::uint64_t>(end - begin);
        if (length > sizeof slot->text) return;
        adapter_.keepKey(identity);
        if (slot->identity) adapter_.dropKey(slot->identity);
        slot->identity = identity;
        slot->length = length;
        std::memset(slot->text, 0, sizeof slot->text);
        std::memcpy(slot->text, begin, length);
    }

    // The room that putSpaces and the line writers may store into beyond
    // their text.
    static constexpr std::uint64_t spaceSlack = 32;
    // A comma, a newline and spaces: the start or end of a line of up to 32
    // bytes is one 32-byte copy from here, from the place where its text
    // begins.
    static constexpr char lineRun[2 + spaceSlack + 1] = ",\n                                ";

    // Room for `needed` more bytes; false when the buffer had to grow and
    // could not. One compare when the room is there.
    [[gnu::always_inline]] static bool roomFor(JsonEncoder* e, std::uint64_t needed) {
        if (__builtin_expect(static_cast<std::uint64_t>(e->bufferEnd - e->cursor) >= needed, 1)) return true;
        growBuffer(e, needed);
        return e->errorMessage == nullptr;
    }

    // Thirty-two spaces at out, within room the caller has reserved.
    [[gnu::always_inline]] static void putBlanks(char* out) {
#if defined(__SSE2__)
        // From a register: a value the compiler keeps across the lines of
        // a walk, where a copy from a table is two loads per line.
        const __m128i blanks = _mm_set1_epi8(' ');
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), blanks);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), blanks);
#else
        std::memcpy(out, lineRun + 2, spaceSlack);
#endif
    }

    // A child's line start at out: the comma and newline unless it is the
    // first (whose newline came with the bracket), then `spaces` spaces,
    // where that and spaceSlack more are reserved. Up to 16 bytes of it
    // (the comma, newline and 14 spaces, or a first child's 16 spaces) are
    // one store from a register: most lines are no deeper than that.
    [[gnu::always_inline]] static char* putLineStart(char* out, bool first, std::uint64_t spaces) {
        const std::uint64_t lead = first ? 0 : 2;
        constexpr TextBlock separated = {quadOf(",\n  "), blankQuad, blankQuad, blankQuad};
        storeBlock(out, first ? blankBlock : separated);
        if (__builtin_expect(lead + spaces <= 16, 1)) return out + lead + spaces;
        if (__builtin_expect(spaces <= spaceSlack, 1)) {
            storeBlock(out + 16, blankBlock);
            storeBlock(out + lead + 16, blankBlock);
            return out + lead + spaces;
        }
        return putSpaces(out + lead, spaces);
    }

    // Writes `spaces` spaces at out, where that many and spaceSlack more
    // are reserved: up to 32 in two 16-byte stores, more sixteen at a
    // time, a long run by memset.
    [[gnu::always_inline]] static char* putSpaces(char* out, std::uint64_t spaces) {
        static constexpr char blanks[spaceSlack + 1] = "                                ";
        if (__builtin_expect(spaces <= 256, 1)) {
            std::memcpy(out, blanks, spaceSlack);
            for (std::uint64_t i = spaceSlack; i < spaces; i += 16) std::memcpy(out + i, blanks, 16);
        } else {
            std::memset(out, ' ', spaces);
        }
        return out + spaces;
    }

    // Ends the last line of a container in indented text: a newline, the
    // `spaces` of its depth and the bracket, after one reservation; nothing
    // once an error stands.
    void closeLine(char bracket, std::uint64_t spaces) {
        JsonEncoder* const e = encoderOf();
        if (e->errorMessage) return;
        if (!roomFor(e, 2 + spaces + spaceSlack)) return;
        e->cursor = putLineEnd(e->cursor, spaces, bracket);
    }

    // A newline, `spaces` spaces and the bracket at out, where that and
    // spaceSlack more are reserved.
    [[gnu::always_inline]] static char* putLineEnd(char* out, std::uint64_t spaces, char bracket) {
        if (__builtin_expect(spaces < 16, 1)) {
            // The newline and up to 15 spaces in one store, as a line start.
            constexpr TextBlock newline = {quadOf("\n   "), blankQuad, blankQuad, blankQuad};
            storeBlock(out, newline);
            out += 1 + spaces;
        } else if (__builtin_expect(spaces < spaceSlack, 1)) {
            *out = '\n';
            putBlanks(out + 1);
            out += 1 + spaces;
        } else {
            *out++ = '\n';
            out = putSpaces(out, spaces);
        }
        *out = bracket;
        return out + 1;
    }

    // Writes the punctuation `text` (a few bytes) after reserving it.
    void writePunctuation(const char* text, std::uint64_t length) {
        JsonEncoder* const e = encoderOf();
        if (e->errorMessage) return;
        reserve(e, length);
        if (e->errorMessage) return;
        std::memcpy(e->cursor, text, length);
        e->cursor += length;
    }

    // Writes the escaped text at the cursor, without quotes, piece by
    // piece, reserving room for each. Returns false when an error stands
    // (the escaper's, a failed growth, or a unit with no UTF-8 form, which
    // `refused` reports to the adapter for a string value; a key's is
    // reported by the adapter when it hands the name over).
    template <typename Unit>
    bool writeUnits(JsonValue value, const TextView& text, bool refusable) {
        constexpr std::uint64_t room = unitRoom<Unit, ascii>;
        JsonEncoder* const e = encoderOf();
        const Unit* p = static_cast<const Unit*>(text.data);
        const Unit* const end = p + text.length;
        while (p < end) {
            const std::uint64_t left = static_cast<std::uint64_t>(end - p);
            const std::uint64_t piece = left < escapePiece ? left : escapePiece;
            reserve(e, room * piece + unitSlack);
            if (e->errorMessage) return false;
            if constexpr (!ascii && KeepsUnits<Adapter>::value) {
                p = escapeKeepingUnits(p, p + piece);
            } else {
                p = escapeUnits<Unit, ascii, slash, html>(e, p, p + piece);
            }
            if (p == nullptr) {
                if (refusable) adapter_.textRefused(value);
                setError(e, msgNoUtf8, value);
                return false;
            }
        }
        return true;
    }

    // escapeUnits for an adapter that keeps units from 0x80 up as they
    // are: the escapes and ASCII between their runs as usual, each run
    // copied and told to the adapter. Null at a surrogate, as escapeUnits.
    template <typename Unit>
    const Unit* escapeKeepingUnits(const Unit* p, const Unit* const stop) {
        JsonEncoder* const e = encoderOf();
        for (;;) {
            p = escapeUnits<Unit, false, slash, html, true>(e, p, stop);
            if (p == stop) return p;
            char* out = e->cursor;
            const Unit* const run = p;
            p = copyHighUnits(out, p, stop);
            if (p == run) return nullptr;
            adapter_.keepUnits(static_cast<std::uint64_t>(e->cursor - e->bufferBegin),
                               static_cast<std::uint64_t>(p - run), static_cast<unsigned>(sizeof(Unit)));
            e->cursor = out;
        }
    }

    [[gnu::noinline]] bool writeText(JsonValue value, const TextView& text, bool refusable) {
        JsonEncoder* const e = encoderOf();
        switch (text.units) {
        case TextUnits::latin1:
            return writeUnits<std::uint8_t>(value, text, refusable);
        case TextUnits::ucs2:
            return writeUnits<std::uint16_t>(value, text, refusable);
        case TextUnits::ucs4:
            return writeUnits<std::uint32_t>(value, text, refusable);
        case TextUnits::utf8:
            break;
        }
        const auto* p = static_cast<const unsigned char*>(text.data);
        const auto* const end = p + text.length;
        if (text.length < 16) {
            // The usual key or short value: the value's reservation is
            // not made yet for a key, so reserve its worst case.
            reserve(e, 6 * text.length);
            if (e->errorMessage) return false;
            if (shortIsClean<ascii, slash, html>(p, text.length)) {
                copyShort(e->cursor, p, text.length);
                e->cursor += text.length;
                return true;
            }
            return escapeBytes<ascii, slash, html>(value, e, p, end, end) != nullptr;
        }
        while (p < end) {
            const std::uint64_t left = static_cast<std::uint64_t>(end - p);
            const std::uint64_t piece = left < escapePiece ? left : escapePiece;
            const std::uint64_t read = piece + longestSequenceTail < left ? piece + longestSequenceTail : left;
            reserve(e, 6 * read);
            if (e->errorMessage) return false;
            p = escapeBytes<ascii, slash, html>(value, e, p, p + piece, end);
            if (p == nullptr) return false;
        }
        return true;
    }

    // Writes the key, its quotes and the colon, and reserves the value's
    // room; false when an error stands. A UTF-8 key of up to wholeTextLimit
    // bytes (the usual one) shares the value's reservation; any other is
    // escaped piece by piece after its opening quote, and the value's room
    // reserved after it. `lineEnd`, when given: openLine has just written
    // a line start up to there (e->cursor is not moved yet) and reserved
    // room for such a key and its value after it.
    KELVO_OFF_LEVEL_FRAME bool writeKey(JsonValue value, const TextView& key, bool comma, char* lineEnd = nullptr) {
        JsonEncoder* const e = encoderOf();
        KeySlot* slot = nullptr;
        if constexpr (KeepsKeys<Adapter>::value) {
            if (key.identity) {
                KeySlot* const pair = keySlotsFor(key.identity);
                if (pair) {
                    slot = pair[0].identity == key.identity ? &pair[0]
                           : pair[1].identity == key.identity ? &pair[1]
                           : nullptr;
                }
                if (slot) {
                    // The slot's whole text in two stores, within room
                    // that also covers the value.
                    static_assert(1 + sizeof slot->text <= 2 + 6 * wholeTextLimit,
                                  "openLine's room covers a kept key");
                    char* out = lineEnd;
                    if (!lineEnd) {
                        if (!e->errorMessage) reserve(e, 1 + sizeof slot->text + valueRoom);
                        if (e->errorMessage) return false;
                        out = e->cursor;
                    }
                    *out = ',';
                    out += comma;
                    std::memcpy(out, slot->text, sizeof slot->text);
                    e->cursor = out + slot->length;
                    return true;
                }
                if (pair) slot = pair[0].identity ? &pair[1] : &pair[0];
            }
        }
        const bool shortKey = key.units == TextUnits::utf8 && key.length <= wholeTextLimit;
        // Stores go through a local cursor: a char store may alias the
        // encoder, which would reload e->cursor after each one.
        char* out = lineEnd;
        if (!(shortKey && lineEnd)) {
            if (lineEnd) e->cursor = lineEnd;
            if (!e->errorMessage) reserve(e, shortKey ? 2 + 6 * key.length + valueRoom : 2);
            if (e->errorMessage) return false;
            out = e->cursor;
        }
        *out = ',';
        out += comma;
        char* const opening = out;
        *out++ = '"';
        if (shortKey) {
            const auto* k = static_cast<const unsigned char*>(key.data);
            if (copyIfClean<ascii, slash, html>(out, k, key.length)) {
                out += key.length;
            } else {
                e->cursor = out;
                if (!escapeBytes<ascii, slash, html>(value, e, k, k + key.length, k + key.length)) return false;
                out = e->cursor;
            }
        } else {
            e->cursor = out;
            if (!writeText(value, key, false)) return false;
            reserve(e, valueRoom);
            if (e->errorMessage) return false;
            out = e->cursor;
        }
        out[0] = '"';
        out[1] = ':';
        e->cursor = out + 2;
        if constexpr (KeepsKeys<Adapter>::value) {
            if (slot && shortKey) keepKeyText(slot, key.identity, opening, out + 2);
        }
        return true;
    }

    // Out of line, as writeText: their locals stay off the frame that every
    // nesting level keeps on the stack.
    [[gnu::noinline]] void writeString(JsonValue value, typename Adapter::Context& context) {
        TextView text;
        if (!adapter_.text(value, context, text)) {
            setError(encoderOf(), msgNoUtf8, value);
            return;
        }
        putString(value, text);
    }

    // The rest of putString: a text that is long, not UTF-8, or needs
    // escapes.
    [[gnu::noinline]] void putEscapedString(JsonValue value, const TextView& text, char* out) {
        JsonEncoder* const e = encoderOf();
        e->cursor = out;
        if (!writeText(value, text, true)) return;
        reserve(e, 1);
        if (e->errorMessage) return;
        *e->cursor++ = '"';
    }

    // Starts the line of a child in indented text: its comma and newline
    // unless it is the first (the container's newline is written with its
    // bracket), then the spaces of its depth. The reservation also covers the child's own
    // (valueRoom and a short key's), so that the ones after it pass at
    // once. Returns the end of the line start, where e->cursor is left for
    // the caller to move; null when an error stands.
    [[gnu::always_inline]] char* openLine(bool first) {
        JsonEncoder* const e = encoderOf();
        if (e->errorMessage) return nullptr;
        constexpr std::uint64_t childRoom = valueRoom + 1 + 2 + 6 * wholeTextLimit;
        const std::uint64_t spaces = childSpaces_;
        if (!roomFor(e, 2 + spaces + spaceSlack + childRoom)) return nullptr;
        return putLineStart(e->cursor, first, spaces);
    }

    // The opening bracket is covered by the value's reservation. Once an
    // error stands the walk ends at its next step: no further child is
    // asked for (the adapter could run arbitrary code, or an endless
    // iterator, for each), but end still runs so that the adapter releases
    // what the walk holds. The adapter may walk the children itself when
    // they are no deeper than the limit; deeper ones all fail at once
    // through writeValue.
    void writeContainer(JsonValue value, typename Adapter::Context& context, bool object) {
        JsonEncoder* const e = encoderOf();
        char* out = e->cursor;
        // The spaces of this container's own depth; its children's are one
        // indent more.
        const std::uint64_t spaces = childSpaces_;
        if (indented_) {
            storeOpening(out, object ? '{' : '[');
            e->cursor = out + 2;
            childSpaces_ = spaces + static_cast<std::uint64_t>(e->indent);
        } else {
            *out = object ? '{' : '[';
            e->cursor = out + 1;
        }

        if (e->depth >= e->maxDepth || !adapter_.walk(value, context, *this)) {
            bool first = true;
            while (!e->errorMessage && adapter_.next(value, context)) {
                JsonValue child = adapter_.child(value, context);
                TextView name;
                const bool named = object && adapter_.name(value, context, name);
                writeItem(child, named ? &name : nullptr, first);
                first = false;
            }
        }
        adapter_.end(value, context);

        if (indented_) {
            childSpaces_ = spaces;
            closeLine(object ? '}' : ']', spaces);
        } else {
            writePunctuation(object ? "}" : "]", 1);
        }
    }

public:
    // ------------------------------------------------ Items of a direct walk
    //
    // What an adapter's walk calls for each child of the container being
    // written, in order, `first` for the first one. A child the adapter
    // reads in place (it runs no code of the adapter's caller and needs
    // nothing at its end) is startItem and then one put call, made only
    // when startItem says yes; any other child is writeItem, which
    // classifies it as usual. Keys are given for the members of an
    // object. The walk stops at once when stopped() says so.

    bool stopped() const { return encoderOf()->errorMessage != nullptr; }

    // Writes a child through classify (and its walk or getters), one level
    // deeper.
    void writeItem(JsonValue child, const TextView* key, bool first) {
        JsonEncoder* const e = encoderOf();
        ++e->depth;
        if (indented_) {
            char* const lineEnd = openLine(first);
            if (!lineEnd) {
                --e->depth;
                return;
            }
            e->cursor = lineEnd;
        }
        writeValue(child, key, !indented_ && !first);
    }

    // Writes a container child whose walk the adapter has started in
    // `context` itself, as classify would have (Array or Object), with no
    // classify or finish: one level deeper, which the walk's caller has
    // checked against the limit.
    [[gnu::always_inline]] void writeNested(JsonValue child, typename Adapter::Context& context,
                                            const TextView* key, bool first, bool object) {
        if (!startItem(child, key, first)) return;
        writeStarted(child, context, object);
    }

    // The rest of writeNested, for an adapter that starts the walk in
    // `context` only once startItem has said yes.
    [[gnu::always_inline]] void writeStarted(JsonValue child, typename Adapter::Context& context, bool object) {
        JsonEncoder* const e = encoderOf();
        ++e->depth;
        writeContainer(child, context, object);
        --e->depth;
    }

    // The brackets of a container child whose walk the adapter does on its
    // own, with no context: openDirect once startItem has said yes, then
    // the children one level deeper, then closeDirect, as writeContainer
    // writes them. The adapter takes this way only when the children are
    // within the depth limit.
    [[gnu::always_inline]] void openDirect(bool object) {
        JsonEncoder* const e = encoderOf();
        ++e->depth;
        char* out = e->cursor;
        if (indented_) {
            storeOpening(out, object ? '{' : '[');
            e->cursor = out + 2;
            childSpaces_ += static_cast<std::uint64_t>(e->indent);
        } else {
            *out = object ? '{' : '[';
            e->cursor = out + 1;
        }
    }
    [[gnu::always_inline]] void closeDirect(bool object) {
        JsonEncoder* const e = encoderOf();
        if (indented_) {
            childSpaces_ -= static_cast<std::uint64_t>(e->indent);
            closeLine(object ? '}' : ']', childSpaces_);
        } else {
            writePunctuation(object ? "}" : "]", 1);
        }
        --e->depth;
    }

    // The separator, line start and key of a child read in place, and room
    // for any scalar after them; false when an error stands. Such a child
    // is one level deeper, which the walk's caller has checked against the
    // limit.
    [[gnu::always_inline]] bool startItem(JsonValue child, const TextView* key, bool first) {
        JsonEncoder* const e = encoderOf();
        if (indented_) {
            // The line start's reservation covers the value and a short key.
            char* const lineEnd = openLine(first);
            if (!lineEnd) return false;
            if (key) return writeKey(child, *key, false, lineEnd);
            e->cursor = lineEnd;
            return true;
        }
        const bool comma = !first;
        if (key) return writeKey(child, *key, comma);
        reserve(e, valueRoom + 1);
        if (e->errorMessage) return false;
        *e->cursor = ',';
        e->cursor += comma;
        return true;
    }

    void putNull() { putWord("null", 4); }
    void putTrue() { putWord("true", 4); }
    void putFalse() { putWord("false", 5); }
    [[gnu::always_inline]] void putInteger(std::int64_t number) {
        encoderOf()->cursor = writeSigned(encoderOf()->cursor, number);
    }
    [[gnu::always_inline]] void putDouble(JsonValue child, double number) {
        static_assert(exact::exactDoubleRoom <= valueRoom, "the shortest text fits the value's room");
        if (exact_) {
            writeExactDoubleValue(child, encoderOf(), number);
        } else {
            writeFixedDouble(child, encoderOf(), number);
        }
    }

    // A container without children, as writeContainer writes it. Compact,
    // both brackets are within the room startItem reserved.
    void putEmpty(bool object) {
        JsonEncoder* const e = encoderOf();
        if (!indented_) {
            std::memcpy(e->cursor, object ? "{}" : "[]", 2);
            e->cursor += 2;
            return;
        }
        // Both lines after one reservation, through a local cursor: a char
        // store may alias the encoder.
        // A line of fewer than spaceSlack spaces stores no further than
        // 4 + 2 * spaceSlack bytes on, within the value's room that
        // startItem left.
        const std::uint64_t spaces = childSpaces_;
        static_assert(4 + 2 * spaceSlack <= valueRoom, "a short empty container fits the value's room");
        if (spaces >= spaceSlack && !roomFor(e, 4 + spaces + spaceSlack)) return;
        char* out = e->cursor;
        storeOpening(out, object ? '{' : '[');
        e->cursor = putLineEnd(out + 2, spaces, object ? '}' : ']');
    }

    // A string in quotes. A short clean UTF-8 text, with its quotes, is
    // within the reservation already made for the value, and copied whole.
    [[gnu::always_inline]] void putString(JsonValue child, const TextView& text) {
        JsonEncoder* const e = encoderOf();
        char* out = e->cursor;
        *out++ = '"';
        static_assert(1 + wholeStringLimit + 1 <= valueRoom, "a whole text fits the value's room");
        if (text.units == TextUnits::utf8 && text.length <= wholeStringLimit) {
            const auto* p = static_cast<const unsigned char*>(text.data);
            if (copyIfClean<ascii, slash, html>(out, p, text.length)) {
                out[text.length] = '"';
                e->cursor = out + text.length + 1;
                return;
            }
        }
        putEscapedString(child, text, out);
    }

private:
    void putWord(const char* word, std::size_t length) {
        std::memcpy(encoderOf()->cursor, word, length);
        encoderOf()->cursor += length;
    }
};

// The root through the writer of this option set and the encoder's layout.
template <class Adapter, bool ascii, bool slash, bool html>
void writeRoot(JsonValue root, JsonEncoder* encoder, Adapter& adapter) {
    if (encoder->indent > 0) {
        ValueWriter<Adapter, ascii, slash, html, true>(encoder, adapter).writeValue(root, nullptr);
    } else {
        ValueWriter<Adapter, ascii, slash, html, false>(encoder, adapter).writeValue(root, nullptr);
    }
}

// Writes the root into the caller's area, or into an own block when there
// is none. An area of length 0 counts as none: doubling could never grow
// it. See encodeToBuffer.
template <class Adapter>
char* encodeWith(JsonValue root, JsonEncoder* encoder, Adapter& adapter, char* buffer, std::size_t length) {
    if (!encoder->allocBlock) encoder->allocBlock = std::malloc;
    if (!encoder->freeBlock) encoder->freeBlock = std::free;
    if (!encoder->reallocBlock) encoder->reallocBlock = std::realloc;

    encoder->errorMessage = nullptr;
    encoder->errorValue = nullptr;
    encoder->depth = 0;
    if (encoder->maxDepth < 1) encoder->maxDepth = 1024;
    if (static_cast<std::uint32_t>(encoder->doublePrecision) > 15) encoder->doublePrecision = 15;

    std::uint64_t capacity;
    if (buffer && length != 0) {
        encoder->bufferBegin = buffer;
        encoder->ownsBuffer = 0;
        capacity = length;
    } else {
        encoder->bufferBegin = static_cast<char*>(encoder->allocBlock(firstBlockSize));
        encoder->ownsBuffer = 0;
        if (!encoder->bufferBegin) {
            encoder->cursor = encoder->bufferEnd = nullptr;
            setError(encoder, msgNoMemory, root);
            return nullptr;
        }
        encoder->ownsBuffer = 1;
        capacity = firstBlockSize;
    }
    encoder->cursor = encoder->bufferBegin;
    encoder->bufferEnd = encoder->bufferBegin + capacity;

    const bool slash = encoder->escapeForwardSlashes != 0;
    const bool html = encoder->encodeHtmlChars != 0;
    if (encoder->ensureAscii) {
        if (html) {
            if (slash) writeRoot<Adapter, true, true, true>(root, encoder, adapter);
            else writeRoot<Adapter, true, false, true>(root, encoder, adapter);
        } else {
            if (slash) writeRoot<Adapter, true, true, false>(root, encoder, adapter);
            else writeRoot<Adapter, true, false, false>(root, encoder, adapter);
        }
    } else {
        if (html) {
            if (slash) writeRoot<Adapter, false, true, true>(root, encoder, adapter);
            else writeRoot<Adapter, false, false, true>(root, encoder, adapter);
        } else {
            if (slash) writeRoot<Adapter, false, true, false>(root, encoder, adapter);
            else writeRoot<Adapter, false, false, false>(root, encoder, adapter);
        }
    }

    // Text that fills the area to its last byte leaves no room for the NUL.
    if (!encoder->errorMessage && encoder->cursor == encoder->bufferEnd) growBuffer(encoder, 1);
    if (encoder->errorMessage) return nullptr;
    *encoder->cursor++ = '\0';
    return encoder->bufferBegin;
}

}  // namespace writer
