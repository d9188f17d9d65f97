// Module definition and start-up: multi-phase initialisation, so that every
// interpreter that imports kelvo executes it into a module of its own, with
// its own state; and the stack probe that the functions share.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <cstdint>

#include "internals.h"
#include "module.h"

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

// Fills the state of a module just made in the interpreter importing it.
// Decimal may be missing (the encoder then does not recognise one); the
// datetime API may not: without it the import fails with the capsule's own
// error. A failure leaves the module to be discarded by the interpreter,
// which releases what the state holds so far.
int executeModule(PyObject* module) {
    internals::checkDictLayout();
    internals::checkStrHash();
    ModuleState* state = moduleState(module);
    PyObject* decimal = PyImport_ImportModule("decimal");
    if (decimal == nullptr) {
        PyErr_Clear();
    } else {
        state->decimalType = PyObject_GetAttrString(decimal, "Decimal");
        if (state->decimalType == nullptr) PyErr_Clear();
        Py_DECREF(decimal);
    }
    state->datetimeApi = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (state->datetimeApi == nullptr) return -1;
    // Interned, so that a name written in a call is the same object and is
    // found by its address.
    for (int i = 0; i < argumentNameCount; ++i) {
        state->argumentNames[i] = PyUnicode_InternFromString(argumentNameTexts[i]);
        if (state->argumentNames[i] == nullptr) return -1;
    }
    return PyModule_AddStringConstant(module, "__version__", "1.34");
}

int traverseModule(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = moduleState(module);
    if (state != nullptr) Py_VISIT(state->decimalType);
    return 0;
}

int clearModule(PyObject* module) {
    ModuleState* state = moduleState(module);
    if (state == nullptr) return 0;
    Py_CLEAR(state->decimalType);
    for (PyObject*& name : state->argumentNames) Py_CLEAR(name);
    return 0;
}

void freeModule(void* module) { clearModule(static_cast<PyObject*>(module)); }

PyModuleDef_Slot moduleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(executeModule)},
#if PY_VERSION_HEX >= 0x030D0000
    // The module keeps nothing across interpreters, and 3.13's decimal and
    // datetime load in an interpreter with its own lock as well.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#elif PY_VERSION_HEX >= 0x030C0000
    // 3.12's _decimal and _datetime refuse an interpreter with its own lock,
    // whose decimal and datetime are then the pure-Python ones, without the
    // C API that kelvo reads dates through: such an interpreter refuses
    // kelvo with its own ImportError before anything of kelvo's runs.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef moduleDefinition = {
    PyModuleDef_HEAD_INIT,
    "kelvo",
    nullptr,  // no module docstring
    sizeof(ModuleState),
    moduleMethods,
    moduleSlots,
    traverseModule,
    clearModule,
    freeModule,
};

// ---------------------------------------------------------------- Stack

thread_local std::uintptr_t stackFloor = 0;

std::uintptr_t frameAddress() {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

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

std::uintptr_t threadStackFloor() {
    if (stackFloor == 0) stackFloor = findStackFloor();
    return stackFloor;
}

std::size_t stackHeadroom() {
    const std::uintptr_t floor = threadStackFloor();
    std::uintptr_t here = frameAddress();
    return here > floor ? here - floor : 0;
}

PyMODINIT_FUNC PyInit_kelvo(void) { return PyModuleDef_Init(&moduleDefinition); }
