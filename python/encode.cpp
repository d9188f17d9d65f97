// Encoding entry points: encode/dumps (pyEncode) and dump (pyDump).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Code points in the `length` bytes at `text`, taken as UTF-8: the bytes
// that are no continuation byte (0x80 to 0xBF).
std::size_t countCodePoints(const unsigned char* text, std::size_t length) {
    std::size_t continuations = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi8(-0x40);  // 0xC0 as a signed byte
    while (i + 16 <= length) {
        // Up to 255 blocks counted in byte lanes (each mark is -1), then
        // summed into two 64-bit halves.
        __m128i lanes = _mm_setzero_si128();
        const std::size_t blocks = std::min<std::size_t>((length - i) / 16, 255);
        for (std::size_t b = 0; b < blocks; ++b, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
            lanes = _mm_sub_epi8(lanes, _mm_cmplt_epi8(v, below));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        continuations += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
                         static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; i < length; ++i) continuations += (text[i] & 0xC0) == 0x80;
    return length - continuations;
}

#if defined(__SSE2__)
// Stores the sixteen bytes of `v` as sixteen code units.
inline void storeUnits(std::uint8_t* out, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
}
inline void storeUnits(std::uint16_t* out, __m128i v) {
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(v, zero));
}
inline void storeUnits(std::uint32_t* out, __m128i v) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_unpacklo_epi8(v, zero), high = _mm_unpackhi_epi8(v, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(low, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(low, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(high, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(high, zero));
}
#endif

// Decodes the UTF-8 bytes [p, end) into the units [out, outEnd) and returns
// the largest code point met (0 for ASCII), or -1 when the text does not
// fill the units exactly. The text is the writer's own, made from str code
// units, so it is well formed: no test of continuation bytes, overlong
// forms or surrogates is made, but no unit is stored past outEnd and no
// byte read past the text's NUL terminator.
template <typename Unit>
long decodeInto(const unsigned char* p, const unsigned char* end, Unit* out, Unit* const outEnd) {
    std::uint32_t widest = 0;
    while (p < end && out < outEnd) {
#if defined(__SSE2__)
        // ASCII goes sixteen bytes at a time up to the first byte that is
        // not; the whole block is stored when there are units for it.
        if (end - p >= 16 && outEnd - out >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(v));
            storeUnits(out, v);
            const int clean = marks == 0 ? 16 : __builtin_ctz(marks);
            p += clean;
            out += clean;
            if (marks == 0) continue;
        }
#endif
        std::uint32_t c = *p;
        if (c < 0x80) {
            *out++ = static_cast<Unit>(c);
            ++p;
            continue;
        }
        // A run of sequences, the body of most non-Latin text.
        do {
            if (c < 0xE0) {
                c = (c & 0x1Fu) << 6 | (p[1] & 0x3Fu);
                p += 2;
            } else if (sizeof(Unit) == 1 || c < 0xF0) {
                c = (c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
                p += 3;
            } else {
                c = (c & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
                p += 4;
            }
            if (c > widest) widest = c;
            *out++ = static_cast<Unit>(c);
        } while (p < end && out < outEnd && (c = *p) >= 0x80);
    }
    if (p != end || out != outEnd) return -1;
    return static_cast<long>(widest);
}

// The str of UTF-8 text whose widest character needs units of `kind` bytes
// (1, 2 or 4), built at that width at once: the interpreter's decoder
// would start narrow and widen its result as it meets wider characters.
// Null without an exception when the text is not what `kind` says (it
// would not be the narrowest form a str must have); the caller then
// decodes it the general way.
PyObject* decodeAtWidth(const char* text, std::size_t length, int kind) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const std::size_t count = countCodePoints(bytes, length);
    // The widest code point of each kind, and the one below it.
    const std::uint32_t ceiling = kind == 1 ? 0xFF : kind == 2 ? 0xFFFF : 0x10FFFF;
    const std::uint32_t floor = kind == 1 ? 0x7F : kind == 2 ? 0xFF : 0xFFFF;
    PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(count), static_cast<Py_UCS4>(ceiling));
    if (result == nullptr) return nullptr;
    void* data = PyUnicode_DATA(result);
    long widest;
    if (kind == 1) {
        auto* out = static_cast<std::uint8_t*>(data);
        widest = decodeInto(bytes, bytes + length, out, out + count);
    } else if (kind == 2) {
        auto* out = static_cast<std::uint16_t*>(data);
        widest = decodeInto(bytes, bytes + length, out, out + count);
    } else {
        auto* out = static_cast<std::uint32_t*>(data);
        widest = decodeInto(bytes, bytes + length, out, out + count);
    }
    if (widest <= static_cast<long>(floor) || widest > static_cast<long>(ceiling)) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// The str of the engine's UTF-8 text, given what the adapter knows of it
// (see encodePythonValue). ASCII text (the usual case) is copied straight
// into a new str, sparing the decoder's own pass, and when it is known to
// be ASCII the test too; text known to be UTF-8 of a given width is decoded
// at that width; anything else goes through the interpreter's decoder,
// which also reports text that is no UTF-8.
PyObject* textToStr(const char* text, std::size_t length, int kind) {
    if (kind == 0 || (kind < 0 && isAscii(text, length))) {
        PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
        if (result != nullptr) std::memcpy(PyUnicode_DATA(result), text, length);
        return result;
    }
    if (kind > 0) {
        PyObject* result = decodeAtWidth(text, length, kind);
        if (result != nullptr || PyErr_Occurred()) return result;
    }
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), nullptr);
}

// Runs the engine over `root` and turns its outcome into a str, or null
// with an exception: a pending Python exception first, else the engine's
// message as OverflowError. The engine's heap block is released on every
// outcome.
PyObject* runEncoder(PyObject* root, JsonEncoder* encoder, char* buffer, std::size_t length) {
    int kind = -1;
    char* text = encodePythonValue(root, encoder, buffer, length, &kind);
    PyObject* result = nullptr;
    if (PyErr_Occurred()) {
        // The adapter's exception wins over any message of the engine.
    } else if (encoder->errorMessage != nullptr) {
        PyErr_Format(PyExc_OverflowError, "%s", encoder->errorMessage);
    } else if (text == nullptr) {
        PyErr_SetString(PyExc_SystemError, noTextMessage);
    } else {
        // The text holds no NUL before its terminator.
        result = textToStr(text, static_cast<std::size_t>(encoder->cursor - text - 1), kind);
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
    // The file is checked before anything is encoded. Only a missing
    // attribute means "not a file"; anything else raised while looking it
    // up (a property's KeyboardInterrupt, say) propagates as it is.
    write = PyObject_GetAttrString(file, "write");
    if (write == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_SetString(PyExc_TypeError, expectedFileMessage);
        }
        goto cleanup;
    }
    if (!PyCallable_Check(write)) {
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
