// Encoding entry points: encode/dumps (pyEncode) and dump (pyDump).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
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

// One UTF-8 sequence at `p` (its lead, from 0x80 up, is `c`) decoded into
// the unit at `out`; `bits` gathers the bits of its code point. Null when
// the text is cut inside it.
template <typename Unit>
[[gnu::always_inline]] inline const unsigned char* decodeSequence(const unsigned char* p, const unsigned char* const end,
                                                                  std::uint32_t c, Unit* out, std::uint32_t& bits) {
    if (c < 0xE0) {
        if (end - p < 2) return nullptr;
        c = (c & 0x1Fu) << 6 | (p[1] & 0x3Fu);
        p += 2;
    } else if (sizeof(Unit) == 1 || c < 0xF0) {
        if (end - p < 3) return nullptr;
        c = (c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
        p += 3;
    } else {
        if (end - p < 4) return nullptr;
        c = (c & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
        p += 4;
    }
    bits |= c;
    *out = static_cast<Unit>(c);
    return p;
}

// A run of UTF-8 sequences from `p` (at a byte from 0x80 up) up to the next
// ASCII byte, decoded into units at `out`; `bits` gathers the bits of every
// code point met. Null when the text is cut inside a sequence.
template <typename Unit>
[[gnu::always_inline]] inline const unsigned char* decodeRun(const unsigned char* p, const unsigned char* const end,
                                                             Unit*& out, std::uint32_t& bits) {
    std::uint32_t c = *p;
    Unit* o = out;
    std::uint32_t seen = bits;
    do {
        p = decodeSequence(p, end, c, o++, seen);
        if (p == nullptr) return nullptr;
    } while (p < end && (c = *p) >= 0x80);
    out = o;
    bits = seen;
    return p;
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
inline __m128i load128(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// Decodes the UTF-8 bytes [p, end) into units from `out` on, which has room
// for one unit per byte, and returns where the units end; `bits` gets the
// bits of every code point met (0 for ASCII). Null when the text is cut
// inside a sequence. The text is the writer's own, made from str code
// units, so it is well formed: no test of continuation bytes, overlong
// forms or surrogates is made, but no byte is read past `end`.
template <typename Unit>
Unit* decodeInto(const unsigned char* p, const unsigned char* const end, Unit* out, std::uint32_t& bits) {
    bits = 0;
    while (p < end) {
#if defined(__SSE2__)
        // ASCII goes 32 and then 16 bytes at a time up to the first byte
        // that is not; the whole block is stored, which the room of one
        // unit per byte left allows.
        if (end - p >= 32) {
            const __m128i a = load128(p), b = load128(p + 16);
            if (_mm_movemask_epi8(_mm_or_si128(a, b)) == 0) {
                storeUnits(out, a);
                storeUnits(out + 16, b);
                p += 32;
                out += 32;
                continue;
            }
        }
        if (end - p >= 16) {
            const __m128i v = load128(p);
            const unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(v));
            storeUnits(out, v);
            const int clean = marks == 0 ? 16 : __builtin_ctz(marks);
            p += clean;
            out += clean;
            if (marks == 0) continue;
        }
#endif
        if (*p < 0x80) {
            *out++ = static_cast<Unit>(*p++);
            continue;
        }
        p = decodeRun(p, end, out, bits);
        if (p == nullptr) return nullptr;
    }
    return out;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(KELVO_NO_AVX2)
#define KELVO_AVX2_DECODER 1
// Thirty-two bytes as units, with the AVX2 widening moves.
[[gnu::target("avx2")]] inline void storeUnits32(std::uint8_t* out, const unsigned char* p) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
[[gnu::target("avx2")]] inline void storeUnits32(std::uint16_t* out, const unsigned char* p) {
    for (int i = 0; i < 32; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_cvtepu8_epi16(v));
    }
}
[[gnu::target("avx2")]] inline void storeUnits32(std::uint32_t* out, const unsigned char* p) {
    for (int i = 0; i < 32; i += 8) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_cvtepu8_epi32(v));
    }
}

// Eight three-byte sequences (the scripts of most of Asia) from the 24
// bytes at `p`, when they are that, decoded into the units at `out`. The
// text is well formed, so a three-byte lead at every third byte is enough
// to know. Reads 28 bytes.
template <typename Unit>
[[gnu::target("avx2")]] inline bool decodeEightWide(const unsigned char* p, Unit* out) {
    const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 12), reinterpret_cast<const __m128i*>(p));
    // Each 32-bit lane gets one sequence, lead byte highest: 0, b0, b1, b2.
    const __m256i spread = _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1,
                                            2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m256i x = _mm256_shuffle_epi8(v, spread);
    const __m256i leads = _mm256_cmpeq_epi32(_mm256_and_si256(x, _mm256_set1_epi32(0x00F00000)),
                                             _mm256_set1_epi32(0x00E00000));
    if (_mm256_movemask_epi8(leads) != -1) return false;
    const __m256i low = _mm256_and_si256(x, _mm256_set1_epi32(0x3F));
    const __m256i middle = _mm256_and_si256(_mm256_srli_epi32(x, 2), _mm256_set1_epi32(0xFC0));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(x, 4), _mm256_set1_epi32(0xF000));
    const __m256i units = _mm256_or_si256(_mm256_or_si256(low, middle), high);
    if constexpr (sizeof(Unit) == 4) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), units);
    } else {
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(units, units), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    }
    return true;
}

// decodeInto with blocks of 64 and 32 bytes, for processors that have AVX2,
// and three-byte sequences eight at a time.
template <typename Unit>
[[gnu::target("avx2")]] Unit* decodeIntoAvx2(const unsigned char* p, const unsigned char* const end, Unit* out,
                                             std::uint32_t& bits) {
    bits = 0;
    while (p < end) {
        if (end - p >= 64) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
            if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
                storeUnits32(out, p);
                storeUnits32(out + 32, p + 32);
                p += 64;
                out += 64;
                continue;
            }
        }
        if (end - p >= 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const unsigned marks = static_cast<unsigned>(_mm256_movemask_epi8(v));
            storeUnits32(out, p);
            const int clean = marks == 0 ? 32 : __builtin_ctz(marks);
            p += clean;
            out += clean;
            if (marks == 0) continue;
        }
        if (*p < 0x80) {
            *out++ = static_cast<Unit>(*p++);
            continue;
        }
        // A run of sequences, up to the next ASCII byte.
        std::uint32_t c = *p;
        do {
            if (sizeof(Unit) > 1 && (c & 0xF0u) == 0xE0u && end - p >= 28 && decodeEightWide(p, out)) {
                // Code points from U+0800 to U+FFFF: this one stands for
                // their bits in the test of the result's width.
                bits |= 0x800;
                p += 24;
                out += 8;
                continue;
            }
            p = decodeSequence(p, end, c, out++, bits);
            if (p == nullptr) return nullptr;
        } while (p < end && (c = *p) >= 0x80);
    }
    return out;
}
#endif

template <typename Unit>
Unit* decodeUnits(const unsigned char* p, const unsigned char* end, Unit* out, std::uint32_t& bits) {
#if defined(KELVO_AVX2_DECODER)
    // The processor's features are read once; the runtime's own test also
    // asks whether the system saves the wide registers.
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    if (avx2) return decodeIntoAvx2(p, end, out, bits);
#endif
    return decodeInto(p, end, out, bits);
}

// The str of UTF-8 text whose widest character needs units of `kind` bytes
// (1, 2 or 4), built at that width at once: the interpreter's decoder
// would start narrow and widen its result as it meets wider characters.
// The str is made with one unit per byte, the most the text can need, and
// shrunk to its characters after. Null without an exception when the text
// is not what `kind` says (the str would not be in the narrowest form a str
// must have); the caller then decodes it the general way.
PyObject* decodeAtWidth(const char* text, std::size_t length, int kind) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    // The bits a code point of each kind may have, and those of the kind
    // below it: every code point must fit, and one must need the kind.
    const std::uint32_t fits = kind == 1 ? 0xFF : kind == 2 ? 0xFFFF : 0x1FFFFF;
    const std::uint32_t narrower = kind == 1 ? 0x7F : kind == 2 ? 0xFF : 0xFFFF;
    PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(length), kind == 4 ? 0x10FFFF : fits);
    if (result == nullptr) return nullptr;
    void* data = PyUnicode_DATA(result);
    std::uint32_t bits = 0;
    Py_ssize_t count = -1;
    if (kind == 1) {
        auto* out = static_cast<std::uint8_t*>(data);
        if (auto* last = decodeUnits(bytes, bytes + length, out, bits)) count = last - out;
    } else if (kind == 2) {
        auto* out = static_cast<std::uint16_t*>(data);
        if (auto* last = decodeUnits(bytes, bytes + length, out, bits)) count = last - out;
    } else {
        auto* out = static_cast<std::uint32_t*>(data);
        if (auto* last = decodeUnits(bytes, bytes + length, out, bits)) count = last - out;
    }
    if (count < 0 || (bits & ~fits) != 0 || (bits & ~narrower) == 0) {
        Py_DECREF(result);
        return nullptr;
    }
    // A failed resize leaves the str as it was (or none): it is released,
    // and its MemoryError stands.
    if (count < static_cast<Py_ssize_t>(length) && PyUnicode_Resize(&result, count) < 0) {
        Py_XDECREF(result);
        return nullptr;
    }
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
// message as OverflowError. The engine's heap block becomes the result or
// is released.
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
        const std::size_t length = static_cast<std::size_t>(encoder->cursor - text - 1);
        if (encoder->ownsBuffer && (kind == 0 || (kind < 0 && isAscii(text, length)))) {
            // ASCII text in an own block is the result itself, cut to its
            // length; a failed cut releases it, with its MemoryError.
            result = strOfBlock(text);
            if (PyUnicode_Resize(&result, static_cast<Py_ssize_t>(length)) < 0) Py_CLEAR(result);
            return result;
        }
        result = textToStr(text, length, kind);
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
    encoder.allocBlock = newTextBlock;
    encoder.reallocBlock = resizeTextBlock;
    encoder.freeBlock = freeTextBlock;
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
