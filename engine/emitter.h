// The emitter: JSON text written one way, value by value, into a growing
// buffer, in the manner of a streaming writer:
//
//   beginObject()  key(name) value ... key(name) value  endObject()
//   beginArray()   element() value ... element() value  endArray()
//
// where a value is one of string, integer, number, boolean, null, nothing
// or a whole container. Every call returns whether to go on: false once
// anything failed, the first message kept (fail), and the caller then
// stops at once. The depth of nesting and its limit are kept here alone:
// key and element refuse a value deeper than the limit before anything of
// it is written.
//
// Every value, the root too, is announced by element() (the root and the
// elements of arrays) or key() (the members of objects). Room rule: those
// leave at least valueRoom free bytes, so the scalars store without a
// test; strings and the closing brackets reserve their own.
//
// Each value is followed by its separator (a comma, and a newline when
// indented); the closing bracket and finish() take back the last one.
//
// Instantiated per output form (ASCII, UTF-8, or code units kept at their
// width) and layout (compact or indented): the few choices that change the
// hot loops. The slash and HTML escapes are a table chosen before the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "escape.h"
#include "numbers.h"
#include "text.h"

namespace emit {

// What the text is made of.
enum class Form : std::uint8_t {
    ascii,  // every non-ASCII character as \u escapes
    utf8,   // UTF-8 as it comes, code units made UTF-8
    units,  // Latin-1 units as bytes, wider units kept at their width as runs (WideRuns)
};

// ------------------------------------------------------------------ Messages

inline constexpr const char* msgNoMemory = "Could not reserve memory block";
inline constexpr const char* msgMaxDepth = "Maximum recursion level reached";
inline constexpr const char* msgNoUtf8 = "utf-8 encoding error";

// -------------------------------------------------------------------- Buffer

// Allocation functions; the emitter's buffer and its runs each take one.
struct Allocator {
    void* (*alloc)(std::size_t size);
    void* (*realloc)(void* block, std::size_t size);
    void (*free)(void* block);
};

// The text so far. `begin` is the caller's area (owns false) until the
// first growth, then a block of the allocator's, which the caller releases
// whatever the outcome.
struct Output {
    char* begin = nullptr;
    char* cursor = nullptr;
    char* end = nullptr;
    bool owns = false;
    Allocator allocator{};
    // A guess at the whole text's size, from earlier texts; 0 for none.
    // Growth goes straight to it once the text has come within a quarter
    // of it, so a good guess spares the last doublings and a bad one costs
    // at most four times the text.
    std::uint64_t sizeHint = 0;
};

inline constexpr std::uint64_t firstBlockSize = 32768;

// Makes the free space at least `needed` bytes; false when it cannot be
// had, the buffer then as it was. Out of line: emitter.cpp.
bool grow(Output& out, std::uint64_t needed);

// -------------------------------------------------------------- Wide runs

// Where the text of the units form holds something other than bytes of
// single-byte characters, in the order written: runs of two- or four-byte
// code units, and runs of UTF-8 bytes (from a text handed over as UTF-8
// that was not ASCII). Kept as a stream of small numbers, so that a run
// costs a few bytes however short it is.
class WideRuns {
public:
    enum Kind : unsigned { utf8 = 1, ucs2 = 2, ucs4 = 3 };
    struct Run {
        std::uint64_t offset;  // in bytes from the start of the text
        std::uint64_t count;   // in units
        Kind kind;
    };

    explicit WideRuns(Allocator allocator) : allocator_(allocator) {}
    WideRuns(const WideRuns&) = delete;
    WideRuns& operator=(const WideRuns&) = delete;
    ~WideRuns() {
        if (bytes_) allocator_.free(bytes_);
    }

    // False when the record cannot grow.
    bool add(std::uint64_t offset, std::uint64_t count, Kind kind);

    bool empty() const { return size_ == 0; }
    std::size_t count() const { return count_; }
    bool hasUtf8() const { return hasUtf8_; }
    // The widest unit of any run: 2 or 4, 0 when there is none.
    unsigned widest() const { return widest_; }
    // Units beyond the bytes: a text of `length` bytes holds
    // length - extraBytes() units.
    std::uint64_t extraBytes() const { return extraBytes_; }

    // Calls f(run) for each run in order.
    template <class F>
    void forEach(F f) const {
        std::size_t at = 0;
        std::uint64_t offset = 0;
        while (at < size_) {
            const std::uint64_t gap = read(at);
            const std::uint64_t code = read(at);
            const Run run{offset + gap, code >> 2, static_cast<Kind>(code & 3)};
            f(run);
            offset = run.offset + run.count * unitSize(run.kind);
        }
    }

    static unsigned unitSize(Kind kind) { return kind == ucs4 ? 4 : kind == ucs2 ? 2 : 1; }

private:
    std::uint64_t read(std::size_t& at) const {
        std::uint64_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            const std::uint8_t b = bytes_[at++];
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (b < 0x80) return v;
        }
    }

    Allocator allocator_;
    std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::uint64_t lastEnd_ = 0;
    std::uint64_t extraBytes_ = 0;
    std::size_t count_ = 0;
    unsigned widest_ = 0;
    bool hasUtf8_ = false;
};

// The text of the units form with runs but no UTF-8 run, as code units of
// Unit (at least as wide as the widest run) at `out`, which has room for
// length - runs.extraBytes() of them: the bytes outside the runs are single
// characters, the runs' units are characters at their width.
template <typename Unit>
void joinUnits(const char* text, std::uint64_t length, const WideRuns& runs, Unit* out);

// The same in place: `text` holds the `length` bytes, and the block it is in
// has room for the units from `out` on, where out is at or after text. It
// works from the end, so that no byte is overwritten before it is read: a
// text's units are never fewer bytes than the text they come from.
// `scratch` has room for runs.count() runs.
template <typename Unit>
void joinUnitsInPlace(const char* text, std::uint64_t length, const WideRuns& runs, Unit* out,
                      WideRuns::Run* scratch);

// The same text as UTF-8 at `out`, which has room for 2 * length bytes:
// the bytes outside the runs are Latin-1 characters, the UTF-8 runs are
// copied. Returns the end.
char* joinUtf8(const char* text, std::uint64_t length, const WideRuns& runs, char* out);

// ------------------------------------------------------------------ Emitter

struct Settings {
    std::int32_t maxDepth = 1024;       // below 1 becomes 1024
    std::int32_t doublePrecision = 10;  // outside 0..15 becomes 15
    std::int32_t indent = 0;            // spaces per level when indented
    bool exactFloats = false;           // the shortest text that reads back the same
    bool escapeSlash = false;
    bool escapeHtml = false;
};

// Written for each value of the chosen form when the text is done: the
// emitter reports what it met, so its caller knows how to make the result.
struct TextFacts {
    bool latin1 = false;  // a byte from 0x80 up outside the runs (units form)
    // UTF-8 text from 0x80 up was copied as it came: in the ASCII form, any;
    // in the UTF-8 form, only text that went through the escaper (a short
    // clean string or wide units made UTF-8 are not reported there, and the
    // record walk, the one user of that form, does not read it).
    bool utf8 = false;
};

template <Form form, bool indented>
class Emitter {
public:
    // Reserved before every value (see the room rule): any scalar, its
    // separator, a bracket and its newline, or a short clean string.
    static constexpr std::uint64_t valueRoom = 160;
    static constexpr bool compact = !indented;

    Emitter(const Settings& settings, Output& output, WideRuns* runs)
        : cursor_(output.cursor), opened_(output.cursor), roomEnd_(output.end), output_(output), runs_(runs),
          set_(escape::setFor(settings.escapeSlash, settings.escapeHtml)),
          maxDepth_(settings.maxDepth < 1 ? 1024 : settings.maxDepth),
          precision_(static_cast<std::uint32_t>(settings.doublePrecision) > 15 ? 15 : settings.doublePrecision),
          indent_(settings.indent > 0 ? static_cast<std::uint32_t>(settings.indent) : 0),
          exactFloats_(settings.exactFloats) {}
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;
    // The cursor goes back to the output, so its owner sees the text and
    // the block in use whatever the outcome.
    ~Emitter() { output_.cursor = cursor_; }

    // ------------------------------------------------------ State

    bool failed() const { return message_ != nullptr; }
    const char* message() const { return message_; }
    // A text failed for a code unit with no UTF-8 form (a surrogate): the
    // caller may have an error of its own to give for it.
    bool refusedText() const { return refused_; }
    // Open containers around the value about to be written.
    std::int32_t depth() const { return depth_; }
    const TextFacts& facts() const { return facts_; }

    // Records `message` unless one stands; false, so that `return
    // fail(...)` stops the caller.
    bool fail(const char* message) {
        if (!message_) message_ = message;
        return false;
    }

    // Ends the text: the root's separator is taken back and a NUL put in its
    // place. False when anything failed. The text is then output.begin up
    // to output.cursor, the NUL not counted.
    bool finish() {
        if (message_) return false;
        cursor_ -= separatorLength;
        *cursor_ = '\0';
        output_.cursor = cursor_;
        return true;
    }

    // ------------------------------------------------------ Structure

    // The separator and, indented, the start of the next element's line;
    // false for an element deeper than the limit.
    [[gnu::always_inline]] bool element() {
        if constexpr (indented) {
            const std::uint64_t spaces = childSpaces_;
            if (!reserve(spaces + spaceSlack + valueRoom)) return false;
            cursor_ = putSpaces(cursor_, spaces);
        } else {
            if (!reserve(valueRoom)) return false;
        }
        return true;
    }

    // The line start, the key in quotes and the colon of the next member;
    // false for a value deeper than the limit (nothing is written then) or
    // a key that cannot be written.
    [[gnu::always_inline]] bool key(const TextView& name) {
        const std::uint64_t spaces = indented ? childSpaces_ : 0;
        if (__builtin_expect(isBytes(name.units) && name.length <= escape::wholeKeyLimit, 1)) {
            // The usual key: one reservation covers its worst case and the
            // value after it.
            if (!reserve(spaces + spaceSlack + 4 + 6 * name.length + valueRoom)) return false;
            char* out = indented ? putSpaces(cursor_, spaces) : cursor_;
            *out++ = '"';
            const auto* p = static_cast<const unsigned char*>(name.data);
            const std::size_t n = static_cast<std::size_t>(name.length);
            if (__builtin_expect(!set_.extras && escape::copyIfClean<cleanAscii, false>(out, p, n, set_), 1)) {
                out += n;
                text::store16(out, colon);
                cursor_ = out + 2;
                return true;
            }
            cursor_ = out;
            return keyRest(name);
        }
        return longKey(name, spaces);
    }

    [[gnu::always_inline]] bool beginArray() { return open('['); }
    [[gnu::always_inline]] bool beginObject() { return open('{'); }
    [[gnu::always_inline]] bool endArray() { return close(']'); }
    [[gnu::always_inline]] bool endObject() { return close('}'); }

    // ------------------------------------------------------ Scalars

    [[gnu::always_inline]] bool null() { return word(text::quadOf("null"), 4); }
    [[gnu::always_inline]] bool boolean(bool value) {
        if (value) return word(text::quadOf("true"), 4);
        char* out = cursor_;
        std::memcpy(out, "false", 5);
        return separate(out + 5);
    }
    [[gnu::always_inline]] bool integer(std::int64_t value) { return separate(numbers::writeSigned(cursor_, value)); }

    // Compact form: elements of an array from items[0] on that `read` gives
    // as 64-bit ints, each as element() and integer() write it. Returns how
    // many it wrote: it stops at the first item that `read` refuses, and
    // where the room runs out (or the depth is past its limit), for the
    // caller to go on with that item the usual way. The cursor stays in a
    // register here, where the text's stores would have the compiler keep
    // it in memory from one element to the next.
    template <class Item, class Read>
    [[gnu::always_inline]] std::size_t integerElements(const Item* items, std::size_t count, Read read) {
        static_assert(!indented, "indented elements each start a line");
        char* out = cursor_;
        const char* const roomEnd = roomEnd_;
        std::size_t i = 0;
        for (; i < count && roomEnd - out >= static_cast<std::ptrdiff_t>(valueRoom); ++i) {
            std::int64_t number;
            if (!read(items[i], number)) break;
            out = numbers::writeSigned(out, number);
            *out++ = ',';
        }
        cursor_ = out;
        return i;
    }
    [[gnu::always_inline]] bool integer(std::uint64_t value) {
        return separate(numbers::writeUnsigned(cursor_, value));
    }
    [[gnu::always_inline]] bool number(double value) {
        static_assert(numbers::fixedDoubleRoom + separatorLength <= valueRoom, "a double fits the value's room");
        static_assert(exact::exactDoubleRoom + separatorLength <= valueRoom, "its shortest text too");
        if (exactFloats_) return exactNumber(value);
        if (__builtin_expect(!numbers::fixedForm(value), 0)) return unusualNumber(value);
        return separate(numbers::writeFixedDouble(cursor_, value, precision_));
    }
    // A value of nothing at all, where one was asked for and none could be
    // given: its separator alone, which leaves an empty place in the text.
    bool nothing() { return separate(cursor_); }

    // A container without values, as beginArray and endArray write it.
    [[gnu::always_inline]] bool emptyArray() { return empty('[', ']'); }
    [[gnu::always_inline]] bool emptyObject() { return empty('{', '}'); }

    // A string in quotes. A short clean UTF-8 text is within the value's
    // room and copied whole; any other is escaped piece by piece.
    [[gnu::always_inline]] bool string(const TextView& value) {
        static_assert(1 + escape::wholeStringLimit + 1 + separatorLength <= valueRoom, "a whole text fits");
        char* out = cursor_;
        if (isBytes(value.units) && value.length <= escape::wholeStringLimit && !set_.extras) {
            const auto* p = static_cast<const unsigned char*>(value.data);
            const std::size_t n = static_cast<std::size_t>(value.length);
            if (escape::copyIfClean<cleanAscii, false>(out + 1, p, n, set_)) {
                out[0] = '"';
                out[n + 1] = '"';
                return separate(out + n + 2);
            }
        }
        return longString(value);
    }

private:
    // ASCII and units forms copy whole only what is ASCII: in the units
    // form a UTF-8 byte from 0x80 up needs a run of its own.
    static constexpr bool cleanAscii = form != Form::utf8;
    static constexpr std::uint64_t separatorLength = indented ? 2 : 1;
    // A key's closing quote and colon.
    static constexpr std::uint16_t colon = static_cast<std::uint16_t>(text::quadOf("\":\0\0"));
    // What putSpaces may store beyond its spaces.
    static constexpr std::uint64_t spaceSlack = 16;
    // Strings and keys are escaped in pieces of this many input units, each
    // with its own reservation, so that a long text needs room in
    // proportion to what it becomes rather than six bytes per unit up front.
    static constexpr std::uint64_t escapePiece = 1 << 16;
    // A piece ends at the first character boundary at or after its nominal
    // end, so a UTF-8 piece may read up to three bytes of a sequence beyond.
    static constexpr std::uint64_t longestSequenceTail = 3;

    // Room for `needed` more bytes; false when the buffer could not grow,
    // or when the values of an open container would be deeper than the
    // limit (see roomEnd_). One compare when the room is there.
    [[gnu::always_inline]] bool reserve(std::uint64_t needed) {
        if (__builtin_expect(roomEnd_ - cursor_ >= static_cast<std::ptrdiff_t>(needed), 1)) return true;
        return growFor(needed);
    }

    [[gnu::noinline]] bool growFor(std::uint64_t needed) {
        if (depth_ > maxDepth_) return fail(emit::msgMaxDepth);
        // No growth once an error stands, so that a failed growth cannot
        // replace an earlier message.
        if (message_) return false;
        output_.cursor = cursor_;
        // The last opening bracket's place moves with the text.
        const std::ptrdiff_t opened = opened_ - output_.begin;
        if (!grow(output_, needed)) return fail(emit::msgNoMemory);
        cursor_ = output_.cursor;
        opened_ = output_.begin + opened;
        roomEnd_ = output_.end;
        return true;
    }

    // The separator after a value that ends at `out`, within the value's
    // room.
    [[gnu::always_inline]] bool separate(char* out) {
        if constexpr (indented) {
            text::store16(out, static_cast<std::uint16_t>(text::quadOf(",\n\0\0")));
        } else {
            *out = ',';
        }
        cursor_ = out + separatorLength;
        return true;
    }

    [[gnu::always_inline]] bool word(std::uint32_t quad, unsigned length) {
        char* out = cursor_;
        text::store32(out, quad);
        return separate(out + length);
    }

    // `spaces` spaces at out, where that many and spaceSlack more are
    // reserved: up to 16 in one store, more sixteen at a time, a long run by
    // memset.
    [[gnu::always_inline]] static char* putSpaces(char* out, std::uint64_t spaces) {
        constexpr text::Block blanks = {text::quadOf("    "), text::quadOf("    "), text::quadOf("    "),
                                        text::quadOf("    ")};
        *reinterpret_cast<text::Block*>(out) = blanks;
        if (__builtin_expect(spaces > 16, 0)) {
            if (spaces > 256) {
                std::memset(out, ' ', spaces);
            } else {
                for (std::uint64_t i = 16; i < spaces; i += 16) *reinterpret_cast<text::Block*>(out + i) = blanks;
            }
        }
        return out + spaces;
    }

    [[gnu::always_inline]] bool open(char bracket) {
        char* out = cursor_;
        if constexpr (indented) {
            text::store16(out, static_cast<std::uint16_t>(static_cast<unsigned char>(bracket) | '\n' << 8));
            cursor_ = out + 2;
            childSpaces_ += indent_;
        } else {
            *out = bracket;
            cursor_ = out + 1;
        }
        opened_ = cursor_;
        // Values inside a container opened beyond the limit are refused by
        // reserve, so that key and element need no test of their own.
        if (__builtin_expect(++depth_ > maxDepth_, 0)) roomEnd_ = output_.begin;
        return true;
    }

    bool exactNumber(double value) {
        const char* message = nullptr;
        char* out = numbers::writeExactNumber(cursor_, value, &message);
        if (out == nullptr) return fail(message);
        return separate(out);
    }

    [[gnu::noinline]] bool unusualNumber(double value) {
        const char* message = nullptr;
        char* out = numbers::writeUnusualDouble(cursor_, value, precision_, &message);
        if (out == nullptr) return fail(message);
        return separate(out);
    }

    [[gnu::always_inline]] bool empty(char opening, char closing) {
        char* out = cursor_;
        if constexpr (indented) {
            // Both brackets' lines: the spaces are those of the container's
            // own depth.
            const std::uint64_t spaces = childSpaces_;
            if (__builtin_expect(spaces + spaceSlack + 6 > valueRoom, 0)) {
                if (!reserve(spaces + spaceSlack + 6)) return false;
                out = cursor_;
            }
            text::store32(out, static_cast<std::uint32_t>(static_cast<unsigned char>(opening)) | '\n' << 8 |
                                   '\n' << 16);
            out = putSpaces(out + 3, spaces);
            *out = closing;
            return separate(out + 1);
        } else {
            text::store16(out, static_cast<std::uint16_t>(static_cast<unsigned char>(opening) |
                                                          static_cast<unsigned char>(closing) << 8));
            return separate(out + 2);
        }
    }

    // The closing bracket takes back the last child's separator; an empty
    // container keeps its opening bracket's newline, so that it has two. A
    // container is empty when nothing was written since the last opening
    // bracket: had anything been, a container opened since would have left
    // the cursor further on.
    [[gnu::always_inline]] bool close(char bracket) {
        if (__builtin_expect(depth_-- > maxDepth_, 0)) roomEnd_ = output_.end;
        if constexpr (indented) {
            childSpaces_ -= indent_;
            const std::uint64_t spaces = childSpaces_;
            if (!reserve(spaces + spaceSlack + 4)) return false;
            char* out = cursor_;
            out -= out != opened_ ? 2 : 0;
            *out = '\n';
            out = putSpaces(out + 1, spaces);
            *out = bracket;
            return separate(out + 1);
        } else {
            if (!reserve(2)) return false;
            char* out = cursor_;
            out -= out != opened_;
            *out = bracket;
            return separate(out + 1);
        }
    }

    // A key that is long or not UTF-8: its quote, then the rest.
    [[gnu::noinline]] bool longKey(const TextView& name, std::uint64_t spaces) {
        if (!reserve(spaces + spaceSlack + 1)) return false;
        char* out = indented ? putSpaces(cursor_, spaces) : cursor_;
        *out = '"';
        cursor_ = out + 1;
        return keyRest(name);
    }

    // The escaped text of a key in pieces after its opening quote, then the
    // colon and the value's room.
    [[gnu::noinline]] bool keyRest(const TextView& name) {
        if (!writeText(name)) return false;
        if (!reserve(2 + valueRoom)) return false;
        text::store16(cursor_, colon);
        cursor_ += 2;
        return true;
    }

    [[gnu::noinline]] bool longString(const TextView& value) {
        if (!reserve(1)) return false;
        *cursor_++ = '"';
        if (!writeText(value)) return false;
        if (!reserve(1 + separatorLength)) return false;
        char* out = cursor_;
        *out = '"';
        return separate(out + 1);
    }

    // Writes the escaped text at the cursor, without quotes, piece by
    // piece, reserving room for each; false when it failed.
    bool writeText(const TextView& t) {
        switch (t.units) {
        case TextUnits::latin1:
            return writeUnits(static_cast<const std::uint8_t*>(t.data), t.length);
        case TextUnits::ucs2:
            return writeUnits(static_cast<const std::uint16_t*>(t.data), t.length);
        case TextUnits::ucs4:
            return writeUnits(static_cast<const std::uint32_t*>(t.data), t.length);
        case TextUnits::ascii:
        case TextUnits::utf8:
            break;
        }
        const auto* p = static_cast<const unsigned char*>(t.data);
        return escapeUtf8Text(p, p + t.length, t.units == TextUnits::ascii);
    }

    // `known`: every byte is below 0x80, so none needs looking for.
    bool escapeUtf8Text(const unsigned char* p, const unsigned char* end, bool known) {
        constexpr bool ascii = form == Form::ascii;
        bool high = false;
        if (form != Form::ascii && !known) {
            // Bytes from 0x80 up are copied as they come, which the caller
            // is told of; in the units form they become a run, to be made
            // units with the whole text.
            for (const unsigned char* q = p; q < end; ++q) high |= *q >= 0x80;
        }
        if (static_cast<std::uint64_t>(end - p) > escapePiece &&
            !reserve(static_cast<std::uint64_t>(end - p) + escape::blockSlack)) {
            return false;
        }
        const std::uint64_t start = static_cast<std::uint64_t>(cursor_ - output_.begin);
        const unsigned char* const begin = p;
        while (p < end) {
            const std::uint64_t left = static_cast<std::uint64_t>(end - p);
            const std::uint64_t piece = left < escapePiece ? left : escapePiece;
            const std::uint64_t read = piece + longestSequenceTail < left ? piece + longestSequenceTail : left;
            if (!reserve(6 * read + escape::blockSlack)) return false;
            const char* message = nullptr;
            p = set_.extras ? escape::escapeUtf8<ascii, true>(set_, p, p + piece, end, cursor_, &message)
                            : escape::escapeUtf8<ascii, false>(set_, p, p + piece, end, cursor_, &message);
            if (!p) return fail(message);
        }
        if constexpr (form == Form::ascii) {
            // Stray continuation bytes and 0xFE, 0xFF are copied too.
            if (!known) {
                for (const unsigned char* q = begin; q < end && !facts_.utf8; ++q) facts_.utf8 = *q >= 0x80;
            }
        } else if constexpr (form == Form::utf8) {
            facts_.utf8 |= high;
        } else {
            if (high) {
                const std::uint64_t bytes = static_cast<std::uint64_t>(cursor_ - output_.begin) - start;
                if (!runs_->add(start, bytes, WideRuns::utf8)) return fail(emit::msgNoMemory);
            }
        }
        return true;
    }

    template <typename Unit>
    bool writeUnits(const Unit* p, std::uint64_t length) {
        const Unit* const end = p + length;
        // A long text takes at least one byte a unit (its own width, kept as
        // a run): that much at once, so that the buffer grows to it in one
        // step rather than doubling, and copying, piece by piece.
        constexpr std::uint64_t least = form == Form::units ? sizeof(Unit) : 1;
        if (length > escapePiece && !reserve(least * length + escape::blockSlack)) return false;
        if constexpr (form == Form::units && sizeof(Unit) > 1) {
            // Kept at its width, as a run of units.
            const std::uint64_t start = static_cast<std::uint64_t>(cursor_ - output_.begin);
            while (p < end) {
                const std::uint64_t left = static_cast<std::uint64_t>(end - p);
                const std::uint64_t piece = left < escapePiece ? left : escapePiece;
                if (!reserve(6 * sizeof(Unit) * piece + escape::blockSlack)) return false;
                p = set_.extras ? escape::copyWideUnits<Unit, true>(set_, p, p + piece, cursor_)
                                : escape::copyWideUnits<Unit, false>(set_, p, p + piece, cursor_);
                if (!p) return refuse();
            }
            const std::uint64_t bytes = static_cast<std::uint64_t>(cursor_ - output_.begin) - start;
            if (!runs_->add(start, bytes / sizeof(Unit), sizeof(Unit) == 2 ? WideRuns::ucs2 : WideRuns::ucs4)) {
                return fail(emit::msgNoMemory);
            }
            return true;
        } else if constexpr (form == Form::units) {
            // Latin-1 is its own bytes.
            facts_.latin1 = true;
            while (p < end) {
                const std::uint64_t left = static_cast<std::uint64_t>(end - p);
                const std::uint64_t piece = left < escapePiece ? left : escapePiece;
                if (!reserve(6 * piece + escape::blockSlack)) return false;
                const char* message = nullptr;
                p = set_.extras ? escape::escapeUtf8<false, true>(set_, p, p + piece, p + piece, cursor_, &message)
                                : escape::escapeUtf8<false, false>(set_, p, p + piece, p + piece, cursor_, &message);
            }
            return true;
        } else {
            constexpr bool ascii = form == Form::ascii;
            constexpr std::uint64_t room = escape::unitRoom<Unit, ascii>;
            while (p < end) {
                const std::uint64_t left = static_cast<std::uint64_t>(end - p);
                const std::uint64_t piece = left < escapePiece ? left : escapePiece;
                if (!reserve(room * piece + escape::blockSlack)) return false;
                p = set_.extras ? escape::escapeUnits<Unit, ascii, true>(set_, p, p + piece, cursor_)
                                : escape::escapeUnits<Unit, ascii, false>(set_, p, p + piece, cursor_);
                if (!p) return refuse();
            }
            return true;
        }
    }

    bool refuse() {
        refused_ = true;
        return fail(emit::msgNoUtf8);
    }

    char* cursor_;
    // Where the text after the last opening bracket begins.
    char* opened_;
    // The end of the room that reserve may hand out: the buffer's end, or
    // its start while the values of the innermost open container would be
    // deeper than the limit.
    char* roomEnd_;
    Output& output_;
    WideRuns* runs_;
    const escape::Set set_;
    const char* message_ = nullptr;
    std::int32_t depth_ = 0;
    const std::int32_t maxDepth_;
    const std::int32_t precision_;
    const std::uint32_t indent_;
    // Indented, the spaces before a child's line in the container being
    // written, (its depth + 1) × indent, kept as containers open and close.
    std::uint64_t childSpaces_ = 0;
    const bool exactFloats_;
    bool refused_ = false;
    TextFacts facts_;
};

}  // namespace emit
