// Encoder engine: the entry over the JsonEncoder's record of adapter
// callbacks, the buffer growth, and the pieces declared in encoder.h for
// direct use. The writer itself is value_writer.h, generic over its
// adapter; this file instantiates it over the record. No interpreter
// header is included here.
//
// Reservation sizes are computed with saturating 64-bit arithmetic: a size
// that cannot exist ends in "Could not reserve memory block", never in a
// wrapped, too small reservation.

#include "encoder.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "value_writer.h"

namespace {

// Pointer differences must stay representable.
constexpr std::uint64_t maxCapacity = PTRDIFF_MAX;

inline void growFailed(JsonEncoder* encoder) { writer::setError(encoder, writer::msgNoMemory, nullptr); }

// The adapter made of the JsonEncoder's callbacks: every call goes through
// the record, so the engine's own tests and fuzz targets drive the writer
// with a fake of their own.
struct RecordAdapter {
    using Context = ValueContext;
    JsonEncoder* encoder;

    JsonType classify(JsonValue value, Context& context, const JsonEncoder&) {
        // Cleared so that an adapter that sets nothing yields Invalid
        // rather than an indeterminate type.
        context = ValueContext{JsonType::Invalid, nullptr, encoder->userData};
        encoder->classify(value, &context, encoder);
        return context.type;
    }
    void finish(JsonValue value, Context& context) { encoder->finishValue(value, &context); }
    // Every child goes through the record's walk and classify.
    template <class Writer>
    bool walk(JsonValue, Context&, Writer&) {
        return false;
    }
    bool text(JsonValue value, Context& context, TextView& out) {
        std::uint64_t length = 0;
        const char* bytes = encoder->stringOf(value, &context, &length);
        if (!bytes) return false;
        out = TextView{bytes, length, TextUnits::utf8};
        return true;
    }
    void textRefused(JsonValue) {}  // UTF-8 text has no unit to refuse
    std::int32_t int32Of(JsonValue value, Context& context) { return encoder->int32Of(value, &context); }
    std::int64_t int64Of(JsonValue value, Context& context) { return encoder->int64Of(value, &context); }
    std::uint64_t uint64Of(JsonValue value, Context& context) { return encoder->uint64Of(value, &context); }
    double doubleOf(JsonValue value, Context& context) { return encoder->doubleOf(value, &context); }
    bool next(JsonValue value, Context& context) { return encoder->nextChild(value, &context) != 0; }
    JsonValue child(JsonValue value, Context& context) { return encoder->childValue(value, &context); }
    bool name(JsonValue value, Context& context, TextView& out) {
        std::uint64_t length = 0;
        const char* bytes = encoder->childName(value, &context, &length);
        if (!bytes) return false;
        out = TextView{bytes, length, TextUnits::utf8};
        return true;
    }
    void end(JsonValue value, Context& context) { encoder->endChildren(value, &context); }
};

}  // namespace

namespace {

// The text so far in a block of `capacity` bytes, or null with the buffer
// as it was.
char* resizeBlock(JsonEncoder* encoder, std::uint64_t capacity, std::uint64_t used) {
    if (encoder->ownsBuffer) return static_cast<char*>(encoder->reallocBlock(encoder->bufferBegin, capacity));
    char* block = static_cast<char*>(encoder->allocBlock(capacity));
    if (block && used != 0) std::memcpy(block, encoder->bufferBegin, used);
    return block;
}

}  // namespace

// Out of line: growth is rare and its code would only crowd the writers.
// Doubles from the capacity (not from the bytes used) until capacity +
// needed fits, capped at maxCapacity, or goes to the size hint when that
// is larger and near enough (see sizeHint); a hint that cannot be had
// falls back to doubling. On failure the block in use stays recorded so
// that the caller can release it.
__attribute__((noinline)) void growBuffer(JsonEncoder* encoder, std::uint64_t needed) {
    const std::uint64_t capacity = static_cast<std::uint64_t>(encoder->bufferEnd - encoder->bufferBegin);
    const std::uint64_t used = static_cast<std::uint64_t>(encoder->cursor - encoder->bufferBegin);
    if (capacity > maxCapacity || needed > maxCapacity - capacity) {
        growFailed(encoder);
        return;
    }
    const std::uint64_t target = capacity + needed;
    // An empty area cannot double; it starts from the first block size.
    std::uint64_t newCapacity = capacity != 0 ? capacity : writer::firstBlockSize / 2;
    do {
        newCapacity = newCapacity > maxCapacity / 2 ? maxCapacity : newCapacity * 2;
    } while (newCapacity < target);

    char* block = nullptr;
    const std::uint64_t hint = encoder->sizeHint;
    if (hint > newCapacity && hint / 4 <= capacity && hint <= maxCapacity) {
        block = resizeBlock(encoder, hint, used);
        if (block) newCapacity = hint;
    }
    if (!block) block = resizeBlock(encoder, newCapacity, used);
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

// One whole range through the escaper of this mode and option set.
template <bool ascii>
int escapeWhole(JsonValue value, JsonEncoder* encoder, const char* begin, const char* end) {
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    const bool slash = encoder->escapeForwardSlashes != 0;
    const unsigned char* r;
    if (encoder->encodeHtmlChars != 0) {
        r = slash ? writer::escapeBytes<ascii, true, true>(value, encoder, p, e, e)
                  : writer::escapeBytes<ascii, false, true>(value, encoder, p, e, e);
    } else {
        r = slash ? writer::escapeBytes<ascii, true, false>(value, encoder, p, e, e)
                  : writer::escapeBytes<ascii, false, false>(value, encoder, p, e, e);
    }
    return r != nullptr;
}

}  // namespace

int escapeVerbatim(JsonEncoder* encoder, const char* begin, const char* end) {
    return escapeWhole<false>(nullptr, encoder, begin, end);
}

int escapeAscii(JsonValue value, JsonEncoder* encoder, const char* begin, const char* end) {
    return escapeWhole<true>(value, encoder, begin, end);
}

// ------------------------------------------------------------------- Numbers

// Above 1e16 the "%.15e" form, written with to_chars, which gives the same
// correctly rounded digits but never a locale's decimal comma.
int writer::writeScientific(JsonValue value, JsonEncoder* encoder, double number) {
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

int writeDouble(JsonValue value, JsonEncoder* encoder, double number) {
    if (encoder->exactFloats) return writer::writeExactDoubleValue(value, encoder, number);
    return writer::writeFixedDouble(value, encoder, number);
}

// --------------------------------------------------------------------- Entry

char* encodeToBuffer(JsonValue root, JsonEncoder* encoder, char* buffer, std::size_t length) {
    RecordAdapter adapter{encoder};
    return writer::encodeWith(root, encoder, adapter, buffer, length);
}
