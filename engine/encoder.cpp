// Encoder engine: writes a value tree as JSON text into one growing byte
// buffer. Everything it knows about a value comes through the adapter
// callbacks of the JsonEncoder; values are opaque handles and are only
// borrowed. No interpreter header is included here.
//
// Room rule: every write is preceded by a reservation of the most it can
// need, so the writers below store bytes without bound tests. The
// reservation sizes are computed with saturating 64-bit arithmetic: a size
// that cannot exist ends in "Could not reserve memory block", never in a
// wrapped, too small reservation.

#include "encoder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// -------------------------------------------------------------------- Tables

namespace {

// What the escapers do with a byte. Any other entry is the letter of a
// two-character escape (backslash and that letter).
enum EscapeAction : std::uint8_t {
    copyByte = 0,  // the byte itself
    hexEscape = 1, // \u00 and the byte's two hex digits
    lead2 = 2,     // lead of an n-byte UTF-8 sequence (escapeAscii only)
    lead3 = 3,
    lead4 = 4,
    leadLong = 5,  // lead of a 5- or 6-byte sequence (escapeAscii only)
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
constexpr std::array<std::uint8_t, 256> escapeTable = makeEscapeTable(ascii, slash, html);

constexpr char hexDigits[] = "0123456789abcdef";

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
constexpr std::array<char, 200> digitPairs = makeDigitPairs();

constexpr double powersOfTen[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
constexpr std::uint64_t integerPowersOfTen[16] = {
    1ull,           10ull,           100ull,           1000ull,
    10000ull,       100000ull,       1000000ull,       10000000ull,
    100000000ull,   1000000000ull,   10000000000ull,   100000000000ull,
    1000000000000ull, 10000000000000ull, 100000000000000ull, 1000000000000000ull};

// ------------------------------------------------------------------ Messages

constexpr const char* msgNoMemory = "Could not reserve memory block";
constexpr const char* msgMaxDepth = "Maximum recursion level reached";
constexpr const char* msgNoUtf8 = "utf-8 encoding error";
constexpr const char* msgUnterminated = "Unterminated UTF-8 sequence when encoding string";
constexpr const char* msgOverlong2 = "Overlong 2 byte UTF-8 sequence detected when encoding string";
constexpr const char* msgOverlong3 = "Overlong 3 byte UTF-8 sequence detected when encoding string";
constexpr const char* msgOverlong4 = "Overlong 4 byte UTF-8 sequence detected when encoding string";
constexpr const char* msgUnsupported = "Unsupported UTF-8 sequence length when encoding string";
constexpr const char* msgInf = "Invalid Inf value when encoding double";
constexpr const char* msgNan = "Invalid Nan value when encoding double";

void setError(JsonEncoder* encoder, const char* message, JsonValue value) {
    encoder->errorMessage = message;
    encoder->errorValue = value;
}

// -------------------------------------------------------------------- Buffer

constexpr std::uint64_t firstBlockSize = 32768;
// Pointer differences must stay representable.
constexpr std::uint64_t maxCapacity = PTRDIFF_MAX;
constexpr std::uint64_t noSuchSize = UINT64_MAX;

constexpr std::uint64_t valueRoom = 258;  // key's closing quote and colon, any scalar, a bracket and newline

// Strings and keys are escaped in pieces of this many input bytes, each
// with its own reservation, so that a long text needs room in proportion
// to what it becomes rather than six bytes per input byte up front.
constexpr std::uint64_t escapePiece = 1 << 16;
// A piece ends at the first character boundary at or after its nominal
// end, so it may read up to three bytes of a sequence beyond it.
constexpr std::uint64_t longestSequenceTail = 3;

// Spaces before a value or bracket at `depth`; depth and indent are both
// 32-bit and nonnegative here, so the 64-bit product cannot wrap.
inline std::uint64_t indentWidth(const JsonEncoder* encoder, std::int32_t depth) {
    return static_cast<std::uint64_t>(depth) * static_cast<std::uint64_t>(encoder->indent);
}

// The reservation step. Kept inline: it is one compare on every value, and
// the rare growth goes out of line. The caller tests errorMessage afterwards.
inline void reserve(JsonEncoder* encoder, std::uint64_t needed) {
    if (static_cast<std::uint64_t>(encoder->bufferEnd - encoder->cursor) < needed) {
        growBuffer(encoder, needed);
    }
}

inline void growFailed(JsonEncoder* encoder) { setError(encoder, msgNoMemory, nullptr); }

}  // namespace

// Out of line: growth is rare and its code would only crowd the writers.
// Doubles from the capacity (not from the bytes used) until capacity +
// needed fits, capped at maxCapacity. On failure the block in use stays
// recorded so that the caller can release it.
__attribute__((noinline)) void growBuffer(JsonEncoder* encoder, std::uint64_t needed) {
    const std::uint64_t capacity = static_cast<std::uint64_t>(encoder->bufferEnd - encoder->bufferBegin);
    const std::uint64_t used = static_cast<std::uint64_t>(encoder->cursor - encoder->bufferBegin);
    if (capacity > maxCapacity || needed > maxCapacity - capacity) {
        growFailed(encoder);
        return;
    }
    const std::uint64_t target = capacity + needed;
    // An empty area cannot double; it starts from the first block size.
    std::uint64_t newCapacity = capacity != 0 ? capacity : firstBlockSize / 2;
    do {
        newCapacity = newCapacity > maxCapacity / 2 ? maxCapacity : newCapacity * 2;
    } while (newCapacity < target);

    char* block;
    if (encoder->ownsBuffer) {
        block = static_cast<char*>(encoder->reallocBlock(encoder->bufferBegin, newCapacity));
    } else {
        block = static_cast<char*>(encoder->allocBlock(newCapacity));
        if (block && used != 0) std::memcpy(block, encoder->bufferBegin, used);
    }
    if (!block) {
        growFailed(encoder);
        return;
    }
    encoder->bufferBegin = block;
    encoder->cursor = block + used;
    encoder->bufferEnd = block + newCapacity;
    encoder->ownsBuffer = 1;
}

// ------------------------------------------------------------------- Strings

namespace {

#if defined(__SSE2__)
// Marks (one bit per byte) of the bytes of a 16-byte block that need more
// than a copy under this option set; zero when the block is clean. The
// lowest mark names the first byte to escape.
template <bool ascii, bool slash, bool html>
inline unsigned escapeMarks(const unsigned char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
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
#endif

inline char* writeUnicodeEscape(char* out, std::uint32_t unit) {
    out[0] = '\\';
    out[1] = 'u';
    out[2] = hexDigits[(unit >> 12) & 0xF];
    out[3] = hexDigits[(unit >> 8) & 0xF];
    out[4] = hexDigits[(unit >> 4) & 0xF];
    out[5] = hexDigits[unit & 0xF];
    return out + 6;
}

// Escapes the characters of [p, end) that start before `stop` at the
// cursor, without quotes; the caller has reserved 6 bytes for every input
// byte read, that is 6 * (min(stop + 3, end) - p). Returns where it
// stopped (at or after `stop`), or null after recording an error
// (escapeAscii mode only), with the cursor after the text written before
// the bad byte.
template <bool ascii, bool slash, bool html>
const unsigned char* escapeRange(JsonValue value, JsonEncoder* encoder, const unsigned char* p,
                                 const unsigned char* stop, const unsigned char* end) {
    const std::array<std::uint8_t, 256>& table = escapeTable<ascii, slash, html>;
    char* out = encoder->cursor;
    while (p < stop) {
#if defined(__SSE2__)
        // Bytes that need no escape go 16 at a time, up to the first one
        // that does. This replaces
        //     while (p < end && table[*p] == copyByte) *out++ = *p++;
        // which is what runs without SSE2. The 16-byte store is within the
        // room: while p < stop, at least 6 * 4 bytes of room remain.
        // In ASCII mode a lead byte starts a sequence to escape, so a run of
        // non-ASCII text skips the block test it would certainly fail.
        if (end - p >= 16 && !(ascii && *p >= 0xC0)) {
            const unsigned marks = escapeMarks<ascii, slash, html>(p);
            std::memcpy(out, p, 16);
            if (marks == 0) {
                out += 16;
                p += 16;
                continue;
            }
            const int clean = __builtin_ctz(marks);
            out += clean;
            p += clean;
        }
#endif
        // One byte (or UTF-8 sequence) through the table: the first marked
        // byte of a block, or a byte of the last few.
        const unsigned c = *p;
        const std::uint8_t action = table[c];
        if (action == copyByte) {
            *out++ = static_cast<char>(c);
            ++p;
            continue;
        }
        if (action == hexEscape) {
            out = writeUnicodeEscape(out, c);
            ++p;
            continue;
        }
        if constexpr (ascii) {
            if (action == leadLong) {
                encoder->cursor = out;
                setError(encoder, msgUnsupported, value);
                return nullptr;
            }
            if (action <= lead4) {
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
        out[0] = '\\';
        out[1] = static_cast<char>(action);
        out += 2;
        ++p;
    }
    encoder->cursor = out;
    return p;
}

template <bool ascii>
const unsigned char* escapeWithOptions(JsonValue value, JsonEncoder* encoder, const unsigned char* p,
                                       const unsigned char* stop, const unsigned char* end) {
    const bool slash = encoder->escapeForwardSlashes != 0;
    if (encoder->encodeHtmlChars != 0) {
        return slash ? escapeRange<ascii, true, true>(value, encoder, p, stop, end)
                     : escapeRange<ascii, false, true>(value, encoder, p, stop, end);
    }
    return slash ? escapeRange<ascii, true, false>(value, encoder, p, stop, end)
                 : escapeRange<ascii, false, false>(value, encoder, p, stop, end);
}

template <bool ascii>
int escapeWhole(JsonValue value, JsonEncoder* encoder, const char* begin, const char* end) {
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    return escapeWithOptions<ascii>(value, encoder, p, e, e) != nullptr;
}

// Writes the escaped text of [begin, begin + length) at the cursor, piece
// by piece, reserving room for each; the escaper is chosen by ensureAscii.
// Returns 0 when an error stands (the escaper's, or a failed growth).
int writeEscaped(JsonValue value, JsonEncoder* encoder, const char* begin, std::uint64_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* end = p + length;
    while (p < end) {
        const std::uint64_t left = static_cast<std::uint64_t>(end - p);
        const std::uint64_t piece = left < escapePiece ? left : escapePiece;
        const std::uint64_t read = piece + longestSequenceTail < left ? piece + longestSequenceTail : left;
        reserve(encoder, 6 * read);
        if (encoder->errorMessage) return 0;
        p = encoder->ensureAscii ? escapeWithOptions<true>(value, encoder, p, p + piece, end)
                                 : escapeWithOptions<false>(nullptr, encoder, p, p + piece, end);
        if (p == nullptr) return 0;
    }
    return 1;
}

}  // namespace

int escapeVerbatim(JsonEncoder* encoder, const char* begin, const char* end) {
    return escapeWhole<false>(nullptr, encoder, begin, end);
}

int escapeAscii(JsonValue value, JsonEncoder* encoder, const char* begin, const char* end) {
    return escapeWhole<true>(value, encoder, begin, end);
}

// ------------------------------------------------------------------- Numbers

namespace {

// Digits least significant first, two per division; the caller reverses
// the run.
template <typename Unsigned>
inline char* writeDigitsBackwards(char* out, Unsigned magnitude) {
    while (magnitude >= 100) {
        const unsigned pair = static_cast<unsigned>(magnitude % 100) * 2;
        magnitude /= 100;
        out[0] = digitPairs[pair + 1];
        out[1] = digitPairs[pair];
        out += 2;
    }
    if (magnitude >= 10) {
        const unsigned pair = static_cast<unsigned>(magnitude) * 2;
        out[0] = digitPairs[pair + 1];
        out[1] = digitPairs[pair];
        return out + 2;
    }
    *out++ = static_cast<char>('0' + magnitude);
    return out;
}

// Writes `number` in decimal at `out` (room: 21 bytes); returns the end.
// The magnitude is taken unsigned so the most negative value comes out whole.
template <typename Signed, typename Unsigned>
inline char* writeSigned(char* out, Signed number) {
    const bool negative = number < 0;
    Unsigned magnitude = static_cast<Unsigned>(number);
    if (negative) magnitude = static_cast<Unsigned>(Unsigned(0) - magnitude);
    char* last = writeDigitsBackwards(out, magnitude);
    if (negative) *last++ = '-';
    std::reverse(out, last);
    return last;
}

inline char* writeUnsigned(char* out, std::uint64_t number) {
    char* last = writeDigitsBackwards(out, number);
    std::reverse(out, last);
    return last;
}

}  // namespace

// Fixed form (magnitude up to 1e16): at most doublePrecision fraction
// digits, trailing zeros removed, from integer arithmetic of our own; ties
// go to the even neighbour, except that a tie between 0 and 1 goes up.
// Room: 34 bytes. Above 1e16 the "%.15e" form is written with to_chars,
// which gives the same correctly rounded digits but never a locale's
// decimal comma. Returns 0 after recording an error; the cursor stays.
int writeDouble(JsonValue value, JsonEncoder* encoder, double number) {
    if (std::isinf(number)) {
        setError(encoder, msgInf, value);
        return 0;
    }
    if (std::isnan(number)) {
        setError(encoder, msgNan, value);
        return 0;
    }
    const bool negative = number < 0.0;
    const double magnitude = negative ? -number : number;

    if (magnitude > 1e16) {
        const std::to_chars_result r =
            std::to_chars(encoder->cursor, encoder->bufferEnd, number, std::chars_format::scientific, 15);
        if (r.ec != std::errc()) {
            // Only a caller that reserved too little gets here; nothing is
            // written rather than a cut number.
            setError(encoder, msgNoMemory, value);
            return 0;
        }
        encoder->cursor = r.ptr;
        return 1;
    }

    // encodeToBuffer has limited it already; a direct caller may not have.
    const int precision = static_cast<std::uint32_t>(encoder->doublePrecision) > 15 ? 15 : encoder->doublePrecision;
    std::uint64_t whole = static_cast<std::uint64_t>(magnitude);
    const double rest = magnitude - static_cast<double>(whole);
    char* const start = encoder->cursor;
    char* out = start;

    if (precision == 0) {
        if (rest > 0.5 || (rest == 0.5 && (whole & 1) != 0)) ++whole;
        out = writeDigitsBackwards(out, whole);
    } else {
        const double scaled = rest * powersOfTen[precision];
        std::uint64_t fraction = static_cast<std::uint64_t>(scaled);
        const double remainder = scaled - static_cast<double>(fraction);
        if (remainder > 0.5 || (remainder == 0.5 && ((fraction & 1) != 0 || fraction == 0))) {
            ++fraction;
        }
        if (fraction >= integerPowersOfTen[precision]) {
            ++whole;
            fraction = 0;
        }
        if (fraction == 0) {
            *out++ = '0';
            *out++ = '.';
        } else {
            int digits = precision;
            while (fraction % 10 == 0) {
                fraction /= 10;
                --digits;
            }
            char* fractionStart = out;
            out = writeDigitsBackwards(out, fraction);
            for (std::ptrdiff_t zeros = digits - (out - fractionStart); zeros > 0; --zeros) {
                *out++ = '0';
            }
            *out++ = '.';
        }
        out = writeDigitsBackwards(out, whole);
    }
    if (negative) *out++ = '-';
    std::reverse(start, out);
    encoder->cursor = out;
    return 1;
}

// -------------------------------------------------------------------- Values

namespace {

void writeValue(JsonValue value, JsonEncoder* encoder, const char* key, std::uint64_t keyLength);

// Writes exactly `count` spaces after reserving them; nothing once an error
// stands.
inline void writeSpaces(JsonEncoder* encoder, std::uint64_t count) {
    if (encoder->errorMessage || count == 0) return;
    reserve(encoder, count);
    if (encoder->errorMessage) return;
    std::memset(encoder->cursor, ' ', count);
    encoder->cursor += count;
}

// Writes the punctuation `text` (a few bytes) after reserving it.
inline void writePunctuation(JsonEncoder* encoder, const char* text, std::uint64_t length) {
    if (encoder->errorMessage) return;
    reserve(encoder, length);
    if (encoder->errorMessage) return;
    std::memcpy(encoder->cursor, text, length);
    encoder->cursor += length;
}

// The opening bracket is covered by the value's reservation. Once an error
// stands the walk ends at its next step: no further child is asked for (the
// adapter could run arbitrary code, or an endless iterator, for each), but
// endChildren still runs so that the adapter releases what the walk holds.
void writeContainer(JsonValue value, ValueContext* context, JsonEncoder* encoder, bool object) {
    const bool indented = encoder->indent > 0;
    *encoder->cursor++ = object ? '{' : '[';
    if (indented) *encoder->cursor++ = '\n';

    bool first = true;
    while (!encoder->errorMessage && encoder->nextChild(value, context) != 0) {
        if (!first) writePunctuation(encoder, ",\n", indented ? 2 : 1);
        first = false;
        JsonValue child = encoder->childValue(value, context);
        const char* name = nullptr;
        std::uint64_t nameLength = 0;
        if (object) {
            name = encoder->childName(value, context, &nameLength);
            if (!name) nameLength = 0;
        }
        ++encoder->depth;
        if (indented) writeSpaces(encoder, indentWidth(encoder, encoder->depth));
        writeValue(child, encoder, name, nameLength);
    }
    encoder->endChildren(value, context);

    if (indented) {
        writePunctuation(encoder, "\n", 1);
        writeSpaces(encoder, indentWidth(encoder, encoder->depth));
    }
    writePunctuation(encoder, object ? "}" : "]", 1);
}

void writeString(JsonValue value, ValueContext* context, JsonEncoder* encoder) {
    std::uint64_t length = 0;
    const char* text = encoder->stringOf(value, context, &length);
    if (!text) {
        setError(encoder, msgNoUtf8, value);
        return;
    }
    // The opening quote is within the value's reservation.
    *encoder->cursor++ = '"';
    if (!writeEscaped(value, encoder, text, length)) return;
    reserve(encoder, 1);
    if (encoder->errorMessage) return;
    *encoder->cursor++ = '"';
}

// Writes one value and everything inside it. Every way out lowers depth by
// one: the container that raised it finds it unchanged after the child.
// Callbacks for the value: none when it stops before classify; otherwise
// classify, its getter or walk, and finishValue last unless it is Invalid.
void writeValue(JsonValue value, JsonEncoder* encoder, const char* key, std::uint64_t keyLength) {
    if (encoder->depth > encoder->maxDepth) {
        // The first message stands.
        if (!encoder->errorMessage) setError(encoder, msgMaxDepth, value);
        --encoder->depth;
        return;
    }
    // No growth is attempted once an error stands, so a failed growth
    // cannot replace an earlier message. The key is escaped piece by piece
    // after its opening quote; the value's room is reserved after it.
    if (key) {
        if (!encoder->errorMessage) reserve(encoder, 1);
        if (encoder->errorMessage) {
            --encoder->depth;
            return;
        }
        *encoder->cursor++ = '"';
        if (!writeEscaped(value, encoder, key, keyLength)) {
            --encoder->depth;
            return;
        }
    }
    if (!encoder->errorMessage) reserve(encoder, valueRoom);
    if (encoder->errorMessage) {
        --encoder->depth;
        return;
    }
    if (key) {
        encoder->cursor[0] = '"';
        encoder->cursor[1] = ':';
        encoder->cursor += 2;
    }

    // Cleared so that an adapter that sets nothing yields Invalid rather
    // than an indeterminate type.
    ValueContext context{JsonType::Invalid, nullptr, encoder->userData};
    encoder->classify(value, &context, encoder);

    // At least 255 reserved bytes are left here for any scalar text.
    char* out = encoder->cursor;
    switch (context.type) {
    case JsonType::Null:
        std::memcpy(out, "null", 4);
        encoder->cursor = out + 4;
        break;
    case JsonType::True:
        std::memcpy(out, "true", 4);
        encoder->cursor = out + 4;
        break;
    case JsonType::False:
        std::memcpy(out, "false", 5);
        encoder->cursor = out + 5;
        break;
    case JsonType::Int:
        encoder->cursor =
            writeSigned<std::int32_t, std::uint32_t>(out, encoder->int32Of(value, &context));
        break;
    case JsonType::Long:
        encoder->cursor =
            writeSigned<std::int64_t, std::uint64_t>(out, encoder->int64Of(value, &context));
        break;
    case JsonType::UnsignedLong:
        encoder->cursor = writeUnsigned(out, encoder->uint64Of(value, &context));
        break;
    case JsonType::Double:
        writeDouble(value, encoder, encoder->doubleOf(value, &context));
        break;
    case JsonType::Utf8:
        writeString(value, &context, encoder);
        break;
    case JsonType::Array:
        writeContainer(value, &context, encoder, false);
        break;
    case JsonType::Object:
        writeContainer(value, &context, encoder, true);
        break;
    case JsonType::Invalid:
        // Not an error for the engine; the adapter has nothing to finish.
        --encoder->depth;
        return;
    default:
        // A code outside JsonType: nothing written, but the adapter's
        // state is still released.
        break;
    }
    encoder->finishValue(value, &context);
    --encoder->depth;
}

}  // namespace

// --------------------------------------------------------------------- Entry

// Writes the root into the caller's area, or into an own block when there is
// none. An area of length 0 counts as none: doubling could never grow it.
char* encodeToBuffer(JsonValue root, JsonEncoder* encoder, char* buffer, std::size_t length) {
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

    writeValue(root, encoder, nullptr, 0);

    // Text that fills the area to its last byte leaves no room for the NUL.
    if (!encoder->errorMessage && encoder->cursor == encoder->bufferEnd) growBuffer(encoder, 1);
    if (encoder->errorMessage) return nullptr;
    *encoder->cursor++ = '\0';
    return encoder->bufferBegin;
}
