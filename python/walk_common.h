// Small pieces shared by the encoder's walks: key names, surrogates and the
// errors a walk clears. Include after Python.h.
#pragma once

#include <cstdint>

#include "internals.h"
#include "text.h"

namespace walk {

// Whether a str holds a surrogate code point, which has no UTF-8 form.
inline bool holdsSurrogate(PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        if ((PyUnicode_READ(kind, data, i) & 0xFFFFF800u) == 0xD800u) return true;
    }
    return false;
}

// Raises the interpreter's own UnicodeEncodeError for a str that holds a
// surrogate, by asking for the UTF-8 form that cannot be had.
inline void raiseNoUtf8(PyObject* text) {
    PyObject* utf8 = PyUnicode_AsUTF8String(text);
    if (utf8 != nullptr) {
        // Not reached for a str with a surrogate; refuse all the same.
        Py_DECREF(utf8);
        PyErr_SetString(PyExc_UnicodeError, "text has no UTF-8 form");
    }
}

// Clears the pending exception when it is an ordinary failure that the
// walk turns into null or a skipped name, and says whether it did. Running
// out of stack or memory and interrupts stay pending: swallowing a
// RecursionError would let a toDict that encodes itself grow its text
// without bound.
inline bool clearOrdinaryError() {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_RecursionError) ||
        PyErr_ExceptionMatches(PyExc_MemoryError)) {
        return false;
    }
    PyErr_Clear();
    return true;
}

// A new reference to the name of a dict key: the key itself for bytes and
// for compact ASCII str, UTF-8 bytes for other str, the str() of anything
// else (made a name the same way). Null with the exception pending when a
// conversion fails.
inline PyObject* keyToUtf8(PyObject* key) {
    if (PyUnicode_Check(key)) {
        if (PyUnicode_IS_COMPACT_ASCII(key)) return Py_NewRef(key);
        return PyUnicode_AsUTF8String(key);
    }
    if (PyBytes_Check(key)) return Py_NewRef(key);
    // __str__ may drop the key from its dict, so hold it meanwhile.
    Py_INCREF(key);
    PyObject* text = PyObject_Str(key);
    Py_DECREF(key);
    if (text == nullptr) return nullptr;
    if (PyUnicode_IS_COMPACT_ASCII(text)) return text;
    PyObject* utf8 = PyUnicode_AsUTF8String(text);
    Py_DECREF(text);
    return utf8;
}

// The text of a name that keyToUtf8 made, or of an attribute's UTF-8 name.
inline TextView nameView(PyObject* name) {
    if (PyBytes_Check(name)) {
        return TextView{PyBytes_AS_STRING(name), static_cast<std::uint64_t>(PyBytes_GET_SIZE(name)),
                        TextUnits::utf8};
    }
    return internals::strView(name);
}

}  // namespace walk
