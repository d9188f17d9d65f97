// Module definition and start-up.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module.h"

PyObject* decimalType = nullptr;
PyDateTime_CAPI* datetimeApi = nullptr;
PyObject* argumentNames[argumentNameCount] = {};

namespace {

// Each docstring starts with the function's signature and the "--" line
// that ends it: the interpreter strips that header from __doc__ and gives
// it to inspect as __text_signature__. The header names its function, so
// encode and dumps (decode and loads) each have their own, over one text.
#define KELVO_ENCODER_TEXT                                                                     \
    "Converts arbitrary object recursivly into JSON. Use ensure_ascii=false to output UTF-8. " \
    "Pass in double_precision to alter the maximum digit precision of doubles. "               \
    "Set encode_html_chars=True to encode < > & as unicode escape sequences. "                 \
    "Set escape_forward_slashes=False to prevent escaping / characters."

#define KELVO_DECODER_TEXT                                 \
    "Converts JSON as string to dict object structure. " \
    "Use precise_float=True to use high precision float decoder."

#define KELVO_ENCODER_SIGNATURE                                                              \
    "($module, obj, ensure_ascii=True, double_precision=10, encode_html_chars=False, "       \
    "escape_forward_slashes=False, sort_keys=False, indent=0, *, exact_floats=False)\n--\n\n"

#define KELVO_DECODER_SIGNATURE "($module, obj, precise_float=False)\n--\n\n"

const char encodeDoc[] = "encode" KELVO_ENCODER_SIGNATURE KELVO_ENCODER_TEXT;
const char dumpsDoc[] = "dumps" KELVO_ENCODER_SIGNATURE KELVO_ENCODER_TEXT;
const char decodeDoc[] = "decode" KELVO_DECODER_SIGNATURE KELVO_DECODER_TEXT;
const char loadsDoc[] = "loads" KELVO_DECODER_SIGNATURE KELVO_DECODER_TEXT;

const char dumpDoc[] =
    "dump($module, obj, fp, /, *, ensure_ascii=True, double_precision=10, encode_html_chars=False, "
    "escape_forward_slashes=False, sort_keys=False, indent=0, exact_floats=False)\n--\n\n"
    "Converts arbitrary object recursively into JSON file. Use ensure_ascii=false to output UTF-8. "
    "Pass in double_precision to alter the maximum digit precision of doubles. "
    "Set encode_html_chars=True to encode < > & as unicode escape sequences. "
    "Set escape_forward_slashes=False to prevent escaping / characters.";

const char loadDoc[] =
    "load($module, fp, /, *, precise_float=False)\n--\n\n"
    "Converts JSON as file to dict object structure. "
    "Use precise_float=True to use high precision float decoder.";

template <PyObject* (*function)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
constexpr PyCFunction methodOf() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int callingConvention = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef moduleMethods[] = {
    {"encode", methodOf<pyEncode>(), callingConvention, encodeDoc},
    {"decode", methodOf<pyDecode>(), callingConvention, decodeDoc},
    {"dumps", methodOf<pyDumps>(), callingConvention, dumpsDoc},
    {"loads", methodOf<pyLoads>(), callingConvention, loadsDoc},
    {"dump", methodOf<pyDump>(), callingConvention, dumpDoc},
    {"load", methodOf<pyLoad>(), callingConvention, loadDoc},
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

// Interned, so that a name written in a call is the same object and is
// found by its address.
bool internArgumentNames() {
    for (int i = 0; i < argumentNameCount; ++i) {
        if (argumentNames[i] == nullptr) {
            argumentNames[i] = PyUnicode_InternFromString(argumentNameTexts[i]);
            if (argumentNames[i] == nullptr) return false;
        }
    }
    return true;
}

}  // namespace

PyMODINIT_FUNC PyInit_kelvo(void) {
    loadTypeHooks();
    // Without the datetime API the import fails with the capsule's own
    // error, rather than with a module returned under a pending exception.
    if (datetimeApi == nullptr) return nullptr;
    if (!internArgumentNames()) return nullptr;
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
