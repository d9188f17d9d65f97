// Decoder engine, the parser itself: one forward pass of recursive descent
// over UTF-8 text that ends in a NUL byte, generic over the builder that
// makes the values. The builder is a template parameter, so its calls
// inline; decodeDocument instantiates the same parser over the callback
// record of the JsonDecoder. Nothing here knows what a value is.
//
// The builder concept (values are opaque; each make call returns a new
// value or null when the builder failed, having reported its own failure):
//
//   JsonValue makeString(const std::uint32_t* begin, const std::uint32_t* end);
//   bool takesAscii();  JsonValue makeAsciiString(const char*, std::size_t);
//   bool takes16();     JsonValue makeString16(const std::uint16_t*, const std::uint16_t*);
//                       the two shortcuts of the JsonDecoder record, used
//                       only where the take test says so
//   JsonValue makeTrue(), makeFalse(), makeNull();
//   JsonValue makeInt32(std::int32_t), makeInt64(std::int64_t),
//             makeUInt64(std::uint64_t), makeDouble(double);
//   void releaseValue(JsonValue);     a value not handed on
//   using Container = ...;            an open array or object, a word kept
//                                     by value on the parser's frame
//   Container openArray();            isOpen(container) false: failed,
//   bool isOpen(Container);           nothing to give up
//   bool arrayItem(Container, JsonValue value);   takes the value over;
//                                     false: failed, the container is
//                                     still to be dropped
//   JsonValue closeArray(Container);  the finished array; null: failed,
//                                     everything released
//   void dropArray(Container);        gives up the array and its items
//   and the same for objects: openObject, objectEntry(Container, JsonValue
//   key, JsonValue value), closeObject, dropObject.
//
// Once a builder call has failed the parser only gives up what it holds.
//
// Errors: setParseError records the byte before the cursor as it stands when
// the error is found; each parser positions the cursor so that this is the
// byte the message is about (see the comment at the head of each parser).
#pragma once

#include <array>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <locale.h>
#include <stdlib.h>

#include "cpu.h"
#include "decoder.h"

#if defined(KELVO_X86_SSE2)
#include <emmintrin.h>
#endif

#include "third_party/fast_float/fast_float.h"

#ifndef KELVO_LIKELY
#define KELVO_LIKELY(x) __builtin_expect(!!(x), 1)
#define KELVO_UNLIKELY(x) __builtin_expect(!!(x), 0)
#endif

// What the parser needs of its caller besides the builder: the allocator
// of the string scratch block, the option and the error outputs, as in the
// JsonDecoder record (whose value callbacks the builder replaces).
struct DecodeSetup {
    void* (*allocBlock)(std::size_t size);
    void (*freeBlock)(void* block);
    void* (*reallocBlock)(void* block, std::size_t size);  // on null the old block stays valid
    const char* errorMessage;   // out: null on success, else a static message
    const char* errorPosition;  // out: one byte before the cursor at the error (byte text)
    int preciseFloat;           // in: nonzero converts doubles exactly
    // out with every message: units from the text's first unit to the first
    // unit of the token the message is about (see setParseError).
    std::size_t errorOffset;
};

// The forms of text the parser reads, each followed by a NUL unit. Utf8Text
// is bytes of UTF-8. The others are the storage of a str, one code point per
// unit, read as they are rather than through a UTF-8 copy: Latin1Text (every
// unit below 0x100), Ucs2Text (below 0x10000, surrogates possible) and
// Ucs4Text. Outside strings only ASCII units mean anything, so a wider unit
// is judged like any byte that starts nothing.
struct Utf8Text {
    using Unit = unsigned char;
    static constexpr bool utf8 = true;
};
struct Latin1Text {
    using Unit = unsigned char;
    static constexpr bool utf8 = false;
};
struct Ucs2Text {
    using Unit = std::uint16_t;
    static constexpr bool utf8 = false;
};
struct Ucs4Text {
    using Unit = std::uint32_t;
    static constexpr bool utf8 = false;
};

namespace decoding {

// ===== Tables =====

// Entry i is the double nearest to 10^-i; indexed by the count of fraction
// digits kept in fast mode (at most 15).
constexpr double negativePowersOfTen[16] = {
    1e0, 1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7,
    1e-8, 1e-9, 1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15,
};

// Class of a byte standing where a string character begins. Plain bytes and
// UTF-8 leads carry the length of their sequence.
enum StringByteClass : std::uint8_t {
    classEnd = 0,
    classPlain = 1,
    classLead2 = 2,
    classLead3 = 3,
    classLead4 = 4,
    classQuote = 5,
    classEscape = 6,
    classInvalidLead = 7,
};

constexpr std::array<std::uint8_t, 256> makeStringByteClass() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0x01; c <= 0xBF; ++c) t[c] = classPlain;
    for (int c = 0xC0; c <= 0xDF; ++c) t[c] = classLead2;
    for (int c = 0xE0; c <= 0xEF; ++c) t[c] = classLead3;
    for (int c = 0xF0; c <= 0xF7; ++c) t[c] = classLead4;
    for (int c = 0xF8; c <= 0xFF; ++c) t[c] = classInvalidLead;
    t[0x00] = classEnd;
    t['"'] = classQuote;
    t['\\'] = classEscape;
    return t;
}
constexpr std::array<std::uint8_t, 256> stringByteClass = makeStringByteClass();

// Code point written for the byte after a backslash; 0 where the byte starts
// no two-byte escape ('u' is handled apart, as are NUL and unknown bytes).
constexpr std::array<std::uint8_t, 256> makeSimpleEscape() {
    std::array<std::uint8_t, 256> t{};
    t['"'] = 0x22;
    t['\\'] = 0x5C;
    t['/'] = 0x2F;
    t['b'] = 0x08;
    t['f'] = 0x0C;
    t['n'] = 0x0A;
    t['r'] = 0x0D;
    t['t'] = 0x09;
    return t;
}
constexpr std::array<std::uint8_t, 256> simpleEscape = makeSimpleEscape();

constexpr std::uint8_t notHex = 0xFF;

constexpr std::array<std::uint8_t, 256> makeHexDigit() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = notHex;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    return t;
}
constexpr std::array<std::uint8_t, 256> hexDigit = makeHexDigit();

// What the first byte of a value starts.
enum ValueStart : std::uint8_t {
    startNone = 0,
    startBlank,
    startString,
    startNumber,
    startArray,
    startObject,
    startTrue,
    startFalse,
    startNull,
};

constexpr std::array<std::uint8_t, 256> makeValueStart() {
    std::array<std::uint8_t, 256> t{};
    t['\t'] = t['\n'] = t['\r'] = t[' '] = startBlank;
    t['"'] = startString;
    t['-'] = startNumber;
    for (int c = '0'; c <= '9'; ++c) t[c] = startNumber;
    t['['] = startArray;
    t['{'] = startObject;
    t['t'] = startTrue;
    t['f'] = startFalse;
    t['n'] = startNull;
    return t;
}
constexpr std::array<std::uint8_t, 256> valueStart = makeValueStart();

// The only four blanks: tab, line feed, carriage return, space.
constexpr std::uint64_t blankMask =
    (1ull << '\t') | (1ull << '\n') | (1ull << '\r') | (1ull << ' ');

constexpr int maxDepth = 1024;
constexpr std::size_t stackWideCapacity = 32768;  // code points, 128 KiB
constexpr std::uint64_t maxReservable = 4611686018427387903ull;  // 2^62 - 1: size * 4 fits

// ===== Messages =====

constexpr char msgExpectedValue[] = "Expected object or value";
constexpr char msgBadTrue[] = "Unexpected character found when decoding 'true'";
constexpr char msgBadFalse[] = "Unexpected character found when decoding 'false'";
constexpr char msgBadNull[] = "Unexpected character found when decoding 'null'";
constexpr char msgTrailingData[] = "Trailing data";
constexpr char msgDepthLimit[] = "Reached object decoding depth limit";
constexpr char msgArrayValue1[] = "Unexpected character found when decoding array value (1)";
constexpr char msgArrayValue2[] = "Unexpected character found when decoding array value (2)";
constexpr char msgKeyNotString[] = "Key name of object must be 'string' when decoding 'object'";
constexpr char msgNoColon[] = "No ':' found when decoding object value";
constexpr char msgObjectValue[] = "Unexpected character in found when decoding object value";
constexpr char msgReserveFailed[] = "Could not reserve memory block";
constexpr char msgUnmatchedQuote[] = "Unmatched ''\"' when when decoding 'string'";
constexpr char msgInvalidLength[] = "Invalid UTF-8 sequence length when decoding 'string'";
constexpr char msgInvalidOctet[] = "Invalid octet in UTF-8 sequence when decoding 'string'";
constexpr char msgOverlong2[] = "Overlong 2 byte UTF-8 sequence detected when decoding 'string'";
constexpr char msgOverlong3[] = "Overlong 3 byte UTF-8 sequence detected when decoding 'string'";
constexpr char msgOverlong4[] = "Overlong 4 byte UTF-8 sequence detected when decoding 'string'";
constexpr char msgUnterminatedEscape[] = "Unterminated escape sequence when decoding 'string'";
constexpr char msgUnrecognizedEscape[] = "Unrecognized escape sequence when decoding 'string'";
constexpr char msgUnterminatedUnicode[] =
    "Unterminated unicode escape sequence when decoding 'string'";
constexpr char msgUnexpectedUnicode[] =
    "Unexpected character in unicode escape sequence when decoding 'string'";
constexpr char msgUnpairedHigh[] = "Unpaired high surrogate when decoding 'string'";
constexpr char msgTooBig[] = "Value is too big!";
constexpr char msgTooSmall[] = "Value is too small";
constexpr char msgRangeError[] = "Range error when decoding numeric as double";

// ===== State =====

template <class Text>
struct ParseState {
    using Unit = typename Text::Unit;
    const Unit* cursor;           // next unit to examine
    const Unit* end;              // text + length, where the NUL stands
    std::uint32_t* wideBegin;     // string scratch array
    std::uint32_t* wideEnd;       // end of its capacity
    int wideOnHeap;               // 1: wideBegin came from allocBlock
    JsonType lastType;            // kind of the value parsed last
    int depth;                    // open arrays and objects
    DecodeSetup* decoder;         // allocator, option and error outputs
    std::size_t blankRun;         // see skipBlanks; below 16
    const Unit* errorToken;       // with the first message: see setParseError
};

// Keeps the first message. Two positions go with it. errorPosition is the
// unit before the cursor, formed as an integer because at the start of the
// text it lies before the buffer. errorToken is where the token the message
// is about starts: the unexpected unit itself where a value, a separator or
// the end was due, the first unit of a literal, number or key, a string's
// opening quote for every error inside it, the bracket past the depth limit.
template <class Text>
inline JsonValue setParseErrorAt(ParseState<Text>* state, const char* message,
                                 const typename Text::Unit* token) {
    DecodeSetup* decoder = state->decoder;
    if (decoder->errorMessage == nullptr) {
        decoder->errorMessage = message;
        decoder->errorPosition = reinterpret_cast<const char*>(
            reinterpret_cast<std::uintptr_t>(state->cursor) - sizeof(typename Text::Unit));
        state->errorToken = token;
    }
    return nullptr;
}

// The error of a token that starts at the cursor.
template <class Text>
inline JsonValue setParseError(ParseState<Text>* state, const char* message) {
    return setParseErrorAt(state, message, state->cursor);
}

// The dispatch tables' entry for a unit: units above 0xFF start nothing,
// like the byte 0xFF.
template <typename Unit>
inline unsigned tableIndex(Unit u) {
    if constexpr (sizeof(Unit) == 1) {
        return u;
    } else {
        return u < 0xFF ? u : 0xFFu;
    }
}

inline bool isBlank(unsigned c) {
    return c <= 0x20 && ((blankMask >> c) & 1u);
}

#if defined(KELVO_X86_SSE2)
// One bit for each of the sixteen bytes at p that is not a blank.
inline unsigned nonBlanks(const unsigned char* p) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i blanks = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\n'))),
        _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\r'))));
    return static_cast<unsigned>(_mm_movemask_epi8(blanks)) ^ 0xFFFFu;
}
#endif

// A run of two blanks or more from p, taken sixteen bytes at a time while
// the text holds sixteen more. `run` is the length of the last run of
// sixteen or fewer found that way: the members of one indented container all
// start after a run of the same length, and when the mask confirms the
// guess, the end is p + run, known before the mask is, so the reads of the
// next token need not wait for it. Out of line: inlined at every call, it
// made text without runs slower.
// Units wider than a byte go a block at a time, without the guess.
#if defined(KELVO_X86_SSE2)
// Two mask bits for each of the eight units at p that is not a blank.
inline unsigned nonBlanks(const std::uint16_t* p) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i blanks = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi16(w, _mm_set1_epi16(' ')), _mm_cmpeq_epi16(w, _mm_set1_epi16('\n'))),
        _mm_or_si128(_mm_cmpeq_epi16(w, _mm_set1_epi16('\t')), _mm_cmpeq_epi16(w, _mm_set1_epi16('\r'))));
    return static_cast<unsigned>(_mm_movemask_epi8(blanks)) ^ 0xFFFFu;
}

// Four mask bits for each of the four units at p that is not a blank.
inline unsigned nonBlanks(const std::uint32_t* p) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i blanks = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi32(w, _mm_set1_epi32(' ')), _mm_cmpeq_epi32(w, _mm_set1_epi32('\n'))),
        _mm_or_si128(_mm_cmpeq_epi32(w, _mm_set1_epi32('\t')), _mm_cmpeq_epi32(w, _mm_set1_epi32('\r'))));
    return static_cast<unsigned>(_mm_movemask_epi8(blanks)) ^ 0xFFFFu;
}
#endif

template <typename Unit>
inline __attribute__((noinline)) const Unit* skipBlankRun(const Unit* p, const Unit* end,
                                                          std::size_t& run) {
#if defined(KELVO_X86_SSE2)
    if constexpr (sizeof(Unit) > 1) {
        constexpr std::ptrdiff_t perBlock = 16 / sizeof(Unit);
        while (end - p >= perBlock) {
            const unsigned others = nonBlanks(p);
            if (others != 0) return p + __builtin_ctz(others) / sizeof(Unit);
            p += perBlock;
        }
    }
    if (sizeof(Unit) == 1 && end - p >= 16) {
        unsigned others = nonBlanks(reinterpret_cast<const unsigned char*>(p));
        const std::size_t guess = run;  // below 16
        // The first non-blank byte is the one at guess.
        if (KELVO_LIKELY(((others ^ (1u << guess)) & ((2u << guess) - 1)) == 0)) return p + guess;
        if (others != 0) {
            run = static_cast<std::size_t>(__builtin_ctz(others));
            return p + run;
        }
        p += 16;
        while (end - p >= 16) {
            others = nonBlanks(reinterpret_cast<const unsigned char*>(p));
            if (others != 0) return p + __builtin_ctz(others);
            p += 16;
        }
    }
#else
    (void)end;
    (void)run;
#endif
    while (isBlank(*p)) ++p;
    return p;
}

// Stops at the NUL after the text at the latest. Compact text has no blank
// or one; indented text has runs.
template <typename Unit>
inline const Unit* skipBlanks(const Unit* p, const Unit* end, std::size_t& run) {
    if (KELVO_LIKELY(!isBlank(*p))) return p;
    if (!isBlank(p[1])) return p + 1;
    return skipBlankRun(p, end, run);
}

template <class Text, class Builder>
JsonValue parseValue(ParseState<Text>* state, Builder& builder);

// ===== Strings =====

// Makes room for `need` code points while the first `used` of them hold the
// string read so far; `limit` is the longest the string can still be (its
// code points never outnumber the bytes after its opening quote). Grows by
// doubling, within limit, so the room follows the strings actually met: a
// document of short strings never leaves the stack array.
template <class Text>
bool growScratch(ParseState<Text>* state, std::size_t used, std::uint64_t need, std::uint64_t limit) {
    DecodeSetup* decoder = state->decoder;
    const std::uint64_t capacity = static_cast<std::uint64_t>(state->wideEnd - state->wideBegin);
    if (need > limit) need = limit;
    if (need <= capacity) return true;
    std::uint64_t wanted = capacity * 2 > need ? capacity * 2 : need;
    if (wanted > limit) wanted = limit;
    // Called only inside a string, with the cursor just past its quote.
    if (wanted > maxReservable) {
        setParseErrorAt(state, msgReserveFailed, state->cursor - 1);
        return false;
    }
    std::size_t bytes = static_cast<std::size_t>(wanted) * sizeof(std::uint32_t);
    std::uint32_t* block;
    if (state->wideOnHeap) {
        block = static_cast<std::uint32_t*>(decoder->reallocBlock(state->wideBegin, bytes));
    } else {
        block = static_cast<std::uint32_t*>(decoder->allocBlock(bytes));
        if (block != nullptr && used != 0) {
            std::memcpy(block, state->wideBegin, used * sizeof(std::uint32_t));
        }
    }
    if (block == nullptr) {
        // A heap block in use stays in wideBegin for decodeDocument to release.
        setParseErrorAt(state, msgReserveFailed, state->cursor - 1);
        return false;
    }
    state->wideBegin = block;
    state->wideEnd = block + wanted;
    state->wideOnHeap = 1;
    return true;
}

// Room the scan wants free before each step: the widest step writes sixteen
// code points at once.
constexpr std::size_t scanStep = 16;

#if defined(KELVO_X86_SSE2)
// One bit for each of the sixteen bytes that ends a plain ASCII run: a
// quote, a backslash, the NUL or a byte from 0x80 up.
inline unsigned plainStops(__m128i w) {
    __m128i stops = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))),
        _mm_or_si128(_mm_cmpeq_epi8(w, _mm_setzero_si128()), w));  // w: top bit of non-ASCII
    return static_cast<unsigned>(_mm_movemask_epi8(stops));
}
#endif

// First byte at or after p that ends a plain ASCII run. Stops at the NUL
// after the text at the latest.
inline const unsigned char* plainAsciiEnd(const unsigned char* p, const unsigned char* end) {
#if defined(KELVO_X86_SSE2)
    while (end - p >= 16) {
        unsigned mask = plainStops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 16;
    }
#else
    (void)end;
#endif
    for (;; ++p) {
        unsigned c = *p;
        if (c == 0 || c == '"' || c == '\\' || c >= 0x80) return p;
    }
}

// The 16-bit scan hands the string to the general path.
template <typename Unit>
inline Unit* giveUp(bool* gaveUp) {
    *gaveUp = true;
    return nullptr;
}

// The string whose first prefix bytes, up to p, are plain ASCII, decoded
// into the scratch array as units of Unit; the cursor is just past the
// opening quote. With 32-bit units this is the general path: the array is
// grown while the string is read, so that scanStep units are always free at
// the top of each step and the steps test no bound of their own. With 16-bit
// units (text in the Basic Multilingual Plane, the most common kind of
// non-ASCII text) the scan gives up, sets *gaveUp and calls nothing, at
// whatever may need more: a four-byte sequence, a Unicode escape (which may
// be a surrogate pair), any error (so that the general path reports it) and
// a string longer than the array holds code points (so that the array grows
// exactly as in the general path). Otherwise both give the same code points.
//
// Returns the end of the code points, which start at wideBegin, with the
// cursor past the closing quote; or null after an error or when giving up.
template <typename Unit>
Unit* scanString(ParseState<Utf8Text>* state, const unsigned char* p, bool* gaveUp) {
    constexpr bool narrow = sizeof(Unit) == 2;
    const unsigned char* const start = state->cursor;
    const unsigned char* const end = state->end;
    const std::size_t prefix = static_cast<std::size_t>(p - start);
    [[maybe_unused]] const std::uint64_t limit = static_cast<std::uint64_t>(end - start);
    // Room in code points, whatever the unit.
    const std::size_t room = static_cast<std::size_t>(state->wideEnd - state->wideBegin);
    if (KELVO_UNLIKELY(room < prefix + scanStep)) {
        if constexpr (narrow) return giveUp<Unit>(gaveUp);
        if (!growScratch(state, 0, prefix + scanStep, limit)) return nullptr;
    }
    Unit* out = reinterpret_cast<Unit*>(state->wideBegin);
    Unit* wideEnd = out + static_cast<std::size_t>(state->wideEnd - state->wideBegin);
    for (const unsigned char* q = start; q != p; ++q) *out++ = static_cast<Unit>(*q);

    std::uint32_t pendingHigh = 0;  // a high surrogate waiting for its low half; 0 if none
    const char* message;

    for (;;) {
        if (KELVO_UNLIKELY(static_cast<std::size_t>(wideEnd - out) < scanStep)) {
            if constexpr (narrow) {
                return giveUp<Unit>(gaveUp);
            } else {
                std::size_t used = static_cast<std::size_t>(out - state->wideBegin);
                if (!growScratch(state, used, used + scanStep, limit)) return nullptr;
                out = state->wideBegin + used;
                wideEnd = state->wideEnd;
            }
        }
        unsigned c = *p;
        switch (stringByteClass[c]) {
        case classPlain:
            if (KELVO_UNLIKELY(pendingHigh != 0)) goto unpaired;
            *out++ = static_cast<Unit>(c);
            ++p;
#if defined(KELVO_X86_SSE2)
            // Sixteen ASCII bytes at a time while the text holds sixteen more
            // and the scratch room sixteen code points; the same as:
            // while (stringByteClass[*p] == classPlain && *p < 0x80) *out++ = *p++.
            // All sixteen are widened before the stop is known.
            while (end - p >= 16 && wideEnd - out >= 16) {
                const __m128i zero = _mm_setzero_si128();
                __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                unsigned mask = plainStops(w);
                __m128i lo = _mm_unpacklo_epi8(w, zero);
                __m128i hi = _mm_unpackhi_epi8(w, zero);
                if constexpr (narrow) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), hi);
                } else {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(lo, zero));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(lo, zero));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(hi, zero));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(hi, zero));
                }
                if (mask != 0) {
                    int n = __builtin_ctz(mask);
                    p += n;
                    out += n;
                    break;
                }
                p += 16;
                out += 16;
            }
#endif
            continue;

        // Text in one script repeats the same sequence length, so a run of
        // them stays in its case instead of going through the dispatch for
        // each character (out == wideEnd ends the run for the room test).
        case classLead2:
            for (;;) {
                unsigned b1 = p[1];
                if (!(b1 & 0x80)) { message = msgInvalidOctet; goto fail; }
                std::uint32_t cp = ((c & 0x1Fu) << 6) | (b1 & 0x3Fu);
                if (cp < 0x80) { message = msgOverlong2; goto fail; }
                if (pendingHigh != 0) goto unpaired;
                *out++ = static_cast<Unit>(cp);
                p += 2;
                c = *p;
                if (stringByteClass[c] != classLead2 || out == wideEnd) break;
            }
            continue;

        case classLead3:
            for (;;) {
#if defined(KELVO_X86_SSE2)
                // Four sequences at once where the next twelve bytes are four
                // leads E1..EF each with two continuation bytes, and nothing
                // is pending: then none of the tests below can fail, and the
                // code points are the same. Leads E0 (which may be overlong)
                // and every other case go one by one.
                if (pendingHigh == 0 && end - p >= 16 && wideEnd - out >= 4) {
                    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(w));
                    const unsigned leads = static_cast<unsigned>(_mm_movemask_epi8(
                        _mm_cmpeq_epi8(_mm_and_si128(w, _mm_set1_epi8(static_cast<char>(0xF0))),
                                       _mm_set1_epi8(static_cast<char>(0xE0)))));
                    const unsigned e0 = static_cast<unsigned>(
                        _mm_movemask_epi8(_mm_cmpeq_epi8(w, _mm_set1_epi8(static_cast<char>(0xE0)))));
                    constexpr unsigned leadBits = 0x249;   // bytes 0, 3, 6, 9
                    constexpr unsigned trailBits = 0xDB6;  // bytes 1, 2, 4, 5, 7, 8, 10, 11
                    if ((high & trailBits) == trailBits && (leads & leadBits) == leadBits &&
                        (e0 & leadBits) == 0) {
                        for (int i = 0; i < 4; ++i, p += 3) {
                            out[i] = static_cast<Unit>(((p[0] & 0x0Fu) << 12) |
                                                       ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
                        }
                        out += 4;
                        c = *p;
                        if (stringByteClass[c] != classLead3 || out == wideEnd) break;
                        continue;
                    }
                }
#endif
                unsigned b1 = p[1];
                if (!(b1 & 0x80)) { message = msgInvalidOctet; goto fail; }
                unsigned b2 = p[2];
                if (!(b2 & 0x80)) { message = msgInvalidOctet; goto fail; }
                std::uint32_t cp = ((c & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
                if (cp < 0x800) { message = msgOverlong3; goto fail; }
                if (pendingHigh != 0) goto unpaired;
                *out++ = static_cast<Unit>(cp);
                p += 3;
                c = *p;
                if (stringByteClass[c] != classLead3 || out == wideEnd) break;
            }
            continue;

        case classLead4: {
            if constexpr (narrow) return giveUp<Unit>(gaveUp);
            unsigned b1 = p[1];
            if (!(b1 & 0x80)) { message = msgInvalidOctet; goto fail; }
            unsigned b2 = p[2];
            if (!(b2 & 0x80)) { message = msgInvalidOctet; goto fail; }
            unsigned b3 = p[3];
            if (!(b3 & 0x80)) { message = msgInvalidOctet; goto fail; }
            std::uint32_t cp = ((c & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) |
                               ((b2 & 0x3Fu) << 6) | (b3 & 0x3Fu);
            if (cp < 0x10000) { message = msgOverlong4; goto fail; }
            if (pendingHigh != 0) goto unpaired;
            *out++ = static_cast<Unit>(cp);
            p += 4;
            continue;
        }

        case classEscape: {
            unsigned e = p[1];
            if (e == 'u') {
                if constexpr (narrow) return giveUp<Unit>(gaveUp);
                // Digits are read one by one so nothing past a NUL is touched.
                std::uint32_t v = 0;
                for (int i = 2; i < 6; ++i) {
                    unsigned h = p[i];
                    unsigned digit = hexDigit[h];
                    if (digit == notHex) {
                        message = h == 0 ? msgUnterminatedUnicode : msgUnexpectedUnicode;
                        goto fail;
                    }
                    v = (v << 4) | digit;
                }
                p += 6;
                if (pendingHigh != 0) {
                    if (v < 0xDC00 || v > 0xDFFF) goto unpaired;
                    *out++ = static_cast<Unit>((((pendingHigh - 0xD800) << 10) | (v - 0xDC00)) + 0x10000);
                    pendingHigh = 0;
                } else if (v >= 0xD800 && v <= 0xDBFF) {
                    pendingHigh = v;
                } else {
                    *out++ = static_cast<Unit>(v);
                }
                continue;
            }
            std::uint32_t cp = simpleEscape[e];
            if (cp == 0) {
                message = e == 0 ? msgUnterminatedEscape : msgUnrecognizedEscape;
                goto fail;
            }
            if (pendingHigh != 0) goto unpaired;
            *out++ = static_cast<Unit>(cp);
            p += 2;
            continue;
        }

        case classQuote: {
            if (pendingHigh != 0) goto unpaired;
            state->cursor = p + 1;
            state->lastType = JsonType::Utf8;
            return out;
        }

        case classEnd:
            message = msgUnmatchedQuote;
            goto fail;

        default:
            message = msgInvalidLength;
            goto fail;
        }
    }

unpaired:
    message = msgUnpairedHigh;
fail:
    if constexpr (narrow) return giveUp<Unit>(gaveUp);
    setParseErrorAt(state, message, start - 1);
    return nullptr;
}

// Where a run of units that a string of str text takes as they are ends: at
// the first quote, backslash, NUL or (in UCS-2 and UCS-4 text) surrogate at
// or after p. A surrogate has no UTF-8 form, so a str holding one is refused
// by the front, never decoded. Stops at the NUL after the text at the latest.
#if defined(KELVO_X86_SSE2)
inline unsigned unitStops(const unsigned char* p) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stops = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))),
        _mm_cmpeq_epi8(w, _mm_setzero_si128()));
    return static_cast<unsigned>(_mm_movemask_epi8(stops));
}

// Two mask bits per unit.
inline unsigned unitStops(const std::uint16_t* p) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i surrogate = _mm_cmpeq_epi16(_mm_and_si128(w, _mm_set1_epi16(static_cast<short>(0xF800))),
                                              _mm_set1_epi16(static_cast<short>(0xD800)));
    const __m128i stops = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi16(w, _mm_set1_epi16('"')), _mm_cmpeq_epi16(w, _mm_set1_epi16('\\'))),
        _mm_or_si128(_mm_cmpeq_epi16(w, _mm_setzero_si128()), surrogate));
    return static_cast<unsigned>(_mm_movemask_epi8(stops));
}

// Four mask bits per unit.
inline unsigned unitStops(const std::uint32_t* p) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i surrogate = _mm_cmpeq_epi32(_mm_and_si128(w, _mm_set1_epi32(~0x7FF)),
                                              _mm_set1_epi32(0xD800));
    const __m128i stops = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi32(w, _mm_set1_epi32('"')), _mm_cmpeq_epi32(w, _mm_set1_epi32('\\'))),
        _mm_or_si128(_mm_cmpeq_epi32(w, _mm_setzero_si128()), surrogate));
    return static_cast<unsigned>(_mm_movemask_epi8(stops));
}
#endif

template <class Text>
inline bool isUnitStop(typename Text::Unit c) {
    if (c == '"' || c == '\\' || c == 0) return true;
    if constexpr (sizeof(typename Text::Unit) == 1) {
        return false;
    } else {
        return (c & ~std::uint32_t{0x7FF}) == 0xD800;
    }
}

template <class Text>
inline const typename Text::Unit* plainUnitsEnd(const typename Text::Unit* p,
                                                const typename Text::Unit* end) {
    using Unit = typename Text::Unit;
#if defined(KELVO_X86_SSE2)
    if constexpr (sizeof(Unit) == 4) {
        // Eight units at a time, packed to 16 bits with saturation: the
        // stops below 0x80 stay what they are, and every unit from 0x7FFF up
        // (surrogates among them) becomes 0x7FFF, which sends those eight
        // to the exact test.
        while (end - p >= 8) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
            const __m128i w = _mm_packs_epi32(a, b);
            const __m128i stops = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi16(w, _mm_set1_epi16('"')), _mm_cmpeq_epi16(w, _mm_set1_epi16('\\'))),
                _mm_or_si128(_mm_cmpeq_epi16(w, _mm_setzero_si128()), _mm_cmpeq_epi16(w, _mm_set1_epi16(0x7FFF))));
            if (_mm_movemask_epi8(stops) != 0) break;
            p += 8;
        }
    }
    constexpr std::ptrdiff_t perBlock = 16 / sizeof(Unit);
    while (end - p >= perBlock) {
        const unsigned mask = unitStops(p);
        if (mask != 0) return p + __builtin_ctz(mask) / sizeof(Unit);
        p += perBlock;
    }
#else
    (void)end;
#endif
    while (!isUnitStop<Text>(*p)) ++p;
    return p;
}

// The units [begin, end) of a short string written at out as bytes, when all
// of them are ASCII; false (out then holds anything) when one is not. Short
// strings of str text, keys above all, are most often ASCII: as bytes they
// take the builder's byte path, whose table compares words.
constexpr std::size_t shortAscii = 48;

template <typename Unit>
inline bool narrowAscii(const Unit* begin, const Unit* end, unsigned char* out) {
    std::uint32_t bits = 0;
#if defined(KELVO_X86_SSE2)
    if constexpr (sizeof(Unit) == 2) {
        __m128i any = _mm_setzero_si128();
        for (; end - begin >= 8; begin += 8, out += 8) {
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin));
            any = _mm_or_si128(any, w);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(w, w));
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(any, _mm_set1_epi16(static_cast<short>(0xFF80))),
                                              _mm_setzero_si128())) != 0xFFFF) {
            return false;
        }
    } else if constexpr (sizeof(Unit) == 4) {
        __m128i any = _mm_setzero_si128();
        for (; end - begin >= 4; begin += 4, out += 4) {
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin));
            any = _mm_or_si128(any, w);
            const __m128i halves = _mm_packs_epi32(w, w);  // exact for units below 0x8000
            const int four = _mm_cvtsi128_si32(_mm_packus_epi16(halves, halves));
            std::memcpy(out, &four, 4);
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(any, _mm_set1_epi32(~0x7F)),
                                              _mm_setzero_si128())) != 0xFFFF) {
            return false;
        }
    }
#endif
    for (; begin != end; ++begin, ++out) {
        bits |= *begin;
        *out = static_cast<unsigned char>(*begin);
    }
    return bits < 0x80;
}

// Said by the unit scan of a string that holds a surrogate; the front never
// shows it, since it raises the interpreter's encoding error for such text.
constexpr char msgSurrogateInText[] = "Surrogate in text";

// scanString for str text: the string whose first units, up to p, are taken
// as they are, decoded into the scratch array as code points of type Out,
// escapes resolved, the cursor just past the opening quote. The rules are
// those of scanString without its UTF-8 steps: every unit but the quote, the
// backslash and the NUL is one code point. With 16-bit output the scan gives
// up (sets *gaveUp, calls nothing) where scanString does: at a Unicode
// escape, at any error, and when the scratch array would have to grow; and
// at a unit above 0xFFFF.
template <typename Out, class Text>
Out* scanUnits(ParseState<Text>* state, const typename Text::Unit* p, bool* gaveUp) {
    using Unit = typename Text::Unit;
    constexpr bool narrow = sizeof(Out) == 2;
    const Unit* const start = state->cursor;
    const Unit* const end = state->end;
    const std::uint64_t limit = static_cast<std::uint64_t>(end - start);
    std::size_t used = 0;
    std::uint32_t pendingHigh = 0;  // a high surrogate escape waiting for its low half
    const char* message;
    const Unit* run = start;  // units to copy as they are: [run, p)

    for (;;) {
        // Room for the run and one code point more.
        const std::size_t need = used + static_cast<std::size_t>(p - run) + 1;
        if (KELVO_UNLIKELY(need > static_cast<std::size_t>(state->wideEnd - state->wideBegin))) {
            if constexpr (narrow) {
                return giveUp<Out>(gaveUp);
            } else {
                if (!growScratch(state, used, need, limit)) return nullptr;
            }
        }
        Out* out = reinterpret_cast<Out*>(state->wideBegin) + used;
        if (run != p) {
            if (KELVO_UNLIKELY(pendingHigh != 0)) goto unpaired;
            for (const Unit* q = run; q != p; ++q) {
                if constexpr (narrow && sizeof(Unit) == 4) {
                    if (*q > 0xFFFF) return giveUp<Out>(gaveUp);
                }
                *out++ = static_cast<Out>(*q);
            }
        }

        const std::uint32_t c = *p;
        if (c == '"') {
            if (pendingHigh != 0) goto unpaired;
            state->cursor = p + 1;
            state->lastType = JsonType::Utf8;
            return out;
        }
        if (c == 0) {
            message = msgUnmatchedQuote;
            goto fail;
        }
        if (c != '\\') {
            message = msgSurrogateInText;
            goto fail;
        }
        const std::uint32_t e = p[1];
        if (e == 'u') {
            if constexpr (narrow) return giveUp<Out>(gaveUp);
            std::uint32_t v = 0;
            for (int i = 2; i < 6; ++i) {
                const std::uint32_t h = p[i];
                const unsigned digit = hexDigit[tableIndex(h)];
                if (digit == notHex) {
                    message = h == 0 ? msgUnterminatedUnicode : msgUnexpectedUnicode;
                    goto fail;
                }
                v = (v << 4) | digit;
            }
            p += 6;
            if (pendingHigh != 0) {
                if (v < 0xDC00 || v > 0xDFFF) goto unpaired;
                *out++ = static_cast<Out>((((pendingHigh - 0xD800) << 10) | (v - 0xDC00)) + 0x10000);
                pendingHigh = 0;
            } else if (v >= 0xD800 && v <= 0xDBFF) {
                pendingHigh = v;
            } else {
                *out++ = static_cast<Out>(v);
            }
        } else {
            const std::uint32_t cp = e > 0xFF ? 0 : simpleEscape[e];
            if (cp == 0) {
                message = e == 0 ? msgUnterminatedEscape : msgUnrecognizedEscape;
                goto fail;
            }
            if (pendingHigh != 0) goto unpaired;
            *out++ = static_cast<Out>(cp);
            p += 2;
        }
        used = static_cast<std::size_t>(out - reinterpret_cast<Out*>(state->wideBegin));
        run = p;
        p = plainUnitsEnd<Text>(p, end);
    }

unpaired:
    message = msgUnpairedHigh;
fail:
    if constexpr (narrow) return giveUp<Out>(gaveUp);
    setParseErrorAt(state, message, start - 1);
    return nullptr;
}

// Cursor on the opening quote. Returns a new value from makeAsciiString,
// makeString16 or makeString (or, for Latin-1 text, makeLatin1String), or
// null. Every error leaves the cursor just past the opening quote, so
// errorPosition and errorToken are the quote itself.
//
// A run of plain ASCII up to the closing quote goes to makeAsciiString
// straight from the text; in str text, a run of units without escapes goes
// straight from the text to the maker of its unit size. Any other string is
// decoded into the scratch array (scanString, scanUnits), first as 16-bit
// units when the front takes them.
template <class Text, class Builder>
JsonValue parseString(ParseState<Text>* state, Builder& builder) {
    using Unit = typename Text::Unit;
    const Unit* const start = state->cursor + 1;
    const Unit* const end = state->end;
    state->cursor = start;

    if constexpr (Text::utf8) {
        const unsigned char* p = plainAsciiEnd(start, end);
        if (*p == '"' && builder.takesAscii()) {
            state->cursor = p + 1;
            state->lastType = JsonType::Utf8;
            return builder.makeAsciiString(reinterpret_cast<const char*>(start),
                                           static_cast<std::size_t>(p - start));
        }
        if (builder.takes16()) {
            bool gaveUp = false;
            const std::uint16_t* out = scanString<std::uint16_t>(state, p, &gaveUp);
            if (out != nullptr) {
                return builder.makeString16(reinterpret_cast<const std::uint16_t*>(state->wideBegin), out);
            }
        }
        const std::uint32_t* out = scanString<std::uint32_t>(state, p, nullptr);
        if (out == nullptr) return nullptr;
        return builder.makeString(state->wideBegin, out);
    } else {
#if defined(KELVO_X86_SSE2)
        if constexpr (sizeof(Unit) > 1) {
            // A short string, keys above all, found and narrowed to bytes in
            // one pass: eight units a block, as 16-bit lanes (UCS-4 packed
            // with saturation, so that every unit from 0x7FFF up reads as
            // 0x7FFF and ends the pass for the exact scan below), as bytes
            // (exact for ASCII), and as one bit per unit from 0x80 up (a
            // saturating add of 0x7F80 sets the top bit of exactly those).
            unsigned char ascii[shortAscii + 8];
            std::uint64_t wide = 0;  // bit i: unit i is not ASCII
            const Unit* q = start;
            while (q - start < static_cast<std::ptrdiff_t>(shortAscii) && end - q >= 8) {
                __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
                __m128i stops;
                if constexpr (sizeof(Unit) == 4) {
                    w = _mm_packs_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 4)));
                    stops = _mm_cmpeq_epi16(w, _mm_set1_epi16(0x7FFF));
                } else {
                    stops = _mm_cmpeq_epi16(_mm_and_si128(w, _mm_set1_epi16(static_cast<short>(0xF800))),
                                            _mm_set1_epi16(static_cast<short>(0xD800)));
                }
                stops = _mm_or_si128(
                    stops, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(w, _mm_set1_epi16('"')),
                                                     _mm_cmpeq_epi16(w, _mm_set1_epi16('\\'))),
                                        _mm_cmpeq_epi16(w, _mm_setzero_si128())));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(ascii + (q - start)), _mm_packus_epi16(w, w));
                const __m128i lifted = _mm_adds_epu16(w, _mm_set1_epi16(0x7F80));
                wide |= static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_packs_epi16(lifted, lifted)) & 0xFF)
                        << (q - start);
                const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
                if (mask == 0) {
                    q += 8;
                    continue;
                }
                q += __builtin_ctz(mask) / 2;
                if (*q != '"') break;
                const std::size_t length = static_cast<std::size_t>(q - start);
                state->cursor = q + 1;
                state->lastType = JsonType::Utf8;
                if ((wide & ((std::uint64_t{1} << length) - 1)) == 0 && builder.takesAscii()) {
                    return builder.makeAsciiString(reinterpret_cast<const char*>(ascii), length);
                }
                if constexpr (sizeof(Unit) == 2) {
                    return builder.makeString16(start, q);
                } else {
                    return builder.makeString(start, q);
                }
            }
        }
#endif
        const Unit* p = plainUnitsEnd<Text>(start, end);
        if (KELVO_LIKELY(*p == '"')) {
            state->cursor = p + 1;
            state->lastType = JsonType::Utf8;
            const std::size_t length = static_cast<std::size_t>(p - start);
            if constexpr (sizeof(Unit) == 1) {
                if (builder.takesAscii() && length <= shortAscii) {
                    unsigned bits = 0;
                    for (const Unit* q = start; q != p; ++q) bits |= *q;
                    if (bits < 0x80) return builder.makeAsciiString(reinterpret_cast<const char*>(start), length);
                }
                return builder.makeLatin1String(start, p);
            } else {
                unsigned char ascii[shortAscii];
                if (builder.takesAscii() && length <= shortAscii && narrowAscii(start, p, ascii)) {
                    return builder.makeAsciiString(reinterpret_cast<const char*>(ascii), length);
                }
                if constexpr (sizeof(Unit) == 2) {
                    return builder.makeString16(start, p);
                } else {
                    return builder.makeString(start, p);
                }
            }
        }
        if constexpr (sizeof(Unit) < 4) {
            bool gaveUp = false;
            const std::uint16_t* out = scanUnits<std::uint16_t>(state, p, &gaveUp);
            if (out != nullptr) {
                return builder.makeString16(reinterpret_cast<const std::uint16_t*>(state->wideBegin), out);
            }
        }
        const std::uint32_t* out = scanUnits<std::uint32_t>(state, p, nullptr);
        if (out == nullptr) return nullptr;
        return builder.makeString(state->wideBegin, out);
    }
}

// ===== Numbers =====

// Digits are also taken eight bytes at a time where the text holds them:
// each test and sum below stays inside its byte, so a word does the work of
// eight byte steps. The byte loops remain for the last bytes of the text and
// for other byte orders, and give the same values.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KELVO_DIGIT_WORDS 1
#endif

#if defined(KELVO_DIGIT_WORDS)
constexpr std::uint64_t eachByte(std::uint8_t b) { return 0x0101010101010101ull * b; }

// Eight bytes of text as one word, the first byte lowest.
// Taken only where units are bytes; the tests for it are made at run time
// in code that every unit size compiles.
template <typename Unit>
inline std::uint64_t loadEight(const Unit* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// How many of the bytes of w, from the first, are digits: 0 to 8.
inline unsigned leadingDigitCount(std::uint64_t w) {
    const std::uint64_t highNot3 = (w & eachByte(0xF0)) ^ eachByte(0x30);
    const std::uint64_t lowAbove9 = ((w & eachByte(0x0F)) + eachByte(0x06)) & eachByte(0xF0);
    const std::uint64_t others = highNot3 | lowAbove9;
    return others == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(others)) >> 3;
}

// The number written by the first `count` bytes of w, all digits, 1 to 8 of
// them. Shifting the digit values up leaves zero bytes, leading zeros, in
// front; a byte past the digits can only borrow from the bytes after it.
inline std::uint64_t leadingDigitsValue(std::uint64_t w, unsigned count) {
    std::uint64_t d = (w - eachByte('0')) << (8 * (8 - count));
    d = d * 10 + (d >> 8);  // even bytes: the two-digit pairs, 0 to 99
    const std::uint64_t pairs = 0x000000FF000000FFull;
    // Bits 32 up: pair0 * 10^6 + pair2 * 100, then pair1 * 10^4 + pair3.
    return ((d & pairs) * (100 + (1000000ull << 32)) +
            ((d >> 16) & pairs) * (1 + (10000ull << 32))) >> 32;
}

constexpr std::uint64_t powersOfTen[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
#endif

// strtod in the "C" locale: a program that set a decimal-comma locale must
// still read "1.5". The locale is made once and only read afterwards.
inline double convertDouble(const char* text, char** stop) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (KELVO_UNLIKELY(cLocale == static_cast<locale_t>(0))) return strtod(text, stop);
    return strtod_l(text, stop, cLocale);
}

// fast_float keeps only the first digits of a huge exponent; a numeral of
// this many bytes could have as many leading zeros to make up for them, so
// from this length on strtod converts it.
constexpr std::ptrdiff_t longNumeral = std::ptrdiff_t{1} << 26;

// Numerals whose digits all fit a 64-bit mantissa and whose exponent has at
// most this many digits are scanned here; others go to fast_float whole.
constexpr std::ptrdiff_t mantissaDigits = 19;
constexpr std::ptrdiff_t exponentDigits = 5;

// A numeral read precisely: its double and where it ends, or a null stop
// for a value beyond the range of a double, which strtod reports as ERANGE
// with an infinity (one that merely underflows, to a subnormal or zero, is a
// valid number). Two registers' worth, returned in them: no local of the
// frame that parses every value has its address taken.
struct PreciseNumber {
    double value;
    const unsigned char* stop;
};

// The correctly rounded double of the numeral at `start` (a sign, digits,
// and a '.' or exponent after them), read as strtod reads it in the "C"
// locale: the same value, the same end, 0.0 ending at `start` itself when
// there is no digit to convert. Kept out of line: the numerals that come
// here are rare.
[[gnu::noinline]] inline PreciseNumber convertWhole(const unsigned char* start, const unsigned char* end) {
    const char* const text = reinterpret_cast<const char*>(start);
    double value = 0.0;
    const fast_float::from_chars_result r = fast_float::from_chars(text, reinterpret_cast<const char*>(end), value);
    if (r.ec != std::errc()) return {0.0, start};
    if (r.ptr - text >= longNumeral) {
        errno = 0;
        char* stop = nullptr;
        value = convertDouble(text, &stop);
        if (errno == ERANGE && (value == HUGE_VAL || value == -HUGE_VAL)) return {value, nullptr};
        return {value, reinterpret_cast<const unsigned char*>(stop)};
    }
    return {value, std::isinf(value) ? nullptr : reinterpret_cast<const unsigned char*>(r.ptr)};
}

// The precise double of the numeral at `start`, read as strtod reads it:
// `digits` is its first digit (after the sign), `p` the '.', 'e' or 'E'
// after its integer digits, whose value is `magnitude`. The digits and the
// exponent are scanned here and the double made from them by fast_float's
// correctly rounded steps; numerals that are too long for that, and the few
// that those steps cannot decide, are converted whole by convertWhole.
inline PreciseNumber convertScanned(const unsigned char* start, const unsigned char* digits, const unsigned char* p,
                                    const unsigned char* end, std::uint64_t magnitude, bool negative) {
    std::uint64_t mantissa = magnitude;  // wraps for too many digits, then unused
    const std::ptrdiff_t integerDigits = p - digits;
    std::ptrdiff_t fractionDigits = 0;
    if (*p == '.') {
        const unsigned char* const fraction = ++p;
#if defined(KELVO_DIGIT_WORDS)
        if (KELVO_LIKELY(end - p >= 16)) {
            const std::uint64_t first = loadEight(p);
            const unsigned firstCount = leadingDigitCount(first);
            if (firstCount < 8) {
                if (firstCount != 0) mantissa = mantissa * powersOfTen[firstCount] + leadingDigitsValue(first, firstCount);
                p += firstCount;
                goto fractionDone;
            }
            const std::uint64_t second = loadEight(p + 8);
            const unsigned secondCount = leadingDigitCount(second);
            mantissa = mantissa * 100000000 + leadingDigitsValue(first, 8);
            if (secondCount < 8) {
                if (secondCount != 0) {
                    mantissa = mantissa * powersOfTen[secondCount] + leadingDigitsValue(second, secondCount);
                }
                p += 8 + secondCount;
                goto fractionDone;
            }
            p += 8;
        }
#endif
        for (;;) {
            const unsigned digit = static_cast<unsigned>(*p) - '0';
            if (digit > 9) break;
            mantissa = mantissa * 10 + digit;
            ++p;
        }
#if defined(KELVO_DIGIT_WORDS)
    fractionDone:
#endif
        fractionDigits = p - fraction;
    }
    const std::ptrdiff_t allDigits = integerDigits + fractionDigits;
    if (KELVO_UNLIKELY(allDigits == 0)) {
        // No digit at all ("-.", "-e5"): strtod converts nothing.
        return {0.0, start};
    }
    std::int64_t exponent = 0;
    if (*p == 'e' || *p == 'E') {
        const unsigned char* q = p + 1;
        bool exponentNegative = false;
        if (*q == '-') {
            exponentNegative = true;
            ++q;
        } else if (*q == '+') {
            ++q;
        }
        const unsigned char* const exponentStart = q;
        for (;;) {
            const unsigned digit = static_cast<unsigned>(*q) - '0';
            if (digit > 9 || q - exponentStart == exponentDigits) break;
            exponent = exponent * 10 + digit;
            ++q;
        }
        // Without digits the letter is not part of the number.
        if (q != exponentStart) {
            if (KELVO_UNLIKELY(static_cast<unsigned>(*q) - '0' <= 9)) return convertWhole(start, end);
            p = q;
            if (exponentNegative) exponent = -exponent;
        }
    }
    if (KELVO_UNLIKELY(allDigits > mantissaDigits)) return convertWhole(start, end);
    {
        using Format = fast_float::binary_format<double>;
        const std::int64_t power = exponent - fractionDigits;
        double value;
        if (mantissa <= Format::max_mantissa_fast_path() && power >= Format::min_exponent_fast_path() &&
            power <= Format::max_exponent_fast_path()) {
            // Both exact, so one rounding: the nearest double.
            value = static_cast<double>(mantissa);
            value = power < 0 ? value / Format::exact_power_of_ten(-power)
                              : value * Format::exact_power_of_ten(power);
        } else {
            const fast_float::adjusted_mantissa am = fast_float::compute_float<Format>(power, mantissa);
            // Too close to a halfway point to tell from 64 bits.
            if (KELVO_UNLIKELY(am.power2 < 0)) return convertWhole(start, end);
            fast_float::to_float(false, am, value);
        }
        return {negative ? -value : value, std::isinf(value) ? nullptr : p};
    }
}

// Cursor on '-' or a digit. Returns a new value from one of the number
// builders, or null. Errors leave the cursor on the number's first byte, so
// errorPosition is the byte before the number. Allocates nothing.
template <class Text, class Builder>
JsonValue parseNumber(ParseState<Text>* state, Builder& builder) {
    using Unit = typename Text::Unit;
    const Unit* const start = state->cursor;
    const Unit* const end = state->end;
    const Unit* p = start;

    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    const Unit* const digits = p;

    std::uint64_t magnitude = 0;
    bool moreDigits = true;
#if defined(KELVO_DIGIT_WORDS)
    // Fewer than eight digits cannot overflow; eight or more go on below.
    if (sizeof(Unit) == 1 && KELVO_LIKELY(end - p >= 8)) {
        const std::uint64_t w = loadEight(p);
        const unsigned count = leadingDigitCount(w);
        if (count != 0) magnitude = leadingDigitsValue(w, count);
        p += count;
        moreDigits = count == 8;
    }
#else
    (void)end;
#endif
    if (moreDigits) {
        // magnitude * 10 + digit stays within 2^64 - 1 (or 2^63 when negative)
        // unless magnitude passes limitDiv, or equals it with a digit above limitMod.
        const std::uint64_t limitDiv = negative ? 922337203685477580ull : 1844674407370955161ull;
        const unsigned limitMod = negative ? 8 : 5;
        for (;;) {
            unsigned digit = static_cast<unsigned>(*p) - '0';
            if (digit > 9) break;
            if (KELVO_UNLIKELY(magnitude >= limitDiv) && (magnitude > limitDiv || digit > limitMod)) {
                return setParseError(state, negative ? msgTooSmall : msgTooBig);
            }
            magnitude = magnitude * 10 + digit;
            ++p;
        }
    }

    unsigned c = *p;
    if (KELVO_LIKELY(c != '.' && c != 'e' && c != 'E')) {
        state->cursor = p;
        state->lastType = JsonType::Int;
        if (!negative && magnitude >= 9223372036854775808ull) {
            return builder.makeUInt64(magnitude);
        }
        if (magnitude < 2147483648ull) {
            std::int32_t small = static_cast<std::int32_t>(magnitude);
            return builder.makeInt32(negative ? -small : small);
        }
        // Unsigned negation: a magnitude of 2^63 gives INT64_MIN without overflow.
        std::uint64_t bits = negative ? 0 - magnitude : magnitude;
        return builder.makeInt64(static_cast<std::int64_t>(bits));
    }

    // Wider units never come here: the front hands str text over as UTF-8
    // when precise conversion is asked for.
    if (sizeof(Unit) == 1 && state->decoder->preciseFloat) {
        const auto bytes = [](const Unit* q) { return reinterpret_cast<const unsigned char*>(q); };
        const PreciseNumber number =
            convertScanned(bytes(start), bytes(digits), bytes(p), bytes(end), magnitude, negative);
        if (KELVO_UNLIKELY(number.stop == nullptr)) return setParseError(state, msgRangeError);
        state->cursor = reinterpret_cast<const Unit*>(number.stop);
        state->lastType = JsonType::Double;
        return builder.makeDouble(number.value);
    }

    const double sign = negative ? -1.0 : 1.0;
    double scaled = 0.0;
    if (c == '.') {
        ++p;
        // The first fifteen fraction digits count, later ones are cut, not
        // rounded. Kept as an integer: below 10^15 < 2^53 every step of the
        // double form fraction * 10.0 + digit is exact, so the result is the
        // same and no chain of floating-point latencies is needed.
        std::uint64_t fraction = 0;
        unsigned count = 0;
        bool moreFraction = true;
#if defined(KELVO_DIGIT_WORDS)
        if (sizeof(Unit) == 1 && KELVO_LIKELY(end - p >= 16)) {
            const std::uint64_t first = loadEight(p);
            const unsigned firstCount = leadingDigitCount(first);
            if (firstCount < 8) {
                if (firstCount != 0) fraction = leadingDigitsValue(first, firstCount);
                count = firstCount;
                p += firstCount;
                moreFraction = false;
            } else {
                const std::uint64_t second = loadEight(p + 8);
                const unsigned secondCount = leadingDigitCount(second);
                const unsigned kept = secondCount < 7 ? secondCount : 7;
                fraction = leadingDigitsValue(first, 8) * powersOfTen[kept];
                if (kept != 0) fraction += leadingDigitsValue(second, kept);
                count = 8 + kept;
                p += 8 + secondCount;
                moreFraction = secondCount == 8;  // the digits after are all cut
            }
        }
#endif
        if (moreFraction) {
            for (;;) {
                unsigned digit = static_cast<unsigned>(*p) - '0';
                if (digit > 9) break;
                if (count < 15) {
                    fraction = fraction * 10 + digit;
                    ++count;
                }
                ++p;
            }
        }
        scaled = static_cast<double>(fraction) * negativePowersOfTen[count];
        if (*p != 'e' && *p != 'E') {
            state->cursor = p;
            state->lastType = JsonType::Double;
            double b = static_cast<double>(magnitude) + scaled;
            return builder.makeDouble(b * sign);
        }
    }

    // Exponent: the 'e' or 'E' is at p.
    ++p;
    bool exponentNegative = false;
    if (*p == '-') {
        exponentNegative = true;
        ++p;
    } else if (*p == '+') {
        ++p;
    }
    double exponent = 0.0;
    for (;;) {
        unsigned digit = static_cast<unsigned>(*p) - '0';
        if (digit > 9) break;
        exponent = exponent * 10.0 + digit;
        ++p;
    }
    if (exponentNegative) exponent = -exponent;

    state->cursor = p;
    state->lastType = JsonType::Double;
    double t = (static_cast<double>(magnitude) + scaled) * sign;
    // A zero significand stays a (signed) zero: pow can reach infinity for a
    // huge exponent, and zero times infinity would be NaN.
    double v = t == 0.0 ? t : std::pow(10.0, exponent) * t;
    return builder.makeDouble(v);
}

// ===== Containers =====

// Cursor on '['. Returns the new array with its elements handed over, or null.
// Consumed separators are reported at their own byte; a ']' right after a
// comma and the depth limit at the byte before the bracket. A null element
// (reported further down, or a failed builder) adds no message.
template <class Text, class Builder>
JsonValue parseArray(ParseState<Text>* state, Builder& builder) {
    if (KELVO_UNLIKELY(++state->depth > maxDepth)) return setParseError(state, msgDepthLimit);
    const typename Builder::Container array = builder.openArray();
    if (KELVO_UNLIKELY(!builder.isOpen(array))) return nullptr;  // the builder reports its own failure

    const char* message = nullptr;
    const typename Text::Unit* token = nullptr;  // with a message: see setParseError
    const typename Text::Unit* p = skipBlanks(state->cursor + 1, state->end, state->blankRun);
    if (*p == ']') {
        state->cursor = p + 1;
        --state->depth;
        state->lastType = JsonType::Array;
        return builder.closeArray(array);
    }
    for (;;) {
        state->cursor = p;
        JsonValue element = parseValue(state, builder);
        if (element == nullptr) goto fail;
        if (KELVO_UNLIKELY(!builder.arrayItem(array, element))) goto fail;

        p = skipBlanks(state->cursor, state->end, state->blankRun);
        unsigned c = *p++;
        state->cursor = p;
        if (KELVO_LIKELY(c == ',')) {
            p = skipBlanks(p, state->end, state->blankRun);
            if (KELVO_UNLIKELY(*p == ']')) {
                state->cursor = p;
                token = p;
                message = msgArrayValue1;
                goto fail;
            }
            continue;
        }
        if (KELVO_LIKELY(c == ']')) {
            --state->depth;
            state->lastType = JsonType::Array;
            return builder.closeArray(array);
        }
        token = p - 1;
        message = msgArrayValue2;
        goto fail;
    }

fail:
    builder.dropArray(array);
    return message ? setParseErrorAt(state, message, token) : nullptr;
}

// Cursor on '{'. Returns the new object with its members handed over, or
// null. A comma before the closing brace is accepted. The key test reports
// the key's last byte, consumed separators their own byte, the depth limit
// the byte before the brace. Released on failure: the object, then a key not
// yet handed over.
template <class Text, class Builder>
JsonValue parseObject(ParseState<Text>* state, Builder& builder) {
    if (KELVO_UNLIKELY(++state->depth > maxDepth)) return setParseError(state, msgDepthLimit);
    const typename Builder::Container object = builder.openObject();
    if (KELVO_UNLIKELY(!builder.isOpen(object))) return nullptr;  // the builder reports its own failure

    const char* message = nullptr;
    JsonValue key = nullptr;
    const typename Text::Unit* token = nullptr;  // with a message: see setParseError
    const typename Text::Unit* p = state->cursor + 1;
    for (;;) {
        p = skipBlanks(p, state->end, state->blankRun);
        if (*p == '}') {
            state->cursor = p + 1;
            --state->depth;
            state->lastType = JsonType::Object;
            return builder.closeObject(object);
        }

        state->cursor = p;
        token = p;  // the key's first unit
        if (KELVO_LIKELY(*p == '"')) {
            key = parseString(state, builder);  // what parseValue would call, without the dispatch
        } else {
            state->lastType = JsonType::Invalid;
            key = parseValue(state, builder);
        }
        if (key == nullptr) goto fail;
        if (KELVO_UNLIKELY(state->lastType != JsonType::Utf8)) {
            message = msgKeyNotString;
            goto fail;
        }

        p = skipBlanks(state->cursor, state->end, state->blankRun);
        if (KELVO_UNLIKELY(*p++ != ':')) {
            state->cursor = p;
            token = p - 1;
            message = msgNoColon;
            goto fail;
        }
        state->cursor = skipBlanks(p, state->end, state->blankRun);
        JsonValue value = parseValue(state, builder);
        if (value == nullptr) goto fail;
        JsonValue entryKey = key;
        key = nullptr;  // handed over, whatever the outcome
        if (KELVO_UNLIKELY(!builder.objectEntry(object, entryKey, value))) goto fail;

        p = skipBlanks(state->cursor, state->end, state->blankRun);
        unsigned c = *p++;
        state->cursor = p;
        if (KELVO_LIKELY(c == ',')) continue;
        if (KELVO_LIKELY(c == '}')) {
            --state->depth;
            state->lastType = JsonType::Object;
            return builder.closeObject(object);
        }
        token = p - 1;
        message = msgObjectValue;
        goto fail;
    }

fail:
    builder.dropObject(object);
    if (key != nullptr) builder.releaseValue(key);
    return message ? setParseErrorAt(state, message, token) : nullptr;
}

// ===== Entry =====

// Skips blanks, then dispatches on the first byte of the value. Returns a new
// value or null. An unknown first byte, or a literal that does not match, is
// reported at the byte before it.
template <class Text, class Builder>
JsonValue parseValue(ParseState<Text>* state, Builder& builder) {
    const typename Text::Unit* p = state->cursor;
    for (;;) {
        switch (valueStart[tableIndex(*p)]) {
        case startBlank:
            p = skipBlanks(p, state->end, state->blankRun);
            continue;
        case startString:
            state->cursor = p;
            return parseString(state, builder);
        case startNumber:
            state->cursor = p;
            return parseNumber(state, builder);
        case startObject:
            state->cursor = p;
            return parseObject(state, builder);
        case startArray:
            state->cursor = p;
            return parseArray(state, builder);
        case startTrue:
            state->cursor = p;
            // Compared byte by byte, so nothing past a NUL is read.
            if (p[1] != 'r' || p[2] != 'u' || p[3] != 'e') return setParseError(state, msgBadTrue);
            state->cursor = p + 4;
            state->lastType = JsonType::True;
            return builder.makeTrue();
        case startFalse:
            state->cursor = p;
            if (p[1] != 'a' || p[2] != 'l' || p[3] != 's' || p[4] != 'e') {
                return setParseError(state, msgBadFalse);
            }
            state->cursor = p + 5;
            state->lastType = JsonType::False;
            return builder.makeFalse();
        case startNull:
            state->cursor = p;
            if (p[1] != 'u' || p[2] != 'l' || p[3] != 'l') return setParseError(state, msgBadNull);
            state->cursor = p + 4;
            state->lastType = JsonType::Null;
            return builder.makeNull();
        default:
            state->cursor = p;
            return setParseError(state, msgExpectedValue);
        }
    }
}

}  // namespace decoding

// decodeDocument over any builder and any form of text: the same steps,
// messages and positions, with the setup in the place of the record. `text`
// holds `length` units and a NUL unit after them. Never inlined: its frame
// holds the 128 KiB scratch array, which a caller must be able to test for
// room before it is taken.
template <class Text, class Builder>
__attribute__((noinline)) JsonValue decodeTextWith(Builder& builder, DecodeSetup* decoder,
                                                   const typename Text::Unit* text, std::uint64_t length) {
    using namespace decoding;
    // Strings of up to 32768 code points need no allocation.
    std::uint32_t stackWide[stackWideCapacity];

    ParseState<Text> state;
    state.cursor = text;
    state.end = text + length;
    state.wideBegin = stackWide;
    state.wideEnd = stackWide + stackWideCapacity;
    state.wideOnHeap = 0;
    state.lastType = JsonType::Invalid;  // every reader sees it written first
    state.depth = 0;
    state.blankRun = 2;
    state.decoder = decoder;
    state.errorToken = nullptr;

    decoder->errorMessage = nullptr;
    decoder->errorPosition = nullptr;
    decoder->errorOffset = 0;

    JsonValue root = parseValue(&state, builder);

    // The only release of the heap scratch block, whatever the outcome.
    if (state.wideOnHeap) decoder->freeBlock(state.wideBegin);

    if (decoder->errorMessage == nullptr) {
        if (state.cursor < state.end) state.cursor = skipBlanks(state.cursor, state.end, state.blankRun);
        if (state.cursor == state.end || root == nullptr) return root;
        builder.releaseValue(root);
        root = nullptr;
        setParseError(&state, msgTrailingData);
    }
    decoder->errorOffset = static_cast<std::size_t>(state.errorToken - text);
    return root;
}

// The same over UTF-8 bytes.
template <class Builder>
inline JsonValue decodeDocumentWith(Builder& builder, DecodeSetup* decoder, const char* text,
                                    std::uint64_t length) {
    return decodeTextWith<Utf8Text>(builder, decoder, reinterpret_cast<const unsigned char*>(text), length);
}
