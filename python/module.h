// Shared declarations of the module front. Include after Python.h.
#pragma once

#include <datetime.h>

#include <cstddef>

#include "arguments.h"

// What the module keeps for its interpreter: every interpreter that imports
// kelvo has its own module object and its own state, filled when the module
// is executed there and released with it. The functions reach it through
// their module argument; the encoder's adapter through the encoder's
// userData (and ValueContext.userData, copied from it).
struct ModuleState {
    PyObject* decimalType;         // that interpreter's decimal.Decimal, or null
    PyDateTime_CAPI* datetimeApi;  // the datetime C API it exports
    // The parameter names, interned there, indexed by ArgumentName.
    PyObject* argumentNames[argumentNameCount];
    // Released adapter records (the adapter's AdapterState) kept for reuse:
    // blocks of that interpreter's allocator, guarded by its lock.
    static constexpr int maxSpareStates = 64;
    void* spareStates[maxSpareStates];
    int spareStateCount;
};

inline ModuleState* moduleState(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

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
// thread's bounds are read once per thread). Nothing of an interpreter's:
// a thread's stack is the same whichever interpreter runs on it.
std::size_t stackHeadroom();
