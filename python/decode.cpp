// Decoding from Python: decode/loads (pyDecode), load (pyLoad) and the value
// builder that makes Python objects for the decoder engine.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "decoder.h"
#include "module.h"

namespace {

const char messageNotText[] = "Expected String or Unicode";
const char messageNotFile[] = "expected file";

// PyArg_ParseTupleAndKeywords takes a non-const list in 3.11.
char keywordObj[] = "obj";
char keywordPreciseFloat[] = "precise_float";
char* decodeKeywords[] = {keywordObj, keywordPreciseFloat, nullptr};

static_assert(sizeof(wchar_t) == sizeof(std::uint32_t),
              "makeString hands code points to PyUnicode_FromWideChar as wchar_t");

// ---------------------------------------------------------------------------
// Builder
//
// The engine cannot be told that an insertion failed (addObjectEntry and
// appendArrayItem return nothing), so the builder remembers it here. Once
// `failed` is set every value callback returns null, which makes the engine
// unwind and release what it holds without a message of its own; the front
// then returns null with the pending exception. Every builder that fails
// sets it too, so the front has one test whatever failed.

struct BuildState {
    int failed;
};

inline BuildState* buildState(void* userData) { return static_cast<BuildState*>(userData); }

inline JsonValue made(void* userData, PyObject* object) {
    if (object == nullptr) buildState(userData)->failed = 1;
    return object;
}

// Narrows code points known to fit into the string's storage unit.
template <typename Unit>
inline void narrowCopy(Unit* out, const std::uint32_t* begin, const std::uint32_t* end) {
    while (begin != end) *out++ = static_cast<Unit>(*begin++);
}

// New str of the code points in [begin, end), or null with an exception.
// Builds the same object as PyUnicode_FromWideChar, without its
// per-character maximum test: the OR of all code points has the same highest
// bit as their maximum, and the kind limits 0x80, 0x100 and 0x10000 are
// powers of two, so the OR picks the kind. Only when it reaches past U+10FFFF
// is the real maximum needed; above that, PyUnicode_FromWideChar runs so that
// the error is the interpreter's own.
PyObject* newString(const std::uint32_t* begin, const std::uint32_t* end) {
    const Py_ssize_t length = end - begin;
    // The empty string and one Latin-1 character are shared singletons.
    if (length < 2) return PyUnicode_FromWideChar(reinterpret_cast<const wchar_t*>(begin), length);

    std::uint32_t bits = 0;
    for (const std::uint32_t* p = begin; p != end; ++p) bits |= *p;
    PyObject* text = nullptr;
    if (bits < 0x80) {
        text = PyUnicode_New(length, 0x7F);
        if (text != nullptr) narrowCopy(PyUnicode_1BYTE_DATA(text), begin, end);
    } else if (bits < 0x100) {
        text = PyUnicode_New(length, 0xFF);
        if (text != nullptr) narrowCopy(PyUnicode_1BYTE_DATA(text), begin, end);
    } else if (bits < 0x10000) {
        text = PyUnicode_New(length, 0xFFFF);
        if (text != nullptr) narrowCopy(PyUnicode_2BYTE_DATA(text), begin, end);
    } else {
        if (bits > 0x10FFFF) {
            std::uint32_t maximum = 0;
            for (const std::uint32_t* p = begin; p != end; ++p) {
                if (*p > maximum) maximum = *p;
            }
            if (maximum > 0x10FFFF) {
                return PyUnicode_FromWideChar(reinterpret_cast<const wchar_t*>(begin), length);
            }
        }
        text = PyUnicode_New(length, 0x10FFFF);
        if (text != nullptr) {
            std::memcpy(PyUnicode_4BYTE_DATA(text), begin,
                        static_cast<std::size_t>(length) * sizeof(std::uint32_t));
        }
    }
    return text;
}

JsonValue makeString(void* userData, const std::uint32_t* begin, const std::uint32_t* end) {
    if (buildState(userData)->failed) return nullptr;
    return made(userData, newString(begin, end));
}

// Consumes key and value.
void addObjectEntry(void* userData, JsonValue object, JsonValue key, JsonValue value) {
    BuildState* state = buildState(userData);
    if (!state->failed && PyDict_SetItem(static_cast<PyObject*>(object), static_cast<PyObject*>(key),
                                         static_cast<PyObject*>(value)) < 0) {
        state->failed = 1;
    }
    Py_DECREF(static_cast<PyObject*>(key));
    Py_DECREF(static_cast<PyObject*>(value));
}

// Consumes value.
void appendArrayItem(void* userData, JsonValue array, JsonValue value) {
    BuildState* state = buildState(userData);
    if (!state->failed &&
        PyList_Append(static_cast<PyObject*>(array), static_cast<PyObject*>(value)) < 0) {
        state->failed = 1;
    }
    Py_DECREF(static_cast<PyObject*>(value));
}

JsonValue makeTrue(void* userData) {
    if (buildState(userData)->failed) return nullptr;
    Py_RETURN_TRUE;
}

JsonValue makeFalse(void* userData) {
    if (buildState(userData)->failed) return nullptr;
    Py_RETURN_FALSE;
}

JsonValue makeNull(void* userData) {
    if (buildState(userData)->failed) return nullptr;
    Py_RETURN_NONE;
}

JsonValue makeObject(void* userData) {
    if (buildState(userData)->failed) return nullptr;
    return made(userData, PyDict_New());
}

JsonValue makeArray(void* userData) {
    if (buildState(userData)->failed) return nullptr;
    return made(userData, PyList_New(0));
}

JsonValue makeInt32(void* userData, std::int32_t value) {
    if (buildState(userData)->failed) return nullptr;
    return made(userData, PyLong_FromLong(value));
}

JsonValue makeInt64(void* userData, std::int64_t value) {
    if (buildState(userData)->failed) return nullptr;
    return made(userData, PyLong_FromLongLong(value));
}

JsonValue makeUInt64(void* userData, std::uint64_t value) {
    if (buildState(userData)->failed) return nullptr;
    return made(userData, PyLong_FromUnsignedLongLong(value));
}

JsonValue makeDouble(void* userData, double value) {
    if (buildState(userData)->failed) return nullptr;
    return made(userData, PyFloat_FromDouble(value));
}

void releaseValue(void*, JsonValue value) { Py_DECREF(static_cast<PyObject*>(value)); }

// ---------------------------------------------------------------------------
// Entry

// The steps shared by decode, loads and load. `input` and `preciseObject`
// (may be null) are borrowed; returns a new reference, or null with an
// exception set.
PyObject* decodeObject(PyObject* input, PyObject* preciseObject) {
    PyObject* utf8 = nullptr;
    PyObject* result = nullptr;
    const char* text = nullptr;
    Py_ssize_t size = 0;
    int truth = 0;
    BuildState build = {0};
    JsonDecoder decoder = {
        makeString, addObjectEntry, appendArrayItem, makeTrue, makeFalse, makeNull,
        makeObject, makeArray, makeInt32, makeInt64, makeUInt64, makeDouble, releaseValue,
        PyObject_Malloc, PyObject_Free, PyObject_Realloc,
        nullptr, nullptr, 0, &build,
    };

    if (preciseObject != nullptr) {
        // A truth test that raises stops the call before any decoding.
        truth = PyObject_IsTrue(preciseObject);
        if (truth < 0) goto cleanup;
        decoder.preciseFloat = truth ? 1 : 0;
    }

    if (PyBytes_Check(input)) {
        // Every bytes object keeps a NUL after its content: the engine's end.
        text = PyBytes_AS_STRING(input);
        size = PyBytes_GET_SIZE(input);
    } else if (PyUnicode_Check(input)) {
        utf8 = PyUnicode_AsUTF8String(input);
        if (utf8 == nullptr) goto cleanup;
        text = PyBytes_AS_STRING(utf8);
        size = PyBytes_GET_SIZE(utf8);
    } else {
        PyErr_SetString(PyExc_TypeError, messageNotText);
        goto cleanup;
    }

    result = static_cast<PyObject*>(
        decodeDocument(&decoder, text, static_cast<std::uint64_t>(size)));
    if (build.failed) {
        // The builder's exception came first; a root may still come back when
        // only an insertion failed.
        Py_CLEAR(result);
    } else if (decoder.errorMessage != nullptr) {
        Py_CLEAR(result);
        PyErr_Format(PyExc_ValueError, "%s", decoder.errorMessage);
    }

cleanup:
    Py_XDECREF(utf8);
    return result;
}

}  // namespace

PyObject* pyDecode(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* input = nullptr;          // borrowed
    PyObject* preciseObject = nullptr;  // borrowed
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", decodeKeywords, &input, &preciseObject)) {
        return nullptr;
    }
    return decodeObject(input, preciseObject);
}

PyObject* pyLoad(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* file = nullptr;           // borrowed
    PyObject* input = nullptr;          // borrowed from packed
    PyObject* preciseObject = nullptr;  // borrowed
    PyObject* readName = nullptr;
    PyObject* read = nullptr;
    PyObject* text = nullptr;
    PyObject* packed = nullptr;
    PyObject* result = nullptr;

    if (!PyArg_ParseTuple(args, "O", &file)) goto cleanup;
    // What PyObject_HasAttrString and PyObject_GetAttrString do, with the
    // interned name: each fresh "read" they make would take another slot of
    // the interpreter's attribute cache, at a new address every call.
    readName = PyUnicode_InternFromString("read");
    if (readName == nullptr) goto cleanup;
    if (!PyObject_HasAttr(file, readName)) {
        PyErr_SetString(PyExc_TypeError, messageNotFile);
        goto cleanup;
    }
    read = PyObject_GetAttr(file, readName);
    if (read == nullptr || !PyCallable_Check(read)) {
        PyErr_SetString(PyExc_TypeError, messageNotFile);
        goto cleanup;
    }
    // One call with no arguments reads the whole content.
    text = PyObject_CallObject(read, nullptr);
    Py_CLEAR(read);
    if (text == nullptr) goto cleanup;

    // The keywords are checked against the text as if it had been passed to
    // loads, so `obj` is rejected and `precise_float` is the one that counts.
    packed = PyTuple_Pack(1, text);
    if (packed == nullptr) goto cleanup;
    if (!PyArg_ParseTupleAndKeywords(packed, kwargs, "O|O", decodeKeywords, &input, &preciseObject)) {
        goto cleanup;
    }
    result = decodeObject(input, preciseObject);

cleanup:
    Py_XDECREF(packed);
    Py_XDECREF(text);
    Py_XDECREF(read);
    Py_XDECREF(readName);
    return result;
}
