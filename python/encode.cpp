// Placeholder until encoding from Python lands.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module.h"

PyObject* pyEncode(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "encode");
    return nullptr;
}

PyObject* pyDump(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "dump");
    return nullptr;
}
