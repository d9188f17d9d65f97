// The sorted walks of sort_keys: an exact dict of exact str keys sorted
// here, any other dict through its keys() and the interpreter's sort.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstring>

#include "encode_walk.h"
#include "internals.h"
#include "walk_common.h"

namespace {

const char keysNotListMessage[] = "keys must return list";

// The first eight bytes of an ASCII name as a big-endian number, padded
// with zeros: names whose prefixes differ are ordered by them. Shorter
// names are read with overlapping loads inside the name, never past it.
inline std::uint64_t namePrefix(PyObject* name) {
    const auto* bytes = static_cast<const unsigned char*>(PyUnicode_DATA(name));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    if (length >= 8) return __builtin_bswap64(text::load64(bytes));
    if (length >= 4) {
        return static_cast<std::uint64_t>(__builtin_bswap32(text::load32(bytes))) << 32 |
               static_cast<std::uint64_t>(__builtin_bswap32(text::load32(bytes + length - 4))) << (8 * (8 - length));
    }
    if (length == 0) return 0;
    return static_cast<std::uint64_t>(bytes[0]) << 56 |
           static_cast<std::uint64_t>(bytes[length / 2]) << (56 - 8 * (length / 2)) |
           static_cast<std::uint64_t>(bytes[length - 1]) << (56 - 8 * (length - 1));
}

// Two compact ASCII names with the same prefix: by the bytes after it, a
// name before the longer names it begins.
[[gnu::noinline]] bool asciiTailLess(const SortedPair& a, const SortedPair& b) {
    const Py_ssize_t la = PyUnicode_GET_LENGTH(a.name), lb = PyUnicode_GET_LENGTH(b.name);
    const Py_ssize_t n = la < lb ? la : lb;
    if (n > 8) {
        const int order = std::memcmp(static_cast<const char*>(PyUnicode_DATA(a.name)) + 8,
                                      static_cast<const char*>(PyUnicode_DATA(b.name)) + 8,
                                      static_cast<std::size_t>(n - 8));
        if (order != 0) return order < 0;
    }
    return la < lb;
}

// The interpreter's order of two compact ASCII str: by code point, that is
// by byte. A type rather than a function, so that the sort inlines it.
struct AsciiNameLess {
    bool operator()(const SortedPair& a, const SortedPair& b) const {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return asciiTailLess(a, b);
    }
};

// Any two exact str: the interpreter's own comparison, which runs no Python
// code for them.
struct NameLess {
    bool operator()(const SortedPair& a, const SortedPair& b) const { return PyUnicode_Compare(a.name, b.name) < 0; }
};

// Most dicts are small: up to sixteen members are sorted by insertion in
// place, with no call, as the library's sort would finish them anyway.
template <typename Less>
void sortPairs(SortedPair* items, Py_ssize_t count, Less less) {
    if (count > 16) {
        std::sort(items, items + count, less);
        return;
    }
    for (Py_ssize_t i = 1; i < count; ++i) {
        if (!less(items[i], items[i - 1])) continue;
        const SortedPair moving = items[i];
        Py_ssize_t j = i;
        do {
            items[j] = items[j - 1];
            --j;
        } while (j > 0 && less(moving, items[j - 1]));
        items[j] = moving;
    }
}

// The same for a list of positions into `items`.
template <typename Less>
void sortOrder(std::uint16_t* order, Py_ssize_t count, const SortedPair* items, Less less) {
    auto byPosition = [items, less](std::uint16_t a, std::uint16_t b) { return less(items[a], items[b]); };
    if (count > 16) {
        std::sort(order, order + count, byPosition);
        return;
    }
    for (Py_ssize_t i = 1; i < count; ++i) {
        if (!byPosition(order[i], order[i - 1])) continue;
        const std::uint16_t moving = order[i];
        Py_ssize_t j = i;
        do {
            order[j] = order[j - 1];
            --j;
        } while (j > 0 && byPosition(moving, order[j - 1]));
        order[j] = moving;
    }
}

}  // namespace

// Room for `count` more pairs above the top; false, with MemoryError
// raised, when there is none.
template <class E>
bool Walker<E>::growPairs(Py_ssize_t count) {
    if (pairCapacity_ - pairTop_ >= count) return true;
    if (count > PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(SortedPair)) - pairTop_) {
        PyErr_NoMemory();
        return false;
    }
    const Py_ssize_t needed = pairTop_ + count;
    // Doubling, or just what is needed when that is more: a single large
    // dict gets no room beyond its members.
    Py_ssize_t capacity = pairCapacity_ > 0 ? pairCapacity_ : 64;
    capacity = capacity <= PY_SSIZE_T_MAX / 4 / static_cast<Py_ssize_t>(sizeof(SortedPair)) ? 2 * capacity : needed;
    if (capacity < needed) capacity = needed;
    SortedPair* grown = PyMem_Resize(pairs_, SortedPair, capacity);
    if (grown == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    pairs_ = grown;
    pairCapacity_ = capacity;
    return true;
}

// Releases what the pairs [first, first + count) hold; a pair being built
// may lack its name.
template <class E>
void Walker<E>::dropPairs(Py_ssize_t first, Py_ssize_t count) {
    for (Py_ssize_t i = first; i < first + count; ++i) {
        Py_XDECREF(pairs_[i].name);
        Py_XDECREF(pairs_[i].value);
    }
}

// The order by name of dicts met before in this call, by their keys: the
// dicts of a document often have the same keys, the very same str objects
// (a decoder makes equal keys one object), in the same order, and then
// their members come in the same order. A shape holds its keys, so no other
// str can take the place of one during the call. A shape is remembered the
// second time its slot meets it (by its first and last key and its size, a
// mere hint), so that dicts whose keys are all new objects do not pay for
// remembering. A dict of one member needs no order.
template <class E>
struct Walker<E>::Shape {
    Py_ssize_t count;       // 0: the slot is free
    PyObject** keys;        // `count` of them, in the dict's order; held
    std::uint16_t* order;   // for each place in sorted order, the member's position in the dict
    const void* seenFirst;  // the hint of the last shape met in this slot; not held
    const void* seenLast;
    Py_ssize_t seenCount;
};

namespace {

constexpr std::size_t shapeSlots = 256;  // a slot fits a guess's byte
constexpr Py_ssize_t smallestShape = 2;
constexpr Py_ssize_t largestShape = 1024;

inline std::size_t shapeSlot(PyObject* firstKey, PyObject* lastKey, Py_ssize_t count) {
    const auto first = reinterpret_cast<std::uintptr_t>(firstKey);
    const auto last = reinterpret_cast<std::uintptr_t>(lastKey);
    const std::uint64_t mixed = (first * 0x9E3779B97F4A7C15ull) ^ (last * 0xC2B2AE3D27D4EB4Full) ^
                                static_cast<std::uint64_t>(count) * 0x165667B19E3779F9ull;
    return static_cast<std::size_t>(mixed >> 56);  // shapeSlots of them
}

}  // namespace

// What the sorted walks made for the call: the shapes and their keys, the
// pairs' room.
template <class E>
void Walker<E>::releaseSorted() {
    if (shapes_ != nullptr) {
        for (std::size_t i = 0; i < shapeSlots; ++i) {
            for (Py_ssize_t k = 0; k < shapes_[i].count; ++k) Py_DECREF(shapes_[i].keys[k]);
            PyMem_Free(shapes_[i].keys);
        }
        PyMem_Free(shapes_);
    }
    if (pairs_ != nullptr) PyMem_Free(pairs_);
}

// The slot of the shape of the members `read` in the dict's order, made at
// the first use; null when memory runs short (only speed depends on it).
template <class E>
typename Walker<E>::Shape* Walker<E>::shapeFor(const SortedPair* read, Py_ssize_t count) {
    if (shapes_ == nullptr) {
        shapes_ = static_cast<Shape*>(PyMem_Calloc(shapeSlots, sizeof(Shape)));
        if (shapes_ == nullptr) return nullptr;
        std::memset(guessedSlots_, 0, sizeof guessedSlots_);
    }
    return &shapes_[shapeSlot(read[0].name, read[count - 1].name, count)];
}

// Remembers `order` for the members `read` in the dict's order, whose keys
// all have a UTF-8 form. When memory runs short nothing is remembered and no
// exception is raised.
template <class E>
void Walker<E>::rememberShape(Shape& shape, const SortedPair* read, const std::uint16_t* order, Py_ssize_t count) {
    for (Py_ssize_t k = 0; k < shape.count; ++k) Py_DECREF(shape.keys[k]);
    PyMem_Free(shape.keys);
    shape.count = 0;
    shape.keys = nullptr;
    void* block = PyMem_Malloc(static_cast<std::size_t>(count) * (sizeof(PyObject*) + sizeof(std::uint16_t)));
    if (block == nullptr) return;
    shape.keys = static_cast<PyObject**>(block);
    shape.order = reinterpret_cast<std::uint16_t*>(shape.keys + count);
    for (Py_ssize_t i = 0; i < count; ++i) shape.keys[i] = Py_NewRef(read[i].name);
    std::memcpy(shape.order, order, static_cast<std::size_t>(count) * sizeof *order);
    shape.count = count;
}

// Before Python code runs: see heldTop_.
template <class E>
void Walker<E>::holdOpenPairs() {
    for (Py_ssize_t i = heldTop_; i < pairTop_; ++i) {
        Py_INCREF(pairs_[i].name);
        Py_INCREF(pairs_[i].value);
    }
    heldTop_ = pairTop_;
}

// Ends the sorted walk whose pairs start at `first`: what it holds is
// released (the walks inside it have given theirs back already).
template <class E>
void Walker<E>::endPairs(Py_ssize_t first) {
    if (heldTop_ > first) {
        dropPairs(first, heldTop_ - first);
        heldTop_ = first;
    }
    pairTop_ = first;
}

// The members of a sorted walk, in its pairs, which no Python code can
// reach; held before any can run. A nested sorted walk may move the pairs,
// so each is read from the array afresh.
template <class E>
bool Walker<E>::writePairs(Py_ssize_t first, Py_ssize_t count) {
    if (!e_.beginObject()) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const SortedPair pair = pairs_[first + i];
        if (!e_.key(walk::nameView(pair.name)) || !value(pair.value)) return false;
    }
    return e_.endObject();
}

template <class E>
bool Walker<E>::sortedDict(PyObject* dict) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    if (size == 0) return e_.emptyObject();
    if (!stackRoom(false)) return false;
    Py_INCREF(dict);
    const bool ok = size >= smallestShape && size <= largestShape ? sortedMembers<true>(dict, size)
                                                                  : sortedMembers<false>(dict, size);
    Py_DECREF(dict);
    return ok;
}

// An exact dict whose keys are all exact str: no Python code can run in
// listing, sorting or looking up such keys, so sorting its members here by
// code point, as the interpreter's sort of the key list would, gives the
// same members in the same order without the key list, the lookups and the
// pair tuples. A dict with another key takes the general walk. Its members
// are read borrowed above the top of the pairs (for a dict that may have a
// shape, above the place they are sorted into) and taken as the walk's.
template <class E>
template <bool shaped>
bool Walker<E>::sortedMembers(PyObject* dict, Py_ssize_t size) {
    if (!growPairs(shaped ? 2 * size : size)) return false;
    SortedPair* const sorted = pairs_ + pairTop_;
    SortedPair* const read = shaped ? sorted + size : sorted;
    internals::DictReader reader(dict);
    if constexpr (shaped) {
        // A table without gaps whose shape is known goes into order
        // straight from its entries.
        if (shapes_ != nullptr && reader.dense(size)) {
            std::uint8_t& guess = guessedSlots_[static_cast<std::uint32_t>(e_.depth()) % 64];
            const Shape& guessed = shapes_[guess];
            bool hit = guessed.count == size && reader.readInOrder(guessed.keys, guessed.order, sorted, size);
            if (!hit) {
                const std::size_t slot = shapeSlot(reader.keyAt(0), reader.keyAt(size - 1), size);
                const Shape& known = shapes_[slot];
                hit = known.count == size && reader.readInOrder(known.keys, known.order, sorted, size);
                if (hit) guess = static_cast<std::uint8_t>(slot);
            }
            if (hit) {
                const Py_ssize_t first = pairTop_;
                pairTop_ += size;
                const bool ok = writePairs(first, size);
                endPairs(first);
                return ok;
            }
        }
    }
    Py_ssize_t position = 0;
    Py_ssize_t count = 0;
    PyObject* key = nullptr;
    PyObject* member = nullptr;
    while (count < size && reader.next(position, key, member)) {
        read[count].name = key;
        read[count].value = member;
        ++count;
    }
    Shape* shape = nullptr;
    if constexpr (shaped) {
        shape = count >= smallestShape ? shapeFor(read, count) : nullptr;
        if (shape != nullptr && shape->count == count) {
            bool same = true;
            for (Py_ssize_t i = 0; i < count && same; ++i) same = shape->keys[i] == read[i].name;
            if (same) {
                for (Py_ssize_t i = 0; i < count; ++i) sorted[i] = read[shape->order[i]];
                const Py_ssize_t first = pairTop_;
                pairTop_ += count;
                const bool ok = writePairs(first, count);
                endPairs(first);
                return ok;
            }
        }
    }
    bool ascii = true;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* const name = read[i].name;
        if (!Py_IS_TYPE(name, &PyUnicode_Type)) return sortedGeneral(dict);
        if (PyUnicode_IS_COMPACT_ASCII(name)) {
            read[i].prefix = namePrefix(name);
        } else {
            ascii = false;
        }
    }
    // A shape met the second time is sorted through its list of positions,
    // which is remembered; any other dict is sorted in place.
    std::uint16_t* order = nullptr;
    if constexpr (shaped) {
        if (shape != nullptr) {
            const void* const first = read[0].name;
            const void* const last = read[count - 1].name;
            if (shape->seenFirst == first && shape->seenLast == last && shape->seenCount == count) {
                order = static_cast<std::uint16_t*>(PyMem_Malloc(static_cast<std::size_t>(count) * sizeof *order));
            } else {
                shape->seenFirst = first;
                shape->seenLast = last;
                shape->seenCount = count;
            }
        }
    }
    if (order != nullptr) {
        for (Py_ssize_t i = 0; i < count; ++i) order[i] = static_cast<std::uint16_t>(i);
        if (ascii) {
            sortOrder(order, count, read, AsciiNameLess{});
        } else {
            sortOrder(order, count, read, NameLess{});
        }
        for (Py_ssize_t i = 0; i < count; ++i) sorted[i] = read[order[i]];
    } else {
        if (shaped) std::memmove(static_cast<void*>(sorted), read, static_cast<std::size_t>(count) * sizeof *read);
        if (ascii) {
            sortPairs(sorted, count, AsciiNameLess{});
        } else {
            sortPairs(sorted, count, NameLess{});
        }
    }
    bool named = true;
    if (!ascii) {
        // As the general walk, every name is checked before the first member
        // is written: the first key in order with no UTF-8 form raises.
        for (Py_ssize_t i = 0; i < count && named; ++i) {
            if (!PyUnicode_IS_COMPACT_ASCII(sorted[i].name) && walk::holdsSurrogate(sorted[i].name)) {
                walk::raiseNoUtf8(sorted[i].name);
                named = false;
            }
        }
    }
    if (order != nullptr) {
        if (named) rememberShape(*shape, read, order, count);
        PyMem_Free(order);
    }
    if (!named) return false;
    const Py_ssize_t first = pairTop_;
    pairTop_ += count;
    const bool ok = writePairs(first, count);
    endPairs(first);
    return ok;
}

// Any dict under sort_keys: its keys() (which a subclass may have made its
// own) sorted in a list of our own — a subclass's keys may return a list
// that others hold, which must not be sorted — then every name made and
// every value looked up before the first member is written. The sorted
// keys move into the pairs before any key's __str__ or __eq__ runs.
template <class E>
bool Walker<E>::sortedGeneral(PyObject* dict) {
    PyObject* keys = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t size = 0;
    Py_ssize_t first = pairTop_;
    bool ok = false;

    holdOpenPairs();
    keys = PyMapping_Keys(dict);
    if (keys == nullptr) goto cleanup;
    if (!PyList_Check(keys)) {
        PyErr_SetString(PyExc_ValueError, keysNotListMessage);
        goto cleanup;
    }
    if (Py_REFCNT(keys) > 1 || !PyList_CheckExact(keys)) {
        PyObject* copy = PyList_GetSlice(keys, 0, PY_SSIZE_T_MAX);
        if (copy == nullptr) goto cleanup;
        Py_SETREF(keys, copy);
    }
    if (PyList_Sort(keys) < 0) goto cleanup;
    size = PyList_GET_SIZE(keys);
    if (!growPairs(size)) goto cleanup;
    // Keys first, each held by its pair; the names are filled below.
    for (Py_ssize_t i = 0; i < size; ++i) {
        pairs_[first + i].name = nullptr;
        pairs_[first + i].value = Py_NewRef(PyList_GET_ITEM(keys, i));
    }
    // Owned from the start, so held.
    pairTop_ = heldTop_ = first + size;
    Py_CLEAR(keys);
    for (Py_ssize_t i = first; i < first + size; ++i) {
        PyObject* const key = pairs_[i].value;
        item = PyDict_GetItemWithError(dict, key);
        if (item == nullptr) {
            if (!PyErr_Occurred()) {
                PyObject* arguments = PyTuple_Pack(1, key);
                if (arguments != nullptr) {
                    PyErr_SetObject(PyExc_KeyError, arguments);
                    Py_DECREF(arguments);
                }
            }
            goto cleanup;
        }
        Py_INCREF(item);  // a key's __str__ may drop it from the dict
        PyObject* const name = walk::keyToUtf8(key);
        if (name == nullptr) goto cleanup;
        pairs_[i].name = name;
        pairs_[i].value = item;
        item = nullptr;
        Py_DECREF(key);
    }
    ok = writePairs(first, size);

cleanup:
    Py_XDECREF(keys);
    Py_XDECREF(item);
    endPairs(first);
    return ok;
}

#define KELVO_SORTED_WITH(form, indented)                                                         \
    template void Walker<emit::Emitter<form, indented>>::releaseSorted();                         \
    template void Walker<emit::Emitter<form, indented>>::holdOpenPairs();                         \
    template bool Walker<emit::Emitter<form, indented>>::sortedDict(PyObject*);                   \
    template bool Walker<emit::Emitter<form, indented>>::sortedGeneral(PyObject*);                \
    template bool Walker<emit::Emitter<form, indented>>::writePairs(Py_ssize_t, Py_ssize_t);      \
    template bool Walker<emit::Emitter<form, indented>>::growPairs(Py_ssize_t);                   \
    template void Walker<emit::Emitter<form, indented>>::dropPairs(Py_ssize_t, Py_ssize_t);
KELVO_SORTED_WITH(emit::Form::ascii, false)
KELVO_SORTED_WITH(emit::Form::ascii, true)
KELVO_SORTED_WITH(emit::Form::units, false)
KELVO_SORTED_WITH(emit::Form::units, true)
#undef KELVO_SORTED_WITH
