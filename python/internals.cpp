// The checks of the layouts and the hash that internals.h relies on.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "internals.h"

#include <cstring>
#include <initializer_list>

#if defined(KELVO_STR_HASH)
#include <dlfcn.h>
#endif

namespace internals {

bool dictInPlace = false;

namespace {

#if defined(KELVO_DICT_IN_PLACE)
// Whether reading `dict` in place gives what PyDict_Next gives, member by
// member and in the same order.
bool readsAlike(PyObject* dict) {
    DictReader reader(dict, true);
    Py_ssize_t inPlace = 0, byNext = 0;
    PyObject *key = nullptr, *value = nullptr, *nextKey = nullptr, *nextValue = nullptr;
    for (;;) {
        const bool found = reader.next(inPlace, key, value);
        const bool expected = PyDict_Next(dict, &byNext, &nextKey, &nextValue) != 0;
        if (found != expected) return false;
        if (!found) return true;
        if (key != nextKey || value != nextValue) return false;
    }
}
#endif

}  // namespace

namespace {

bool compareDictLayout() {
#if defined(KELVO_DICT_IN_PLACE)
    // Tables of str keys only, of other keys, with deleted members, large
    // enough for wider indices, and one that is emptied.
    PyObject* dicts[5] = {};
    bool alike = true;
    int status = -1;
    for (PyObject*& d : dicts) {
        d = PyDict_New();
        if (d == nullptr) goto cleanup;
    }
    for (long i = 0; i < 300; ++i) {
        PyObject* number = PyLong_FromLong(i);
        PyObject* name = PyUnicode_FromFormat("k%ld", i);
        const bool made = number != nullptr && name != nullptr;
        bool stored = made;
        if (made && i < 8) stored = PyDict_SetItem(dicts[0], name, number) == 0;
        if (stored && i < 8) stored = PyDict_SetItem(dicts[1], i % 2 ? name : number, number) == 0;
        if (stored && i < 20) stored = PyDict_SetItem(dicts[2], name, number) == 0;
        if (stored) stored = PyDict_SetItem(dicts[3], number, name) == 0;
        if (stored && i < 3) stored = PyDict_SetItem(dicts[4], name, number) == 0;
        Py_XDECREF(number);
        Py_XDECREF(name);
        if (!stored) goto cleanup;
    }
    for (long i = 0; i < 20; i += 3) {
        PyObject* name = PyUnicode_FromFormat("k%ld", i);
        const bool deleted = name != nullptr && PyDict_DelItem(dicts[2], name) == 0;
        Py_XDECREF(name);
        if (!deleted) goto cleanup;
    }
    PyDict_Clear(dicts[4]);
    for (PyObject* d : dicts) alike = alike && readsAlike(d);
    status = 0;

cleanup:
    for (PyObject* d : dicts) Py_XDECREF(d);
    if (status < 0) PyErr_Clear();
    return status == 0 && alike;
#else
    return false;
#endif
}

}  // namespace

bool strHashOurs = false;
HashSecret hashSecret = {};

namespace {

// Whether hashOfBytes gives PyObject_Hash's value for strings of every
// length to 80, of ASCII and of Latin-1 characters.
bool compareStrHash() {
#if defined(KELVO_STR_HASH)
    const PyHash_FuncDef* def = PyHash_GetFuncDef();
    if (def == nullptr || def->name == nullptr || std::strcmp(def->name, "siphash13") != 0 || def->hash_bits != 64) {
        return false;
    }
    const void* secret = dlsym(RTLD_DEFAULT, "_Py_HashSecret");
    if (secret == nullptr) return false;
    std::memcpy(&hashSecret, secret, sizeof hashSecret);
    unsigned char bytes[80];
    for (std::size_t n = 0; n <= sizeof bytes; ++n) {
        for (unsigned top : {0x7Fu, 0xFFu}) {
            for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(1 + (i * 37 + n * 11) % top);
            PyObject* text = PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, bytes, static_cast<Py_ssize_t>(n));
            if (text == nullptr) {
                PyErr_Clear();
                return false;
            }
            const Py_hash_t want = PyObject_Hash(text);
            Py_DECREF(text);
            if (want == -1) {
                PyErr_Clear();
                return false;
            }
            if (hashOfBytes(bytes, n) != want) return false;
        }
    }
    return true;
#else
    return false;
#endif
}

}  // namespace

void checkStrHash() {
    static const bool checked = (strHashOurs = compareStrHash(), true);
    (void)checked;
}

void checkDictLayout() {
    // The first caller runs the check; any other waits for it.
    static const bool checked = (dictInPlace = compareDictLayout(), true);
    (void)checked;
}

}  // namespace internals
