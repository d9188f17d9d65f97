// Shared declarations of the module front. Include after Python.h.
#pragma once

#include <datetime.h>

#include <cstddef>

#include "arguments.h"

// Type hooks, filled once by PyInit_kelvo and only read afterwards.
extern PyObject* decimalType;             // decimal.Decimal, or null
extern PyDateTime_CAPI* datetimeApi;      // the datetime C API, or null

// The parameter names, interned, indexed by ArgumentName.
extern PyObject* argumentNames[argumentNameCount];

// The module functions (METH_FASTCALL | METH_KEYWORDS): module, positional
// values, their count, the keyword names (a tuple, or null) whose values
// follow the positional ones -> new reference, or null with an exception.
// encode and dumps (decode and loads) share one body; each entry names its
// own function in its messages.
PyObject* pyEncode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* pyDumps(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* pyDump(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* pyDecode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* pyLoads(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* pyLoad(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Bytes of C stack left below the caller's frame on the current thread (the
// thread's bounds are read once per thread).
std::size_t stackHeadroom();
