// Shared declarations of the module front. Include after Python.h.
#pragma once

#include <datetime.h>

#include <cstddef>

// Type hooks, filled once by PyInit_kelvo and only read afterwards.
extern PyObject* decimalType;             // decimal.Decimal, or null
extern PyDateTime_CAPI* datetimeApi;      // the datetime C API, or null

// The module functions: (module, positional tuple, keyword dict) -> new ref.
PyObject* pyDecode(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* pyLoad(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* pyEncode(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* pyDump(PyObject* self, PyObject* args, PyObject* kwargs);

// True when the attribute can be read, the way PyObject_HasAttr answered
// up to 3.12: any error of the lookup is cleared and counts as absent. From
// 3.13 on PyObject_HasAttr reports such an error as unraisable instead.
bool hasAttribute(PyObject* object, PyObject* name);
bool hasAttribute(PyObject* object, const char* name);

// Bytes of C stack left below the caller's frame on the current thread (the
// thread's bounds are read once per thread).
std::size_t stackHeadroom();
