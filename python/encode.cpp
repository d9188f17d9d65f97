// Encoding entry points: encode/dumps (pyEncode) and dump (pyDump).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "adapter.h"
#include "encoder.h"
#include "module.h"
#include "utf8.h"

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

// The length of the last text, the guess at the next one's (texts tend to
// follow texts of their size). Grown to about the right size, a block is
// not one doubling too big, and that block is the costly one: beyond what
// glibc has learnt to keep on its heap, it is a fresh mapping on every
// call, each of its pages a fault. Indented and compact texts of one value
// differ in size several times over, so each keeps its own.
std::atomic<std::size_t> lastTextLength[2] = {0, 0};

std::atomic<std::size_t>& lastTextLengthOf(const JsonEncoder* encoder) {
    return lastTextLength[encoder->indent > 0];
}

// Room beyond the last length, so that a text as long as the last one
// (or a little longer) fits without growing.
inline std::size_t hintFor(std::size_t length) { return length + length / 32 + 4096; }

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

// The text's bytes [p, p + n), all ASCII when the writer kept its wider
// units apart, as units at out; `bytes` gathers their bits. Plain loops
// for the compiler; the AVX2 ones below do the same.
template <typename Unit>
[[gnu::always_inline]] inline Unit* widenBytes(const unsigned char* __restrict p, std::size_t n,
                                               Unit* __restrict out, std::uint32_t& bytes) {
    std::uint32_t seen = 0;
    for (std::size_t i = 0; i < n; ++i) {
        seen |= p[i];
        out[i] = p[i];
    }
    bytes |= seen;
    return out + n;
}

// `n` units of type From stored at p, as units at out; `bits` gathers
// their bits.
template <typename From, typename Unit>
[[gnu::always_inline]] inline Unit* widenUnits(const unsigned char* __restrict p, std::size_t n,
                                               Unit* __restrict out, std::uint32_t& bits) {
    std::uint32_t seen = 0;
    for (std::size_t i = 0; i < n; ++i) {
        From unit;
        std::memcpy(&unit, p + i * sizeof(From), sizeof(From));
        seen |= unit;
        out[i] = static_cast<Unit>(unit);
    }
    bits |= seen;
    return out + n;
}

// The widening steps of expandKept, plain.
struct PlainSteps {
    template <typename Unit>
    static Unit* bytes(const unsigned char* p, std::size_t n, Unit* out, std::uint32_t& seen) {
        return widenBytes(p, n, out, seen);
    }
    template <typename From, typename Unit>
    static Unit* units(const unsigned char* p, std::size_t n, Unit* out, std::uint32_t& seen) {
        return widenUnits<From>(p, n, out, seen);
    }
};

// The characters of the writer's text with its kept runs (see UnitRuns),
// as units at out, which has room for length - runs.extraBytes of them;
// `bits` gets the bits of every code point. False when the text is not
// made as the runs say: a byte from 0x80 up outside them, a run out of
// place or wider than Unit.
template <class Steps, typename Unit>
[[gnu::always_inline]] inline bool expandKept(const unsigned char* text, std::size_t length, const UnitRuns& runs,
                                              Unit* out, std::uint32_t& bits) {
    std::uint32_t bytes = 0;
    std::uint32_t seen = 0;
    std::uint64_t at = 0;
    bool made = true;
    runs.forEach([&](const UnitRun& run) {
        const std::uint64_t size = static_cast<std::uint64_t>(run.count) * run.size;
        if (run.offset < at || run.offset > length || size > length - run.offset || run.size > sizeof(Unit)) {
            made = false;
            return false;
        }
        out = Steps::bytes(text + at, run.offset - at, out, bytes);
        const unsigned char* units = text + run.offset;
        if (run.size == 1) {
            out = Steps::template units<std::uint8_t>(units, run.count, out, seen);
        } else if (run.size == 2) {
            out = Steps::template units<std::uint16_t>(units, run.count, out, seen);
        } else if (run.size == 4) {
            out = Steps::template units<std::uint32_t>(units, run.count, out, seen);
        } else {
            made = false;
            return false;
        }
        at = run.offset + size;
        return true;
    });
    if (!made) return false;
    Steps::bytes(text + at, length - at, out, bytes);
    bits = seen;
    return (bytes & 0x80) == 0;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(KELVO_NO_AVX2)
#define KELVO_AVX2_EXPAND 1
// Sixteen bytes, or units of From, at p as sixteen units at out.
template <typename From, typename Unit>
[[gnu::target("avx2")]] inline __m256i widenSixteen(const unsigned char* p, Unit* out) {
    if constexpr (sizeof(From) == 1) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if constexpr (sizeof(Unit) == 1) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        } else if constexpr (sizeof(Unit) == 2) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu8_epi16(v));
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu8_epi32(v));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_cvtepu8_epi32(_mm_srli_si128(v, 8)));
        }
        return _mm256_zextsi128_si256(v);
    } else if constexpr (sizeof(From) == 2) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        if constexpr (sizeof(Unit) == 2) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu16_epi32(_mm256_castsi256_si128(v)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8),
                                _mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1)));
        }
        return v;
    } else {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), b);
        return _mm256_or_si256(a, b);
    }
}

// The widening steps of expandKept, sixteen units at a time: the last
// sixteen of a stretch of at least that many overlap the ones before, so
// that nothing is read or stored outside it; shorter stretches go unit by
// unit.
struct Avx2Steps {
    template <typename From, typename Unit>
    [[gnu::target("avx2")]] static inline Unit* units(const unsigned char* p, std::size_t n, Unit* out,
                                                      std::uint32_t& seen) {
        if (n < 16) return widenUnits<From>(p, n, out, seen);
        __m256i any = _mm256_setzero_si256();
        std::size_t i = 0;
        // Two at a time through the long stretches, the ASCII between
        // strings mostly.
        for (; i + 32 < n; i += 32) {
            any = _mm256_or_si256(any, widenSixteen<From>(p + i * sizeof(From), out + i));
            any = _mm256_or_si256(any, widenSixteen<From>(p + (i + 16) * sizeof(From), out + i + 16));
        }
        for (; i + 16 < n; i += 16) {
            any = _mm256_or_si256(any, widenSixteen<From>(p + i * sizeof(From), out + i));
        }
        any = _mm256_or_si256(any, widenSixteen<From>(p + (n - 16) * sizeof(From), out + n - 16));
        // The bits of every lane, gathered.
        __m128i v = _mm_or_si128(_mm256_castsi256_si128(any), _mm256_extracti128_si256(any, 1));
        v = _mm_or_si128(v, _mm_srli_si128(v, 8));
        v = _mm_or_si128(v, _mm_srli_si128(v, 4));
        std::uint32_t lanes = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
        if constexpr (sizeof(From) < 4) lanes |= lanes >> 16;
        if constexpr (sizeof(From) == 1) lanes |= lanes >> 8;
        seen |= lanes & (sizeof(From) == 1 ? 0xFF : sizeof(From) == 2 ? 0xFFFF : 0xFFFFFFFF);
        return out + n;
    }
    template <typename Unit>
    [[gnu::target("avx2")]] static inline Unit* bytes(const unsigned char* p, std::size_t n, Unit* out,
                                                      std::uint32_t& seen) {
        return units<std::uint8_t>(p, n, out, seen);
    }
};

template <typename Unit>
[[gnu::target("avx2")]] bool expandKeptAvx2(const unsigned char* text, std::size_t length, const UnitRuns& runs,
                                            Unit* out, std::uint32_t& bits) {
    return expandKept<Avx2Steps>(text, length, runs, out, bits);
}
#endif

template <typename Unit>
bool expandKeptPlain(const unsigned char* text, std::size_t length, const UnitRuns& runs, Unit* out,
                     std::uint32_t& bits) {
    return expandKept<PlainSteps>(text, length, runs, out, bits);
}

template <typename Unit>
bool expandUnits(const unsigned char* text, std::size_t length, const UnitRuns& runs, Unit* out,
                 std::uint32_t& bits) {
#if defined(KELVO_AVX2_EXPAND)
    // The processor's features are read once; the runtime's own test also
    // asks whether the system saves the wide registers.
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    if (avx2) return expandKeptAvx2(text, length, runs, out, bits);
#endif
    return expandKeptPlain(text, length, runs, out, bits);
}

// The str of the writer's text with kept runs, whose widest character
// needs units of `kind` bytes (1, 2 or 4), built at that width at once from
// the runs' own units. Null without an exception when the text is not what
// `kind` and the runs say (the str would not be in the narrowest form a str
// must have); the caller then decodes it the general way.
PyObject* buildAtWidth(const char* text, std::size_t length, int kind, const UnitRuns& runs) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    // The bits a code point of each kind may have, and those of the kind
    // below it: every code point must fit, and one must need the kind.
    const std::uint32_t fits = kind == 1 ? 0xFF : kind == 2 ? 0xFFFF : 0x1FFFFF;
    const std::uint32_t narrower = kind == 1 ? 0x7F : kind == 2 ? 0xFF : 0xFFFF;
    if (runs.extraBytes > length) return nullptr;
    const std::size_t count = static_cast<std::size_t>(length - runs.extraBytes);
    PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(count), kind == 4 ? 0x10FFFF : fits);
    if (result == nullptr) return nullptr;
    void* data = PyUnicode_DATA(result);
    std::uint32_t bits = 0;
    bool made;
    if (kind == 1) {
        made = expandUnits(bytes, length, runs, static_cast<std::uint8_t*>(data), bits);
    } else if (kind == 2) {
        made = expandUnits(bytes, length, runs, static_cast<std::uint16_t*>(data), bits);
    } else {
        made = expandUnits(bytes, length, runs, static_cast<std::uint32_t*>(data), bits);
    }
    if (!made || (bits & ~fits) != 0 || (bits & ~narrower) == 0) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

inline std::uint32_t unitAt(const unsigned char* p, unsigned size) {
    if (size == 1) return *p;
    if (size == 2) {
        std::uint16_t unit;
        std::memcpy(&unit, p, 2);
        return unit;
    }
    std::uint32_t unit;
    std::memcpy(&unit, p, 4);
    return unit;
}

// The str of the writer's text with kept runs, the general way: the runs
// made UTF-8 in a copy of the text, which then goes through the
// interpreter's decoder (text handed over as UTF-8 may be none, and must
// fail as it would). Rare: only text with such UTF-8, or not as its runs
// say, comes here.
PyObject* decodeKept(const char* text, std::size_t length, const UnitRuns& runs) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::uint64_t at = 0;
    bool inPlace = true;
    runs.forEach([&](const UnitRun& run) {
        const std::uint64_t size = static_cast<std::uint64_t>(run.count) * run.size;
        inPlace = run.offset >= at && run.offset <= length && size <= length - run.offset &&
                  (run.size == 1 || run.size == 2 || run.size == 4);
        at = run.offset + size;
        return inPlace;
    });
    if (!inPlace) {
        PyErr_SetString(PyExc_SystemError, noTextMessage);
        return nullptr;
    }
    // A unit's UTF-8 takes at most twice its bytes in the run (Latin-1).
    char* utf8 = static_cast<char*>(PyMem_Malloc(2 * length + 1));
    if (utf8 == nullptr) return PyErr_NoMemory();
    char* out = utf8;
    at = 0;
    runs.forEach([&](const UnitRun& run) {
        std::memcpy(out, text + at, run.offset - at);
        out += run.offset - at;
        const unsigned char* units = bytes + run.offset;
        for (std::uint32_t k = 0; k < run.count; ++k) out = putUtf8(out, unitAt(units + k * run.size, run.size));
        at = run.offset + static_cast<std::uint64_t>(run.count) * run.size;
        return true;
    });
    std::memcpy(out, text + at, length - at);
    out += length - at;
    PyObject* result = PyUnicode_DecodeUTF8(utf8, out - utf8, nullptr);
    PyMem_Free(utf8);
    return result;
}

// The engine's own blocks are the character storage of new ASCII str
// objects, so that the text written into the last one becomes the result
// with no copy: it is only cut to its length. A failed allocation leaves
// no exception of its own (the engine reports it with its message) and
// keeps any that was pending.
class PendingException {
public:
#if PY_VERSION_HEX >= 0x030C0000
    PendingException() : raised_(PyErr_GetRaisedException()) {}
    ~PendingException() {
        PyErr_Clear();
        if (raised_ != nullptr) PyErr_SetRaisedException(raised_);
    }

private:
    PyObject* raised_;
#else
    PendingException() { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~PendingException() {
        PyErr_Clear();
        PyErr_Restore(type_, value_, traceback_);
    }

private:
    PyObject* type_;
    PyObject* value_;
    PyObject* traceback_;
#endif
};

// The str whose storage is `block`: the characters of a compact ASCII str
// follow its header.
inline PyObject* strOfBlock(void* block) {
    return reinterpret_cast<PyObject*>(static_cast<PyASCIIObject*>(block) - 1);
}

void* newTextBlock(std::size_t size) {
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return nullptr;
    PendingException keep;
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
    return text != nullptr ? PyUnicode_DATA(text) : nullptr;
}

// On failure the block stays as it was, as realloc leaves it.
void* resizeTextBlock(void* block, std::size_t size) {
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return nullptr;
    PendingException keep;
    PyObject* text = strOfBlock(block);
    if (PyUnicode_Resize(&text, static_cast<Py_ssize_t>(size)) < 0) return nullptr;
    return PyUnicode_DATA(text);
}

void freeTextBlock(void* block) { Py_DECREF(strOfBlock(block)); }

// The str of the engine's text, given what the adapter knows of it (see
// encodePythonValue). ASCII text (the usual case) is copied straight into
// a new str, sparing the decoder's own pass, and when it is known to be
// ASCII the test too; text of a known width is built at that width from
// its kept runs; anything else goes through the interpreter's decoder,
// which also reports text that is no UTF-8.
PyObject* textToStr(const char* text, std::size_t length, int kind, const UnitRuns& runs) {
    if (kind > 0) {
        PyObject* result = buildAtWidth(text, length, kind, runs);
        if (result != nullptr || PyErr_Occurred()) return result;
    }
    if (runs.count != 0) return decodeKept(text, length, runs);
    if (kind == 0 || (kind < 0 && isAscii(text, length))) {
        PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
        if (result != nullptr) std::memcpy(PyUnicode_DATA(result), text, length);
        return result;
    }
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), nullptr);
}

// Runs the engine over `root` and turns its outcome into a str, or null
// with an exception: a pending Python exception first, else the engine's
// message as OverflowError. The engine's heap block becomes the result or
// is released.
PyObject* runEncoder(PyObject* root, JsonEncoder* encoder, char* buffer, std::size_t length) {
    int kind = -1;
    UnitRuns runs;
    char* text = encodePythonValue(root, encoder, buffer, length, &kind, &runs);
    PyObject* result = nullptr;
    if (PyErr_Occurred()) {
        // The adapter's exception wins over any message of the engine.
    } else if (encoder->errorMessage != nullptr) {
        PyErr_Format(PyExc_OverflowError, "%s", encoder->errorMessage);
    } else if (text == nullptr) {
        PyErr_SetString(PyExc_SystemError, noTextMessage);
    } else {
        // The text holds no NUL before its terminator.
        const std::size_t length = static_cast<std::size_t>(encoder->cursor - text - 1);
        lastTextLengthOf(encoder).store(length, std::memory_order_relaxed);
        if (encoder->ownsBuffer && runs.count == 0 && (kind == 0 || (kind < 0 && isAscii(text, length)))) {
            // ASCII text in an own block is the result itself, cut to its
            // length; a failed cut releases it, with its MemoryError.
            result = strOfBlock(text);
            const auto capacity = static_cast<std::size_t>(encoder->bufferEnd - text);
            if (capacity - length <= capacity / 16) {
                // Little to give back: the block keeps its size, so that the
                // next call's block of the same size (see lastTextLength)
                // is one glibc has seen freed, and serves from its heap.
                // The NUL is already at `length`.
                reinterpret_cast<PyASCIIObject*>(result)->length = static_cast<Py_ssize_t>(length);
            } else if (PyUnicode_Resize(&result, static_cast<Py_ssize_t>(length)) < 0) {
                Py_CLEAR(result);
            }
            return result;
        }
        result = textToStr(text, length, kind, runs);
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
                                     "exact_floats",
                                     nullptr};
    PyObject* root = nullptr;
    PyObject* ensureAscii = nullptr;
    PyObject* encodeHtmlChars = nullptr;
    PyObject* escapeForwardSlashes = nullptr;
    PyObject* sortKeys = nullptr;
    PyObject* exactFloats = nullptr;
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
    encoder.allocBlock = newTextBlock;
    encoder.reallocBlock = resizeTextBlock;
    encoder.freeBlock = freeTextBlock;
    encoder.maxDepth = -1;
    encoder.doublePrecision = 10;
    encoder.ensureAscii = 1;

    // exact_floats is keyword-only: it comes after the positional options.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OiOOOi$O", const_cast<char**>(keywords), &root,
                                     &ensureAscii, &encoder.doublePrecision, &encodeHtmlChars,
                                     &escapeForwardSlashes, &sortKeys, &encoder.indent, &exactFloats)) {
        return nullptr;
    }
    if (applyFlag(ensureAscii, &encoder.ensureAscii) < 0 ||
        applyFlag(encodeHtmlChars, &encoder.encodeHtmlChars) < 0 ||
        applyFlag(escapeForwardSlashes, &encoder.escapeForwardSlashes) < 0 ||
        applyFlag(sortKeys, &encoder.sortKeys) < 0 ||
        applyFlag(exactFloats, &encoder.exactFloats) < 0) {
        return nullptr;
    }

    if (Py_EnterRecursiveCall(recursionWhere)) return nullptr;
    headroom = stackHeadroom();
    encoder.sizeHint = hintFor(lastTextLengthOf(&encoder).load(std::memory_order_relaxed));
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
