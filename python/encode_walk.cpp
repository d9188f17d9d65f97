// The walk of a Python value for the encoder: the exact types, the general
// order, and the root. The sorted walks are in sorted_walk.cpp.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "encode_walk.h"
#include "internals.h"
#include "module.h"
#include "walk_common.h"

const char stackExhaustedMessage[] = "maximum recursion depth exceeded while encoding a JSON object";

namespace {

// The interpreter's own texts for a dict changed while it is iterated.
const char dictSizeChangedMessage[] = "dictionary changed size during iteration";
const char dictKeysChangedMessage[] = "dictionary keys changed during iteration";

// Days from 0001-01-01 (ordinal 1) to 1970-01-01, plus one for the day of
// the month counted from 1.
constexpr long epochOrdinalOffset = 719164;

// Room a container must leave for the levels of the walk's recursion up to
// the next check and the Python code it calls meanwhile; a nested encode
// checks its own room on entry. Exact containers run no Python code of
// their own and keep only the walk's small frames from level to level, so
// they are checked at every eighth level only.
constexpr std::size_t containerHeadroom = 32 * 1024;
constexpr std::int32_t uncheckedLevels = 7;

}  // namespace


template <class E>
bool Walker<E>::compactInt(PyObject* value, std::int64_t& out) {
    return internals::compactInteger(value, out);
}

// Room for the recursion below a container: at every eighth level for the
// exact ones, at every level where Python code may run.
template <class E>
bool Walker<E>::stackRoom(bool everyLevel) {
    if (!everyLevel && (e_.depth() & uncheckedLevels) != 0) return true;
    if (__builtin_expect(headroomAbove(hooks_.stackFloor) >= containerHeadroom, 1)) return true;
    PyErr_SetString(PyExc_RecursionError, stackExhaustedMessage);
    return false;
}

// ------------------------------------------------------------ Exact types

// A str in its own code units; one with a surrogate, which has no UTF-8
// form, raises the interpreter's own UnicodeEncodeError.
template <class E>
KELVO_OFF_LEVEL bool Walker<E>::str(PyObject* text) {
    if (__builtin_expect(e_.string(internals::strView(text)), 1)) return true;
    if (e_.refusedText()) walk::raiseNoUtf8(text);
    return false;
}

// An int beyond one internal digit: within 64 bits signed or unsigned, or
// the interpreter's OverflowError of the unsigned conversion.
template <class E>
[[gnu::noinline]] bool Walker<E>::wideInt(PyObject* integer) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (overflow == 0) {
        if (number == -1 && PyErr_Occurred()) return false;
        return e_.integer(static_cast<std::int64_t>(number));
    }
    const unsigned long long wide = PyLong_AsUnsignedLongLong(integer);
    if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    return e_.integer(static_cast<std::uint64_t>(wide));
}

template <class E>
bool Walker<E>::list(PyObject* list) {
    if (PyList_GET_SIZE(list) == 0) return e_.emptyArray();
    if (!stackRoom(false)) return false;
    Py_INCREF(list);
    const bool ok = listItems(list);
    Py_DECREF(list);
    return ok;
}

// The list's current length bounds the walk, which Python code run for an
// item may have shortened; it never goes past the length it started with.
template <class E>
[[gnu::always_inline]] inline bool Walker<E>::listItems(PyObject* list) {
    if (!e_.beginArray()) return false;
    const Py_ssize_t count = PyList_GET_SIZE(list);
    // The length and the items are read again only after an item that may
    // have run Python code: the text's stores could, to the compiler, have
    // changed them, and reading them after each would hold up the walk.
    Py_ssize_t length = count;
    PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
    for (Py_ssize_t i = 0; i < count && i < length; ++i) {
        if (integerRun(items, i, count < length ? count : length)) break;
        const std::uint32_t before = generalValues_;
        if (!e_.element() || !value(items[i])) return false;
        if (__builtin_expect(generalValues_ != before, 0)) {
            length = PyList_GET_SIZE(list);
            items = reinterpret_cast<PyListObject*>(list)->ob_item;
        }
    }
    return e_.endArray();
}

// Compact arrays: the exact ints from items[i] on, written in one run (they
// run no Python code). True when the run reached `end`; else `i` is the
// item to write the usual way.
template <class E>
[[gnu::always_inline]] inline bool Walker<E>::integerRun(PyObject* const* items, Py_ssize_t& i, Py_ssize_t end) {
    if constexpr (E::compact) {
        if (Py_TYPE(items[i]) == &PyLong_Type) {
            i += static_cast<Py_ssize_t>(e_.integerElements(items + i, static_cast<std::size_t>(end - i),
                                                            [](PyObject* item, std::int64_t& number) {
                return Py_TYPE(item) == &PyLong_Type && compactInt(item, number);
            }));
            return i == end;
        }
    }
    return false;
}

template <class E>
bool Walker<E>::tuple(PyObject* tuple) {
    if (PyTuple_GET_SIZE(tuple) == 0) return e_.emptyArray();
    if (!stackRoom(false)) return false;
    Py_INCREF(tuple);
    const bool ok = tupleItems(tuple);
    Py_DECREF(tuple);
    return ok;
}

template <class E>
[[gnu::always_inline]] inline bool Walker<E>::tupleItems(PyObject* tuple) {
    if (!e_.beginArray()) return false;
    const Py_ssize_t count = PyTuple_GET_SIZE(tuple);
    PyObject* const* const items = reinterpret_cast<PyTupleObject*>(tuple)->ob_item;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (integerRun(items, i, count)) break;
        if (!e_.element() || !value(items[i])) return false;
    }
    return e_.endArray();
}

template <class E>
bool Walker<E>::dict(PyObject* dict) {
    if (PyDict_GET_SIZE(dict) == 0) return e_.emptyObject();
    if (!stackRoom(false)) return false;
    Py_INCREF(dict);
    const bool ok = dictMembers(dict);
    Py_DECREF(dict);
    return ok;
}

// The dict's own order, read from its storage (a subclass's keys, items and
// __iter__ are not consulted). As in the interpreter's own dict iteration,
// a changed size, or a member beyond the count the walk started with,
// raises RuntimeError instead of writing a member twice or missing one.
template <class E>
[[gnu::always_inline]] inline bool Walker<E>::dictMembers(PyObject* dict) {
    if (!e_.beginObject()) return false;
    const Py_ssize_t count = PyDict_GET_SIZE(dict);
    internals::DictReader reader(dict);
    Py_ssize_t position = 0;
    Py_ssize_t remaining = count;
    // Only Python code, run for a value of the general order or by a key's
    // __str__, can change the dict; none has run since the reader was made.
    bool ranCode = false;
    for (;;) {
        if (__builtin_expect(ranCode, 0)) {
            if (PyDict_GET_SIZE(dict) != count) {
                PyErr_SetString(PyExc_RuntimeError, dictSizeChangedMessage);
                return false;
            }
            reader.refresh();
        }
        PyObject* key = nullptr;
        PyObject* member = nullptr;
        if (!reader.next(position, key, member)) break;
        if (remaining == 0) {
            PyErr_SetString(PyExc_RuntimeError, dictKeysChangedMessage);
            return false;
        }
        --remaining;
        if (__builtin_expect(!Py_IS_TYPE(key, &PyUnicode_Type), 0)) {
            ranCode = true;
            if (!namedMember(key, member)) return false;
            continue;
        }
        // An exact str is its own name, written before any code can run.
        if (__builtin_expect(!PyUnicode_IS_COMPACT_ASCII(key), 0) && walk::holdsSurrogate(key)) {
            walk::raiseNoUtf8(key);
            return false;
        }
        const std::uint32_t before = generalValues_;
        if (!e_.key(internals::strView(key)) || !value(member)) return false;
        ranCode = generalValues_ != before;
    }
    return e_.endObject();
}

// A member whose key is no exact str. Making its name may run Python code
// (a key's __str__), which may drop the member: it is held meanwhile.
template <class E>
[[gnu::noinline]] bool Walker<E>::namedMember(PyObject* key, PyObject* member) {
    holdOpenPairs();
    PyObject* const held = Py_NewRef(member);
    PyObject* const name = walk::keyToUtf8(key);
    const bool ok = name != nullptr && e_.key(walk::nameView(name)) && value(held);
    Py_XDECREF(name);
    Py_DECREF(held);
    return ok;
}

// ---------------------------------------------------------- General order

template <class E>
[[gnu::noinline]] bool Walker<E>::general(PyObject* value) {
    ++generalValues_;
    holdOpenPairs();
    Py_INCREF(value);
    bool ok;
    // An iterator is never taken for a scalar, whatever else its type is.
    if (PyIter_Check(value)) {
        ok = container(value);
    } else {
        bool done = false;
        ok = generalScalar(value, done);
        if (!done) ok = container(value);
    }
    Py_DECREF(value);
    return ok;
}

// The scalars of the general order; `done` false when the value is none of
// them.
template <class E>
bool Walker<E>::generalScalar(PyObject* value, bool& done) {
    done = true;
    if (PyLong_Check(value)) {
        std::int64_t number;
        if (compactInt(value, number)) return e_.integer(number);
        return wideInt(value);
    }
    if (PyBytes_Check(value)) {
        return e_.string(TextView{PyBytes_AS_STRING(value), static_cast<std::uint64_t>(PyBytes_GET_SIZE(value)),
                                  TextUnits::utf8});
    }
    if (PyUnicode_Check(value)) return internals::readyStr(value) && str(value);
    if (PyFloat_Check(value)) return e_.number(PyFloat_AS_DOUBLE(value));
    if (hooks_.decimalType != nullptr) {
        const int isDecimal = PyObject_IsInstance(value, hooks_.decimalType);
        if (isDecimal < 0) return false;
        if (isDecimal) {
            const double number = PyFloat_AsDouble(value);
            if (number == -1.0 && PyErr_Occurred()) return false;
            return e_.number(number);
        }
    }
    if (hooks_.datetimeApi != nullptr) {
        // datetime before date: a datetime is a date too.
        if (PyObject_TypeCheck(value, hooks_.datetimeApi->DateTimeType)) return date(value, true);
        if (PyObject_TypeCheck(value, hooks_.datetimeApi->DateType)) return date(value, false);
    }
    done = false;
    return false;
}

// Seconds since 1970-01-01T00:00:00 of the date or datetime's own fields
// (read as they stand, so no method of a subclass runs; microseconds,
// tzinfo and fold are not looked at).
template <class E>
bool Walker<E>::date(PyObject* value, bool withTime) {
    const int year = PyDateTime_GET_YEAR(value);
    const int month = PyDateTime_GET_MONTH(value);
    const int day = PyDateTime_GET_DAY(value);
    PyObject* firstOfMonth = nullptr;
    PyObject* ordinalObject = nullptr;
    long ordinal = 0;
    std::int64_t seconds = 0;
    bool ok = false;

    firstOfMonth = hooks_.datetimeApi->Date_FromDate(year, month, 1, hooks_.datetimeApi->DateType);
    if (firstOfMonth == nullptr) goto cleanup;
    ordinalObject = PyObject_CallMethod(firstOfMonth, "toordinal", nullptr);
    if (ordinalObject == nullptr) goto cleanup;
    ordinal = PyLong_AsLong(ordinalObject);
    if (ordinal == -1 && PyErr_Occurred()) goto cleanup;
    {
        const std::int64_t days = static_cast<std::int64_t>(ordinal) + day - epochOrdinalOffset;
        seconds = days * 86400;
        if (withTime) {
            seconds = ((days * 24 + PyDateTime_DATE_GET_HOUR(value)) * 60 + PyDateTime_DATE_GET_MINUTE(value)) * 60 +
                      PyDateTime_DATE_GET_SECOND(value);
        }
    }
    ok = true;

cleanup:
    Py_XDECREF(firstOfMonth);
    Py_XDECREF(ordinalObject);
    return ok && e_.integer(seconds);
}

// Containers and everything that is no scalar: dict, list, tuple (of a
// subclass, or an iterator of such a type), a toDict result, any other
// iterable, else the public attributes.
template <class E>
bool Walker<E>::container(PyObject* value) {
    if (!stackRoom(true)) return false;
    if (PyDict_Check(value)) return sortKeys_ ? sortedGeneral(value) : dictMembers(value);
    if (PyList_Check(value)) return listItems(value);
    if (PyTuple_Check(value)) return tupleItems(value);

    PyObject* toDict = PyObject_GetAttrString(value, "toDict");
    if (toDict != nullptr) {
        PyObject* result = PyObject_CallNoArgs(toDict);
        Py_DECREF(toDict);
        if (result == nullptr) {
            // An ordinary failure gives null; a RecursionError or the like
            // stays pending and ends the call.
            return walk::clearOrdinaryError() && e_.null();
        }
        bool ok;
        if (PyDict_Check(result)) {
            ok = sortKeys_ ? (Py_IS_TYPE(result, &PyDict_Type) ? sortedDict(result) : sortedGeneral(result))
                           : dictMembers(result);
        } else {
            ok = e_.null();
        }
        Py_DECREF(result);
        return ok;
    }
    if (!walk::clearOrdinaryError()) return false;

    PyObject* iterator = PyObject_GetIter(value);
    if (iterator != nullptr) {
        const bool ok = iterated(iterator);
        Py_DECREF(iterator);
        return ok;
    }
    if (!walk::clearOrdinaryError()) return false;

    // A failed listing keeps its exception pending: the value would
    // otherwise vanish from a text returned as a success.
    PyObject* names = PyObject_Dir(value);
    if (names == nullptr) return false;
    const bool ok = attributes(value, names);
    Py_DECREF(names);
    return ok;
}

// A failing iterator ends the walk after the items it gave, its exception
// pending.
template <class E>
bool Walker<E>::iterated(PyObject* iterator) {
    if (!e_.beginArray()) return false;
    for (;;) {
        PyObject* item = PyIter_Next(iterator);
        if (item == nullptr) break;
        const bool ok = e_.element() && value(item);
        Py_DECREF(item);
        if (!ok) return false;
    }
    if (PyErr_Occurred()) return false;
    return e_.endArray();
}

// Public, non-callable attributes in the order of PyObject_Dir. A name that
// cannot be converted to UTF-8 ends the walk with its exception pending; an
// attribute whose reading fails in an ordinary way is skipped.
template <class E>
bool Walker<E>::attributes(PyObject* value, PyObject* names) {
    if (!e_.beginObject()) return false;
    const Py_ssize_t count = PyList_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < count && i < PyList_GET_SIZE(names); ++i) {
        PyObject* const name = PyList_GET_ITEM(names, i);
        PyObject* const utf8 = PyUnicode_AsUTF8String(name);
        if (utf8 == nullptr) return false;
        if (PyBytes_AS_STRING(utf8)[0] == '_') {
            Py_DECREF(utf8);
            continue;
        }
        PyObject* const attribute = PyObject_GetAttr(value, name);
        if (attribute == nullptr) {
            Py_DECREF(utf8);
            if (!walk::clearOrdinaryError()) return false;
            continue;
        }
        if (PyCallable_Check(attribute)) {
            Py_DECREF(attribute);
            Py_DECREF(utf8);
            continue;
        }
        const bool ok = e_.key(walk::nameView(utf8)) && this->value(attribute);
        Py_DECREF(attribute);
        Py_DECREF(utf8);
        if (!ok) return false;
    }
    return e_.endObject();
}

// ------------------------------------------------------------------ Root

template <emit::Form form, bool indented>
EncodeOutcome encodeValue(const EncodeRequest& request) {
    Walker<emit::Emitter<form, indented>> walker(request);
    auto& emitter = walker.emitter();
    const bool done = emitter.element() && walker.value(request.root) && emitter.finish();
    return EncodeOutcome{done, emitter.message(), emitter.facts()};
}

#define KELVO_ENCODE_WITH(form, indented)                                       \
    template class Walker<emit::Emitter<form, indented>>;                       \
    template EncodeOutcome encodeValue<form, indented>(const EncodeRequest&);
KELVO_ENCODE_WITH(emit::Form::ascii, false)
KELVO_ENCODE_WITH(emit::Form::ascii, true)
KELVO_ENCODE_WITH(emit::Form::units, false)
KELVO_ENCODE_WITH(emit::Form::units, true)
#undef KELVO_ENCODE_WITH
