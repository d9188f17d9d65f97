// Decoding from Python: decode/loads (pyDecode), load (pyLoad) and the value
// builder that makes Python objects for the decoder engine.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "cpu.h"
#include "decoder.h"
#if defined(KELVO_X86_SSE2)
#include <emmintrin.h>
#endif
#if defined(KELVO_X86_AVX2)
#include <immintrin.h>
#endif

#include "arguments.h"
#include "internals.h"
#include "decoder_impl.h"
#include "module.h"
#include "utf8.h"

namespace {

const char messageNotText[] = "Expected String or Unicode";
const char messageNotFile[] = "expected file";

const char* const decodeKeywordList[] = {"obj", "precise_float", nullptr};

// obj, precise_float: by position or by name. load takes its file by
// position alone and then judges its keywords as this list would with the
// file in obj's place, so `obj` is refused there as given twice.
constexpr Parameters decodeParametersOf(const char* function, const char* objectFormat) {
    return withSlots(Parameters{function,
                      objectFormat,
                      decodeKeywordList,
                      2,
                      1,
                      2,
                      {ArgumentName::obj, ArgumentName::preciseFloat},
                      {Conversion::object, Conversion::object},
                      {}});
}

constexpr Parameters decodeParameters = decodeParametersOf("decode", "O|O:decode");
constexpr Parameters loadsParameters = decodeParametersOf("loads", "O|O:loads");
constexpr Parameters loadParameters = decodeParametersOf("load", "O|O:load");

static_assert(sizeof(wchar_t) == sizeof(std::uint32_t),
              "makeString hands code points to PyUnicode_FromWideChar as wchar_t");

// ---------------------------------------------------------------------------
// Builder
//
// The engine is a template over this builder (decodeDocumentWith), so every
// call below inlines into the parser. A builder call that fails sets
// `failed` beside its Python exception and returns null or false; the
// engine then only gives up what it holds, and the front returns null with
// the pending exception.
//
// Short strings repeat (keys above all), so a table keeps the last two short
// strings made for each of its slots and hands out that object again for the
// same code points: no allocation, and its hash is already cached when the
// dict needs it. The table is the call's own, and its strings are released
// when the call ends: the module keeps nothing from call to call. It starts
// after stringCacheStart strings, as a small document would pay more for it
// than it gains.

constexpr std::size_t stringCacheSlots = 1024;  // a power of two
// Two strings per slot, the one used last first: a few of a document's
// recurring keys always meet in one slot, and with one way they would push
// each other out at every object.
constexpr std::size_t stringCacheWays = 2;
// Long enough for the longer keys of real documents (profile_*_url_https
// and the like), which would otherwise be made, hashed and freed anew in
// every object.
constexpr Py_ssize_t stringCacheLongest = 40;   // code points
constexpr int stringCacheStart = 32;

struct StringTable {
    PyObject* ways[stringCacheSlots][stringCacheWays];  // owned, or null
    // The whole hash of each way's string, set with it (and read only where
    // it is set): most strings that miss differ here, and are told apart
    // without a load of the string held, which is seldom in the cache.
    std::uint32_t tags[stringCacheSlots][stringCacheWays];
};

// The engine keeps a 128 KiB scratch array on the C stack and recurses once
// per open container. A thread with a small stack (threading.stack_size)
// gets a RecursionError instead of writes past the end of its stack: the
// call needs decodeHeadroom to start, and every container containerHeadroom.
constexpr std::size_t decodeHeadroom = 192 * 1024;
constexpr std::size_t containerHeadroom = 32 * 1024;
const char messageStackShort[] = "maximum recursion depth exceeded while decoding a JSON document";

// Narrows code points known to fit into the string's storage unit.
template <typename Unit, typename Point>
inline void narrowCopy(Unit* out, const Point* begin, const Point* end) {
    while (begin != end) *out++ = static_cast<Unit>(*begin++);
}

// New str of the code points in [begin, end), or null with an exception.
// Builds the same object as PyUnicode_FromWideChar, without its
// per-character maximum test: the OR of all code points has the same highest
// bit as their maximum, and the kind limits 0x80, 0x100 and 0x10000 are
// powers of two, so the OR picks the kind. Only when it reaches past U+10FFFF
// is the real maximum needed; above that, PyUnicode_FromWideChar runs so that
// the error is the interpreter's own.
PyObject* newString(const std::uint32_t* begin, const std::uint32_t* end) {
    const Py_ssize_t length = end - begin;
    // The empty string and one Latin-1 character are shared singletons.
    if (length < 2) return PyUnicode_FromWideChar(reinterpret_cast<const wchar_t*>(begin), length);

    std::uint32_t bits = 0;
    for (const std::uint32_t* p = begin; p != end; ++p) bits |= *p;
    PyObject* text = nullptr;
    if (bits < 0x80) {
        text = PyUnicode_New(length, 0x7F);
        if (text != nullptr) narrowCopy(PyUnicode_1BYTE_DATA(text), begin, end);
    } else if (bits < 0x100) {
        text = PyUnicode_New(length, 0xFF);
        if (text != nullptr) narrowCopy(PyUnicode_1BYTE_DATA(text), begin, end);
    } else if (bits < 0x10000) {
        text = PyUnicode_New(length, 0xFFFF);
        if (text != nullptr) narrowCopy(PyUnicode_2BYTE_DATA(text), begin, end);
    } else {
        if (bits > 0x10FFFF) {
            std::uint32_t maximum = 0;
            for (const std::uint32_t* p = begin; p != end; ++p) {
                if (*p > maximum) maximum = *p;
            }
            if (maximum > 0x10FFFF) {
                return PyUnicode_FromWideChar(reinterpret_cast<const wchar_t*>(begin), length);
            }
        }
        text = PyUnicode_New(length, 0x10FFFF);
        if (text != nullptr) {
            std::memcpy(PyUnicode_4BYTE_DATA(text), begin,
                        static_cast<std::size_t>(length) * sizeof(std::uint32_t));
        }
    }
    return text;
}

// New str of 16-bit code points, the same object newString makes from them
// as 32-bit values.
PyObject* newString(const std::uint16_t* begin, const std::uint16_t* end) {
    const Py_ssize_t length = end - begin;
    if (length < 2) {
        std::uint32_t single = length ? *begin : 0;
        return newString(&single, &single + length);
    }
    unsigned bits = 0;
    for (const std::uint16_t* p = begin; p != end; ++p) bits |= *p;
    PyObject* text;
    if (bits < 0x100) {
        text = PyUnicode_New(length, bits < 0x80 ? 0x7F : 0xFF);
        if (text != nullptr) narrowCopy(PyUnicode_1BYTE_DATA(text), begin, end);
    } else {
        text = PyUnicode_New(length, 0xFFFF);
        if (text != nullptr) {
            std::memcpy(PyUnicode_2BYTE_DATA(text), begin,
                        static_cast<std::size_t>(length) * sizeof(std::uint16_t));
        }
    }
    return text;
}

template <typename Unit, typename Point>
inline bool sameUnits(const Unit* data, const Point* begin, const Point* end) {
    for (; begin != end; ++begin, ++data) {
        if (*data != *begin) return false;
    }
    return true;
}

// True when `text` holds exactly the code points [begin, end).
template <typename Point>
inline bool sameString(PyObject* text, const Point* begin, const Point* end) {
    if (PyUnicode_GET_LENGTH(text) != end - begin) return false;
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        return sameUnits(static_cast<const Py_UCS1*>(data), begin, end);
    case PyUnicode_2BYTE_KIND:
        return sameUnits(static_cast<const Py_UCS2*>(data), begin, end);
    default:
        return sameUnits(static_cast<const Py_UCS4*>(data), begin, end);
    }
}

// True when `text` holds exactly the ASCII bytes [begin, end). Any str of a
// wider kind holds a character above 0x7F, so only 1-byte storage can match,
// and there a byte comparison is exact.
inline std::uint64_t load8(const void* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline std::uint32_t load4(const void* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Equal bytes at a and b, for 2 to stringCacheLongest bytes: words, the
// last of which may overlap the one before, so that no byte outside either
// range is read.
inline bool sameShortBytes(const unsigned char* a, const unsigned char* b, std::size_t n) {
    if (n >= 8) {
        if (load8(a + n - 8) != load8(b + n - 8)) return false;
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (load8(a + i) != load8(b + i)) return false;
        }
        return true;
    }
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    return a[0] == b[0] && a[1] == b[1] && a[n - 1] == b[n - 1];
}

inline bool sameString(PyObject* text, const unsigned char* begin, const unsigned char* end) {
    const Py_ssize_t length = end - begin;
    return PyUnicode_GET_LENGTH(text) == length && PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND &&
           sameShortBytes(PyUnicode_1BYTE_DATA(text), begin, static_cast<std::size_t>(length));
}

// A hash of the length and five code points of a string of 2 to
// stringCacheLongest, whose low bits pick its slot: a miss costs only a new
// string, so the hash stays short rather than reading every code point. The
// same code points give the same hash whether they come as bytes, 16-bit or
// 32-bit values, so a string is shared whichever way the engine handed it
// over.
template <typename Point>
inline std::uint32_t stringHash(const Point* begin, const Point* end) {
    const std::ptrdiff_t length = end - begin;
    std::uint32_t hash = static_cast<std::uint32_t>(length) * 0x9E3779B1u;
    hash ^= static_cast<std::uint32_t>(begin[0]) * 0x85EBCA77u;
    hash ^= static_cast<std::uint32_t>(begin[1]) * 0xC2B2AE3Du;
    hash ^= static_cast<std::uint32_t>(begin[length / 2]) * 0x27D4EB2Fu;
    hash ^= static_cast<std::uint32_t>(end[-2]) * 0x165667B1u;
    hash ^= static_cast<std::uint32_t>(end[-1]) * 0x9E3779B9u;
    return hash ^ (hash >> 16);
}

// New str of plain ASCII bytes (0x01 to 0x7F), the same object newString
// makes from their code points.
PyObject* newAsciiString(const unsigned char* begin, const unsigned char* end) {
    const Py_ssize_t length = end - begin;
    // The empty string and one character are the interpreter's singletons.
    if (length < 2) return PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(begin), length);
    PyObject* text = PyUnicode_New(length, 0x7F);
    if (text != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(text), begin, static_cast<std::size_t>(length));
    return text;
}

// New str of Latin-1 code points (the units of a 1-byte str), the same
// object newString makes from them.
PyObject* newLatin1String(const unsigned char* begin, const unsigned char* end) {
    const Py_ssize_t length = end - begin;
    if (length < 2) {
        std::uint32_t single = length ? *begin : 0;
        return newString(&single, &single + length);
    }
    unsigned bits = 0;
    for (const unsigned char* p = begin; p != end; ++p) bits |= *p;
    PyObject* text = PyUnicode_New(length, bits < 0x80 ? 0x7F : 0xFF);
    if (text != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(text), begin, static_cast<std::size_t>(length));
    return text;
}

PyObject* newString32(const std::uint32_t* begin, const std::uint32_t* end) { return newString(begin, end); }
PyObject* newString16(const std::uint16_t* begin, const std::uint16_t* end) { return newString(begin, end); }

// Presized dicts. A dict made by PyDict_New starts with room for five
// members and is resized as it grows (three times for thirty members). 3.13
// exports the constructor its own bytecode uses for dict displays, which
// sizes the table once for the members it is given, keeps the compact table
// of str keys when all keys are str, and inserts in order as PyDict_SetItem
// does. 3.11 and 3.12 export only a presizing call whose table stores a hash
// beside every entry, which leaves every result dict a third larger (twitter
// as a whole 12%); there a dict is filled by PyDict_SetItem when its object
// closes. On every version, an object of a shape met before starts as a
// copy of the last dict of that shape (see dictOfMembers).
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
#define KELVO_DICTS_AT_CLOSE 1
extern "C" PyObject* _PyDict_FromItems(PyObject* const* keys, Py_ssize_t keysOffset,
                                       PyObject* const* values, Py_ssize_t valuesOffset,
                                       Py_ssize_t length);
#else
#define KELVO_DICTS_AT_CLOSE 0
#endif

// Containers are made when they close, at their final size: until then the
// values of every open container wait on one stack, innermost container
// last (an object's keys and values in turns), so a list is filled in place
// and a dict gets its members in one go. The stack holds references only,
// and a container's stretch is gone from it once the container is made.
class PyBuilder {
public:
    // One word, kept by value in each nesting level's frame: where the
    // container's values start on the stack.
    using Container = std::uintptr_t;
    static constexpr Container noContainer = ~Container(0);

    int failed = 0;

    PyBuilder() = default;
    PyBuilder(const PyBuilder&) = delete;
    PyBuilder& operator=(const PyBuilder&) = delete;
    ~PyBuilder() {
        releaseStringCache();
        releaseShapes();
        // Empty after every call: each container takes its own stretch or
        // gives it up.
        if (stack_ != inlineStack_) PyMem_Free(stack_);
    }

    JsonValue makeString(const std::uint32_t* begin, const std::uint32_t* end) {
        return makeCachedString<newString32>(begin, end);
    }
    static constexpr bool takesAscii() { return true; }
    // Inlined into the parser: out of line, the short strings of a document
    // of records cost a tenth more.
    __attribute__((always_inline)) JsonValue makeAsciiString(const char* begin, std::size_t length) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(begin);
        return makeCachedString<newAsciiString>(bytes, bytes + length);
    }
    // The 1-byte units of a str: the cache compares them byte for byte,
    // which is exact, since only a str of 1-byte storage can hold them.
    JsonValue makeLatin1String(const unsigned char* begin, const unsigned char* end) {
        return makeCachedString<newLatin1String>(begin, end);
    }
    static constexpr bool takes16() { return true; }
    JsonValue makeString16(const std::uint16_t* begin, const std::uint16_t* end) {
        return makeCachedString<newString16>(begin, end);
    }

    JsonValue makeTrue() { Py_RETURN_TRUE; }
    JsonValue makeFalse() { Py_RETURN_FALSE; }
    JsonValue makeNull() { Py_RETURN_NONE; }
    JsonValue makeInt32(std::int32_t value) { return made(PyLong_FromLong(value)); }
    JsonValue makeInt64(std::int64_t value) { return made(PyLong_FromLongLong(value)); }
    JsonValue makeUInt64(std::uint64_t value) { return made(PyLong_FromUnsignedLongLong(value)); }
    JsonValue makeDouble(double value) { return made(PyFloat_FromDouble(value)); }
    void releaseValue(JsonValue value) { Py_DECREF(static_cast<PyObject*>(value)); }

    // The lowest frame address at which a container may still open: the
    // stack's floor and containerHeadroom above it, found once per call.
    void setStackLimit(std::uintptr_t limit) { stackLimit_ = limit; }

    Container openArray() {
        if (KELVO_UNLIKELY(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stackLimit_)) {
            stackExhausted();
            return noContainer;
        }
        return top_;
    }
    static bool isOpen(Container container) { return container != noContainer; }
    bool arrayItem(Container, JsonValue value) {
        if (KELVO_UNLIKELY(capacity_ - top_ < 1) && !grow(1)) {
            Py_DECREF(static_cast<PyObject*>(value));
            return false;
        }
        stack_[top_++] = static_cast<PyObject*>(value);
        return true;
    }
    // The list takes over the stretch's references.
    JsonValue closeArray(Container start) {
        const Py_ssize_t count = static_cast<Py_ssize_t>(top_ - start);
        PyObject* list = PyList_New(count);
        if (list == nullptr) {
            dropFrom(start);
            return made(nullptr);
        }
        if (count != 0) {
            std::memcpy(reinterpret_cast<PyListObject*>(list)->ob_item, stack_ + start,
                        static_cast<std::size_t>(count) * sizeof(PyObject*));
        }
        top_ = start;
        return list;
    }
    void dropArray(Container start) { dropFrom(start); }

    Container openObject() { return openArray(); }
    bool objectEntry(Container, JsonValue key, JsonValue value) {
        PyObject* k = static_cast<PyObject*>(key);
        PyObject* v = static_cast<PyObject*>(value);
        if (KELVO_UNLIKELY(capacity_ - top_ < 2) && !grow(2)) {
            Py_DECREF(k);
            Py_DECREF(v);
            return false;
        }
        stack_[top_] = k;
        stack_[top_ + 1] = v;
        top_ += 2;
        return true;
    }
    // Members go in in the order of the text, so a repeated key keeps its
    // first key object and place and takes the last value. The dict holds
    // references of its own; the stretch's are released either way.
    JsonValue closeObject(Container object) {
        const std::size_t count = (top_ - object) / 2;
        // Keys made for this object have no hash yet, those shared from
        // objects before it have theirs: the first key tells which this is.
        if (count != 0 && internals::hashless(stack_[object])) {
            for (std::size_t i = 0; i < count; ++i) internals::presetStrHash(stack_[object + 2 * i]);
        }
        PyObject* dict = dictOfMembers(stack_ + object, count);
        dropFrom(object);
        return made(dict);
    }
    void dropObject(Container object) { dropFrom(object); }

#if KELVO_DICTS_AT_CLOSE
    // _PyDict_FromItems sizes its table for (3n + 1) / 2 entries, rounded up
    // past that count; where the count is itself a power of two (n = 21, 85,
    // 341, ...) its table is twice the one a dict filled member by member
    // ends with (as json's are), so those few sizes are filled member by
    // member.
    static bool grownTableIsSmaller(std::size_t count) {
        const std::size_t entries = (3 * count + 1) / 2;
        return count > 5 && (entries & (entries - 1)) == 0;
    }
#endif

    // A new dict of the stretch's members, of no shape met before.
    static PyObject* newDict(PyObject* const* members, std::size_t count) {
#if KELVO_DICTS_AT_CLOSE
        PyObject* dict = grownTableIsSmaller(count)
                             ? dictFilledInTurn(members, count)
                             : _PyDict_FromItems(members, 2, members + 1, 2, static_cast<Py_ssize_t>(count));
        if (dict != nullptr && PyDict_GET_SIZE(dict) != static_cast<Py_ssize_t>(count)) {
            // Repeated keys: the table was sized for every member, more than
            // the distinct ones need.
            Py_DECREF(dict);
            dict = dictFilledInTurn(members, count);
        }
        return dict;
#else
        return dictFilledInTurn(members, count);
#endif
    }

    // A dict of the stretch's members in their order, as PyDict_SetItem
    // builds one (a repeated key keeps its first place and takes the last
    // value). The stretch keeps its references.
    static PyObject* dictFilledInTurn(PyObject* const* members, std::size_t count) {
        PyObject* dict = PyDict_New();
        if (dict == nullptr) return nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            if (PyDict_SetItem(dict, members[2 * i], members[2 * i + 1]) < 0) {
                Py_DECREF(dict);
                return nullptr;
            }
        }
        return dict;
    }

private:
    // The first values wait in the builder itself, which lives once per call
    // (not per nesting level), so a small document allocates no stack; past
    // that the stack moves to the heap and doubles.
    static constexpr std::size_t inlineStackSize = 64;
    static constexpr std::size_t firstStackSize = 256;

    std::uintptr_t stackLimit_ = ~std::uintptr_t{0};  // set before the engine runs
    PyObject* inlineStack_[inlineStackSize];
    PyObject** stack_ = inlineStack_;  // owned references from 0 to top_
    std::size_t top_ = 0;
    std::size_t capacity_ = inlineStackSize;
    int stringCount_ = 0;               // strings made while there is no table
    StringTable* table_ = nullptr;      // see startTable
    StringTable ownTable_;              // the table, once started

    // The last dict made of each shape: its distinct key objects in order
    // (repeated keys are one object each, from the string cache), read from
    // its own table.
    static constexpr std::size_t shapeSlots = 16;  // a power of two
    static constexpr std::size_t shapeLeast = 2;   // a copy beats a new dict from two members on
    static constexpr std::size_t shapeMost = 64;
    PyObject* shapes_[shapeSlots];  // owned, or null; set once started
    bool shapesStarted_ = false;
    int shapeCandidates_ = 0;  // objects that could have had a shape before the start

    // A new dict of the members at `items` (keys and values in turns, in
    // the order of the text), as PyDict_New and PyDict_SetItem for each make
    // it; null with an exception. The references at items stay the caller's.
    //
    // A dict that grows member by member passes through every table size
    // below its own (four tables for forty members), and that growth is
    // most of its cost. When the keys are the very objects of a dict made
    // before, in the same order, the new dict starts as a copy of that one,
    // which takes its table as it is, and each value is then put in place
    // of the old: the same keys in the same places, in a table of the same
    // size, with the values of the text. Only whether the collector tracks
    // it needs setting, since the copy inherits that from the old values.
    // Where tables are not read in place, every dict is new.
    PyObject* dictOfMembers(PyObject* const* items, std::size_t count) {
        PyObject** shape = nullptr;
        // The shapes start at the second object that could have one: a
        // document of one object (the usual small call) never pays for them.
        if (count >= shapeLeast && count <= shapeMost && internals::dictInPlace &&
            (shapesStarted_ || startShapes())) {
            shape = shapeFor(items, count);
            if (*shape != nullptr && PyDict_GET_SIZE(*shape) == static_cast<Py_ssize_t>(count) &&
                internals::hasKeysInOrder(*shape, items, count)) {
                return copyWithValues(*shape, items, count);
            }
        }
        PyObject* dict = newDict(items, count);
        if (dict == nullptr) return nullptr;
        // Only a dict of distinct keys is a shape: every key is then its own.
        if (shape != nullptr && static_cast<std::size_t>(PyDict_GET_SIZE(dict)) == count) {
            Py_XSETREF(*shape, Py_NewRef(dict));
        }
        return dict;
    }

    bool startShapes() {
        if (++shapeCandidates_ < 2) return false;
        for (PyObject*& shape : shapes_) shape = nullptr;
        shapesStarted_ = true;
        return true;
    }

    static PyObject* copyWithValues(PyObject* model, PyObject* const* items, std::size_t count) {
        PyObject* dict = PyDict_Copy(model);
        if (dict == nullptr) return nullptr;
        // Keys are str, and of the values only lists and dicts are tracked.
        bool holdsContainer = false;
        for (std::size_t i = 0; i < count; ++i) {
            PyTypeObject* const type = Py_TYPE(items[2 * i + 1]);
            holdsContainer = holdsContainer || type == &PyList_Type || type == &PyDict_Type;
        }
        if (!internals::setCopiedValues(dict, items, count)) {
            for (std::size_t i = 0; i < count; ++i) {
                if (PyDict_SetItem(dict, items[2 * i], items[2 * i + 1]) < 0) {
                    Py_DECREF(dict);
                    return nullptr;
                }
            }
        }
        // The copy is tracked as the model was; its own values decide.
        if (PyObject_GC_IsTracked(dict)) {
            if (!holdsContainer) PyObject_GC_UnTrack(dict);
        } else if (holdsContainer) {
            PyObject_GC_Track(dict);
        }
        return dict;
    }

    PyObject** shapeFor(PyObject* const* items, std::size_t count) {
        const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(items[0]);
        const std::size_t slot = (count * 0x9E3779B1u ^ (first >> 4) ^ (first >> 12)) & (shapeSlots - 1);
        return shapes_ + slot;
    }

    void releaseShapes() {
        if (!shapesStarted_) return;
        for (PyObject* shape : shapes_) Py_XDECREF(shape);
        shapesStarted_ = false;
    }

    // Room for `more` entries beyond top_, doubling; false with MemoryError.
    __attribute__((noinline)) bool grow(std::size_t more) {
        std::size_t wanted = capacity_ * 2 > firstStackSize ? capacity_ * 2 : firstStackSize;
        if (wanted < top_ + more) wanted = top_ + more;
        PyObject** block = nullptr;
        if (wanted <= PY_SSIZE_T_MAX / sizeof(PyObject*)) {
            if (stack_ == inlineStack_) {
                block = static_cast<PyObject**>(PyMem_Malloc(wanted * sizeof(PyObject*)));
                if (block != nullptr) std::memcpy(block, stack_, top_ * sizeof(PyObject*));
            } else {
                block = static_cast<PyObject**>(PyMem_Realloc(stack_, wanted * sizeof(PyObject*)));
            }
        }
        if (block == nullptr) {
            PyErr_NoMemory();
            failed = 1;
            return false;
        }
        stack_ = block;
        capacity_ = wanted;
        return true;
    }

    void dropFrom(std::size_t start) {
        while (top_ > start) Py_DECREF(stack_[--top_]);
    }

    bool stackExhausted() {
        PyErr_SetString(PyExc_RecursionError, messageStackShort);
        failed = 1;
        return false;
    }
    PyObject* made(PyObject* object) {
        if (object == nullptr) failed = 1;
        return object;
    }
    bool succeeded(int status) {
        if (status < 0) failed = 1;
        return status >= 0;
    }

    // Every string: short ones through the cache, longer ones new.
    template <auto newStringOf, typename Point>
    __attribute__((always_inline)) JsonValue makeCachedString(const Point* begin, const Point* end) {
        const Py_ssize_t length = end - begin;
        if (length < 2 || length > stringCacheLongest) return made(newStringOf(begin, end));
        if (KELVO_UNLIKELY(table_ == nullptr) && !startTable()) return made(newStringOf(begin, end));
        const std::uint32_t hash = stringHash(begin, end);
        const std::size_t slot = hash & (stringCacheSlots - 1);
        PyObject** ways = table_->ways[slot];
        std::uint32_t* tags = table_->tags[slot];
        PyObject* text = ways[0];
        if (text != nullptr && tags[0] == hash && sameString(text, begin, end)) {
            Py_INCREF(text);
            return text;
        }
        text = ways[1];
        if (text != nullptr && tags[1] == hash && sameString(text, begin, end)) {
            ways[1] = ways[0];  // the one used last comes first
            tags[1] = tags[0];
            ways[0] = text;
            tags[0] = hash;
            Py_INCREF(text);
            return text;
        }
        text = newStringOf(begin, end);
        if (text == nullptr) return made(nullptr);
        Py_INCREF(text);
        Py_XDECREF(ways[1]);
        tags[1] = ways[0] != nullptr ? tags[0] : 0;
        ways[1] = ways[0];
        ways[0] = text;
        tags[0] = hash;
        return text;
    }

    // Starts the table at the stringCacheStart-th short string.
    __attribute__((noinline)) bool startTable() {
        if (++stringCount_ < stringCacheStart) return false;
        std::memset(ownTable_.ways, 0, sizeof ownTable_.ways);
        table_ = &ownTable_;
        return true;
    }

    void releaseStringCache() {
        if (table_ != &ownTable_) return;
        for (PyObject** ways : ownTable_.ways) {
            for (std::size_t way = 0; way < stringCacheWays; ++way) Py_XDECREF(ways[way]);
        }
        table_ = nullptr;
    }
};

// ---------------------------------------------------------------------------
// UTF-8 form of a str

// Writes 16 units at out as bytes (exact for the ASCII ones, anything for
// the others) and returns a mask with bit i set when unit i is not ASCII.
// The caller keeps the bytes up to the first set bit; out needs 16 bytes.
#if defined(KELVO_X86_SSE2)
inline unsigned wideMask(const Py_UCS1* in, char* out) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    return static_cast<unsigned>(_mm_movemask_epi8(v));
}

// A saturating add of 0x7F80 sets the top bit of exactly the units of 0x80
// or more, and a signed pack keeps it.
inline unsigned wideMask(const Py_UCS2* in, char* out) {
    const __m128i* p = reinterpret_cast<const __m128i*>(in);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
    const __m128i lift = _mm_set1_epi16(0x7F80);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(a, b));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_adds_epu16(a, lift), _mm_adds_epu16(b, lift))));
}

// Units are at most 0x10FFFF, so the signed pack to 16 bits maps the wide
// ones to 0x80..0x7FFF and the unsigned pack to bytes maps those to
// 0x80..0xFF: the top bit of each byte tells a wide unit, and the ASCII ones
// come through as they were.
inline unsigned wideMask(const Py_UCS4* in, char* out) {
    const __m128i* p = reinterpret_cast<const __m128i*>(in);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
    const __m128i c = _mm_loadu_si128(p + 2), d = _mm_loadu_si128(p + 3);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    return static_cast<unsigned>(_mm_movemask_epi8(bytes));
}
#else
template <typename Unit>
inline unsigned wideMask(const Unit* in, char* out) {
    unsigned mask = 0;
    for (int i = 0; i < 16; ++i) {
        out[i] = static_cast<char>(in[i]);
        if (in[i] >= 0x80) mask |= 1u << i;
    }
    return mask;
}
#endif

inline int firstSetBit(unsigned mask) {
#if defined(__GNUC__)
    return __builtin_ctz(mask);
#else
    int n = 0;
    while (!(mask & 1u)) mask >>= 1, ++n;
    return n;
#endif
}

// Writes the UTF-8 form of one code point of 0x80 or more at out and returns
// the end, or null for a surrogate, which has no UTF-8 form.
inline char* putWide(std::uint32_t c, char* out) {
    if ((c & 0xFFFFF800u) == 0xD800u) return nullptr;
    return putUtf8(out, c);
}

// Writes four units that all take three bytes (U+0800..U+FFFF, no
// surrogate), such as CJK text, as 12 bytes at out and returns true, or
// returns false, writing nothing. Each unit's bytes are made in a 32-bit
// lane and stored as one little-endian word, the next word overwriting the
// spare fourth byte; out needs 13 bytes of room, which four units of two or
// four bytes leave beside the final NUL.
#if defined(KELVO_X86_SSE2)
inline bool threeByteQuad(__m128i c, char* out) {
    const __m128i inRange = _mm_and_si128(_mm_cmpgt_epi32(c, _mm_set1_epi32(0x7FF)),
                                          _mm_cmplt_epi32(c, _mm_set1_epi32(0x10000)));
    const __m128i surrogate =
        _mm_cmpeq_epi32(_mm_and_si128(c, _mm_set1_epi32(0xF800)), _mm_set1_epi32(0xD800));
    if (_mm_movemask_epi8(_mm_andnot_si128(surrogate, inRange)) != 0xFFFF) return false;
    const __m128i w = _mm_or_si128(
        _mm_or_si128(_mm_set1_epi32(0x8080E0), _mm_srli_epi32(c, 12)),
        _mm_or_si128(_mm_and_si128(_mm_slli_epi32(c, 2), _mm_set1_epi32(0x3F00)),
                     _mm_and_si128(_mm_slli_epi32(c, 16), _mm_set1_epi32(0x3F0000))));
    const std::uint32_t w0 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(w));
    const std::uint32_t w1 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(w, 4)));
    const std::uint32_t w2 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(w, 8)));
    const std::uint32_t w3 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(w, 12)));
    std::memcpy(out, &w0, 4);
    std::memcpy(out + 3, &w1, 4);
    std::memcpy(out + 6, &w2, 4);
    std::memcpy(out + 9, &w3, 4);
    return true;
}

inline bool threeByteQuad(const Py_UCS1*, char*) { return false; }  // none take three

inline bool threeByteQuad(const Py_UCS2* in, char* out) {
    const __m128i four = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
    return threeByteQuad(_mm_unpacklo_epi16(four, _mm_setzero_si128()), out);
}

inline bool threeByteQuad(const Py_UCS4* in, char* out) {
    return threeByteQuad(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), out);
}
#else
template <typename Unit>
inline bool threeByteQuad(const Unit*, char*) { return false; }
#endif

// Encodes [in, end) to UTF-8 at out, which has room for the longest form
// (2, 3 or 4 bytes per unit by kind) and one byte more, or for the exact
// form and writeAhead bytes more; returns the end of the output, or null
// at a surrogate. ASCII goes 32 or 16 units at a time up to the first wide
// unit; from there the whole run of wide units is written, four at a time
// where they all take three bytes, else one by one, since in text of wide
// characters the next unit is most often wide too. Every block written stays
// inside the room: as many units remain as the blocks hold, each with 2 or
// more bytes of room. The plain loop it replaces:
//     for (; in != end; ++in) write the UTF-8 form of *in, or fail
template <typename Unit>
char* encodeUtf8Narrow(const Unit* in, const Unit* end, char* out) {
    for (;;) {
        unsigned mask;
        int step;
        if (end - in >= 32) {  // two blocks a turn while it can
            mask = wideMask(in, out) | wideMask(in + 16, out + 16) << 16;
            step = 32;
        } else if (end - in >= 16) {
            mask = wideMask(in, out);
            step = 16;
        } else {
            break;
        }
        if (mask == 0) {
            in += step;
            out += step;
            continue;
        }
        const int ascii = firstSetBit(mask);
        in += ascii;
        out += ascii;
        do {
            if (end - in >= 4 && threeByteQuad(in, out)) {
                in += 4;
                out += 12;
            } else if ((out = putWide(*in++, out)) == nullptr) {
                return nullptr;
            }
        } while (in != end && *in >= 0x80);
    }
    for (; in != end; ++in) {
        if (*in < 0x80) {
            *out++ = static_cast<char>(*in);
        } else if ((out = putWide(*in, out)) == nullptr) {
            return nullptr;
        }
    }
    return out;
}

#if defined(KELVO_X86_AVX2)
// The AVX2 forms of the blocks above, 32 units to a block. The packs work
// within each 128-bit half, so a cross-half permute puts the bytes back in
// order. asciiBlock64 tells whether 64 units are all ASCII (writing them)
// before anything is spent on where the first wide one is.
[[gnu::target("avx2")]] inline __m256i loadBlock(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

[[gnu::target("avx2")]] inline void storeBlock(char* out, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
}

// Units of 16 bits as bytes, in order (exact for those below 0x100).
[[gnu::target("avx2")]] inline __m256i narrow16(__m256i a, __m256i b) {
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}

// Units of 32 bits as bytes, in order; every unit of 0x80 or more becomes a
// byte with its top bit set (signed pack to 16 bits, then unsigned to 8).
[[gnu::target("avx2")]] inline __m256i narrow32(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

[[gnu::target("avx2")]] inline unsigned wideMask32(const Py_UCS1* in, char* out) {
    const __m256i v = loadBlock(in);
    storeBlock(out, v);
    return static_cast<unsigned>(_mm256_movemask_epi8(v));
}

[[gnu::target("avx2")]] inline unsigned wideMask32(const Py_UCS2* in, char* out) {
    const __m256i a = loadBlock(in), b = loadBlock(in + 16);
    const __m256i lift = _mm256_set1_epi16(0x7F80);  // as in the SSE2 form
    storeBlock(out, narrow16(a, b));
    const __m256i marks = _mm256_packs_epi16(_mm256_adds_epu16(a, lift), _mm256_adds_epu16(b, lift));
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_permute4x64_epi64(marks, 0xD8)));
}

[[gnu::target("avx2")]] inline unsigned wideMask32(const Py_UCS4* in, char* out) {
    const __m256i bytes = narrow32(loadBlock(in), loadBlock(in + 8), loadBlock(in + 16), loadBlock(in + 24));
    storeBlock(out, bytes);
    return static_cast<unsigned>(_mm256_movemask_epi8(bytes));
}

[[gnu::target("avx2")]] inline bool asciiBlock64(const Py_UCS1* in, char* out) {
    const __m256i a = loadBlock(in), b = loadBlock(in + 32);
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) != 0) return false;
    storeBlock(out, a);
    storeBlock(out + 32, b);
    return true;
}

[[gnu::target("avx2")]] inline bool asciiBlock64(const Py_UCS2* in, char* out) {
    const __m256i a = loadBlock(in), b = loadBlock(in + 16);
    const __m256i c = loadBlock(in + 32), d = loadBlock(in + 48);
    const __m256i all = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
    if (!_mm256_testz_si256(all, _mm256_set1_epi16(static_cast<short>(0xFF80)))) return false;
    storeBlock(out, narrow16(a, b));
    storeBlock(out + 32, narrow16(c, d));
    return true;
}

[[gnu::target("avx2")]] inline bool asciiBlock64(const Py_UCS4* in, char* out) {
    const __m256i a = loadBlock(in), b = loadBlock(in + 8), c = loadBlock(in + 16), d = loadBlock(in + 24);
    const __m256i e = loadBlock(in + 32), f = loadBlock(in + 40), g = loadBlock(in + 48), h = loadBlock(in + 56);
    const __m256i all = _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)),
                                        _mm256_or_si256(_mm256_or_si256(e, f), _mm256_or_si256(g, h)));
    if (!_mm256_testz_si256(all, _mm256_set1_epi32(~0x7F))) return false;
    storeBlock(out, narrow32(a, b, c, d));
    storeBlock(out + 32, narrow32(e, f, g, h));
    return true;
}

// Eight units of one, two or three bytes (no surrogate) written at once:
// each unit's UTF-8 bytes are made in its 32-bit lane, and a shuffle chosen
// by the units' sizes packs the four lanes of each half together.
struct MixedShuffles {
    // By the index of mixedEight: bit i set when unit i takes two bytes or
    // more, bit 4 + i when it takes three.
    std::int8_t order[256][16];
    std::uint8_t length[256];
};

constexpr MixedShuffles makeMixedShuffles() {
    MixedShuffles table{};
    for (int index = 0; index < 256; ++index) {
        int at = 0;
        for (int unit = 0; unit < 4; ++unit) {
            const int size = 1 + (index >> unit & 1) + (index >> (unit + 4) & 1);
            for (int byte = 0; byte < size; ++byte) table.order[index][at++] = static_cast<std::int8_t>(4 * unit + byte);
        }
        table.length[index] = static_cast<std::uint8_t>(at);
        while (at < 16) table.order[index][at++] = -1;
    }
    return table;
}

constexpr MixedShuffles mixedShuffles = makeMixedShuffles();

// The bytes written for eight units, or -1 - k when unit k is the first
// that takes four bytes or is a surrogate (nothing is written then). Writes
// up to 28 bytes at out, with 16 units left from out: room for their longest
// form covers that, and in a block of the exact size it is at most 4 bytes
// past the form of those 16 (writeAhead). `Unit` tells which tests the
// units' range needs.
template <typename Unit>
[[gnu::target("avx2")]] inline int mixedEight(__m256i c, char* out) {
    if constexpr (sizeof(Unit) > 1) {
        __m256i bad = _mm256_cmpeq_epi32(_mm256_and_si256(c, _mm256_set1_epi32(0xF800)), _mm256_set1_epi32(0xD800));
        if constexpr (sizeof(Unit) > 2) bad = _mm256_or_si256(bad, _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0xFFFF)));
        const unsigned badLanes = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(bad)));
        if (badLanes != 0) return -1 - firstSetBit(badLanes);
    }
    const __m256i two = _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7F));
    const __m256i three = _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7FF));
    const __m256i threeBytes = _mm256_or_si256(
        _mm256_or_si256(_mm256_set1_epi32(0x8080E0), _mm256_srli_epi32(c, 12)),
        _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi32(c, 2), _mm256_set1_epi32(0x3F00)),
                        _mm256_and_si256(_mm256_slli_epi32(c, 16), _mm256_set1_epi32(0x3F0000))));
    // Below 0x800 the last two of the three bytes are the two-byte form, but
    // for the lead's 0x40.
    const __m256i twoBytes = _mm256_or_si256(_mm256_srli_epi32(threeBytes, 8), _mm256_set1_epi32(0x40));
    const __m256i bytes = _mm256_blendv_epi8(_mm256_blendv_epi8(c, twoBytes, two), threeBytes, three);
    // Byte i of each half's mask is the index of that half.
    const __m256i sizes = _mm256_packs_epi32(two, three);
    const unsigned halves = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(sizes, sizes)));
    const unsigned first = halves & 0xFF, second = halves >> 16 & 0xFF;
    const __m256i order = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(mixedShuffles.order[second]),
                                              reinterpret_cast<const __m128i*>(mixedShuffles.order[first]));
    const __m256i packed = _mm256_shuffle_epi8(bytes, order);
    const int firstLength = mixedShuffles.length[first];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + firstLength), _mm256_extracti128_si256(packed, 1));
    return firstLength + mixedShuffles.length[second];
}

[[gnu::target("avx2")]] inline int mixedEight(const Py_UCS1* in, char* out) {
    return mixedEight<Py_UCS1>(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in))), out);
}

[[gnu::target("avx2")]] inline int mixedEight(const Py_UCS2* in, char* out) {
    return mixedEight<Py_UCS2>(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))), out);
}

[[gnu::target("avx2")]] inline int mixedEight(const Py_UCS4* in, char* out) {
    return mixedEight<Py_UCS4>(loadBlock(in), out);
}

[[gnu::target("avx2")]] inline __m256i eightUnits(const Py_UCS1* in) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)));
}

[[gnu::target("avx2")]] inline __m256i eightUnits(const Py_UCS2* in) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
}

[[gnu::target("avx2")]] inline __m256i eightUnits(const Py_UCS4* in) { return loadBlock(in); }

// utf8Size with 16 units a turn; returns the size of the units it took and
// leaves `in` at the fewer than 16 it did not.
template <typename Unit>
[[gnu::target("avx2")]] std::size_t utf8SizeWide(const Unit*& in, const Unit* end) {
    std::size_t size = 0;
    while (end - in >= 16) {
        __m256i lanes = _mm256_setzero_si256();
        for (int turns = 0; turns < 65536 && end - in >= 16; ++turns, in += 16) {
            const __m256i c = eightUnits(in), d = eightUnits(in + 8);
            __m256i passed = _mm256_add_epi32(_mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7F)),
                                              _mm256_cmpgt_epi32(d, _mm256_set1_epi32(0x7F)));
            if constexpr (sizeof(Unit) > 1) {
                passed = _mm256_add_epi32(passed, _mm256_add_epi32(_mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7FF)),
                                                                   _mm256_cmpgt_epi32(d, _mm256_set1_epi32(0x7FF))));
            }
            if constexpr (sizeof(Unit) > 2) {
                passed = _mm256_add_epi32(passed, _mm256_add_epi32(_mm256_cmpgt_epi32(c, _mm256_set1_epi32(0xFFFF)),
                                                                   _mm256_cmpgt_epi32(d, _mm256_set1_epi32(0xFFFF))));
            }
            lanes = _mm256_sub_epi32(lanes, passed);
        }
        std::uint32_t counts[8];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(counts), lanes);
        for (std::uint32_t count : counts) size += count;
    }
    return size;
}

// One unit of any size, or null at a surrogate.
template <typename Unit>
inline char* putUnit(Unit c, char* out) {
    if (c < 0x80) {
        *out = static_cast<char>(c);
        return out + 1;
    }
    return putWide(c, out);
}

// encodeUtf8Narrow with the blocks above. From the first wide unit the
// text is taken eight units at a time, ASCII or not, since ASCII inside
// non-Latin text comes in short runs (spaces, digits, marks); it goes back
// to the ASCII blocks at eight units of ASCII. The last 31 units or fewer go
// through encodeUtf8Narrow.
template <typename Unit>
[[gnu::target("avx2")]] char* encodeUtf8Wide(const Unit* in, const Unit* end, char* out) {
    while (end - in >= 32) {
        if (end - in >= 64 && asciiBlock64(in, out)) {
            in += 64;
            out += 64;
            continue;
        }
        const unsigned mask = wideMask32(in, out);
        if (mask == 0) {
            in += 32;
            out += 32;
            continue;
        }
        const int ascii = firstSetBit(mask);
        in += ascii;
        out += ascii;
        while (end - in >= 16) {
            const int written = mixedEight(in, out);
            if (written > 0) {
                in += 8;
                out += written;
                if (written == 8) break;
                continue;
            }
            // Up to the unit of four bytes or the surrogate, then that one.
            for (int k = -1 - written; k > 0; --k) out = putUnit(*in++, out);
            if ((out = putWide(*in++, out)) == nullptr) return nullptr;
        }
    }
    return encodeUtf8Narrow(in, end, out);
}

inline bool hasAvx2() { return cpuFeatures().avx2; }
#endif

template <typename Unit>
char* encodeUtf8(const Unit* in, const Unit* end, char* out) {
#if defined(KELVO_X86_AVX2)
    if (hasAvx2()) return encodeUtf8Wide(in, end, out);
#endif
    return encodeUtf8Narrow(in, end, out);
}

// Bytes of the UTF-8 form of [in, end), a surrogate counted as three (it
// fails when written). Eight units a turn in 32-bit lanes, each lane adding
// one for every bound its unit passes (0x7F, 0x7FF, 0xFFFF); the lanes are
// emptied into the total before they could overflow.
#if defined(KELVO_X86_SSE2)
inline __m128i fourUnits(const Py_UCS1* in) {
    std::int32_t four;
    std::memcpy(&four, in, 4);
    const __m128i zero = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
}

inline __m128i fourUnits(const Py_UCS2* in) {
    return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)), _mm_setzero_si128());
}

inline __m128i fourUnits(const Py_UCS4* in) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)); }
#endif

template <typename Unit>
std::size_t utf8Size(const Unit* in, const Unit* end) {
    std::size_t size = static_cast<std::size_t>(end - in);
#if defined(KELVO_X86_AVX2)
    if (hasAvx2()) size += utf8SizeWide(in, end);
#endif
#if defined(KELVO_X86_SSE2)
    while (end - in >= 8) {
        __m128i lanes = _mm_setzero_si128();
        for (int turns = 0; turns < 65536 && end - in >= 8; ++turns, in += 8) {
            // Each compare gives -1 in the lanes past its bound; the sums of
            // one turn are made apart so that only one adds to the lanes.
            const __m128i c = fourUnits(in), d = fourUnits(in + 4);
            __m128i passed = _mm_add_epi32(_mm_cmpgt_epi32(c, _mm_set1_epi32(0x7F)),
                                           _mm_cmpgt_epi32(d, _mm_set1_epi32(0x7F)));
            if constexpr (sizeof(Unit) > 1) {
                passed = _mm_add_epi32(passed, _mm_add_epi32(_mm_cmpgt_epi32(c, _mm_set1_epi32(0x7FF)),
                                                             _mm_cmpgt_epi32(d, _mm_set1_epi32(0x7FF))));
            }
            if constexpr (sizeof(Unit) > 2) {
                passed = _mm_add_epi32(passed, _mm_add_epi32(_mm_cmpgt_epi32(c, _mm_set1_epi32(0xFFFF)),
                                                             _mm_cmpgt_epi32(d, _mm_set1_epi32(0xFFFF))));
            }
            lanes = _mm_sub_epi32(lanes, passed);
        }
        std::uint32_t counts[4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(counts), lanes);
        size += static_cast<std::size_t>(counts[0]) + counts[1] + counts[2] + counts[3];
    }
#endif
    for (; in != end; ++in) {
        if constexpr (sizeof(Unit) == 1) {
            size += *in >> 7;
        } else {
            size += (*in >= 0x80) + (*in >= 0x800) + (sizeof(Unit) > 2 && *in >= 0x10000);
        }
    }
    return size;
}

// The blocks of encodeUtf8 write a few bytes past the form of the units they
// take (at most 4, mixedEight with 16 units left); a block made for an exact
// size keeps this much more.
constexpr std::size_t writeAhead = 16;

// The UTF-8 form of `length` units in a block from PyObject_Malloc, its size
// in *size; null with MemoryError set, or null with no exception at a
// surrogate. encodeUtf8 needs room for the longest form of the units it is
// given, but most text is far shorter than that, and the room is address
// space that a large document may not have to spare. So the block follows
// the text: it is made for the form of the first units and a quarter more,
// and filled in parts that surely fit. When the text written so far says
// the rest will not fit, the rest is counted and the block made to the
// exact size: reallocated when old and new block together stay within the
// longest form's room, else made afresh and filled from the start, so the
// peak never passes that room.
template <typename Unit>
char* encodeUnits(const Unit* units, std::size_t length, std::size_t longest, std::size_t* size) {
    const std::size_t most = length * longest + 1;
    const std::size_t head = length < 512 ? length : 512;
    const double measure = static_cast<double>(utf8Size(units, units + head)) / static_cast<double>(head);
    const double guess = static_cast<double>(length) * (measure + 0.25) + 64;
    std::size_t capacity = guess < static_cast<double>(most) ? static_cast<std::size_t>(guess) : most;
    char* block = static_cast<char*>(PyObject_Malloc(capacity));
    if (block == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    const Unit* in = units;
    const Unit* const end = units + length;
    char* out = block;
    while (in != end) {
        std::size_t used = static_cast<std::size_t>(out - block);
        const std::size_t fit = (capacity - 1 - used) / longest;
        const std::size_t left = static_cast<std::size_t>(end - in);
        if (fit >= left || capacity == most) {
            out = encodeUtf8(in, end, out);
            break;
        }
        if (fit >= 4096) {
            // In parts of at most 64 Ki units, so that text that widens after
            // its start is seen to while little of it is written.
            const std::size_t part = fit < 65536 ? fit : 65536;
            if ((out = encodeUtf8(in, in + part, out)) == nullptr) break;
            in += part;
            const double written = static_cast<double>(out - block);
            const double measureSoFar = written / static_cast<double>(in - units);
            if (in == end || written + static_cast<double>(end - in) * measureSoFar < static_cast<double>(capacity)) {
                continue;
            }
            used = static_cast<std::size_t>(out - block);
        }
        const std::size_t need = used + utf8Size(in, end) + writeAhead + 1;
        const std::size_t exact = need < most ? need : most;
        if (capacity + exact <= most) {
            char* grown = static_cast<char*>(PyObject_Realloc(block, exact));
            if (grown == nullptr) {
                PyObject_Free(block);
                PyErr_NoMemory();
                return nullptr;
            }
            block = grown;
            out = block + used;
        } else {
            PyObject_Free(block);
            if ((block = static_cast<char*>(PyObject_Malloc(exact))) == nullptr) {
                PyErr_NoMemory();
                return nullptr;
            }
            in = units;
            out = block;
        }
        capacity = exact;
        out = encodeUtf8(in, end, out);
        break;
    }
    if (out == nullptr) {
        PyObject_Free(block);
        return nullptr;
    }
    *out = '\0';
    *size = static_cast<std::size_t>(out - block);
    // The block lives as long as the whole result is being built, so room
    // the guess left over is given back (a shrink in place: no copy).
    if (capacity - *size > capacity / 16 + 4096) {
        char* fitted = static_cast<char*>(PyObject_Realloc(block, *size + 1));
        if (fitted == nullptr) {
            PyObject_Free(block);
            PyErr_NoMemory();
            return nullptr;
        }
        block = fitted;
    }
    return block;
}

// The UTF-8 bytes of a non-ASCII str in a new block from PyObject_Malloc,
// NUL-terminated, the same bytes PyUnicode_AsUTF8String gives. Null with
// MemoryError set, or null with no exception at a surrogate: the caller
// then lets PyUnicode_AsUTF8String raise the interpreter's own error.
char* encodeString(PyObject* input, Py_ssize_t* size) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(input);
    const int kind = PyUnicode_KIND(input);
    const int longest = kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4;
    if (length > (PY_SSIZE_T_MAX - 1) / longest) {
        PyErr_NoMemory();
        return nullptr;
    }
    const void* data = PyUnicode_DATA(input);
    const std::size_t units = static_cast<std::size_t>(length);
    std::size_t written = 0;
    char* block;
    switch (kind) {
    case PyUnicode_1BYTE_KIND:
        block = encodeUnits(static_cast<const Py_UCS1*>(data), units, longest, &written);
        break;
    case PyUnicode_2BYTE_KIND:
        block = encodeUnits(static_cast<const Py_UCS2*>(data), units, longest, &written);
        break;
    default:
        block = encodeUnits(static_cast<const Py_UCS4*>(data), units, longest, &written);
        break;
    }
    *size = static_cast<Py_ssize_t>(written);
    return block;
}

// ---------------------------------------------------------------------------
// Entry

// The truth test of precise_float: 0 or 1, or -1 with its exception set.
// `preciseObject` may be null (the option not given).
int preciseOption(PyObject* preciseObject) {
    if (preciseObject == nullptr) return 0;
    int truth = PyObject_IsTrue(preciseObject);
    return truth < 0 ? -1 : truth ? 1 : 0;
}

// The stack's floor, and the room above it as stackHeadroom finds it from a
// frame just below the caller's. The frame address of the caller would be
// off by the caller's own frame, which holds the builder.
struct StackRoom {
    std::uintptr_t floor;
    std::size_t room;
};

__attribute__((noinline)) StackRoom stackRoom() {
    const std::size_t room = stackHeadroom();
    return {reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - room, room};
}

// True when the units of a 2- or 4-byte str hold a surrogate.
template <typename Unit>
bool holdsSurrogate(const Unit* units, Py_ssize_t length) {
    for (Py_ssize_t i = 0; i < length; ++i) {
        if ((units[i] & ~0x7FFu) == 0xD800) return true;
    }
    return false;
}

// Characters of a str whose UTF-8 form has `bytes` bytes up to a character
// boundary: the bytes that do not continue a character.
std::size_t charactersIn(const char* utf8, std::size_t bytes) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < bytes; ++i) count += (static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80;
    return count;
}

// Line (from 1) and column (from 1) of the unit at `offset`, as json's
// decode errors count them: lines end at a line feed alone.
template <typename Unit>
void lineAndColumn(const Unit* units, std::size_t offset, std::size_t* line, std::size_t* column) {
    std::size_t lines = 1, lineStart = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (units[i] == '\n') {
            ++lines;
            lineStart = i + 1;
        }
    }
    *line = lines;
    *column = offset - lineStart + 1;
}

bool setIntAttribute(PyObject* object, const char* name, std::size_t value) {
    PyObject* number = PyLong_FromSize_t(value);
    if (number == nullptr) return false;
    const int status = PyObject_SetAttrString(object, name, number);
    Py_DECREF(number);
    return status == 0;
}

// Raises ValueError with the engine's message, as before, carrying where the
// token the message is about starts (see setParseError): `pos`, the offset
// in the input as given (characters of a str, bytes of bytes), `lineno` and
// `colno`, counted like the attributes of json's decode errors.
void raiseDecodeError(const char* message, PyObject* input, std::size_t offset) {
    std::size_t line = 1, column = 1;
    if (PyBytes_Check(input)) {
        lineAndColumn(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(input)), offset, &line, &column);
    } else {
        const void* data = PyUnicode_DATA(input);
        switch (PyUnicode_KIND(input)) {
        case PyUnicode_1BYTE_KIND:
            lineAndColumn(static_cast<const Py_UCS1*>(data), offset, &line, &column);
            break;
        case PyUnicode_2BYTE_KIND:
            lineAndColumn(static_cast<const Py_UCS2*>(data), offset, &line, &column);
            break;
        default:
            lineAndColumn(static_cast<const Py_UCS4*>(data), offset, &line, &column);
            break;
        }
    }
    PyObject* text = PyUnicode_FromString(message);
    if (text == nullptr) return;
    PyObject* error = PyObject_CallOneArg(PyExc_ValueError, text);
    Py_DECREF(text);
    if (error == nullptr) return;
    if (setIntAttribute(error, "pos", offset) && setIntAttribute(error, "lineno", line) &&
        setIntAttribute(error, "colno", column)) {
        PyErr_SetObject(PyExc_ValueError, error);
    }
    Py_DECREF(error);
}

// A text this short holds too few containers for the collector to cost
// anything while it is read, so switching it off and on would cost more.
constexpr Py_ssize_t collectorLeftOn = 256;  // units

// Decodes the `size` units of Text at `text`, which is the storage of
// `input`, or with `utf8Copy` the UTF-8 form of the str `input`. Returns a
// new reference, or null with an exception set.
//
// Kept out of line, so that the dispatch of decodeObject before it, which
// is all that a tiny document pays for, stays a few tests and a jump.
template <class Text>
[[gnu::noinline]] PyObject* decodeText(PyObject* input, const typename Text::Unit* text, Py_ssize_t size,
                                       int preciseFloat, bool utf8Copy) {
    PyBuilder build;
    DecodeSetup decoder = {PyObject_Malloc, PyObject_Free, PyObject_Realloc, nullptr, nullptr,
                           preciseFloat, 0};
    // No Python code runs while the engine works, so the collector has
    // nothing to find but the tree being built, which it would walk again and
    // again as it grows; it runs as usual once the call is over.
    const StackRoom stack = stackRoom();
    if (stack.room < decodeHeadroom) {
        PyErr_SetString(PyExc_RecursionError, messageStackShort);
        return nullptr;
    }
    build.setStackLimit(stack.floor + containerHeadroom);
    const int gcWasOn = size > collectorLeftOn ? PyGC_Disable() : 0;
    PyObject* result =
        static_cast<PyObject*>(decodeTextWith<Text>(build, &decoder, text, static_cast<std::uint64_t>(size)));
    if (gcWasOn) PyGC_Enable();
    if (KELVO_LIKELY(!build.failed && decoder.errorMessage == nullptr)) return result;

    Py_XDECREF(result);
    if constexpr (sizeof(typename Text::Unit) > 1) {
        if (holdsSurrogate(text, size)) {
            PyErr_Clear();
            PyObject* utf8 = PyUnicode_AsUTF8String(input);  // raises the encoder's error
            Py_XDECREF(utf8);
            return nullptr;
        }
    }
    // The builder's exception came first; a root may still come back when
    // only an insertion failed.
    if (build.failed) return nullptr;
    // The offset counts units of the text read: bytes of a UTF-8 copy become
    // the characters of the str.
    const std::size_t offset =
        utf8Copy ? charactersIn(reinterpret_cast<const char*>(text), decoder.errorOffset) : decoder.errorOffset;
    raiseDecodeError(decoder.errorMessage, input, offset);
    return nullptr;
}

// Decodes UTF-8 text as decodeText does. A whole text of a few bytes with
// no blank whose root is an empty container, a literal, an integer of up to
// 18 digits or a string of at most one plain character is made here, as the
// engine would make it, without the set-up that a document that can nest
// and hold long strings needs (longer strings go through the string table).
// Every way out is a tail call, so that these calls save no registers.
PyObject* decodeUtf8(PyObject* input, const unsigned char* text, Py_ssize_t size, int preciseFloat) {
    if (size != 0 && size <= 20) {
        const unsigned char c = text[0];
        if (size == 2 && c == '[' && text[1] == ']') return PyList_New(0);
        if (size == 2 && c == '{' && text[1] == '}') return PyDict_New();
        if (size == 4 && std::memcmp(text, "true", 4) == 0) Py_RETURN_TRUE;
        if (size == 5 && std::memcmp(text, "false", 5) == 0) Py_RETURN_FALSE;
        if (size == 4 && std::memcmp(text, "null", 4) == 0) Py_RETURN_NONE;
        if (c == '"' && (size == 2 || (size == 3 && text[1] >= 0x20 && text[1] < 0x7F && text[1] != '\\')) &&
            text[size - 1] == '"') {
            return PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(text + 1), size - 2);
        }
        const bool negative = c == '-';
        const Py_ssize_t digits = size - negative;
        if (digits >= 1 && digits <= 18) {
            long long magnitude = 0;
            Py_ssize_t i = negative;
            for (; i < size; ++i) {
                const unsigned digit = static_cast<unsigned>(text[i]) - '0';
                if (digit > 9) break;
                magnitude = magnitude * 10 + digit;
            }
            if (i == size) return PyLong_FromLongLong(negative ? -magnitude : magnitude);
        }
    }
    return decodeText<Utf8Text>(input, text, size, preciseFloat, false);
}

PyObject* decodeUtf8Copy(PyObject* input, int preciseFloat);

// The steps shared by decode, loads and load, once the option is known.
// `input` is borrowed; returns a new reference, or null with an exception
// set.
//
// A str is read in its own storage: ASCII as the UTF-8 it is, the other
// kinds one code point per unit. Only with precise_float is a non-ASCII str
// first encoded to UTF-8, since the exact conversion reads bytes. A str that
// holds a surrogate fails with the interpreter's encoding error whatever
// else is wrong with it, as when every str was encoded first: the unit scan
// stops at a surrogate inside a string, and one outside a string cannot be
// part of a document that succeeds.
PyObject* decodeObject(PyObject* input, int preciseFloat) {
    if (PyBytes_Check(input)) {
        // Every bytes object keeps a NUL after its content: the engine's end.
        const auto* text = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(input));
        const Py_ssize_t size = PyBytes_GET_SIZE(input);
        return decodeUtf8(input, text, size, preciseFloat);
    }
    if (!PyUnicode_Check(input)) {
        PyErr_SetString(PyExc_TypeError, messageNotText);
        return nullptr;
    }
    if (PyUnicode_READY(input) < 0) return nullptr;
    // Every str keeps a NUL unit after its content too.
    const void* data = PyUnicode_DATA(input);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(input);
    if (PyUnicode_IS_ASCII(input)) {
        // ASCII storage is its own UTF-8 form.
        const auto* text = static_cast<const unsigned char*>(data);
        return decodeUtf8(input, text, length, preciseFloat);
    }
    if (!preciseFloat) {
        switch (PyUnicode_KIND(input)) {
        case PyUnicode_1BYTE_KIND:
            return decodeText<Latin1Text>(input, static_cast<const Py_UCS1*>(data), length, 0, false);
        case PyUnicode_2BYTE_KIND:
            return decodeText<Ucs2Text>(input, static_cast<const Py_UCS2*>(data), length, 0, false);
        default:
            return decodeText<Ucs4Text>(input, static_cast<const Py_UCS4*>(data), length, 0, false);
        }
    }
    return decodeUtf8Copy(input, preciseFloat);
}

// A non-ASCII str read through its UTF-8 form (for precise_float).
[[gnu::noinline]] PyObject* decodeUtf8Copy(PyObject* input, int preciseFloat) {
    Py_ssize_t size = 0;
    PyObject* result = nullptr;
    if (char* encoded = encodeString(input, &size)) {
        result = decodeText<Utf8Text>(input, reinterpret_cast<const unsigned char*>(encoded), size, preciseFloat,
                                      true);
        PyObject_Free(encoded);
    } else if (!PyErr_Occurred()) {
        PyObject* utf8 = PyUnicode_AsUTF8String(input);  // raises for the surrogate
        if (utf8 == nullptr) return nullptr;
        result = decodeText<Utf8Text>(input, reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(utf8)),
                                      PyBytes_GET_SIZE(utf8), preciseFloat, true);
        Py_DECREF(utf8);
    }
    return result;
}

// Whether a call of one positional value and the keywords `kwnames` is the
// text and precise_float=True or False, which the general case would take
// the same way.
inline bool preciseFloatAlone(PyObject* const* args, PyObject* kwnames) {
    return PyTuple_GET_SIZE(kwnames) == 1 && (args[1] == Py_True || args[1] == Py_False) &&
           KeywordText(PyTuple_GET_ITEM(kwnames, 0)).is("precise_float");
}

// Any other call of decode or loads, parsed in full.
[[gnu::noinline]] PyObject* decodeParsed(const Parameters& parameters, PyObject* module, PyObject* const* args,
                                         Py_ssize_t nargs, PyObject* kwnames) {
    Arguments arguments;
    if (!parseArguments(parameters, module, args, nargs, kwnames, args + nargs, &arguments)) {
        return nullptr;
    }
    // A truth test that raises stops the call before any decoding.
    const int preciseFloat = preciseOption(arguments.values[1]);
    if (preciseFloat < 0) return nullptr;
    return decodeObject(arguments.values[0], preciseFloat);
}

// decode and loads: one body, each named in its own messages. The usual
// calls, the text alone or with precise_float, set up no more than they use.
inline PyObject* decodeCall(const Parameters& parameters, PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    if (nargs == 1) {
        // The text alone: nothing to parse or convert.
        if (kwnames == nullptr) return decodeObject(args[0], 0);
        if (preciseFloatAlone(args, kwnames)) return decodeObject(args[0], args[1] == Py_True);
    }
    return decodeParsed(parameters, module, args, nargs, kwnames);
}

}  // namespace

PyObject* pyDecode(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return decodeCall(decodeParameters, module, args, nargs, kwnames);
}

PyObject* pyLoads(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return decodeCall(loadsParameters, module, args, nargs, kwnames);
}

// Every argument is checked before `read` is called, so a call that cannot
// succeed leaves the file unread.
PyObject* pyLoad(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* file = nullptr;  // borrowed
    PyObject* readName = nullptr;
    PyObject* read = nullptr;
    PyObject* text = nullptr;
    PyObject* result = nullptr;
    Arguments arguments;
    int preciseFloat = 0;

    if (!checkPositionalCount(loadParameters.function, nargs, 1)) goto cleanup;
    file = args[0];
    // The keywords are checked as if the text had been passed to loads in
    // the file's place, so `obj` is rejected and `precise_float` is the one
    // that counts.
    if (!parseArguments(loadParameters, module, args, 1, kwnames, args + 1, &arguments)) goto cleanup;
    preciseFloat = preciseOption(arguments.values[1]);
    if (preciseFloat < 0) goto cleanup;

    // Interned: a fresh "read" every call would take another slot of the
    // interpreter's attribute cache, at a new address each time.
    readName = PyUnicode_InternFromString("read");
    if (readName == nullptr) goto cleanup;
    // Only a missing attribute means "not a file"; anything else the lookup
    // raises (a property's own error, KeyboardInterrupt) is passed on.
    read = PyObject_GetAttr(file, readName);
    if (read == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, messageNotFile);
        }
        goto cleanup;
    }
    if (!PyCallable_Check(read)) {
        PyErr_SetString(PyExc_TypeError, messageNotFile);
        goto cleanup;
    }
    // One call with no arguments reads the whole content.
    text = PyObject_CallObject(read, nullptr);
    if (text == nullptr) goto cleanup;
    result = decodeObject(text, preciseFloat);

cleanup:
    Py_XDECREF(text);
    Py_XDECREF(read);
    Py_XDECREF(readName);
    return result;
}
