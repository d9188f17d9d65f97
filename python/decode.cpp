// Placeholder until decoding from Python lands.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module.h"

PyObject* pyDecode(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "decode");
    return nullptr;
}

PyObject* pyLoad(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "load");
    return nullptr;
}
