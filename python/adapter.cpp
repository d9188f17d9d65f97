// Placeholder until the value adapter lands.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
