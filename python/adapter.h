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

// Where the writer left code units as they are instead of UTF-8 (under
// ensure_ascii false, every unit from 0x80 up): `count` units of `size`
// bytes at `offset` in the text, in the order written. Everything else in
// the text is as the writer always writes it.
struct UnitRun {
    std::uint64_t offset;
    std::uint32_t count;
    std::uint32_t size;
};

// Kept in blocks small enough for the interpreter's object allocator,
// which takes them from its own arenas: blocks from the C heap would land
// right after the writer's growing text and keep it from growing in place.
struct UnitRunBlock {
    static constexpr std::size_t capacity = 31;
    UnitRunBlock* next;
    std::size_t count;
    UnitRun runs[capacity];
};

struct UnitRuns {
    UnitRunBlock* first = nullptr;
    UnitRunBlock* last = nullptr;
    std::size_t count = 0;
    // Bytes the text has beyond its characters: a run's units take `size`
    // bytes each. The text's length less this is its length in characters,
    // when all else is ASCII.
    std::uint64_t extraBytes = 0;

    UnitRuns() = default;
    UnitRuns(const UnitRuns&) = delete;
    UnitRuns& operator=(const UnitRuns&) = delete;
    ~UnitRuns();
    // False, with MemoryError, when the list cannot grow.
    bool add(std::uint64_t offset, std::uint64_t count, unsigned size);

    // Calls f(run) for every run, in order, until f returns false.
    template <class F>
    void forEach(F f) const {
        for (const UnitRunBlock* block = first; block != nullptr; block = block->next) {
            for (std::size_t i = 0; i < block->count; ++i) {
                if (!f(block->runs[i])) return;
            }
        }
    }
};

// Writes `root` as JSON text through the engine's writer, with the exact
// built-in types (str, int, float, list, tuple, dict, bool, None) read
// directly and every other value through the functions above. As
// encodeToBuffer; a pending Python exception takes precedence over the
// engine's message. `kind` tells what is known of the text: 0 ASCII, 1, 2
// or 4 UTF-8 whose widest character needs units of that size, -1 nothing
// (it may not even be UTF-8), in both cases once `runs` are made UTF-8.
char* encodePythonValue(PyObject* root, JsonEncoder* encoder, char* buffer, std::size_t length, int* kind,
                        UnitRuns* runs);

// Text of the RecursionError raised when the C stack runs short; the same
// words as the interpreter's own check in pyEncode.
extern const char stackExhaustedMessage[];
