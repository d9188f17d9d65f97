// Decoder engine: JSON text to a value tree through builder callbacks.
//
// The engine knows nothing of the host: every value it completes is made by a
// callback of the front, and every failure is reported as one of the engine's
// fixed message texts. It includes no interpreter header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "json_type.h"

// Filled by the front, passed by pointer to decodeDocument. Callbacks 1 to 13
// receive userData first; the allocator callbacks do not.
struct JsonDecoder {
    // A string made from the code points in [begin, end). The range is only
    // valid during the call; it may contain code point 0.
    JsonValue (*makeString)(void* userData, const std::uint32_t* begin, const std::uint32_t* end);
    // Optional (may be null): a string of `length` plain ASCII bytes (0x01 to
    // 0x7F, no escape) taken straight from the text, each byte one code
    // point. Must give what makeString gives for the same code points; when
    // null, such strings go to makeString like any other.
    JsonValue (*makeAsciiString)(void* userData, const char* begin, std::size_t length);
    // Optional (may be null): a string of the 16-bit code points in [begin,
    // end), all below U+10000 (lone surrogate values included). Must give
    // what makeString gives for the same code points; when null, such
    // strings go to makeString. The range is valid only during the call.
    JsonValue (*makeString16)(void* userData, const std::uint16_t* begin, const std::uint16_t* end);
    // Take over key and value (the engine no longer releases them).
    void (*addObjectEntry)(void* userData, JsonValue object, JsonValue key, JsonValue value);
    // Take over value.
    void (*appendArrayItem)(void* userData, JsonValue array, JsonValue value);
    JsonValue (*makeTrue)(void* userData);
    JsonValue (*makeFalse)(void* userData);
    JsonValue (*makeNull)(void* userData);
    JsonValue (*makeObject)(void* userData);
    JsonValue (*makeArray)(void* userData);
    JsonValue (*makeInt32)(void* userData, std::int32_t value);
    JsonValue (*makeInt64)(void* userData, std::int64_t value);
    JsonValue (*makeUInt64)(void* userData, std::uint64_t value);
    JsonValue (*makeDouble)(void* userData, double value);
    // Give up a value the engine made and will not hand on.
    void (*releaseValue)(void* userData, JsonValue value);

    void* (*allocBlock)(std::size_t size);
    void (*freeBlock)(void* block);
    void* (*reallocBlock)(void* block, std::size_t size);  // on null the old block stays valid

    const char* errorMessage;   // out: null on success, else a static message
    const char* errorPosition;  // out: one byte before the cursor at the error
    int preciseFloat;           // in: nonzero converts doubles exactly
    void* userData;             // in: handed to callbacks 1 to 13
};

// Decodes one document. `text` must hold `length` bytes followed by a NUL
// byte at text[length], which the engine reads: literal comparisons, blank
// skipping and number scanning stop at it instead of testing for the end.
//
// Returns the root value (a new value owned by the caller) or null. After an
// engine error errorMessage is set; null with no message means a value
// callback returned null (the front reports its own failure).
//
// A front that can name its builder at compile time calls
// decodeDocumentWith (decoder_impl.h) instead, so that no value costs an
// indirect call.
JsonValue decodeDocument(JsonDecoder* decoder, const char* text, std::uint64_t length);
