// Every read or write of a private layout of the interpreter's objects, in
// one place: each with its reason, its version gate and its fallback to the
// public API. Include after Python.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "text.h"

namespace internals {

// ---------------------------------------------------------------- int

// An int of one internal digit (below 2**30 in magnitude) read in place,
// the usual int of a document; false for any other, which the caller reads
// with PyLong_AsLongLongAndOverflow. 3.12 has its own accessors for it.
[[gnu::always_inline]] inline bool compactInteger(PyObject* value, std::int64_t& out) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) return false;
    out = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value));
    return true;
#else
    const Py_ssize_t size = Py_SIZE(value);
    if (size < -1 || size > 1) return false;
    out = static_cast<std::int64_t>(reinterpret_cast<PyLongObject*>(value)->ob_digit[0]) * size;
    return true;
#endif
}

// ---------------------------------------------------------------- str

// The characters of a str in its own code units: compact ASCII is its own
// UTF-8, right after the object's header, and known to be ASCII. Public macros only; on 3.11 a str
// of a subclass may still be in the old form and is made ready first
// (false, with the exception, when that fails).
[[gnu::always_inline]] inline TextView strView(PyObject* text) {
    if (PyUnicode_IS_COMPACT_ASCII(text)) {
        return TextView{reinterpret_cast<PyASCIIObject*>(text) + 1,
                        static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(text)), TextUnits::ascii};
    }
    // A str of a subclass keeps its characters apart from its header, ASCII
    // ones too.
    if (PyUnicode_IS_ASCII(text)) {
        return TextView{PyUnicode_DATA(text), static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(text)),
                        TextUnits::ascii};
    }
    const int kind = PyUnicode_KIND(text);
    return TextView{PyUnicode_DATA(text), static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(text)),
                    kind == PyUnicode_1BYTE_KIND   ? TextUnits::latin1
                    : kind == PyUnicode_2BYTE_KIND ? TextUnits::ucs2
                                                   : TextUnits::ucs4};
}

inline bool readyStr(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(text) == 0;
#else
    (void)text;
    return true;
#endif
}

// The encoder writes its text into the character storage of new ASCII str
// objects, so that the text written into the last one becomes the result
// with no copy. A compact ASCII str's characters follow its header.
inline PyObject* strOfStorage(void* storage) {
    return reinterpret_cast<PyObject*>(static_cast<PyASCIIObject*>(storage) - 1);
}

// Gives a compact ASCII str a shorter length in place, its block keeping its
// size: for a block whose spare room is small, so that the next call's
// block of the same size is one the C library has just seen freed. The
// characters must end in a NUL at `length`. The fields are public; only
// writing them is ours.
inline void shortenAsciiStr(PyObject* text, Py_ssize_t length) {
    reinterpret_cast<PyASCIIObject*>(text)->length = length;
}

// Makes the ASCII str `text` (refcount 1, never shown to anyone), whose first
// `length` characters are bytes of some text, a compact str of `count`
// characters of `kind` (1, 2 or 4) in place, the largest character
// `maxChar`: so that a long result needs no second block. The str is first
// resized to exactly the compact str's size (its bytes kept), then
// join(from, to) puts the characters at `to` from the bytes at `from`
// (to is after from; see emit::joinUnitsInPlace), then the header becomes
// that of a compact str of the kind, copied from a new one-character str
// of the same kind beyond the object's head (which the interpreter's
// reference tracing may own). Null with MemoryError on failure, `text`
// then released.
template <class Join>
PyObject* recastStr(PyObject* text, Py_ssize_t count, int kind, Py_UCS4 maxChar, Join join) {
    constexpr std::size_t asciiHeader = sizeof(PyASCIIObject);
    constexpr std::size_t compactHeader = sizeof(PyCompactUnicodeObject);
    const auto size = static_cast<std::size_t>(count + 1) * static_cast<std::size_t>(kind);
    PyObject* model = PyUnicode_New(1, maxChar);
    if (model == nullptr || PyUnicode_Resize(&text, static_cast<Py_ssize_t>(compactHeader + size - asciiHeader - 1)) < 0) {
        Py_XDECREF(model);
        Py_DECREF(text);
        return nullptr;
    }
    char* const base = reinterpret_cast<char*>(text);
    join(base + asciiHeader, base + compactHeader);
    std::memcpy(base + sizeof(PyObject), reinterpret_cast<char*>(model) + sizeof(PyObject),
                compactHeader - sizeof(PyObject));
    Py_DECREF(model);
    reinterpret_cast<PyASCIIObject*>(text)->length = count;
#if PY_VERSION_HEX < 0x030C0000
    // Before 3.12 a str whose units are as wide as wchar_t shares them as
    // its wide form: the model's would point into the model.
    auto* const compact = reinterpret_cast<PyCompactUnicodeObject*>(text);
    const bool shared = static_cast<std::size_t>(kind) == sizeof(wchar_t);
    compact->_base.wstr = shared ? reinterpret_cast<wchar_t*>(base + compactHeader) : nullptr;
    compact->wstr_length = shared ? count : 0;
#endif
    std::memset(base + compactHeader + static_cast<std::size_t>(count) * static_cast<std::size_t>(kind), 0,
                static_cast<std::size_t>(kind));
    return text;
}

// ---------------------------------------------------------------- str hash

// A decoded key's hash, stored in its new str before the dict asks for it.
// The interpreter hashes a str's bytes with SipHash-1-3 under a secret of
// the process, through four calls and a loop written for any length; here
// the key's few bytes are hashed at once. The secret is found by name at
// import (3.13 no longer declares it in its headers) and the whole is
// checked against PyObject_Hash on strings of every length up to 80
// (checkStrHash). Where the name is not found or any hash differs (another
// algorithm, or a short-string cutoff, chosen when the interpreter was
// built), strings are left for the interpreter to hash. Free-threaded builds
// write the hash atomically and are left alone too, as are big-endian CPUs,
// where the words below would need their bytes turned.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED) && \
    SIZEOF_VOID_P == 8 && (defined(__unix__) || defined(__APPLE__)) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KELVO_STR_HASH 1
#endif

struct HashSecret {
    std::uint64_t k0, k1;
};

// Set by checkStrHash: whether presetStrHash computes hashes.
extern bool strHashOurs;
extern HashSecret hashSecret;

// Finds the secret and compares the hashes, once per process.
void checkStrHash();

inline std::uint64_t rotateLeft(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

[[gnu::always_inline]] inline void sipRound(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2,
                                            std::uint64_t& v3) {
    v0 += v1;
    v1 = rotateLeft(v1, 13) ^ v0;
    v0 = rotateLeft(v0, 32);
    v2 += v3;
    v3 = rotateLeft(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotateLeft(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotateLeft(v1, 17) ^ v2;
    v2 = rotateLeft(v2, 32);
}

// SipHash-1-3 of n bytes: one round per 8-byte word, the last word holding
// the length's low byte on top, then three rounds.
inline std::uint64_t sipHash13(const HashSecret& secret, const unsigned char* p, std::size_t n) {
    std::uint64_t v0 = secret.k0 ^ 0x736f6d6570736575ull;
    std::uint64_t v1 = secret.k1 ^ 0x646f72616e646f6dull;
    std::uint64_t v2 = secret.k0 ^ 0x6c7967656e657261ull;
    std::uint64_t v3 = secret.k1 ^ 0x7465646279746573ull;
    std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
    for (; n >= 8; p += 8, n -= 8) {
        const std::uint64_t word = text::load64(p);
        v3 ^= word;
        sipRound(v0, v1, v2, v3);
        v0 ^= word;
    }
    // The last 0 to 7 bytes in two loads that may overlap, or three of one
    // byte each.
    if (n >= 4) {
        last |= text::load32(p) | static_cast<std::uint64_t>(text::load32(p + n - 4)) << (8 * (n - 4));
    } else if (n > 0) {
        last |= static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[n / 2]) << (8 * (n / 2)) |
                static_cast<std::uint64_t>(p[n - 1]) << (8 * (n - 1));
    }
    v3 ^= last;
    sipRound(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    sipRound(v0, v1, v2, v3);
    sipRound(v0, v1, v2, v3);
    sipRound(v0, v1, v2, v3);
    return (v0 ^ v1) ^ (v2 ^ v3);
}

// The hash the interpreter gives a str of 1-byte characters.
inline Py_hash_t hashOfBytes(const unsigned char* p, std::size_t n) {
    if (n == 0) return 0;
    const auto hash = static_cast<Py_hash_t>(sipHash13(hashSecret, p, n));
    return hash == -1 ? -2 : hash;
}

// Whether presetStrHash would compute the hash of the str `text`: it has
// none yet and they are ours to compute.
[[gnu::always_inline]] inline bool hashless(PyObject* text) {
#if defined(KELVO_STR_HASH)
    return strHashOurs && reinterpret_cast<PyASCIIObject*>(text)->hash == -1;
#else
    (void)text;
    return false;
#endif
}

// Stores the hash of an exact str of 1-byte characters that has none yet.
// The field is public; only writing it is ours.
[[gnu::always_inline]] inline void presetStrHash(PyObject* text) {
#if defined(KELVO_STR_HASH)
    auto* const header = reinterpret_cast<PyASCIIObject*>(text);
    if (!strHashOurs || header->hash != -1 || PyUnicode_KIND(text) != PyUnicode_1BYTE_KIND) return;
    header->hash = hashOfBytes(PyUnicode_1BYTE_DATA(text), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
#else
    (void)text;
#endif
}

// ---------------------------------------------------------------- dict

// The members of an exact dict in its own order, as PyDict_Next gives them.
// Where the table is combined (no split values), its entries are read in
// place: from 3.11 to 3.13 the keys object and its two kinds of entries
// have one layout, and the entries are visited in the same order, from the
// same position, skipping the same deleted ones. That layout is checked
// against PyDict_Next once, at import (checkDictLayout); where it does not
// agree, every dict goes through PyDict_Next. Free-threaded builds have
// another layout and always use PyDict_Next.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define KELVO_DICT_IN_PLACE 1
struct DictKeysLayout {
    Py_ssize_t refcnt;
    std::uint8_t log2Size;
    std::uint8_t log2IndexBytes;
    std::uint8_t kind;  // 0: entries with a hash; otherwise str keys only
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t entryCount;
    char indices[];
};
struct HashedEntry {
    Py_hash_t hash;
    PyObject* key;
    PyObject* value;
};
struct StrEntry {
    PyObject* key;
    PyObject* value;
};
#endif

// Set by checkDictLayout: whether combined tables are read in place.
extern bool dictInPlace;

#if defined(KELVO_DICT_IN_PLACE)
template <typename Entry>
[[gnu::always_inline]] inline bool sameKeys(const Entry* entries, PyObject* const* items, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (entries[i].key != items[2 * i]) return false;
    }
    return true;
}

template <typename Entry>
[[gnu::always_inline]] inline bool setValues(Entry* entries, PyObject* const* items, std::size_t count) {
    if (!sameKeys(entries, items, count)) return false;
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* const old = entries[i].value;
        entries[i].value = Py_NewRef(items[2 * i + 1]);
        Py_DECREF(old);
    }
    return true;
}
#endif

// Compares the in-place reading with PyDict_Next on a few dicts of each
// table kind (str keys, other keys, deleted members, emptied) and sets
// dictInPlace, once per process, whichever interpreter comes first: the
// layout is the build's. Where the dicts cannot be made, every dict goes
// through PyDict_Next and no exception is left.
void checkDictLayout();

#if defined(KELVO_DICT_IN_PLACE)
// The entries of a dict whose table is read in place and holds `count`
// entries, none deleted, and whether they carry a hash; null for any other.
inline char* denseEntries(PyObject* dict, std::size_t count, bool* hashed) {
    const PyDictObject* d = reinterpret_cast<const PyDictObject*>(dict);
    if (!dictInPlace || d->ma_values != nullptr) return nullptr;
    auto* keys = reinterpret_cast<DictKeysLayout*>(d->ma_keys);
    if (keys->entryCount != static_cast<Py_ssize_t>(count)) return nullptr;
    *hashed = keys->kind == 0;
    return keys->indices + (static_cast<std::size_t>(1) << keys->log2IndexBytes);
}
#endif

// Whether a dict's table is read in place and holds exactly the keys of
// `items` (keys and values in turns), in that order, with no entry deleted.
inline bool hasKeysInOrder(PyObject* dict, PyObject* const* items, std::size_t count) {
#if defined(KELVO_DICT_IN_PLACE)
    bool hashed;
    const char* const entries = denseEntries(dict, count, &hashed);
    if (entries == nullptr) return false;
    return hashed ? sameKeys(reinterpret_cast<const HashedEntry*>(entries), items, count)
                  : sameKeys(reinterpret_cast<const StrEntry*>(entries), items, count);
#else
    (void)dict, (void)items, (void)count;
    return false;
#endif
}

// Puts the values of `items` (keys and values in turns) into a dict just
// made by PyDict_Copy of one with those keys in that order: entry i takes
// value i in place, as PyDict_SetItem of each key in turn would have put it
// (the same entries, in a table of the same size), without looking a key
// up. The dict takes a reference to each new value and releases the old.
// False, with nothing changed, where the table is not read in place or its
// entries are not exactly those keys. Only for a dict that no other code has
// seen: its version tag stays the one the copy gave it.
inline bool setCopiedValues(PyObject* dict, PyObject* const* items, std::size_t count) {
#if defined(KELVO_DICT_IN_PLACE)
    bool hashed;
    char* const entries = denseEntries(dict, count, &hashed);
    if (entries == nullptr) return false;
    return hashed ? setValues(reinterpret_cast<HashedEntry*>(entries), items, count)
                  : setValues(reinterpret_cast<StrEntry*>(entries), items, count);
#else
    (void)dict, (void)items, (void)count;
    return false;
#endif
}

// The steps of one dict's walk. What is read again at every step (whether
// the table is read in place, the entries and their count) is taken once
// and again only after refresh: the dict can change only while Python code
// runs, after which the walk calls refresh.
class DictReader {
public:
    // `checked` reads in place even before checkDictLayout has said so, for
    // that check itself.
    explicit DictReader(PyObject* dict, bool checked = false) : dict_(dict), checked_(checked) { refresh(); }

    void refresh() {
#if defined(KELVO_DICT_IN_PLACE)
        const PyDictObject* d = reinterpret_cast<const PyDictObject*>(dict_);
        inPlace_ = (dictInPlace || checked_) && d->ma_values == nullptr;
        if (!inPlace_) return;
        const auto* keys = reinterpret_cast<const DictKeysLayout*>(d->ma_keys);
        entries_ = keys->indices + (static_cast<std::size_t>(1) << keys->log2IndexBytes);
        entryCount_ = keys->entryCount;
        hashed_ = keys->kind == 0;
#endif
    }

    // The member at or after `position`, which moves past it; false when
    // there is none.
    [[gnu::always_inline]] bool next(Py_ssize_t& position, PyObject*& key, PyObject*& value) {
#if defined(KELVO_DICT_IN_PLACE)
        if (inPlace_ && position >= 0) {
            return hashed_ ? step(reinterpret_cast<const HashedEntry*>(entries_), position, key, value)
                           : step(reinterpret_cast<const StrEntry*>(entries_), position, key, value);
        }
#endif
        return PyDict_Next(dict_, &position, &key, &value) != 0;
    }

    // Whether the table is read in place and has exactly `size` entries:
    // then it has no gaps, and entry i is member i.
    bool dense(Py_ssize_t size) const {
#if defined(KELVO_DICT_IN_PLACE)
        return inPlace_ && entryCount_ == size;
#else
        (void)size;
        return false;
#endif
    }

    // The key of entry i of a dense table.
    PyObject* keyAt(Py_ssize_t i) const {
#if defined(KELVO_DICT_IN_PLACE)
        return hashed_ ? reinterpret_cast<const HashedEntry*>(entries_)[i].key
                       : reinterpret_cast<const StrEntry*>(entries_)[i].key;
#else
        (void)i;
        return nullptr;
#endif
    }

    // For a dense table of `count` members whose keys are `keys`, in order:
    // member order[j] into out[j] (its name and value). False, with
    // nothing read, when a key is another.
    template <class Pair>
    [[gnu::always_inline]] bool readInOrder(PyObject* const* keys, const std::uint16_t* order, Pair* out,
                                            Py_ssize_t count) const {
#if defined(KELVO_DICT_IN_PLACE)
        return hashed_ ? readInOrder(reinterpret_cast<const HashedEntry*>(entries_), keys, order, out, count)
                       : readInOrder(reinterpret_cast<const StrEntry*>(entries_), keys, order, out, count);
#else
        (void)keys, (void)order, (void)out, (void)count;
        return false;
#endif
    }

private:
#if defined(KELVO_DICT_IN_PLACE)
    template <typename Entry, class Pair>
    [[gnu::always_inline]] static bool readInOrder(const Entry* entries, PyObject* const* keys,
                                                   const std::uint16_t* order, Pair* out, Py_ssize_t count) {
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (entries[i].key != keys[i]) return false;
        }
        for (Py_ssize_t j = 0; j < count; ++j) {
            const Entry& entry = entries[order[j]];
            out[j].name = entry.key;
            out[j].value = entry.value;
        }
        return true;
    }

    template <typename Entry>
    [[gnu::always_inline]] bool step(const Entry* entries, Py_ssize_t& position, PyObject*& key,
                                     PyObject*& value) {
        for (Py_ssize_t i = position; i < entryCount_; ++i) {
            if (entries[i].value != nullptr) {
                key = entries[i].key;
                value = entries[i].value;
                position = i + 1;
                // The walk waits mostly on loads of the members' objects:
                // the next member's are fetched while this one is written
                // (a gap's null is no fault to a prefetch).
                if (i + 1 < entryCount_) {
                    __builtin_prefetch(entries[i + 1].key);
                    __builtin_prefetch(entries[i + 1].value);
                }
                return true;
            }
        }
        position = entryCount_;
        return false;
    }

    const char* entries_ = nullptr;
    Py_ssize_t entryCount_ = 0;
    bool inPlace_ = false;
    bool hashed_ = false;
#endif
    PyObject* dict_;
    bool checked_;
};

}  // namespace internals
