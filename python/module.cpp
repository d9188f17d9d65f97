// Module definition and start-up.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <cstdint>

#include "internals.h"
#include "module.h"

PyObject* decimalType = nullptr;
PyDateTime_CAPI* datetimeApi = nullptr;

namespace {

const char encoderDoc[] =
    "Converts arbitrary object recursivly into JSON. Use ensure_ascii=false to output UTF-8. "
    "Pass in double_precision to alter the maximum digit precision of doubles. "
    "Set encode_html_chars=True to encode < > & as unicode escape sequences. "
    "Set escape_forward_slashes=False to prevent escaping / characters.";

const char decoderDoc[] =
    "Converts JSON as string to dict object structure. "
    "Use precise_float=True to use high precision float decoder.";

const char dumpDoc[] =
    "Converts arbitrary object recursively into JSON file. Use ensure_ascii=false to output UTF-8. "
    "Pass in double_precision to alter the maximum digit precision of doubles. "
    "Set encode_html_chars=True to encode < > & as unicode escape sequences. "
    "Set escape_forward_slashes=False to prevent escaping / characters.";

const char loadDoc[] =
    "Converts JSON as file to dict object structure. "
    "Use precise_float=True to use high precision float decoder.";

PyMethodDef moduleMethods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pyEncode)),
     METH_VARARGS | METH_KEYWORDS, encoderDoc},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pyDecode)),
     METH_VARARGS | METH_KEYWORDS, decoderDoc},
    {"dumps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pyEncode)),
     METH_VARARGS | METH_KEYWORDS, encoderDoc},
    {"loads", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pyDecode)),
     METH_VARARGS | METH_KEYWORDS, decoderDoc},
    {"dump", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pyDump)),
     METH_VARARGS | METH_KEYWORDS, dumpDoc},
    {"load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pyLoad)),
     METH_VARARGS | METH_KEYWORDS, loadDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduleDefinition = {
    PyModuleDef_HEAD_INIT,
    "kelvo",
    nullptr,  // no module docstring
    -1,       // state in process-wide globals
    moduleMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void loadTypeHooks() {
    PyObject* decimal = PyImport_ImportModule("decimal");
    if (decimal == nullptr) {
        PyErr_Clear();
    } else {
        decimalType = PyObject_GetAttrString(decimal, "Decimal");
        if (decimalType == nullptr) PyErr_Clear();
        Py_DECREF(decimal);
    }
    datetimeApi = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
}

thread_local std::uintptr_t stackFloor = 0;

std::uintptr_t frameAddress() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

// Lowest usable address of this thread's stack. When the platform cannot
// tell, a stack of 1 MiB below the first frame seen is assumed.
std::uintptr_t findStackFloor() {
    pthread_attr_t attributes;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        if (pthread_attr_getstack(&attributes, &low, &size) != 0) low = nullptr;
        pthread_attr_destroy(&attributes);
    }
    if (low != nullptr) return reinterpret_cast<std::uintptr_t>(low);
    std::uintptr_t here = frameAddress();
    constexpr std::uintptr_t assumed = 1024 * 1024;
    return here > assumed ? here - assumed : 0;
}

}  // namespace

std::size_t stackHeadroom() {
    if (stackFloor == 0) stackFloor = findStackFloor();
    std::uintptr_t here = frameAddress();
    return here > stackFloor ? here - stackFloor : 0;
}

PyMODINIT_FUNC PyInit_kelvo(void) {
    if (internals::checkDictLayout() < 0) return nullptr;
    loadTypeHooks();
    // Without the datetime API the import fails with the capsule's own
    // error, rather than with a module returned under a pending exception.
    if (datetimeApi == nullptr) return nullptr;
    PyObject* module = PyModule_Create2(&moduleDefinition, PYTHON_API_VERSION);
    if (module == nullptr) return nullptr;
    // The outcome is ignored: a failure leaves an exception pending, and the
    // interpreter then fails the import itself.
    PyObject* version = PyUnicode_FromString("1.34");
    if (version != nullptr && PyModule_AddObject(module, "__version__", version) < 0) {
        Py_DECREF(version);
    }
    return module;
}
