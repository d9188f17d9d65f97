// Encoding entry points: encode/dumps (pyEncode) and dump (pyDump).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstring>

#include "adapter.h"
#include "encoder.h"
#include "module.h"

namespace {

const char recursionWhere[] = " while encoding a JSON object";
const char expectedFileMessage[] = "expected file";
const char noTextMessage[] = "encoder returned no text";

constexpr std::size_t stackBufferSize = 65536;

// Room below pyEncode's frame. Less than minimumHeadroom refuses the call
// (a RecursionError, not a crashed process); the 64 KiB stack buffer is
// used only while plenty remains, so that encodes nested through toDict or
// iterators put their text on the heap instead of exhausting the stack.
constexpr std::size_t minimumHeadroom = 48 * 1024;
constexpr std::size_t stackBufferHeadroom = stackBufferSize + 512 * 1024;

// Whether the `length` bytes at `text` are all below 0x80. Plain enough
// for the compiler to vectorise.
bool isAscii(const char* text, std::size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    for (; i + 64 <= length; i += 64) {
        unsigned char any = 0;
        for (std::size_t j = 0; j < 64; ++j) any |= bytes[i + j];
        if (any & 0x80) return false;
    }
    unsigned char any = 0;
    for (; i < length; ++i) any |= bytes[i];
    return (any & 0x80) == 0;
}

// The str of the engine's UTF-8 text. ASCII text (the usual case, and the
// only one with ensure_ascii unless bytes values carried other bytes) is
// copied straight into a new str, sparing the decoder's own pass.
PyObject* textToStr(const char* text, std::size_t length) {
    if (!isAscii(text, length)) {
        return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), nullptr);
    }
    PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
    if (result != nullptr) std::memcpy(PyUnicode_DATA(result), text, length);
    return result;
}

// Runs the engine over `root` and turns its outcome into a str, or null
// with an exception: a pending Python exception first, else the engine's
// message as OverflowError. The engine's heap block is released on every
// outcome.
PyObject* runEncoder(PyObject* root, JsonEncoder* encoder, char* buffer, std::size_t length) {
    char* text = encodeToBuffer(root, encoder, buffer, length);
    PyObject* result = nullptr;
    if (PyErr_Occurred()) {
        // The adapter's exception wins over any message of the engine.
    } else if (encoder->errorMessage != nullptr) {
        PyErr_Format(PyExc_OverflowError, "%s", encoder->errorMessage);
    } else if (text == nullptr) {
        PyErr_SetString(PyExc_SystemError, noTextMessage);
    } else {
        // The text holds no NUL before its terminator.
        result = textToStr(text, static_cast<std::size_t>(encoder->cursor - text - 1));
    }
    if (encoder->ownsBuffer) encoder->freeBlock(encoder->bufferBegin);
    return result;
}

// Kept out of line so that the 64 KiB array occupies the stack only when
// this path is taken.
__attribute__((noinline)) PyObject* runEncoderOnStack(PyObject* root, JsonEncoder* encoder) {
    char buffer[stackBufferSize];
    return runEncoder(root, encoder, buffer, sizeof buffer);
}

// Stores the truth of `option` (when given) in `field`; -1 when the test
// raised, so that no value is encoded with that exception pending.
int applyFlag(PyObject* option, std::int32_t* field) {
    if (option == nullptr) return 0;
    int truth = PyObject_IsTrue(option);
    if (truth < 0) return -1;
    *field = truth != 0;
    return 0;
}

}  // namespace

PyObject* pyEncode(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"obj",
                                     "ensure_ascii",
                                     "double_precision",
                                     "encode_html_chars",
                                     "escape_forward_slashes",
                                     "sort_keys",
                                     "indent",
                                     nullptr};
    PyObject* root = nullptr;
    PyObject* ensureAscii = nullptr;
    PyObject* encodeHtmlChars = nullptr;
    PyObject* escapeForwardSlashes = nullptr;
    PyObject* sortKeys = nullptr;
    PyObject* result = nullptr;
    std::size_t headroom = 0;

    JsonEncoder encoder = {};
    encoder.classify = classifyValue;
    encoder.finishValue = finishValue;
    encoder.stringOf = stringOf;
    encoder.int64Of = int64Of;
    encoder.uint64Of = uint64Of;
    encoder.int32Of = int32Of;
    encoder.doubleOf = doubleOf;
    encoder.nextChild = nextChild;
    encoder.endChildren = endChildren;
    encoder.childValue = childValue;
    encoder.childName = childName;
    encoder.allocBlock = PyObject_Malloc;
    encoder.reallocBlock = PyObject_Realloc;
    encoder.freeBlock = PyObject_Free;
    encoder.maxDepth = -1;
    encoder.doublePrecision = 10;
    encoder.ensureAscii = 1;

    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OiOOOi", const_cast<char**>(keywords), &root,
                                     &ensureAscii, &encoder.doublePrecision, &encodeHtmlChars,
                                     &escapeForwardSlashes, &sortKeys, &encoder.indent)) {
        return nullptr;
    }
    if (applyFlag(ensureAscii, &encoder.ensureAscii) < 0 ||
        applyFlag(encodeHtmlChars, &encoder.encodeHtmlChars) < 0 ||
        applyFlag(escapeForwardSlashes, &encoder.escapeForwardSlashes) < 0 ||
        applyFlag(sortKeys, &encoder.sortKeys) < 0) {
        return nullptr;
    }

    if (Py_EnterRecursiveCall(recursionWhere)) return nullptr;
    headroom = stackHeadroom();
    if (headroom < minimumHeadroom) {
        PyErr_SetString(PyExc_RecursionError, stackExhaustedMessage);
    } else if (headroom >= stackBufferHeadroom) {
        result = runEncoderOnStack(root, &encoder);
    } else {
        result = runEncoder(root, &encoder, nullptr, 0);
    }
    Py_LeaveRecursiveCall();
    return result;
}

PyObject* pyDump(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* value = nullptr;
    PyObject* file = nullptr;
    PyObject* write = nullptr;
    PyObject* encodeArgs = nullptr;
    PyObject* text = nullptr;
    PyObject* writeArgs = nullptr;
    PyObject* written = nullptr;
    PyObject* result = nullptr;

    if (!PyArg_ParseTuple(args, "OO", &value, &file)) return nullptr;
    // The file is checked before anything is encoded.
    if (!hasAttribute(file, "write")) {
        PyErr_SetString(PyExc_TypeError, expectedFileMessage);
        goto cleanup;
    }
    write = PyObject_GetAttrString(file, "write");
    if (write == nullptr || !PyCallable_Check(write)) {
        PyErr_SetString(PyExc_TypeError, expectedFileMessage);
        goto cleanup;
    }

    encodeArgs = PyTuple_Pack(1, value);
    if (encodeArgs == nullptr) goto cleanup;
    text = pyEncode(nullptr, encodeArgs, kwargs);
    if (text == nullptr) goto cleanup;

    // One write of the complete text.
    writeArgs = PyTuple_Pack(1, text);
    if (writeArgs == nullptr) goto cleanup;
    written = PyObject_CallObject(write, writeArgs);
    if (written == nullptr) goto cleanup;
    result = Py_NewRef(Py_None);

cleanup:
    Py_XDECREF(write);
    Py_XDECREF(encodeArgs);
    Py_XDECREF(text);
    Py_XDECREF(writeArgs);
    Py_XDECREF(written);
    return result;
}
