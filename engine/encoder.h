// Encoder engine over a record of adapter callbacks: a value tree to JSON
// text through the JsonEncoder's functions, written by the emitter
// (emitter.h). The engine's own tests, fuzz targets and benchmarks drive it
// with fakes of their own; the Python module drives the emitter directly.
// It includes no interpreter header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "json_type.h"

// One per value being written, on the engine's stack.
struct ValueContext {
    JsonType type;   // set by classify
    void* state;     // set by classify, owned by the adapter, released by finishValue
    void* userData;  // copied from the encoder's userData before classify
};

struct JsonEncoder {
    // Adapter callbacks.
    void (*classify)(JsonValue value, ValueContext* context, JsonEncoder* encoder);
    void (*finishValue)(JsonValue value, ValueContext* context);
    const char* (*stringOf)(JsonValue value, ValueContext* context, std::uint64_t* outLength);
    std::int64_t (*int64Of)(JsonValue value, ValueContext* context);
    std::uint64_t (*uint64Of)(JsonValue value, ValueContext* context);
    std::int32_t (*int32Of)(JsonValue value, ValueContext* context);
    double (*doubleOf)(JsonValue value, ValueContext* context);
    int (*nextChild)(JsonValue value, ValueContext* context);
    void (*endChildren)(JsonValue value, ValueContext* context);
    JsonValue (*childValue)(JsonValue value, ValueContext* context);
    const char* (*childName)(JsonValue value, ValueContext* context, std::uint64_t* outLength);

    // Allocator; null fields mean malloc, realloc and free.
    void* (*allocBlock)(std::size_t size);
    void* (*reallocBlock)(void* block, std::size_t size);
    void (*freeBlock)(void* block);

    // Options.
    std::int32_t maxDepth;         // below 1 becomes 1024
    std::int32_t doublePrecision;  // outside 0..15 becomes 15
    std::int32_t ensureAscii;
    std::int32_t encodeHtmlChars;
    std::int32_t escapeForwardSlashes;
    std::int32_t sortKeys;  // read by the adapter, not by the engine
    std::int32_t indent;    // 0 or less: compact
    std::int32_t exactFloats;  // the shortest text that reads back as the same double
    void* userData;
    // A guess at the whole text's size, from earlier texts; 0 for none.
    std::uint64_t sizeHint;

    // Outputs, owned by the engine during the call.
    const char* errorMessage;
    JsonValue errorValue;  // the value being written when the error was recorded; null for a failed growth
    char* bufferBegin;
    char* cursor;
    char* bufferEnd;
    std::int32_t ownsBuffer;  // 1 when bufferBegin is a block of the engine's
    std::int32_t depth;       // containers around the value being classified
};

// Writes `root` as JSON text, first into the caller's `buffer` of `length`
// bytes (or into an own block when `buffer` is null or `length` 0). Returns
// bufferBegin, pointing to NUL-terminated text (cursor is past the NUL), or
// null on failure. Whatever the outcome, when ownsBuffer is set the caller
// releases bufferBegin with freeBlock.
char* encodeToBuffer(JsonValue root, JsonEncoder* encoder, char* buffer, std::size_t length);

// The escapers on their own, for tests: write the escaped bytes of
// [begin, end) at the cursor, without quotes; the caller has reserved
// 6 * (end - begin) + 16 bytes. escapeAscii returns zero after recording an
// error, with `value` as errorValue; escapeVerbatim cannot fail.
int escapeVerbatim(JsonEncoder* encoder, const char* begin, const char* end);
int escapeAscii(JsonValue value, JsonEncoder* encoder, const char* begin, const char* end);

// Writes `number` at the cursor (the caller has reserved 40 bytes) in the
// encoder's precision; returns 0 after recording an error for an infinity or
// NaN.
int writeDouble(JsonValue value, JsonEncoder* encoder, double number);
