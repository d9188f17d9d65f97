// Argument parsing of the module functions, called as METH_FASTCALL |
// METH_KEYWORDS: the positional values in an array, the keyword values after
// them with their names in a tuple. A call is judged as
// PyArg_ParseTupleAndKeywords judges it for a format that names the
// function: the same checks in the same order, the same exceptions and
// texts, so that callers see no difference but the cost.
// Include after Python.h.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>

#include "internals.h"

// Every parameter name of the six functions; indexes the module's interned
// copies of them (argumentNames).
enum class ArgumentName : std::uint8_t {
    obj,
    ensureAscii,
    doublePrecision,
    encodeHtmlChars,
    escapeForwardSlashes,
    sortKeys,
    indent,
    exactFloats,
    preciseFloat,
    count,
};

constexpr int argumentNameCount = static_cast<int>(ArgumentName::count);

// The texts of the names, in the order above.
extern const char* const argumentNameTexts[argumentNameCount];

// The text of a keyword that is an exact str of ASCII, else empty: a call's
// one keyword is told by its text, with no table of the module's names to
// find first.
struct KeywordText {
    const char* data;
    std::size_t length;

    explicit KeywordText(PyObject* key)
        : data(reinterpret_cast<const char*>(reinterpret_cast<PyASCIIObject*>(key) + 1)),
          length(PyUnicode_CheckExact(key) && PyUnicode_IS_COMPACT_ASCII(key)
                     ? static_cast<std::size_t>(PyUnicode_GET_LENGTH(key))
                     : 0) {}

    template <std::size_t size>
    bool is(const char (&text)[size]) const {
        return length == size - 1 && std::memcmp(data, text, size - 1) == 0;
    }
};

// How a parameter's object is taken: as it is ("O") or as a C int ("i",
// with the interpreter's own conversion and its errors).
enum class Conversion : std::uint8_t { object, int32 };

constexpr int maxParameters = 8;

// One function's parameter list.
struct Parameters {
    const char* function;  // named in every message, as after ':' in a format
    // The same list as "O" units with the name after ':', for the one text
    // that the interpreter words itself (see unknownKeyword in the .cpp).
    const char* objectFormat;
    const char* const* keywordList;  // the names as C strings, null-terminated
    std::uint8_t count;
    std::uint8_t required;    // the first `required` parameters must be given
    std::uint8_t positional;  // at most this many by position; the rest are keyword-only
    ArgumentName names[maxParameters];
    Conversion conversions[maxParameters];
    // Each name's place in `names`, or -1: filled by withSlots.
    std::int8_t slots[argumentNameCount];
};

// A parameter list with its `slots` filled from its `names`.
constexpr Parameters withSlots(Parameters parameters) {
    for (int k = 0; k < argumentNameCount; ++k) parameters.slots[k] = -1;
    for (int i = 0; i < parameters.count; ++i) {
        parameters.slots[static_cast<int>(parameters.names[i])] = static_cast<std::int8_t>(i);
    }
    return parameters;
}

// What a call gave: `values` borrowed, null where a parameter was not
// given; `integers` holds the converted int32 parameters that were given
// (the others keep what the caller put there).
struct Arguments {
    PyObject* values[maxParameters];
    int integers[maxParameters];
};

// The interpreter's "i" conversion: __index__ accepted, float refused, the
// 32-bit range checked, each with the interpreter's error and text.
bool convertInt32(PyObject* value, int* out);

// An exact int of one internal digit, the value every int parameter
// usually gets: false for any other, which only convertInt32 judges.
inline bool plainInt32(PyObject* value, int* out) {
    std::int64_t number;
    if (Py_TYPE(value) != &PyLong_Type || !internals::compactInteger(value, number) || number < INT_MIN ||
        number > INT_MAX) {
        return false;
    }
    *out = static_cast<int>(number);
    return true;
}

// As convertInt32, with an exact int of one internal digit read in place
// (the usual value: nothing to call, nothing that fails).
inline bool toInt32(PyObject* value, int* out) { return plainInt32(value, out) || convertInt32(value, out); }

// The general case: fills `out`, or returns false with the exception set.
// `positional` holds `positionalCount` values; the keyword values follow at
// `keywordValues`, one per entry of `keywordNames` (a tuple, or null).
// `module` is the module whose function was called: its state holds the
// interned names that the keywords are compared with.
bool parseArgumentsWithKeywords(const Parameters& parameters, PyObject* module,
                                PyObject* const* positional, Py_ssize_t positionalCount,
                                PyObject* keywordNames, PyObject* const* keywordValues, Arguments* out);

// The module's interned names (argumentNames), for the keywords of a call.
PyObject* const* internedNames(PyObject* module);

// As above; a call whose count of positional values fits and whose keywords
// are each the interned name of a parameter not given by position (the
// usual call, and the only one whose checks all pass) is taken here: the
// values placed, then converted in the parameters' order, as the general
// case would. Anything else goes the general way, which finds its error.
inline bool parseArguments(const Parameters& parameters, PyObject* module, PyObject* const* positional,
                           Py_ssize_t positionalCount, PyObject* keywordNames, PyObject* const* keywordValues,
                           Arguments* out) {
    if (positionalCount >= parameters.required && positionalCount <= parameters.positional) {
        for (int i = 0; i < maxParameters; ++i) out->values[i] = nullptr;
        if (keywordNames == nullptr) {
            for (Py_ssize_t i = 0; i < positionalCount; ++i) {
                out->values[i] = positional[i];
                if (parameters.conversions[i] == Conversion::int32 && !toInt32(positional[i], &out->integers[i])) {
                    return false;
                }
            }
            return true;
        }
        for (Py_ssize_t i = 0; i < positionalCount; ++i) out->values[i] = positional[i];
        PyObject* const* const interned = internedNames(module);
        const Py_ssize_t keywordCount = PyTuple_GET_SIZE(keywordNames);
        // The parameters given, one bit each in their order.
        std::uint32_t given = (std::uint32_t{1} << positionalCount) - 1;
        bool placed = true;
        for (Py_ssize_t j = 0; j < keywordCount && placed; ++j) {
            PyObject* const key = PyTuple_GET_ITEM(keywordNames, j);
            // The module's names are few and side by side: the scan of all of
            // them costs less than the walk through this list's.
            int k = 0;
            while (k < argumentNameCount && key != interned[k]) ++k;
            const int i = k < argumentNameCount ? parameters.slots[k] : -1;
            placed = i >= positionalCount;
            if (placed) {
                out->values[i] = keywordValues[j];
                given |= std::uint32_t{1} << i;
            }
        }
        if (placed) {
            for (; given != 0; given &= given - 1) {
                const int i = __builtin_ctz(given);
                if (parameters.conversions[i] == Conversion::int32 && !toInt32(out->values[i], &out->integers[i])) {
                    return false;
                }
            }
            return true;
        }
    }
    return parseArgumentsWithKeywords(parameters, module, positional, positionalCount, keywordNames,
                                      keywordValues, out);
}

// The check of PyArg_ParseTuple for a function that takes exactly `count`
// positional objects: false with its TypeError when `given` differs.
bool checkPositionalCount(const char* function, Py_ssize_t given, int count);
