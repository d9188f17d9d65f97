// The kind of a value, shared by the decoder and the encoder engines.
#pragma once

#include <cstdint>

enum class JsonType : std::int32_t {
    Null = 0,
    True = 1,
    False = 2,
    Int = 3,           // signed 32-bit integer
    Long = 4,          // signed 64-bit integer
    UnsignedLong = 5,  // unsigned 64-bit integer
    Double = 6,
    Utf8 = 7,          // a string
    Array = 8,
    Object = 9,
    Invalid = 10,
};

// Values are opaque, pointer-sized handles chosen by the front; the engines
// never look inside one. A null value means failure.
using JsonValue = void*;
