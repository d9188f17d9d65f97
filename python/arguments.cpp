// Argument parsing of the module functions (see arguments.h).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>

#include "arguments.h"
#include "module.h"

const char* const argumentNameTexts[argumentNameCount] = {
    "obj",       "ensure_ascii", "double_precision", "encode_html_chars", "escape_forward_slashes",
    "sort_keys", "indent",       "exact_floats",     "precise_float",
};

namespace {

// The parameter of `parameters` that `key` names, or -1. Names written in
// the call are interned by the compiler, as are the module's, so the
// pointers nearly always match; a name built at run time is compared by
// its text.
int parameterNamed(const Parameters& parameters, PyObject* const* interned, PyObject* key) {
    for (int i = 0; i < parameters.count; ++i) {
        if (key == interned[static_cast<int>(parameters.names[i])]) return i;
    }
    if (!PyUnicode_Check(key)) return -1;
    for (int i = 0; i < parameters.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, argumentNameTexts[static_cast<int>(parameters.names[i])]) == 0) {
            return i;
        }
    }
    return -1;
}

// The TypeError for a keyword that no parameter has. Its wording differs
// between interpreters (3.13 says "got an unexpected keyword argument" and
// may suggest a name), so the interpreter's own parser is asked for it: by
// now every other check has passed, and with "O" units it converts
// nothing, so it stops at that keyword with the text it would give.
void unknownKeyword(const Parameters& parameters, PyObject* const* positional, Py_ssize_t positionalCount,
                    PyObject* keywordNames, PyObject* const* keywordValues, PyObject* key) {
    PyObject* args = nullptr;
    PyObject* kwargs = nullptr;
    PyObject* slots[maxParameters] = {};
    int parsed = 0;

    args = PyTuple_New(positionalCount);
    if (args == nullptr) goto cleanup;
    for (Py_ssize_t i = 0; i < positionalCount; ++i) PyTuple_SET_ITEM(args, i, Py_NewRef(positional[i]));
    kwargs = PyDict_New();
    if (kwargs == nullptr) goto cleanup;
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(keywordNames); ++j) {
        if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(keywordNames, j), keywordValues[j]) < 0) goto cleanup;
    }
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, parameters.objectFormat,
                                         const_cast<char**>(parameters.keywordList), &slots[0], &slots[1],
                                         &slots[2], &slots[3], &slots[4], &slots[5], &slots[6], &slots[7]);
    if (parsed) {
        // Only a str subclass whose hash disagrees with its text could get
        // through there; it gets the same words from here.
#if PY_VERSION_HEX >= 0x030D0000
        PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%S'", parameters.function, key);
#else
        PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %.200s()", key, parameters.function);
#endif
    }

cleanup:
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
}

}  // namespace

bool convertInt32(PyObject* value, int* out) {
    const long number = PyLong_AsLong(value);
    if (number == -1 && PyErr_Occurred()) return false;
    if (number > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
        return false;
    }
    if (number < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
        return false;
    }
    *out = static_cast<int>(number);
    return true;
}

bool checkPositionalCount(const char* function, Py_ssize_t given, int count) {
    if (given == count) return true;
    PyErr_Format(PyExc_TypeError, "%.150s() takes exactly %d argument%s (%zd given)", function, count,
                 count == 1 ? "" : "s", given);
    return false;
}

// The steps of the interpreter's keyword parser, in its order: the total
// count; then each parameter in turn, taken by position or by name and
// converted at once (so a bad value stops the call before later
// parameters are looked at), with the count of positional values checked
// where the keyword-only ones begin and a missing required one reported
// where it is met; then, when keywords are left over, one that repeats a
// positional parameter, then one that names no parameter.
bool parseArgumentsWithKeywords(const Parameters& parameters, PyObject* module,
                                PyObject* const* positional, Py_ssize_t positionalCount,
                                PyObject* keywordNames, PyObject* const* keywordValues, Arguments* out) {
    const int count = parameters.count;
    const Py_ssize_t keywordCount = keywordNames == nullptr ? 0 : PyTuple_GET_SIZE(keywordNames);
    if (positionalCount + keywordCount > count) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes at most %d %sargument%s (%zd given)", parameters.function,
                     count, positionalCount == 0 ? "keyword " : "", count == 1 ? "" : "s",
                     positionalCount + keywordCount);
        return false;
    }

    // Each keyword's value under its parameter; unknown ones stay unclaimed.
    PyObject* const* interned = moduleState(module)->argumentNames;
    PyObject* byName[maxParameters] = {};
    for (Py_ssize_t j = 0; j < keywordCount; ++j) {
        const int i = parameterNamed(parameters, interned, PyTuple_GET_ITEM(keywordNames, j));
        if (i >= 0) byName[i] = keywordValues[j];
    }

    Py_ssize_t unclaimed = keywordCount;
    for (int i = 0; i < maxParameters; ++i) out->values[i] = nullptr;
    for (int i = 0; i < count; ++i) {
        if (i == parameters.positional && positionalCount > i) {
            if (i == 0) {
                PyErr_Format(PyExc_TypeError, "%.200s() takes no positional arguments", parameters.function);
            } else {
                PyErr_Format(PyExc_TypeError, "%.200s() takes %s %d positional argument%s (%zd given)",
                             parameters.function, parameters.required <= i ? "at most" : "exactly", i,
                             i == 1 ? "" : "s", positionalCount);
            }
            return false;
        }
        PyObject* value = nullptr;
        if (i < positionalCount) {
            value = positional[i];
        } else if (unclaimed > 0 && byName[i] != nullptr) {
            value = byName[i];
            --unclaimed;
        }
        if (value != nullptr) {
            out->values[i] = value;
            if (parameters.conversions[i] == Conversion::int32 && !convertInt32(value, &out->integers[i])) {
                return false;
            }
            continue;
        }
        if (i < parameters.required) {
            PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %d)", parameters.function,
                         argumentNameTexts[static_cast<int>(parameters.names[i])], i + 1);
            return false;
        }
        // Every keyword placed: the rest are absent.
        if (unclaimed == 0) return true;
    }
    if (unclaimed == 0) return true;

    for (Py_ssize_t i = 0; i < positionalCount && i < count; ++i) {
        if (byName[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "argument for %.200s() given by name ('%s') and position (%d)",
                         parameters.function, argumentNameTexts[static_cast<int>(parameters.names[i])],
                         static_cast<int>(i + 1));
            return false;
        }
    }
    for (Py_ssize_t j = 0; j < keywordCount; ++j) {
        PyObject* key = PyTuple_GET_ITEM(keywordNames, j);
        if (parameterNamed(parameters, interned, key) < 0) {
            unknownKeyword(parameters, positional, positionalCount, keywordNames, keywordValues, key);
            return false;
        }
    }
    // Not reached: a keyword left unclaimed either repeats a positional
    // parameter or names none.
    PyErr_Format(PyExc_SystemError, "%.200s(): keyword arguments not placed", parameters.function);
    return false;
}
