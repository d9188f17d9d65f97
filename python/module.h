// Shared declarations of the module front. Include after Python.h.
#pragma once

#include <datetime.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>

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
    // The stack floor (see threadStackFloor) of the thread that asked for
    // it last, and that thread: asked for on every call, it is found here
    // without the thread-local lookup of a loaded module. A thread that ends
    // leaves its identity to the next one made on the same stack.
    pthread_t stackThread;
    std::uintptr_t stackFloor;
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

// The lowest usable address of the current thread's stack.
std::uintptr_t threadStackFloor();

inline std::uintptr_t stackFloorFor(ModuleState* state) {
    const pthread_t self = pthread_self();
    if (__builtin_expect(state->stackFloor == 0 || !pthread_equal(self, state->stackThread), 0)) {
        state->stackThread = self;
        state->stackFloor = threadStackFloor();
    }
    return state->stackFloor;
}

// Bytes of stack left below the caller's frame above `floor`.
[[gnu::always_inline]] inline std::size_t headroomAbove(std::uintptr_t floor) {
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here > floor ? here - floor : 0;
}
