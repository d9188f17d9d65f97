// Python value adapter: the callbacks through which the encoder engine
// classifies Python objects, reads their scalars and walks their children.
// Include after Python.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encoder.h"

// The functions for the JsonEncoder fields of the same roles. Values are
// borrowed PyObject pointers; every per-value record is created by
// classifyValue and released by finishValue (or by classifyValue itself for
// Invalid).
void classifyValue(JsonValue value, ValueContext* context, JsonEncoder* encoder);
void finishValue(JsonValue value, ValueContext* context);
const char* stringOf(JsonValue value, ValueContext* context, std::uint64_t* outLength);
std::int64_t int64Of(JsonValue value, ValueContext* context);
std::uint64_t uint64Of(JsonValue value, ValueContext* context);
std::int32_t int32Of(JsonValue value, ValueContext* context);
double doubleOf(JsonValue value, ValueContext* context);
int nextChild(JsonValue value, ValueContext* context);
void endChildren(JsonValue value, ValueContext* context);
JsonValue childValue(JsonValue value, ValueContext* context);
const char* childName(JsonValue value, ValueContext* context, std::uint64_t* outLength);

// Writes `root` as JSON text through the engine's writer, with the exact
// built-in types (str, int, float, list, tuple, dict, bool, None) read
// directly and every other value through the functions above. As
// encodeToBuffer; a pending Python exception takes precedence over the
// engine's message. `kind` tells what is known of the text: 0 ASCII, 1, 2
// or 4 UTF-8 whose widest character needs units of that size, -1 nothing
// (it may not even be UTF-8).
char* encodePythonValue(PyObject* root, JsonEncoder* encoder, char* buffer, std::size_t length, int* kind);

// Text of the RecursionError raised when the C stack runs short; the same
// words as the interpreter's own check in pyEncode.
extern const char stackExhaustedMessage[];
