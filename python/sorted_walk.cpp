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

// The members of a sorted walk, held by their pairs, which no Python code
// can reach. A nested sorted walk may move the pairs, so each is read from
// the array afresh.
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
    const bool ok = sortedExact(dict, size);
    Py_DECREF(dict);
    return ok;
}

// An exact dict whose keys are all exact str: no Python code can run in
// listing, sorting or looking up such keys, so sorting its members here by
// code point, as the interpreter's sort of the key list would, gives the
// same members in the same order without the key list, the lookups and the
// pair tuples. A dict with another key takes the general walk.
template <class E>
bool Walker<E>::sortedExact(PyObject* dict, Py_ssize_t size) {
    if (!growPairs(size)) return false;
    SortedPair* const pairs = pairs_ + pairTop_;
    internals::DictReader reader(dict);
    Py_ssize_t position = 0;
    Py_ssize_t count = 0;
    bool ascii = true;
    PyObject* key = nullptr;
    PyObject* member = nullptr;
    while (count < size && reader.next(position, key, member)) {
        if (!Py_IS_TYPE(key, &PyUnicode_Type)) return sortedGeneral(dict);
        pairs[count].name = key;
        pairs[count].value = member;
        if (PyUnicode_IS_COMPACT_ASCII(key)) {
            pairs[count].prefix = namePrefix(key);
        } else {
            ascii = false;
        }
        ++count;
    }
    if (ascii) {
        sortPairs(pairs, count, AsciiNameLess{});
    } else {
        sortPairs(pairs, count, NameLess{});
        // As the general walk, every name is checked before the first member
        // is written: the first key in order with no UTF-8 form raises.
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (!PyUnicode_IS_COMPACT_ASCII(pairs[i].name) && walk::holdsSurrogate(pairs[i].name)) {
                walk::raiseNoUtf8(pairs[i].name);
                return false;
            }
        }
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_INCREF(pairs[i].name);
        Py_INCREF(pairs[i].value);
    }
    const Py_ssize_t first = pairTop_;
    pairTop_ += count;
    const bool ok = writePairs(first, count);
    dropPairs(first, count);
    pairTop_ = first;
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
    pairTop_ = first + size;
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
    if (pairTop_ > first) {
        dropPairs(first, pairTop_ - first);
        pairTop_ = first;
    }
    return ok;
}

#define KELVO_SORTED_WITH(form, indented)                                                         \
    template bool Walker<emit::Emitter<form, indented>>::sortedDict(PyObject*);                   \
    template bool Walker<emit::Emitter<form, indented>>::sortedExact(PyObject*, Py_ssize_t);      \
    template bool Walker<emit::Emitter<form, indented>>::sortedGeneral(PyObject*);                \
    template bool Walker<emit::Emitter<form, indented>>::writePairs(Py_ssize_t, Py_ssize_t);      \
    template bool Walker<emit::Emitter<form, indented>>::growPairs(Py_ssize_t);                   \
    template void Walker<emit::Emitter<form, indented>>::dropPairs(Py_ssize_t, Py_ssize_t);
KELVO_SORTED_WITH(emit::Form::ascii, false)
KELVO_SORTED_WITH(emit::Form::ascii, true)
KELVO_SORTED_WITH(emit::Form::units, false)
KELVO_SORTED_WITH(emit::Form::units, true)
#undef KELVO_SORTED_WITH
