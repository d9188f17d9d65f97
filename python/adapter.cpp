// Python value adapter: classifies Python objects for the encoder engine,
// hands over their scalar contents and walks their children.
//
// Rules that every function here keeps:
// - Once a Python exception is pending, no more Python code runs: classify
//   gives Invalid and every walk step gives 0, so the first exception is the
//   one the caller sees and nothing later can clear it.
// - The current child of every walk is held with a strong reference until
//   the next step or the end of the walk, because Python code run during the
//   walk (toDict, iterators, properties, a key's __str__ or __lt__) may drop
//   it from its container.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>

#include <cstring>

#include "adapter.h"
#include "module.h"
#include "value_writer.h"

const char stackExhaustedMessage[] = "maximum recursion depth exceeded while encoding a JSON object";

namespace {

const char keysNotListMessage[] = "keys must return list";
// The interpreter's own texts for a dict changed while it is iterated.
const char dictSizeChangedMessage[] = "dictionary changed size during iteration";
const char dictKeysChangedMessage[] = "dictionary keys changed during iteration";

// Room a container must leave for the levels of the engine's recursion up
// to the next check and the Python code the adapter calls meanwhile; a
// nested encode checks its own room on entry. What stays on the stack from
// level to level is only the engine's own frames (some hundred bytes), so
// exact dicts and lists, which run no Python code of their own, are checked
// at every eighth level only.
constexpr std::size_t containerHeadroom = 32 * 1024;
constexpr std::int32_t uncheckedLevels = 7;

// Days from 0001-01-01 (ordinal 1) to 1970-01-01, plus one for the day of
// the month counted from 1.
constexpr long epochOrdinalOffset = 719164;

struct SortedPair;

struct AdapterState {
    void (*iterEnd)(PyObject* value, ValueContext* context);
    int (*iterNext)(PyObject* value, ValueContext* context);
    const char* (*iterName)(PyObject* value, ValueContext* context, std::uint64_t* outLength);
    PyObject* (*iterValue)(PyObject* value, ValueContext* context);
    const char* (*getScalar)(PyObject* value, ValueContext* context, void* outValue,
                             std::uint64_t* outLength);
    PyObject* ownedObject;  // owned: UTF-8 copy of a str
    PyObject* dict;         // owned: the dict an Object walk runs over
    SortedPair* pairs;  // owned: the sorted walk's members, `count` of them
    Py_ssize_t index;
    Py_ssize_t count;
    Py_ssize_t remaining;  // dict walk: members still expected
    PyObject* itemValue;  // owned: current child
    PyObject* itemName;   // owned: current name, bytes or a compact ASCII str
    PyObject* attrNames;  // owned: names from PyObject_Dir
    PyObject* iterator;   // owned
    std::int64_t longValue;
};

// Field by field: a memset of this size becomes a slow string store.
inline void clearState(AdapterState* state) {
    state->iterEnd = nullptr;
    state->iterNext = nullptr;
    state->iterName = nullptr;
    state->iterValue = nullptr;
    state->getScalar = nullptr;
    state->ownedObject = nullptr;
    state->dict = nullptr;
    state->pairs = nullptr;
    state->index = 0;
    state->count = 0;
    state->remaining = 0;
    state->itemValue = nullptr;
    state->itemName = nullptr;
    state->attrNames = nullptr;
    state->iterator = nullptr;
    state->longValue = 0;
}

// Released states kept for reuse, in the module's state: the engine's walk
// is strictly nested, so classify and finishValue pair up like a stack and
// a short list serves almost every request. Each interpreter has its own
// list, of blocks from its own allocator, guarded by its own lock.
inline ModuleState* moduleOf(const ValueContext* context) { return static_cast<ModuleState*>(context->userData); }

inline AdapterState* newState(ModuleState* module) {
    AdapterState* state = module->spareStateCount > 0
                              ? static_cast<AdapterState*>(module->spareStates[--module->spareStateCount])
                              : static_cast<AdapterState*>(PyObject_Malloc(sizeof(AdapterState)));
    if (state != nullptr) clearState(state);
    return state;
}

inline void releaseState(ModuleState* module, AdapterState* state) {
    if (module->spareStateCount < ModuleState::maxSpareStates) {
        module->spareStates[module->spareStateCount++] = state;
    } else {
        PyObject_Free(state);
    }
}

inline AdapterState* stateOf(ValueContext* context) {
    return static_cast<AdapterState*>(context->state);
}

// ---------------------------------------------------------------- Errors

// Clears the pending exception when it is an ordinary failure that the
// walk turns into null or a skipped name, and says whether it did. Running
// out of stack or memory and interrupts stay pending: swallowing a
// RecursionError would let a toDict that encodes itself grow its text
// without bound.
bool clearOrdinaryError() {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_RecursionError) ||
        PyErr_ExceptionMatches(PyExc_MemoryError)) {
        return false;
    }
    PyErr_Clear();
    return true;
}

// Ends a classification in Invalid: no state survives, so the engine will
// not call finishValue.
void giveInvalid(ValueContext* context, AdapterState* state) {
    releaseState(moduleOf(context), state);
    context->state = nullptr;
    context->type = JsonType::Invalid;
}

// ---------------------------------------------------------------- Scalars

const char* getIntegerValue(PyObject*, ValueContext* context, void* outValue, std::uint64_t*) {
    std::memcpy(outValue, &stateOf(context)->longValue, sizeof(std::int64_t));
    return nullptr;
}

const char* getBytesValue(PyObject* value, ValueContext*, void*, std::uint64_t* outLength) {
    *outLength = static_cast<std::uint64_t>(PyBytes_GET_SIZE(value));
    return PyBytes_AS_STRING(value);
}

// Compact ASCII text is its own UTF-8 and is lent as it stands; any other
// str is converted into a bytes object that finishValue releases. Null with
// the UnicodeEncodeError pending for a lone surrogate.
const char* getStrValue(PyObject* value, ValueContext* context, void*, std::uint64_t* outLength) {
    if (PyUnicode_IS_COMPACT_ASCII(value)) {
        *outLength = static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(value));
        return static_cast<const char*>(PyUnicode_DATA(value));
    }
    AdapterState* state = stateOf(context);
    PyObject* utf8 = PyUnicode_AsUTF8String(value);
    if (utf8 == nullptr) return nullptr;
    Py_XSETREF(state->ownedObject, utf8);
    *outLength = static_cast<std::uint64_t>(PyBytes_GET_SIZE(utf8));
    return PyBytes_AS_STRING(utf8);
}

// -1.0 with the exception pending when the conversion raises.
const char* getFloatValue(PyObject* value, ValueContext*, void* outValue, std::uint64_t*) {
    double number = PyFloat_AsDouble(value);
    std::memcpy(outValue, &number, sizeof number);
    return nullptr;
}

// Days from 1970-01-01 to the date fields of `value` (a date or datetime,
// read as it stands, so no method of a subclass runs). 0 with the exception
// pending when the interpreter fails.
std::int64_t daysSinceEpoch(PyObject* value, const PyDateTime_CAPI* datetimeApi) {
    int year = PyDateTime_GET_YEAR(value);
    int month = PyDateTime_GET_MONTH(value);
    int day = PyDateTime_GET_DAY(value);
    PyObject* firstOfMonth = nullptr;
    PyObject* ordinalObject = nullptr;
    std::int64_t days = 0;
    long ordinal = 0;

    firstOfMonth = datetimeApi->Date_FromDate(year, month, 1, datetimeApi->DateType);
    if (firstOfMonth == nullptr) goto cleanup;
    ordinalObject = PyObject_CallMethod(firstOfMonth, "toordinal", nullptr);
    if (ordinalObject == nullptr) goto cleanup;
    ordinal = PyLong_AsLong(ordinalObject);
    if (ordinal == -1 && PyErr_Occurred()) goto cleanup;
    days = static_cast<std::int64_t>(ordinal) + day - epochOrdinalOffset;

cleanup:
    Py_XDECREF(firstOfMonth);
    Py_XDECREF(ordinalObject);
    return days;
}

const char* getDateValue(PyObject* value, ValueContext* context, void* outValue, std::uint64_t*) {
    std::int64_t seconds = 0;
    std::int64_t days = daysSinceEpoch(value, moduleOf(context)->datetimeApi);
    if (!PyErr_Occurred()) seconds = days * 86400;
    std::memcpy(outValue, &seconds, sizeof seconds);
    return nullptr;
}

const char* getDatetimeValue(PyObject* value, ValueContext* context, void* outValue, std::uint64_t*) {
    std::int64_t seconds = 0;
    std::int64_t days = daysSinceEpoch(value, moduleOf(context)->datetimeApi);
    if (!PyErr_Occurred()) {
        seconds = ((days * 24 + PyDateTime_DATE_GET_HOUR(value)) * 60 +
                   PyDateTime_DATE_GET_MINUTE(value)) * 60 +
                  PyDateTime_DATE_GET_SECOND(value);
    }
    std::memcpy(outValue, &seconds, sizeof seconds);
    return nullptr;
}

// ---------------------------------------------------------------- Walks

PyObject* currentItemValue(PyObject*, ValueContext* context) {
    return stateOf(context)->itemValue;
}

const char* noItemName(PyObject*, ValueContext*, std::uint64_t*) {
    return nullptr;
}

// The name is a bytes object, or a compact ASCII str whose own storage is
// its UTF-8 (this spares a copy per key).
const char* currentItemName(PyObject*, ValueContext* context, std::uint64_t* outLength) {
    PyObject* name = stateOf(context)->itemName;
    if (name == nullptr) return nullptr;
    if (PyBytes_Check(name)) {
        *outLength = static_cast<std::uint64_t>(PyBytes_GET_SIZE(name));
        return PyBytes_AS_STRING(name);
    }
    *outLength = static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(name));
    return static_cast<const char*>(PyUnicode_DATA(name));
}

// Tuple and list walks: the list walk stops at the list's current length,
// which Python code may have shortened since classification.
int nextTupleItem(PyObject* tuple, ValueContext* context) {
    AdapterState* state = stateOf(context);
    Py_CLEAR(state->itemValue);
    if (PyErr_Occurred() || state->index >= state->count) return 0;
    state->itemValue = Py_NewRef(PyTuple_GET_ITEM(tuple, state->index));
    ++state->index;
    return 1;
}

int nextListItem(PyObject* list, ValueContext* context) {
    AdapterState* state = stateOf(context);
    Py_CLEAR(state->itemValue);
    if (PyErr_Occurred() || state->index >= state->count || state->index >= PyList_GET_SIZE(list)) {
        return 0;
    }
    state->itemValue = Py_NewRef(PyList_GET_ITEM(list, state->index));
    ++state->index;
    return 1;
}

void endArrayWalk(PyObject*, ValueContext* context) {
    Py_CLEAR(stateOf(context)->itemValue);
}

// A failing iterator ends the walk after the items it gave, its exception
// pending.
int nextIteratorItem(PyObject*, ValueContext* context) {
    AdapterState* state = stateOf(context);
    Py_CLEAR(state->itemValue);
    if (PyErr_Occurred() || state->iterator == nullptr) return 0;
    state->itemValue = PyIter_Next(state->iterator);
    return state->itemValue != nullptr;
}

void endIteratorWalk(PyObject*, ValueContext* context) {
    AdapterState* state = stateOf(context);
    Py_CLEAR(state->itemValue);
    Py_CLEAR(state->iterator);
}

// Public, non-callable attributes in the order of PyObject_Dir. A name that
// cannot be converted to UTF-8 ends the walk with its exception pending; an
// attribute whose reading fails in an ordinary way is skipped.
int nextAttribute(PyObject* value, ValueContext* context) {
    AdapterState* state = stateOf(context);
    Py_CLEAR(state->itemValue);
    Py_CLEAR(state->itemName);
    if (PyErr_Occurred()) return 0;
    while (state->index < state->count && state->index < PyList_GET_SIZE(state->attrNames)) {
        PyObject* name = PyList_GET_ITEM(state->attrNames, state->index);
        PyObject* utf8 = PyUnicode_AsUTF8String(name);
        if (utf8 == nullptr) return 0;
        ++state->index;
        if (PyBytes_AS_STRING(utf8)[0] == '_') {
            Py_DECREF(utf8);
            continue;
        }
        PyObject* attribute = PyObject_GetAttr(value, name);
        if (attribute == nullptr) {
            Py_DECREF(utf8);
            if (!clearOrdinaryError()) return 0;
            continue;
        }
        if (PyCallable_Check(attribute)) {
            Py_DECREF(attribute);
            Py_DECREF(utf8);
            continue;
        }
        state->itemValue = attribute;
        state->itemName = utf8;
        return 1;
    }
    return 0;
}

void endAttributeWalk(PyObject*, ValueContext* context) {
    AdapterState* state = stateOf(context);
    Py_CLEAR(state->itemValue);
    Py_CLEAR(state->itemName);
    Py_CLEAR(state->attrNames);
}

// A new reference to the UTF-8 name of a dict key: the key itself for
// bytes and for compact ASCII str, a bytes copy for other str, the str()
// of anything else (converted the same way). Null with the exception
// pending when a conversion fails.
PyObject* keyToUtf8(PyObject* key) {
    if (PyUnicode_CheckExact(key) && PyUnicode_IS_COMPACT_ASCII(key)) return Py_NewRef(key);
    if (PyUnicode_Check(key)) {
        if (PyUnicode_IS_COMPACT_ASCII(key)) return Py_NewRef(key);
        return PyUnicode_AsUTF8String(key);
    }
    if (PyBytes_Check(key)) return Py_NewRef(key);
    // __str__ may drop the key from its dict, so hold it meanwhile.
    Py_INCREF(key);
    PyObject* text = PyObject_Str(key);
    Py_DECREF(key);
    if (text == nullptr) return nullptr;
    if (PyUnicode_IS_COMPACT_ASCII(text)) return text;
    PyObject* utf8 = PyUnicode_AsUTF8String(text);
    Py_DECREF(text);
    return utf8;
}

// The dict's own order, read from its storage (a subclass's keys, items
// and __iter__ are not consulted). Python code run during the walk (a key's
// __str__, a toDict, an iterator) may change the dict; as in the
// interpreter's own dict iteration, a changed size, or a member beyond the
// count the walk started with, raises RuntimeError instead of writing a
// member twice or missing one. `count` is the size at the start.
int nextDictItem(PyObject*, ValueContext* context) {
    AdapterState* state = stateOf(context);
    Py_CLEAR(state->itemName);
    Py_CLEAR(state->itemValue);
    if (PyErr_Occurred()) return 0;
    if (PyDict_GET_SIZE(state->dict) != state->count) {
        PyErr_SetString(PyExc_RuntimeError, dictSizeChangedMessage);
        return 0;
    }
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    if (!PyDict_Next(state->dict, &state->index, &key, &item)) return 0;
    if (state->remaining == 0) {
        PyErr_SetString(PyExc_RuntimeError, dictKeysChangedMessage);
        return 0;
    }
    --state->remaining;
    state->itemValue = Py_NewRef(item);
    state->itemName = PyUnicode_CheckExact(key) && PyUnicode_IS_COMPACT_ASCII(key) ? Py_NewRef(key)
                                                                                  : keyToUtf8(key);
    return state->itemName != nullptr;
}

void endDictWalk(PyObject*, ValueContext* context) {
    AdapterState* state = stateOf(context);
    Py_CLEAR(state->itemName);
    Py_CLEAR(state->itemValue);
    Py_CLEAR(state->dict);
}

// One member of a sorted walk: the key's UTF-8 name and the value, both
// owned. The pairs live in a plain array that no Python code can reach, so
// the walk's count always matches what it holds.
struct SortedPair {
    PyObject* name;
    PyObject* value;
    std::uint64_t prefix;  // direct sorted walk of ASCII names: the first 8 bytes, big-endian
};

// Names may still be missing in an array being built.
void releasePairMembers(SortedPair* pairs, Py_ssize_t count) {
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_XDECREF(pairs[i].name);
        Py_XDECREF(pairs[i].value);
    }
}

void releaseSortedPairs(SortedPair* pairs, Py_ssize_t count) {
    releasePairMembers(pairs, count);
    PyMem_Free(pairs);
}

void releasePairs(AdapterState* state) {
    if (state->pairs == nullptr) return;
    releaseSortedPairs(state->pairs, state->count);
    state->pairs = nullptr;
}

// Builds the sorted walk's pairs. The keys are sorted in a list of our own
// (a subclass's keys may return a list that others hold, which must not be
// sorted); the interpreter's sort refuses a list changed under it. The
// sorted keys then move into the pair array before any key's __str__ or
// __eq__ runs. 0 with the exception pending on failure.
int buildSortedPairs(AdapterState* state) {
    PyObject* keys = nullptr;
    PyObject* copy = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t size = 0;
    int built = 0;

    keys = PyMapping_Keys(state->dict);
    if (keys == nullptr) goto cleanup;
    if (!PyList_Check(keys)) {
        PyErr_SetString(PyExc_ValueError, keysNotListMessage);
        goto cleanup;
    }
    if (Py_REFCNT(keys) > 1 || !PyList_CheckExact(keys)) {
        copy = PyList_GetSlice(keys, 0, PY_SSIZE_T_MAX);
        if (copy == nullptr) goto cleanup;
        Py_SETREF(keys, copy);
        copy = nullptr;
    }
    if (PyList_Sort(keys) < 0) goto cleanup;
    size = PyList_GET_SIZE(keys);
    state->pairs = PyMem_New(SortedPair, size > 0 ? size : 1);
    if (state->pairs == nullptr) {
        PyErr_NoMemory();
        goto cleanup;
    }
    // Keys first, each held by its pair; the names are filled below.
    for (Py_ssize_t i = 0; i < size; ++i) {
        state->pairs[i].name = nullptr;
        state->pairs[i].value = Py_NewRef(PyList_GET_ITEM(keys, i));
    }
    state->count = size;
    Py_CLEAR(keys);
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* key = state->pairs[i].value;
        item = PyDict_GetItemWithError(state->dict, key);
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
        PyObject* name = keyToUtf8(key);
        if (name == nullptr) goto cleanup;
        state->pairs[i].name = name;
        state->pairs[i].value = item;
        item = nullptr;
        Py_DECREF(key);
    }
    built = 1;

cleanup:
    Py_XDECREF(keys);
    Py_XDECREF(item);
    if (!built) releasePairs(state);
    return built;
}

int nextSortedDictItem(PyObject*, ValueContext* context) {
    AdapterState* state = stateOf(context);
    Py_CLEAR(state->itemName);
    Py_CLEAR(state->itemValue);
    if (PyErr_Occurred()) return 0;
    if (state->pairs == nullptr) {
        state->count = 0;
        if (!buildSortedPairs(state)) {
            state->count = 0;
            return 0;
        }
    }
    if (state->index >= state->count) return 0;
    const SortedPair& pair = state->pairs[state->index];
    ++state->index;
    state->itemName = Py_NewRef(pair.name);
    state->itemValue = Py_NewRef(pair.value);
    return 1;
}

void endSortedDictWalk(PyObject*, ValueContext* context) {
    AdapterState* state = stateOf(context);
    Py_CLEAR(state->itemName);
    Py_CLEAR(state->itemValue);
    releasePairs(state);
    state->count = 0;
    Py_CLEAR(state->dict);
}

// ---------------------------------------------------------------- Classification

void startArrayWalk(AdapterState* state, int (*next)(PyObject*, ValueContext*),
                    void (*end)(PyObject*, ValueContext*)) {
    state->iterNext = next;
    state->iterEnd = end;
    state->iterValue = currentItemValue;
    state->iterName = noItemName;
}

// Takes over `dict`, a new reference.
void startDictWalk(ValueContext* context, AdapterState* state, PyObject* dict, int sortKeys) {
    context->type = JsonType::Object;
    state->dict = dict;
    state->index = 0;
    state->count = PyDict_GET_SIZE(dict);
    state->remaining = state->count;
    state->iterValue = currentItemValue;
    state->iterName = currentItemName;
    if (sortKeys) {
        state->iterNext = nextSortedDictItem;
        state->iterEnd = endSortedDictWalk;
    } else {
        state->iterNext = nextDictItem;
        state->iterEnd = endDictWalk;
    }
}

// Long, or UnsignedLong for 2^63 up to 2^64 - 1; Invalid with the
// interpreter's OverflowError beyond both ranges. The overflow flag spares
// raising and clearing an exception for the unsigned range; a value below
// -2^63 still gets the unsigned conversion's own OverflowError.
void classifyInteger(PyObject* value, ValueContext* context, AdapterState* state) {
    state->getScalar = getIntegerValue;
    context->type = JsonType::Long;
    int overflow = 0;
    long long signedValue = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
        // Any other failure stays pending with the type as set.
        state->longValue = signedValue;
        return;
    }
    context->type = JsonType::UnsignedLong;
    unsigned long long unsignedValue = PyLong_AsUnsignedLongLong(value);
    state->longValue = static_cast<std::int64_t>(unsignedValue);
    if (unsignedValue == static_cast<unsigned long long>(-1) && PyErr_Occurred() &&
        PyErr_ExceptionMatches(PyExc_OverflowError)) {
        giveInvalid(context, state);
    }
}

// The interpreter's own test, so that a type whose next-item slot is the
// placeholder that refuses is no iterator on every supported version.
inline bool isIterator(PyObject* value) { return PyIter_Check(value) != 0; }

// Containers and everything that is no scalar: dict, list, tuple, a toDict
// result, any other iterable, else the public attributes.
void classifyContainer(PyObject* value, ValueContext* context, AdapterState* state,
                       const JsonEncoder* encoder) {
    const int sortKeys = encoder->sortKeys;
    const bool builtIn = Py_IS_TYPE(value, &PyDict_Type) || Py_IS_TYPE(value, &PyList_Type);
    if ((!builtIn || (encoder->depth & uncheckedLevels) == 0) && stackHeadroom() < containerHeadroom) {
        PyErr_SetString(PyExc_RecursionError, stackExhaustedMessage);
        giveInvalid(context, state);
        return;
    }
    if (PyDict_Check(value)) {
        startDictWalk(context, state, Py_NewRef(value), sortKeys);
        return;
    }
    if (PyList_Check(value)) {
        context->type = JsonType::Array;
        state->count = PyList_GET_SIZE(value);
        startArrayWalk(state, nextListItem, endArrayWalk);
        return;
    }
    if (PyTuple_Check(value)) {
        context->type = JsonType::Array;
        state->count = PyTuple_GET_SIZE(value);
        startArrayWalk(state, nextTupleItem, endArrayWalk);
        return;
    }

    PyObject* toDict = PyObject_GetAttrString(value, "toDict");
    if (toDict != nullptr) {
        PyObject* arguments = PyTuple_New(0);
        PyObject* result = arguments != nullptr ? PyObject_Call(toDict, arguments, nullptr) : nullptr;
        Py_XDECREF(arguments);
        Py_DECREF(toDict);
        context->type = JsonType::Null;
        if (result == nullptr) {
            // An ordinary failure gives null; a RecursionError or the like
            // stays pending and ends the call.
            clearOrdinaryError();
        } else if (PyDict_Check(result)) {
            startDictWalk(context, state, result, sortKeys);
        } else {
            Py_DECREF(result);
        }
        return;
    }
    if (!clearOrdinaryError()) {
        giveInvalid(context, state);
        return;
    }

    PyObject* iterator = PyObject_GetIter(value);
    if (iterator != nullptr) {
        context->type = JsonType::Array;
        state->iterator = iterator;
        startArrayWalk(state, nextIteratorItem, endIteratorWalk);
        return;
    }
    if (!clearOrdinaryError()) {
        giveInvalid(context, state);
        return;
    }

    // A failed listing keeps its exception pending: the value would
    // otherwise vanish from a text returned as a success.
    PyObject* names = PyObject_Dir(value);
    if (names == nullptr) {
        giveInvalid(context, state);
        return;
    }
    context->type = JsonType::Object;
    state->attrNames = names;
    state->count = PyList_GET_SIZE(names);
    state->iterNext = nextAttribute;
    state->iterEnd = endAttributeWalk;
    state->iterValue = currentItemValue;
    state->iterName = currentItemName;
}

}  // namespace

[[gnu::noinline]] void classifyValue(JsonValue handle, ValueContext* context, JsonEncoder* encoder) {
    PyObject* value = static_cast<PyObject*>(handle);
    if (value == nullptr) {
        context->type = JsonType::Invalid;
        return;
    }
    if (PyErr_Occurred()) {
        context->state = nullptr;
        context->type = JsonType::Invalid;
        return;
    }
    // The module's state, which the front put in the encoder's userData and
    // the walk copies into every context.
    ModuleState* module = moduleOf(context);
    AdapterState* state = newState(module);
    context->state = state;
    if (state == nullptr) {
        context->type = JsonType::Invalid;
        PyErr_NoMemory();
        return;
    }

    // The exact built-in types first: none of them is an iterator or an
    // instance of a kind tested earlier, so the full order below would
    // reach the same answer.
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) {
        state->getScalar = getStrValue;
        context->type = JsonType::Utf8;
        return;
    }
    if (type == &PyLong_Type) {
        classifyInteger(value, context, state);
        return;
    }
    if (type == &PyFloat_Type) {
        state->getScalar = getFloatValue;
        context->type = JsonType::Double;
        return;
    }
    if (type == &PyDict_Type || type == &PyList_Type) {
        classifyContainer(value, context, state, encoder);
        return;
    }
    if (value == Py_None) {
        context->type = JsonType::Null;
        return;
    }
    // bool (which has no subclasses and no other instances) before int:
    // True and False are ints too.
    if (value == Py_True || value == Py_False) {
        context->type = value == Py_True ? JsonType::True : JsonType::False;
        return;
    }

    // The full order. An iterator is never taken for a scalar, whatever
    // else its type is.
    if (isIterator(value)) {
        classifyContainer(value, context, state, encoder);
        return;
    }
    if (PyLong_Check(value)) {
        classifyInteger(value, context, state);
        return;
    }
    if (PyBytes_Check(value)) {
        state->getScalar = getBytesValue;
        context->type = JsonType::Utf8;
        return;
    }
    if (PyUnicode_Check(value)) {
        state->getScalar = getStrValue;
        context->type = JsonType::Utf8;
        return;
    }
    if (PyFloat_Check(value)) {
        state->getScalar = getFloatValue;
        context->type = JsonType::Double;
        return;
    }
    if (module->decimalType != nullptr) {
        int isDecimal = PyObject_IsInstance(value, module->decimalType);
        if (isDecimal < 0) {
            giveInvalid(context, state);
            return;
        }
        if (isDecimal) {
            state->getScalar = getFloatValue;
            context->type = JsonType::Double;
            return;
        }
    }
    if (module->datetimeApi != nullptr) {
        // datetime before date: a datetime is a date too.
        if (PyObject_TypeCheck(value, module->datetimeApi->DateTimeType)) {
            state->getScalar = getDatetimeValue;
            context->type = JsonType::Long;
            return;
        }
        if (PyObject_TypeCheck(value, module->datetimeApi->DateType)) {
            state->getScalar = getDateValue;
            context->type = JsonType::Long;
            return;
        }
    }
    classifyContainer(value, context, state, encoder);
}

// Releases the scalar's UTF-8 copy, whatever a walk still holds (its end
// function has normally cleared its fields) and the state itself.
void finishValue(JsonValue, ValueContext* context) {
    AdapterState* state = stateOf(context);
    if (state == nullptr) return;
    Py_XDECREF(state->ownedObject);
    releasePairs(state);
    if (state->iterNext != nullptr) {
        Py_XDECREF(state->dict);
        Py_XDECREF(state->itemValue);
        Py_XDECREF(state->itemName);
        Py_XDECREF(state->attrNames);
        Py_XDECREF(state->iterator);
    }
    releaseState(moduleOf(context), state);
    context->state = nullptr;
}

// Out of line: the direct adapter calls these for other types only, and
// their locals would otherwise sit on every nesting level's frame.
[[gnu::noinline]] const char* stringOf(JsonValue value, ValueContext* context, std::uint64_t* outLength) {
    return stateOf(context)->getScalar(static_cast<PyObject*>(value), context, nullptr, outLength);
}

[[gnu::noinline]] std::int64_t int64Of(JsonValue value, ValueContext* context) {
    std::int64_t number = 0;
    stateOf(context)->getScalar(static_cast<PyObject*>(value), context, &number, nullptr);
    return number;
}

[[gnu::noinline]] std::uint64_t uint64Of(JsonValue value, ValueContext* context) {
    std::uint64_t number = 0;
    stateOf(context)->getScalar(static_cast<PyObject*>(value), context, &number, nullptr);
    return number;
}

[[gnu::noinline]] std::int32_t int32Of(JsonValue value, ValueContext* context) {
    std::int64_t number = 0;
    stateOf(context)->getScalar(static_cast<PyObject*>(value), context, &number, nullptr);
    return static_cast<std::int32_t>(number);
}

[[gnu::noinline]] double doubleOf(JsonValue value, ValueContext* context) {
    double number = 0.0;
    stateOf(context)->getScalar(static_cast<PyObject*>(value), context, &number, nullptr);
    return number;
}

[[gnu::noinline]] int nextChild(JsonValue value, ValueContext* context) {
    return stateOf(context)->iterNext(static_cast<PyObject*>(value), context);
}

void endChildren(JsonValue value, ValueContext* context) {
    stateOf(context)->iterEnd(static_cast<PyObject*>(value), context);
}

JsonValue childValue(JsonValue value, ValueContext* context) {
    return stateOf(context)->iterValue(static_cast<PyObject*>(value), context);
}

[[gnu::noinline]] const char* childName(JsonValue value, ValueContext* context, std::uint64_t* outLength) {
    return stateOf(context)->iterName(static_cast<PyObject*>(value), context, outLength);
}

// ---------------------------------------------------------------- Direct adapter

namespace {

// Stands in the engine's message field while a Python exception is
// pending, so that every open walk ends at its next step; pyEncode raises
// the pending exception, never this text.
const char pendingExceptionMessage[] = "a Python exception is pending";

// What a value's context holds: the exact built-in kinds are handled here
// with plain code; everything else goes through the per-value record and
// walks above, unchanged.
enum class Kind : std::uint8_t { scalar, list, tuple, dict, sortedDict, general };

// The text of a str in its own code units: compact ASCII is its own UTF-8.
inline void strView(PyObject* text, TextView& out) {
    out.data = PyUnicode_DATA(text);
    out.length = static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(text));
    if (PyUnicode_IS_COMPACT_ASCII(text)) {
        out.units = TextUnits::utf8;
        return;
    }
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        out.units = TextUnits::latin1;
        break;
    case PyUnicode_2BYTE_KIND:
        out.units = TextUnits::ucs2;
        break;
    default:
        out.units = TextUnits::ucs4;
        break;
    }
}

// The first eight bytes of an ASCII name as a big-endian number, padded
// with zeros: names whose prefixes differ are ordered by them. Shorter
// names are read with overlapping loads inside the name, never past it.
inline std::uint64_t namePrefix(PyObject* name) {
    const auto* bytes = static_cast<const unsigned char*>(PyUnicode_DATA(name));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    if (length >= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes, 8);
        return __builtin_bswap64(word);
    }
    if (length >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, bytes, 4);
        std::memcpy(&tail, bytes + length - 4, 4);
        return static_cast<std::uint64_t>(__builtin_bswap32(head)) << 32 |
               static_cast<std::uint64_t>(__builtin_bswap32(tail)) << (8 * (8 - length));
    }
    if (length == 0) return 0;
    return static_cast<std::uint64_t>(bytes[0]) << 56 | static_cast<std::uint64_t>(bytes[length / 2]) << (56 - 8 * (length / 2)) |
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

// Any two exact str: the interpreter's own comparison, which runs no
// Python code for them.
struct NameLess {
    bool operator()(const SortedPair& a, const SortedPair& b) const {
        return PyUnicode_Compare(a.name, b.name) < 0;
    }
};

// Most dicts are small: up to sixteen members are sorted by insertion in
// place, with no call, as the library's sort would finish them anyway.
template <typename Item, typename Less>
[[gnu::always_inline]] inline void sortItems(Item* items, Py_ssize_t count, Less less) {
    if (count == 2) {
        if (less(items[1], items[0])) std::swap(items[0], items[1]);
        return;
    }
    if (count > 16) {
        std::sort(items, items + count, less);
        return;
    }
    for (Py_ssize_t i = 1; i < count; ++i) {
        if (!less(items[i], items[i - 1])) continue;
        const Item moving = items[i];
        Py_ssize_t j = i;
        do {
            items[j] = items[j - 1];
            --j;
        } while (j > 0 && less(moving, items[j - 1]));
        items[j] = moving;
    }
}

// Whether a str holds a surrogate code point, which has no UTF-8 form.
bool holdsSurrogate(PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        if ((PyUnicode_READ(kind, data, i) & 0xFFFFF800u) == 0xD800u) return true;
    }
    return false;
}

// Raises the interpreter's own UnicodeEncodeError for a str that holds a
// surrogate, by asking for the UTF-8 form that cannot be had.
void raiseNoUtf8(PyObject* text) {
    PyObject* utf8 = PyUnicode_AsUTF8String(text);
    if (utf8 != nullptr) {
        // Not reached for a str with a surrogate; refuse all the same.
        Py_DECREF(utf8);
        PyErr_SetString(PyExc_UnicodeError, "text has no UTF-8 form");
    }
}

// Up to `limit` members of a dict from the start, into `out`; how many.
inline Py_ssize_t readByNext(PyObject* dict, SortedPair* out, Py_ssize_t limit) {
    Py_ssize_t position = 0;
    Py_ssize_t count = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (count < limit && PyDict_Next(dict, &position, &key, &value)) {
        out[count].name = key;
        out[count].value = value;
        ++count;
    }
    return count;
}

// PyDict_Next for the direct dict walk, which calls it once per member.
// On 3.11 a combined table (no split values) is read in place: its layout
// is fixed within the minor version, and the entries are visited in the
// same order, from the same position, skipping the same deleted ones.
// Every other dict, and every other version, goes through PyDict_Next.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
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

template <typename Entry>
[[gnu::always_inline]] inline bool nextEntry(const DictKeysLayout* keys, Py_ssize_t* position, PyObject** key,
                                             PyObject** value) {
    const Entry* entries =
        reinterpret_cast<const Entry*>(keys->indices + (static_cast<std::size_t>(1) << keys->log2IndexBytes));
    for (Py_ssize_t i = *position; i < keys->entryCount; ++i) {
        if (entries[i].value != nullptr) {
            *key = entries[i].key;
            *value = entries[i].value;
            *position = i + 1;
            return true;
        }
    }
    return false;
}

[[gnu::always_inline]] inline bool dictNext(PyObject* dict, Py_ssize_t* position, PyObject** key, PyObject** value) {
    PyDictObject* d = reinterpret_cast<PyDictObject*>(dict);
    if (d->ma_values != nullptr || *position < 0) return PyDict_Next(dict, position, key, value);
    const auto* keys = reinterpret_cast<const DictKeysLayout*>(d->ma_keys);
    return keys->kind == 0 ? nextEntry<HashedEntry>(keys, position, key, value)
                           : nextEntry<StrEntry>(keys, position, key, value);
}

// The same steps for a whole walk, with what dictNext finds again at every
// step (whether the table is read in place, the entries and their count)
// taken once and again only after refresh: the dict can change only while
// Python code runs, after which the walk calls refresh.
class DictSteps {
public:
    explicit DictSteps(PyObject* dict) : dict_(dict) { refresh(); }

    void refresh() {
        const PyDictObject* d = reinterpret_cast<const PyDictObject*>(dict_);
        inPlace_ = d->ma_values == nullptr;
        if (!inPlace_) return;
        const auto* keys = reinterpret_cast<const DictKeysLayout*>(d->ma_keys);
        entries_ = keys->indices + (static_cast<std::size_t>(1) << keys->log2IndexBytes);
        entryCount_ = keys->entryCount;
        hashed_ = keys->kind == 0;
    }

    [[gnu::always_inline]] bool next(Py_ssize_t& position, PyObject*& key, PyObject*& value) {
        if (!inPlace_ || position < 0) {
            Py_ssize_t at = position;
            const bool found = PyDict_Next(dict_, &at, &key, &value) != 0;
            position = at;
            return found;
        }
        return hashed_ ? step(reinterpret_cast<const HashedEntry*>(entries_), position, key, value)
                       : step(reinterpret_cast<const StrEntry*>(entries_), position, key, value);
    }

    // Reads up to `limit` members from the start, in the order of next,
    // into `out`; how many it read.
    [[gnu::always_inline]] Py_ssize_t readAll(SortedPair* out, Py_ssize_t limit) {
        if (!inPlace_) return readByNext(dict_, out, limit);
        return hashed_ ? readEntries(reinterpret_cast<const HashedEntry*>(entries_), out, limit)
                       : readEntries(reinterpret_cast<const StrEntry*>(entries_), out, limit);
    }

    // Whether the table is read in place and has exactly `size` entries:
    // then it has no gaps, and entry i is member i.
    bool dense(Py_ssize_t size) const { return inPlace_ && entryCount_ == size; }

    // The key of entry i, in a table read in place.
    PyObject* keyAt(Py_ssize_t i) const {
        return hashed_ ? reinterpret_cast<const HashedEntry*>(entries_)[i].key
                       : reinterpret_cast<const StrEntry*>(entries_)[i].key;
    }

    // For a dense table of `count` members whose keys are `keys`, in
    // order: member order[j] into out[j]. False, with nothing read, when a
    // key is another.
    [[gnu::always_inline]] bool readInOrder(PyObject* const* keys, const std::uint16_t* order, SortedPair* out,
                                            Py_ssize_t count) const {
        return hashed_ ? readInOrder(reinterpret_cast<const HashedEntry*>(entries_), keys, order, out, count)
                       : readInOrder(reinterpret_cast<const StrEntry*>(entries_), keys, order, out, count);
    }

private:
    template <typename Entry>
    [[gnu::always_inline]] static bool readInOrder(const Entry* entries, PyObject* const* keys,
                                                   const std::uint16_t* order, SortedPair* out, Py_ssize_t count) {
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

    // Every entry is stored into the next place and kept only when it
    // holds a member: no branch on the gaps that deletions leave.
    template <typename Entry>
    [[gnu::always_inline]] Py_ssize_t readEntries(const Entry* entries, SortedPair* out, Py_ssize_t limit) const {
        Py_ssize_t count = 0;
        for (Py_ssize_t i = 0; i < entryCount_ && count < limit; ++i) {
            out[count].name = entries[i].key;
            out[count].value = entries[i].value;
            count += entries[i].value != nullptr;
        }
        return count;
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
        return false;
    }

    PyObject* dict_;
    const char* entries_ = nullptr;
    Py_ssize_t entryCount_ = 0;
    bool inPlace_ = false;
    bool hashed_ = false;
};
#else
inline bool dictNext(PyObject* dict, Py_ssize_t* position, PyObject** key, PyObject** value) {
    return PyDict_Next(dict, position, key, value) != 0;
}

class DictSteps {
public:
    explicit DictSteps(PyObject* dict) : dict_(dict) {}
    void refresh() {}
    bool next(Py_ssize_t& position, PyObject*& key, PyObject*& value) {
        return PyDict_Next(dict_, &position, &key, &value) != 0;
    }
    Py_ssize_t readAll(SortedPair* out, Py_ssize_t limit) { return readByNext(dict_, out, limit); }
    // Never read in place here: see readAll.
    bool dense(Py_ssize_t) const { return false; }
    PyObject* keyAt(Py_ssize_t) const { return nullptr; }
    bool readInOrder(PyObject* const*, const std::uint16_t*, SortedPair*, Py_ssize_t) const { return false; }

private:
    PyObject* dict_;
};
#endif

// Under ASan the dict walks stay out of the list walk, whose frame is on
// every level of nested lists; elsewhere the compiler decides.
#if defined(KELVO_UNDER_ASAN)
#define KELVO_OFF_LEVEL_WALK [[gnu::noinline]]
#else
#define KELVO_OFF_LEVEL_WALK
#endif

struct PythonAdapter {
    // Kept small: every nesting level holds one on the stack.
    struct Context {
        Kind kind;
        union {
            ValueContext general;  // Kind::general: the per-value record
            std::int64_t integer;  // Kind::scalar
            double number;         // Kind::scalar
            struct {
                PyObject* item;  // owned: the current child of a direct walk
                union {
                    PyObject* name;        // owned: the current key's name made from a key that is no exact str
                    Py_ssize_t firstPair;  // sorted direct walk: where its members start in pairStack
                };
                // The current key's name (str or bytes): an exact str key
                // itself, borrowed, since it is written before any Python
                // code can run; otherwise `name`.
                PyObject* keyName;
                Py_ssize_t index;
                Py_ssize_t count;
                Py_ssize_t remaining;
            };
        };
    };

    JsonEncoder* encoder;
    // The runs of code units the writer leaves as they are.
    UnitRuns* keptUnits;
    // Set when a text that may hold bytes from 0x80 up was handed over as
    // UTF-8 (only the record's path does that): with ensureAscii and no
    // such text, the result is ASCII without a test.
    bool rawBytes = false;
    // The widest code units of any str handed over (1, 2 or 4; 0 when all
    // were ASCII). A str's kind is the narrowest that holds its characters,
    // so this is also the kind of the result under ensure_ascii false.
    int widestUnits = 0;
    // The members of the open sorted direct walks, innermost last. Those
    // walks nest, so one array serves them all: a walk takes its members
    // from the top and gives them back at its end. A walk finds its own by
    // position, since the array moves when it grows.
    SortedPair* pairStack = nullptr;
    Py_ssize_t pairTop = 0;
    // The pairs below this are held; those from it up are borrowed from
    // their dicts. Only Python code can drop a member from its dict, and
    // exact types run none, so a walk's members are held only once a value
    // that may run some is met (holdPendingPairs), and then every open
    // walk's at once: the code may reach any dict being walked.
    Py_ssize_t heldTop = 0;
    Py_ssize_t pairCapacity = 0;

    // The order by name of dicts met before in this call, by their keys:
    // the dicts of a document often have the same keys, the very same str
    // objects (a decoder makes equal keys one object), in the same order,
    // and then their members come in the same order. A shape holds its
    // keys, so no other str can take the place of one during the call. A
    // shape is remembered the second time its slot meets it (by its first
    // and last key and its size, a mere hint), so that dicts whose keys are
    // all new objects do not pay for remembering. A dict of one member
    // needs no order.
    struct SortedShape {
        Py_ssize_t count;      // 0: the slot is free
        PyObject** keys;       // `count` of them, in the dict's order; held
        std::uint16_t* order;  // for each place in sorted order, the member's position in the dict
        const void* seenFirst;  // the hint of the last shape met in this slot; not held
        const void* seenLast;
        Py_ssize_t seenCount;
    };
    static constexpr std::size_t shapeSlots = 256;
    static constexpr Py_ssize_t smallestShape = 2;
    static constexpr Py_ssize_t largestShape = 1024;
    SortedShape* shapes = nullptr;  // `shapeSlots` of them, made at the first use
    // The slot of the last shape read in order at each depth (modulo
    // guessDepths), tried first: siblings mostly share a shape, and the
    // guess needs no key of the dict, so its shape is read while the dict's
    // table still loads. A mere hint: a hit is every key compared. (By the
    // key above the dict instead, the many keys of one big dict, each
    // above a dict of the same shape, would crowd each other out.)
    static constexpr std::size_t guessDepths = 64;
    std::uint8_t guessedSlots[guessDepths] = {};
    static_assert(shapeSlots <= 256, "a slot fits a guess");

    ~PythonAdapter() {
        PyMem_Free(pairStack);
        if (shapes == nullptr) return;
        for (std::size_t i = 0; i < shapeSlots; ++i) forgetShape(shapes[i]);
        PyMem_Free(shapes);
    }

    [[gnu::always_inline]] void view(PyObject* text, TextView& out) {
        // Compact ASCII, the usual str, is its own UTF-8 right after the
        // object's header, and widens nothing.
        if (PyUnicode_IS_COMPACT_ASCII(text)) {
            out = TextView{reinterpret_cast<PyASCIIObject*>(text) + 1,
                           static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(text)), TextUnits::utf8};
            return;
        }
        strView(text, out);
        const int width = out.units == TextUnits::utf8 ? 0 : static_cast<int>(PyUnicode_KIND(text));
        if (width > widestUnits) widestUnits = width;
    }

    // The writer keeps the text of the keys it has met by their identity,
    // an exact str of a dict's walk, and holds each while it does: Python
    // code run meanwhile may free the key, and another str could then be
    // made at its address. A str's release runs no Python code.
    static void keepKey(const void* identity) { Py_INCREF(static_cast<PyObject*>(const_cast<void*>(identity))); }
    static void dropKey(const void* identity) { Py_DECREF(static_cast<PyObject*>(const_cast<void*>(identity))); }

    void keepUnits(std::uint64_t offset, std::uint64_t count, unsigned size) {
        if (!keptUnits->add(offset, count, size)) stop();
    }

    // The text of a name made from a key that is no exact str: bytes, or a
    // str.
    void nameView(PyObject* name, TextView& out) {
        if (PyBytes_Check(name)) {
            rawBytes = true;
            out = TextView{PyBytes_AS_STRING(name), static_cast<std::uint64_t>(PyBytes_GET_SIZE(name)),
                           TextUnits::utf8};
        } else {
            view(name, out);
        }
    }

    // Ends every open walk: a Python exception is pending.
    void stop() {
        if (encoder->errorMessage == nullptr) encoder->errorMessage = pendingExceptionMessage;
    }
    // After a call into the record's functions, which report trouble only
    // through the pending exception.
    void stopIfRaised() {
        if (PyErr_Occurred()) stop();
    }

    // Before any Python code runs: see heldTop.
    void holdPendingPairs() {
        for (Py_ssize_t i = heldTop; i < pairTop; ++i) {
            Py_INCREF(pairStack[i].name);
            Py_INCREF(pairStack[i].value);
        }
        heldTop = pairTop;
    }

    JsonType classifyGeneral(PyObject* value, Context& c) {
        holdPendingPairs();
        c.kind = Kind::general;
        c.general = ValueContext{JsonType::Invalid, nullptr, encoder->userData};
        classifyValue(value, &c.general, encoder);
        stopIfRaised();
        return c.general.type;
    }

    // Room for the engine's recursion and anything it calls below a
    // container, checked at every eighth level: exact containers run no
    // Python code of their own.
    bool stackIsShort() {
        if ((encoder->depth & uncheckedLevels) != 0 || stackHeadroom() >= containerHeadroom) return false;
        PyErr_SetString(PyExc_RecursionError, stackExhaustedMessage);
        stop();
        return true;
    }

    [[gnu::always_inline]] JsonType classify(JsonValue handle, Context& c, const JsonEncoder&) {
        PyObject* value = static_cast<PyObject*>(handle);
        if (value == nullptr) return classifyGeneral(value, c);
        PyTypeObject* type = Py_TYPE(value);
        c.kind = Kind::scalar;
        if (type == &PyUnicode_Type) return JsonType::Utf8;
        if (type == &PyLong_Type) {
            if (compactInteger(value, c.integer)) return JsonType::Long;
            return classifyInteger(value, c);
        }
        if (type == &PyFloat_Type) {
            c.number = PyFloat_AS_DOUBLE(value);
            return JsonType::Double;
        }
        if (type == &PyList_Type || type == &PyTuple_Type) {
            if (stackIsShort()) return JsonType::Invalid;
            startArray(value, type == &PyList_Type, c);
            return JsonType::Array;
        }
        if (type == &PyDict_Type && !encoder->sortKeys) {
            if (stackIsShort()) return JsonType::Invalid;
            startDict(value, c);
            return JsonType::Object;
        }
        if (value == Py_None) return JsonType::Null;
        if (value == Py_True) return JsonType::True;
        if (value == Py_False) return JsonType::False;
        if (type == &PyDict_Type) return classifySortedDict(value, c);
        return classifyGeneral(value, c);
    }

    [[gnu::always_inline]] static void startArray(PyObject* value, bool list, Context& c) {
        c.kind = list ? Kind::list : Kind::tuple;
        c.item = nullptr;
        c.index = 0;
        c.count = list ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value);
    }
    [[gnu::always_inline]] static void startDict(PyObject* value, Context& c) {
        c.kind = Kind::dict;
        c.item = nullptr;
        c.name = nullptr;
        c.index = 0;
        c.count = PyDict_GET_SIZE(value);
        c.remaining = c.count;
    }

    // An int of one internal digit (below 2**30 in magnitude) read in
    // place; any other goes through classifyInteger.
    [[gnu::always_inline]] static bool compactInteger(PyObject* value, std::int64_t& out) {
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

    // Beyond 64 signed bits the record's path knows the unsigned range and
    // the interpreter's OverflowError. Out of line, to keep `overflow` off
    // the writer's frame.
    [[gnu::noinline]] JsonType classifyInteger(PyObject* value, Context& c) {
        int overflow = 0;
        c.integer = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0) return classifyGeneral(value, c);
        return JsonType::Long;
    }

    // Room for `count` more members on the pair stack; false, with
    // MemoryError raised, when there is none.
    [[gnu::noinline]] bool growPairStack(Py_ssize_t count) {
        // Doubling, or just what is needed when that is more: a single large
        // dict gets no room beyond its members.
        if (count > PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(SortedPair)) - pairTop) {
            PyErr_NoMemory();
            return false;
        }
        const Py_ssize_t needed = pairTop + count;
        Py_ssize_t capacity = pairCapacity > 0 ? pairCapacity : 64;
        capacity = capacity <= PY_SSIZE_T_MAX / 4 / static_cast<Py_ssize_t>(sizeof(SortedPair)) ? 2 * capacity : needed;
        if (capacity < needed) capacity = needed;
        SortedPair* grown = PyMem_Resize(pairStack, SortedPair, capacity);
        if (grown == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        pairStack = grown;
        pairCapacity = capacity;
        return true;
    }

    static void forgetShape(SortedShape& shape) {
        for (Py_ssize_t i = 0; i < shape.count; ++i) Py_DECREF(shape.keys[i]);
        PyMem_Free(shape.keys);
        shape.count = 0;
        shape.keys = nullptr;
        shape.order = nullptr;
    }

    // The slot of the shape of `count` members read in the dict's order.
    static std::size_t shapeSlot(const SortedPair* read, Py_ssize_t count) {
        return shapeSlot(read[0].name, read[count - 1].name, count);
    }
    static std::size_t shapeSlot(PyObject* firstKey, PyObject* lastKey, Py_ssize_t count) {
        const auto first = reinterpret_cast<std::uintptr_t>(firstKey);
        const auto last = reinterpret_cast<std::uintptr_t>(lastKey);
        const std::uint64_t mixed = (first * 0x9E3779B97F4A7C15ull) ^ (last * 0xC2B2AE3D27D4EB4Full) ^
                                    static_cast<std::uint64_t>(count) * 0x165667B19E3779F9ull;
        return static_cast<std::size_t>(mixed >> 56);  // shapeSlots of them
    }

    // Puts the members `read` in the dict's order into `sorted` by the
    // order remembered for the same keys; false when there is none.
    bool orderByShape(std::size_t slot, const SortedPair* read, SortedPair* sorted, Py_ssize_t count) {
        if (shapes == nullptr) return false;
        const SortedShape& shape = shapes[slot];
        if (shape.count != count) return false;
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (shape.keys[i] != read[i].name) return false;
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            const SortedPair& member = read[shape.order[i]];
            sorted[i].name = member.name;
            sorted[i].value = member.value;
        }
        return true;
    }

    // Whether the slot has met this shape just before (by its hint); if
    // not, the shape's hint takes the slot's. False, with nothing
    // remembered, when memory runs short: only speed depends on shapes.
    bool seenBefore(std::size_t slot, const SortedPair* read, Py_ssize_t count) {
        if (shapes == nullptr) {
            shapes = static_cast<SortedShape*>(PyMem_Calloc(shapeSlots, sizeof(SortedShape)));
            if (shapes == nullptr) return false;
        }
        SortedShape& shape = shapes[slot];
        const void* const first = read[0].name;
        const void* const last = read[count - 1].name;
        if (shape.seenFirst == first && shape.seenLast == last && shape.seenCount == count) return true;
        shape.seenFirst = first;
        shape.seenLast = last;
        shape.seenCount = count;
        return false;
    }

    // Remembers `order` for the members `read` in the dict's order, whose
    // keys all have a UTF-8 form. When memory runs short nothing is
    // remembered and no exception is raised.
    [[gnu::noinline]] void rememberShape(std::size_t slot, const SortedPair* read, const std::uint16_t* order,
                                         Py_ssize_t count) {
        SortedShape& shape = shapes[slot];
        forgetShape(shape);
        void* block = PyMem_Malloc(static_cast<std::size_t>(count) * (sizeof(PyObject*) + sizeof(std::uint16_t)));
        if (block == nullptr) return;
        shape.keys = static_cast<PyObject**>(block);
        shape.order = reinterpret_cast<std::uint16_t*>(shape.keys + count);
        for (Py_ssize_t i = 0; i < count; ++i) shape.keys[i] = Py_NewRef(read[i].name);
        std::memcpy(shape.order, order, static_cast<std::size_t>(count) * sizeof *order);
        shape.count = count;
    }

    // An exact dict whose keys are all exact str, sorted: no Python code
    // can run in listing, sorting or looking up such keys, so sorting its
    // members here by code point, as the interpreter's sort of the key list
    // would, gives the same members in the same order without the key
    // list, the lookups and the pair tuples. Any other dict takes the
    // record's sorted walk. Each member is held from the moment Python code
    // may run for a child (see heldTop): that code may remove it from the
    // dict.
    [[gnu::noinline]] JsonType classifySortedDict(PyObject* dict, Context& c) {
        const Py_ssize_t size = PyDict_GET_SIZE(dict);
        if (stackIsShort()) return JsonType::Invalid;
        // Two copies of the code, so that dicts of one member pay nothing
        // for shapes.
        if (shapedSize(size)) return takeSortedMembers<true>(dict, c, size);
        return takeSortedMembers<false>(dict, c, size);
    }

    static bool shapedSize(Py_ssize_t size) { return size >= smallestShape && size <= largestShape; }
    static Py_ssize_t sortRoom(bool shaped, Py_ssize_t size) { return shaped ? 2 * size : size; }

    // A dict's members read onto the pair stack above its top, not yet
    // taken (see takeMembers): between the reading and the taking no
    // Python code runs, so they stay as the dict holds them.
    struct PendingMembers {
        Py_ssize_t count;
        std::size_t slot;  // of its shape, when `whole`
        bool whole;        // every member read: the shape may be looked up and remembered
        bool ascii;        // every name compact ASCII, with its prefix
        bool ordered;      // already in sorted order
    };

    // Sorts the members `from` in place (`into` is `from`), or into `into`
    // through a list of their positions, which is what a shape remembers.
    // False, with the exception raised, when a name has no UTF-8 form.
    template <bool shaped>
    [[gnu::always_inline]] bool sortMembers(SortedPair* from, SortedPair* into, Py_ssize_t count, bool ascii,
                                            std::uint16_t* order) {
        if constexpr (shaped) {
            for (Py_ssize_t i = 0; i < count; ++i) order[i] = static_cast<std::uint16_t>(i);
            if (ascii) {
                sortItems(order, count, [from](std::uint16_t a, std::uint16_t b) { return AsciiNameLess{}(from[a], from[b]); });
            } else {
                sortItems(order, count, [from](std::uint16_t a, std::uint16_t b) { return NameLess{}(from[a], from[b]); });
            }
            for (Py_ssize_t i = 0; i < count; ++i) into[i] = from[order[i]];
        } else if (ascii) {
            sortItems(from, count, AsciiNameLess{});
        } else {
            sortItems(from, count, NameLess{});
        }
        if (ascii) return true;
        // As the record's walk, every name is converted before the first
        // member is written: the first key in order that has no UTF-8 form
        // raises its error.
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (!PyUnicode_IS_COMPACT_ASCII(into[i].name) && holdsSurrogate(into[i].name)) {
                raiseNoUtf8(into[i].name);
                stop();
                return false;
            }
        }
        return true;
    }

    // Reads the members of an exact dict of `size` members onto the pair
    // stack, where room for sortRoom of them is made, borrowed: for a dict
    // whose shape may be known, above the place they will be taken from.
    // False when a key is no exact str (the dict takes the record's walk;
    // nothing is taken). Nothing here can fail or run Python code. A known
    // shape's keys are held exact str with a UTF-8 form, so a dict of that
    // shape is put in order at once, with no look at its keys.
    template <bool shaped>
    [[gnu::always_inline]] bool readMembers(PyObject* dict, const Py_ssize_t size, PendingMembers& p) {
        SortedPair* const pairs = pairStack + pairTop;
        SortedPair* const read = shaped ? pairs + size : pairs;
        DictSteps steps(dict);
        if constexpr (shaped) {
            // A table without gaps whose shape is known goes into order
            // straight from its entries.
            if (shapes != nullptr && steps.dense(size)) {
                std::uint8_t& guess = guessedSlots[static_cast<std::size_t>(encoder->depth) % guessDepths];
                const SortedShape& guessed = shapes[guess];
                bool hit = guessed.count == size && steps.readInOrder(guessed.keys, guessed.order, pairs, size);
                if (hit) {
                    p.slot = guess;
                } else {
                    p.slot = shapeSlot(steps.keyAt(0), steps.keyAt(size - 1), size);
                    const SortedShape& shape = shapes[p.slot];
                    hit = shape.count == size && steps.readInOrder(shape.keys, shape.order, pairs, size);
                    if (hit) guess = static_cast<std::uint8_t>(p.slot);
                }
                if (hit) {
                    p.count = size;
                    p.whole = true;
                    p.ordered = true;
                    return true;
                }
            }
        }
        const Py_ssize_t count = steps.readAll(read, size);
        p.count = count;
        p.ordered = false;
        // The size tells a dict's reading is whole; it always is.
        p.whole = shaped && count == size;
        if constexpr (shaped) {
            p.slot = p.whole ? shapeSlot(read, count) : 0;
            if (p.whole && orderByShape(p.slot, read, pairs, count)) {
                p.ordered = true;
                return true;
            }
        }
        bool ascii = true;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* const name = read[i].name;
            if (!Py_IS_TYPE(name, &PyUnicode_Type)) return false;
            if (PyUnicode_IS_COMPACT_ASCII(name)) {
                read[i].prefix = namePrefix(name);
            } else {
                ascii = false;
            }
        }
        p.ascii = ascii;
        return true;
    }

    // Puts the members readMembers left in sorted order where they are to
    // be taken from. False, with the exception raised, when a name has no
    // UTF-8 form.
    template <bool shaped>
    [[gnu::always_inline]] bool orderMembers(const Py_ssize_t size, const PendingMembers& p) {
        if (p.ordered) return true;
        SortedPair* const pairs = pairStack + pairTop;
        if constexpr (shaped) {
            SortedPair* const read = pairs + size;
            if (p.whole && seenBefore(p.slot, read, p.count)) return sortNewShape(p, read, pairs);
            if (!sortMembers<false>(read, read, p.count, p.ascii, nullptr)) return false;
            std::memcpy(static_cast<void*>(pairs), read, static_cast<std::size_t>(p.count) * sizeof *read);
            return true;
        }
        return sortMembers<false>(pairs, pairs, p.count, p.ascii, nullptr);
    }

    // A shape met the second time: sorted through its list of positions,
    // which is remembered. Out of line: the list's room stays off the frames
    // of nesting levels.
    [[gnu::noinline]] bool sortNewShape(const PendingMembers& p, SortedPair* read, SortedPair* pairs) {
        std::uint16_t order[largestShape];
        if (!sortMembers<true>(read, pairs, p.count, p.ascii, order)) return false;
        rememberShape(p.slot, read, order, p.count);
        return true;
    }

    // The members put in order become the walk's: it starts in `c`.
    void takeMembers(Context& c, Py_ssize_t count) {
        c.kind = Kind::sortedDict;
        c.firstPair = pairTop;
        c.count = count;
        c.index = 0;
        pairTop += count;
    }

    template <bool shaped>
    [[gnu::always_inline]] JsonType takeSortedMembers(PyObject* dict, Context& c, const Py_ssize_t size) {
        const Py_ssize_t room = sortRoom(shaped, size);
        if (pairCapacity - pairTop < room && !growPairStack(room)) {
            stop();
            return JsonType::Invalid;
        }
        PendingMembers p;
        // A key that is no exact str sends the dict the record's way with
        // nothing to give back.
        if (!readMembers<shaped>(dict, size, p)) return classifyGeneral(dict, c);
        if (!orderMembers<shaped>(size, p)) return JsonType::Invalid;
        takeMembers(c, p.count);
        return JsonType::Object;
    }

    void finish(JsonValue value, Context& c) {
        if (c.kind == Kind::general) finishValue(value, &c.general);
    }

    [[gnu::always_inline]] bool text(JsonValue value, Context& c, TextView& out) {
        if (c.kind == Kind::scalar) {
            view(static_cast<PyObject*>(value), out);
            return true;
        }
        std::uint64_t length = 0;
        const char* bytes = stringOf(value, &c.general, &length);
        stopIfRaised();
        if (bytes == nullptr) return false;
        rawBytes = true;
        out = TextView{bytes, length, TextUnits::utf8};
        return true;
    }

    void textRefused(JsonValue value) {
        raiseNoUtf8(static_cast<PyObject*>(value));
        stop();
    }

    std::int32_t int32Of(JsonValue value, Context& c) {
        const std::int32_t number = ::int32Of(value, &c.general);
        stopIfRaised();
        return number;
    }
    std::int64_t int64Of(JsonValue value, Context& c) {
        if (c.kind == Kind::scalar) return c.integer;
        const std::int64_t number = ::int64Of(value, &c.general);
        stopIfRaised();
        return number;
    }
    std::uint64_t uint64Of(JsonValue value, Context& c) {
        const std::uint64_t number = ::uint64Of(value, &c.general);
        stopIfRaised();
        return number;
    }
    double doubleOf(JsonValue value, Context& c) {
        if (c.kind == Kind::scalar) return c.number;
        const double number = ::doubleOf(value, &c.general);
        stopIfRaised();
        return number;
    }

    // The list walk stops at the list's current length, which Python code
    // run for a child may have shortened; the current child is held while
    // it is written, since that code may also drop it from the container.
    KELVO_OFF_LEVEL_FRAME bool next(JsonValue handle, Context& c) {
        PyObject* value = static_cast<PyObject*>(handle);
        switch (c.kind) {
        case Kind::list:
            Py_CLEAR(c.item);
            if (c.index >= c.count || c.index >= PyList_GET_SIZE(value)) return false;
            c.item = Py_NewRef(PyList_GET_ITEM(value, c.index));
            ++c.index;
            return true;
        case Kind::tuple:
            Py_CLEAR(c.item);
            if (c.index >= c.count) return false;
            c.item = Py_NewRef(PyTuple_GET_ITEM(value, c.index));
            ++c.index;
            return true;
        case Kind::dict:
            return nextDictMember(value, c);
        case Kind::sortedDict:
            if (c.index >= c.count) return false;
            ++c.index;
            return true;
        default: {
            const bool ready = nextChild(handle, &c.general) != 0;
            if (!ready) stopIfRaised();
            return ready;
        }
        }
    }

    // As nextDictItem: the interpreter's own RuntimeError for a dict
    // changed during its walk. An exact str key is its own name. Out of
    // line under ASan, to keep its locals off the writer's frame.
    KELVO_OFF_LEVEL_FRAME bool nextDictMember(PyObject* dict, Context& c) {
        Py_CLEAR(c.item);
        Py_CLEAR(c.name);
        if (PyDict_GET_SIZE(dict) != c.count) {
            PyErr_SetString(PyExc_RuntimeError, dictSizeChangedMessage);
            stop();
            return false;
        }
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        if (!dictNext(dict, &c.index, &key, &item)) return false;
        if (c.remaining == 0) {
            PyErr_SetString(PyExc_RuntimeError, dictKeysChangedMessage);
            stop();
            return false;
        }
        --c.remaining;
        c.item = Py_NewRef(item);
        if (Py_IS_TYPE(key, &PyUnicode_Type)) {
            if (!PyUnicode_IS_COMPACT_ASCII(key) && holdsSurrogate(key)) {
                raiseNoUtf8(key);
                stop();
                return false;
            }
            c.keyName = key;
            return true;
        }
        c.name = keyToUtf8(key);
        if (c.name == nullptr) {
            stop();
            return false;
        }
        c.keyName = c.name;
        return true;
    }

    [[gnu::always_inline]] JsonValue child(JsonValue value, Context& c) {
        if (c.kind == Kind::general) return childValue(value, &c.general);
        if (c.kind == Kind::sortedDict) return pairStack[c.firstPair + c.index - 1].value;
        return c.item;
    }

    KELVO_OFF_LEVEL_FRAME bool name(JsonValue value, Context& c, TextView& out) {
        if (c.kind == Kind::sortedDict) {
            view(pairStack[c.firstPair + c.index - 1].name, out);
            return true;
        }
        if (c.kind == Kind::dict) {
            // No name of its own: the key is an exact str.
            if (c.name == nullptr) {
                view(c.keyName, out);
            } else {
                nameView(c.name, out);
            }
            return true;
        }
        std::uint64_t length = 0;
        const char* bytes = childName(value, &c.general, &length);
        if (bytes == nullptr) return false;
        rawBytes = true;
        out = TextView{bytes, length, TextUnits::utf8};
        return true;
    }

    // The walk of an exact list, tuple or dict, done here: the
    // exact scalars among its children (str, int within 64 bits, float,
    // None, True, False) run no Python code, so they are written in place
    // and borrowed; any other child is held while the writer classifies
    // it, since the Python code it may run could drop it from the
    // container. The steps, their order and the checks between children
    // are those of next: the list's current length, and for a dict its
    // size and members against the count it started with.
    template <class Writer>
    KELVO_OFF_LEVEL_FRAME bool walk(JsonValue handle, Context& c, Writer& w) {
        PyObject* value = static_cast<PyObject*>(handle);
        switch (c.kind) {
        case Kind::list:
            walkListItems(value, c.count, w);
            return true;
        case Kind::tuple:
            walkTupleItems(value, c.count, w);
            return true;
        case Kind::dict:
            walkDictMembers(value, c.count, w);
            return true;
        case Kind::sortedDict:
            walkSortedDict(c, w);
            return true;
        default:
            return false;
        }
    }

    // The walks themselves, which need no context: a nested container
    // child starts its own walk at once (putContainer), with no classify
    // and no record. `count` is the size the container had when its walk
    // started.
    template <class Writer>
    KELVO_OFF_LEVEL_WALK void walkListItems(PyObject* list, const Py_ssize_t count, Writer& w) {
        // The length can only change while a general child is written.
        Py_ssize_t length = PyList_GET_SIZE(list);
        for (Py_ssize_t i = 0; i < count && i < length && !w.stopped(); ++i) {
            if (putChild(w, PyList_GET_ITEM(list, i), nullptr, i == 0)) length = PyList_GET_SIZE(list);
        }
    }

    template <class Writer>
    KELVO_OFF_LEVEL_WALK void walkTupleItems(PyObject* tuple, const Py_ssize_t count, Writer& w) {
        for (Py_ssize_t i = 0; i < count && !w.stopped(); ++i) {
            putChild(w, PyTuple_GET_ITEM(tuple, i), nullptr, i == 0);
        }
    }

    // The members are in the walk's own pairs, which no Python code can
    // reach, and held before any can run (see heldTop); their names were checked when sorted. A nested sorted walk
    // may move the pair stack, so each member is read from it afresh.
    template <class Writer>
    KELVO_OFF_LEVEL_WALK void walkSortedDict(Context& c, Writer& w) {
        for (Py_ssize_t i = 0; i < c.count && !w.stopped(); ++i) {
            const SortedPair& pair = pairStack[c.firstPair + i];
            PyObject* const value = pair.value;
            TextView name;
            view(pair.name, name);
            // An exact str, as in the unsorted walk: its written text may be
            // kept by its identity.
            name.identity = pair.name;
            putChild(w, value, &name, i == 0);
        }
    }

    template <class Writer>
    KELVO_OFF_LEVEL_WALK void walkDictMembers(PyObject* dict, const Py_ssize_t count, Writer& w) {
        DictSteps steps(dict);
        Py_ssize_t position = 0;
        Py_ssize_t remaining = count;
        const bool unchecked = uncheckedLevel();
        // Only Python code, run for a general child, can change the dict;
        // none has run since `count` and the steps were read.
        bool ranCode = false;
        for (bool first = true; !w.stopped(); first = false) {
            if (ranCode) {
                if (PyDict_GET_SIZE(dict) != count) {
                    PyErr_SetString(PyExc_RuntimeError, dictSizeChangedMessage);
                    stop();
                    return;
                }
                steps.refresh();
            }
            PyObject* key = nullptr;
            PyObject* item = nullptr;
            if (!steps.next(position, key, item)) return;
            if (remaining == 0) {
                PyErr_SetString(PyExc_RuntimeError, dictKeysChangedMessage);
                stop();
                return;
            }
            --remaining;
            if (__builtin_expect(Py_IS_TYPE(key, &PyUnicode_Type), 1)) {
                if (!PyUnicode_IS_COMPACT_ASCII(key) && holdsSurrogate(key)) {
                    raiseNoUtf8(key);
                    stop();
                    return;
                }
                TextView name;
                view(key, name);
                // Exact str: its text cannot change while the writer holds it.
                name.identity = key;
                ranCode = putChild<Writer, true>(w, item, &name, first, unchecked);
                continue;
            }
            ranCode = true;
            if (!putNamedChild(w, key, item, first)) return;
        }
    }

    // A member whose key is no exact str. Making the name may run Python
    // code (a key's __str__), which may drop the member: both are held
    // while it is written. False when the name cannot be made.
    template <class Writer>
    [[gnu::noinline]] bool putNamedChild(Writer& w, PyObject* key, PyObject* item, bool first) {
        PyObject* const held = Py_NewRef(item);
        PyObject* const name = keyToUtf8(key);
        if (name == nullptr) {
            Py_DECREF(held);
            stop();
            return false;
        }
        TextView text;
        nameView(name, text);
        w.writeItem(held, &text, first);
        Py_DECREF(held);
        Py_DECREF(name);
        return true;
    }

    // One child of a direct walk, dispatched by its exact type. True when
    // it went the general way, where Python code may have run. Containers
    // first: the scalars' locals stay out of the frames of nesting levels.
    // uncheckedLevel() is the same for every child of a walk: a dict's walk
    // reads it once and passes it as `unchecked` (`known`), a list's reads
    // it only for a container child (lists of doubles never need it).
    template <class Writer, bool known = false>
    [[gnu::always_inline]] bool putChild(Writer& w, PyObject* item, const TextView* key, bool first,
                                         bool unchecked = false) {
        PyTypeObject* type = Py_TYPE(item);
        if (type == &PyFloat_Type) {
            if (w.startItem(item, key, first)) w.putDouble(item, PyFloat_AS_DOUBLE(item));
            return false;
        }
        // One branch per kind, so that a scalar passes with three compares.
        if (type == &PyDict_Type) {
            if (known ? unchecked : uncheckedLevel()) {
                return putContainerChild(w, item, type, key, first, true);
            }
        } else if (type == &PyList_Type || type == &PyTuple_Type) {
            if (known ? unchecked : uncheckedLevel()) return putContainerChild(w, item, type, key, first, false);
        }
        return putScalar(w, item, type, key, first);
    }

    // A container child at a level where its walk starts in place. True:
    // Python code may have run below it.
    template <class Writer>
    [[gnu::always_inline]] bool putContainerChild(Writer& w, PyObject* item, PyTypeObject* type, const TextView* key,
                                                  bool first, bool object) {
        if (containerSize(type, item) == 0) {
            if (w.startItem(item, key, first)) w.putEmpty(object);
            return false;
        }
        if (object && encoder->sortKeys) {
            putSortedDict(w, item, key, first);
        } else {
            putContainer(w, item, type, key, first);
        }
        return true;
    }

    // The exact scalars in place; anything else through the writer's
    // classify, held meanwhile.
    template <class Writer>
    KELVO_OFF_LEVEL_FRAME bool putScalar(Writer& w, PyObject* item, PyTypeObject* type, const TextView* key,
                                         bool first) {
        if (type == &PyUnicode_Type) {
            TextView text;
            view(item, text);
            if (w.startItem(item, key, first)) w.putString(item, text);
            return false;
        }
        if (type == &PyLong_Type) {
            std::int64_t number;
            if (compactInteger(item, number) || wideInteger(item, number)) {
                if (w.startItem(item, key, first)) w.putInteger(number);
                return false;
            }
        } else if (item == Py_None) {
            if (w.startItem(item, key, first)) w.putNull();
            return false;
        } else if (item == Py_True) {
            if (w.startItem(item, key, first)) w.putTrue();
            return false;
        } else if (item == Py_False) {
            if (w.startItem(item, key, first)) w.putFalse();
            return false;
        }
        Py_INCREF(item);
        w.writeItem(item, key, first);
        Py_DECREF(item);
        return true;
    }

    // A list, tuple or unsorted dict with members: its walk starts here, as
    // classify would start it, and runs without a context of its own
    // unless its children would be beyond the depth limit (writeContainer
    // then refuses each). The container is held, since Python code run
    // below may drop it from this one. Out of line under ASan, as
    // putScalar: its redzones would sit on the frame of the level above.
    template <class Writer>
    KELVO_OFF_LEVEL_FRAME void putContainer(Writer& w, PyObject* item, PyTypeObject* type, const TextView* key,
                                            bool first) {
        Py_INCREF(item);
        const bool object = type == &PyDict_Type;
        if (__builtin_expect(encoder->depth + 1 < encoder->maxDepth, 1)) {
            if (w.startItem(item, key, first)) {
                w.openDirect(object);
                if (object) {
                    walkDictMembers(item, PyDict_GET_SIZE(item), w);
                } else if (type == &PyList_Type) {
                    walkListItems(item, PyList_GET_SIZE(item), w);
                } else {
                    walkTupleItems(item, PyTuple_GET_SIZE(item), w);
                }
                w.closeDirect(object);
            }
        } else {
            Context nested;
            if (object) {
                startDict(item, nested);
            } else {
                startArray(item, type == &PyList_Type, nested);
            }
            w.writeNested(item, nested, key, first, object);
        }
        Py_DECREF(item);
    }

    // An exact dict with members under sort_keys, as classifySortedDict
    // takes it, but with its walk started here: its members are read
    // before its key is written and put in order after, where classify
    // would have read and sorted them. A dict whose members cannot be read
    // so (the pair stack must grow, or a key is no exact str) goes through
    // classify. Held, as in putContainer.
    template <class Writer>
    [[gnu::noinline]] void putSortedDict(Writer& w, PyObject* item, const TextView* key, bool first) {
        const Py_ssize_t size = PyDict_GET_SIZE(item);
        Py_INCREF(item);
        if (shapedSize(size)) {
            putSortedMembers<true>(w, item, size, key, first);
        } else {
            putSortedMembers<false>(w, item, size, key, first);
        }
        Py_DECREF(item);
    }

    template <bool shaped, class Writer>
    [[gnu::always_inline]] void putSortedMembers(Writer& w, PyObject* item, const Py_ssize_t size,
                                                 const TextView* key, bool first) {
        PendingMembers p;
        if (pairCapacity - pairTop < sortRoom(shaped, size) || !readMembers<shaped>(item, size, p)) {
            w.writeItem(item, key, first);
        } else if (w.startItem(item, key, first) && orderMembers<shaped>(size, p)) {
            Context nested;
            takeMembers(nested, p.count);
            if (__builtin_expect(encoder->depth + 1 < encoder->maxDepth, 1)) {
                // As putContainer: the walk in place, then its end, as
                // writeContainer would run them.
                w.openDirect(true);
                walkSortedDict(nested, w);
                end(item, nested);
                w.closeDirect(true);
            } else {
                w.writeStarted(item, nested, true);
            }
        }
    }

    // Whether a container child is at a level where classify would not
    // check the stack: only there is its walk started in place.
    [[gnu::always_inline]] bool uncheckedLevel() const { return ((encoder->depth + 1) & uncheckedLevels) != 0; }

    // An exact list, tuple or dict without members is written in place,
    // sorted or not: no Python code runs in walking it.
    [[gnu::always_inline]] static Py_ssize_t containerSize(PyTypeObject* type, PyObject* item) {
        if (type == &PyList_Type) return PyList_GET_SIZE(item);
        if (type == &PyDict_Type) return PyDict_GET_SIZE(item);
        return PyTuple_GET_SIZE(item);
    }

    // An exact int within 64 signed bits; false for a wider one, which the
    // record's path writes or refuses. Out of line, to keep `overflow` off
    // the writer's frame.
    [[gnu::noinline]] static bool wideInteger(PyObject* value, std::int64_t& out) {
        int overflow = 0;
        out = PyLong_AsLongLongAndOverflow(value, &overflow);
        return overflow == 0;
    }

    void end(JsonValue value, Context& c) {
        switch (c.kind) {
        case Kind::list:
        case Kind::tuple:
            Py_CLEAR(c.item);
            break;
        case Kind::dict:
            Py_CLEAR(c.item);
            Py_CLEAR(c.name);
            break;
        case Kind::sortedDict:
            // The walks inside this one have given theirs back already.
            if (heldTop > c.firstPair) {
                releasePairMembers(pairStack + c.firstPair, heldTop - c.firstPair);
                heldTop = c.firstPair;
            }
            pairTop = c.firstPair;
            break;
        default:
            endChildren(value, &c.general);
            break;
        }
    }
};

}  // namespace

UnitRuns::~UnitRuns() {
    while (first != nullptr) {
        UnitRunBlock* next = first->next;
        PyObject_Free(first);
        first = next;
    }
}

bool UnitRuns::add(std::uint64_t offset, std::uint64_t units, unsigned size) {
    if (last == nullptr || last->count == UnitRunBlock::capacity) {
        auto* block = static_cast<UnitRunBlock*>(PyObject_Malloc(sizeof(UnitRunBlock)));
        if (block == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        block->next = nullptr;
        block->count = 0;
        (last != nullptr ? last->next : first) = block;
        last = block;
    }
    // A run is at most one piece of the writer's, far below 2**32 units.
    last->runs[last->count++] = UnitRun{offset, static_cast<std::uint32_t>(units), size};
    ++count;
    extraBytes += units * (size - 1);
    return true;
}

char* encodePythonValue(PyObject* root, JsonEncoder* encoder, char* buffer, std::size_t length, int* kind,
                        UnitRuns* runs) {
    PythonAdapter adapter{encoder, runs};
    char* text = writer::encodeWith(static_cast<JsonValue>(root), encoder, adapter, buffer, length);
    if (adapter.rawBytes) {
        *kind = -1;
    } else {
        *kind = encoder->ensureAscii ? 0 : adapter.widestUnits;
    }
    return text;
}
