// The walk of a Python value for the encoder: one dispatcher, exact
// built-in types first and then the defined order for anything else, and
// one function per kind of value, each writing through the emitter
// directly. Include after Python.h.
//
// Rules every walk keeps:
// - The walk ends at the first failure: an emitter call that returns false,
//   or a Python exception, which then stays pending for the caller; no more
//   Python code runs after it.
// - A container walked here is held while it is walked, and so is any
//   child that may run Python code (anything but an exact scalar): that
//   code (a toDict, an iterator, a property, a key's __str__) may drop
//   either from where it was found.
// - Exact containers and scalars run no Python code of their own.
#pragma once

#include <datetime.h>

#include <cstddef>
#include <cstdint>

#include "emitter.h"

// The interpreter's types the walk recognises beyond the built-in ones,
// from the module's state (either may be null), and the stack's floor.
struct EncodeHooks {
    PyObject* decimalType;
    PyDateTime_CAPI* datetimeApi;
    std::uintptr_t stackFloor;  // of the calling thread
};

// What pyEncode asks of a walk: the root, written into `output` (with
// `runs` in the units form) under `settings`.
struct EncodeRequest {
    PyObject* root;
    const emit::Settings* settings;
    emit::Output* output;
    emit::WideRuns* runs;
    EncodeHooks hooks;
    bool sortKeys;
};

// The outcome: whether the text is whole (finished, NUL-terminated), the
// emitter's message if it failed (a pending Python exception takes
// precedence), and what the emitter met.
struct EncodeOutcome {
    bool done;
    const char* message;
    emit::TextFacts facts;
};

// One instantiation per emitter; encode_walk.cpp.
template <emit::Form form, bool indented>
EncodeOutcome encodeValue(const EncodeRequest& request);

// Text of the RecursionError raised when the C stack runs short; the same
// words as the interpreter's own check in pyEncode.
extern const char stackExhaustedMessage[];

// A member of a sorted walk: the key (or its UTF-8 name) and the value.
struct SortedPair {
    PyObject* name;
    PyObject* value;
    std::uint64_t prefix;  // ASCII names: the first 8 bytes, big-endian
};

// Code kept off the frame of every nesting level where the frames are
// large: under AddressSanitizer each local whose address is taken gets red
// zones, which would make the frame that every level of nested containers
// keeps several times larger. Elsewhere it is inline. GCC says so with
// __SANITIZE_ADDRESS__, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define KELVO_OFF_LEVEL [[gnu::noinline]]
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVO_OFF_LEVEL [[gnu::noinline]]
#endif
#endif
#if !defined(KELVO_OFF_LEVEL)
#define KELVO_OFF_LEVEL [[gnu::always_inline]] inline
#endif

template <class Emitter>
class Walker {
public:
    explicit Walker(const EncodeRequest& request)
        : e_(*request.settings, *request.output, request.runs), hooks_(request.hooks), sortKeys_(request.sortKeys) {}
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;
    ~Walker() {
        if (shapes_ != nullptr || pairs_ != nullptr) releaseSorted();
    }

    // Writes a value that element() or key() has announced. `value` is
    // borrowed; the caller keeps it alive while no Python code runs.
    [[gnu::always_inline]] bool value(PyObject* value) {
        PyTypeObject* const type = Py_TYPE(value);
        if (type == &PyUnicode_Type) return str(value);
        if (type == &PyLong_Type) {
            std::int64_t number;
            if (__builtin_expect(compactInt(value, number), 1)) return e_.integer(number);
            return wideInt(value);
        }
        if (type == &PyFloat_Type) return e_.number(PyFloat_AS_DOUBLE(value));
        if (type == &PyList_Type) return list(value);
        if (type == &PyDict_Type) return sortKeys_ ? sortedDict(value) : dict(value);
        if (value == Py_None) return e_.null();
        if (value == Py_True) return e_.boolean(true);
        if (value == Py_False) return e_.boolean(false);
        if (type == &PyTuple_Type) return tuple(value);
        return general(value);
    }

    Emitter& emitter() { return e_; }

private:
    static bool compactInt(PyObject* value, std::int64_t& out);

    // Exact types.
    bool str(PyObject* text);
    bool wideInt(PyObject* integer);
    bool list(PyObject* list);
    bool tuple(PyObject* tuple);
    bool dict(PyObject* dict);
    bool sortedDict(PyObject* dict);

    // Anything else, in the defined order.
    bool general(PyObject* value);
    bool generalScalar(PyObject* value, bool& done);
    bool container(PyObject* value);
    bool listItems(PyObject* list);
    bool tupleItems(PyObject* tuple);
    bool integerRun(PyObject* const* items, Py_ssize_t& i, Py_ssize_t end);
    bool dictMembers(PyObject* dict);
    bool namedMember(PyObject* key, PyObject* member);
    bool iterated(PyObject* iterator);
    bool attributes(PyObject* value, PyObject* names);
    bool date(PyObject* value, bool withTime);

    // Sorted walks: sorted_walk.cpp.
    template <bool shaped>
    bool sortedMembers(PyObject* dict, Py_ssize_t size);
    bool sortedGeneral(PyObject* dict);
    bool writePairs(Py_ssize_t first, Py_ssize_t count);
    bool growPairs(Py_ssize_t count);
    void dropPairs(Py_ssize_t first, Py_ssize_t count);
    void endPairs(Py_ssize_t first);
    void holdOpenPairs();
    void releaseSorted();
    struct Shape;
    Shape* shapeFor(const SortedPair* read, Py_ssize_t count);
    void rememberShape(Shape& shape, const SortedPair* read, const std::uint16_t* order, Py_ssize_t count);

    bool stackRoom(bool everyLevel);

    // Held here, not by reference: the walk's stores of text cannot then
    // make the compiler load the emitter's address again after each one,
    // and the cursor just stored is used from its register.
    Emitter e_;
    // Counts the values that took the general order, where Python code may
    // run: a container's walk reads what that code may have changed again
    // only when this has moved.
    std::uint32_t generalValues_ = 0;
    const EncodeHooks hooks_;
    const bool sortKeys_;
    // The members of the open sorted walks, innermost last: those walks
    // nest, so one array serves them all. A walk finds its own members by
    // position, since the array moves when it grows.
    SortedPair* pairs_ = nullptr;
    Py_ssize_t pairTop_ = 0;
    Py_ssize_t pairCapacity_ = 0;
    // The pairs below this are held; those from it up are borrowed from
    // their dicts. Only Python code can drop a member from its dict, and
    // exact types run none, so the members of an exact dict are held only
    // once Python code is about to run (holdOpenPairs), and then every open
    // walk's at once: the code may reach any dict being walked.
    Py_ssize_t heldTop_ = 0;
    // The order by name of dicts met before in this call, by their keys
    // (sorted_walk.cpp); made at the first use.
    Shape* shapes_ = nullptr;
    // The slot of the last shape read in order at each depth (modulo 64),
    // tried first: siblings mostly share a shape, and the guess needs no key
    // of the dict. A mere hint: a hit is every key compared.
    // Cleared when the shapes are made, and read only when they are.
    std::uint8_t guessedSlots_[64];
};
