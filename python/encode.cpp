// Encoding entry points: encode/dumps (pyEncode) and dump (pyDump), and the
// making of the result str from the emitter's text.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "arguments.h"
#include "emitter.h"
#include "encode_walk.h"
#include "escape.h"
#include "internals.h"
#include "module.h"
#include "numbers.h"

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
// the C library has learnt to keep on its heap, it is a fresh mapping on
// every call, each of its pages a fault. Indented and compact texts of one
// value differ in size several times over, so each keeps its own. Only a
// size: no object of any interpreter is kept.
std::atomic<std::size_t> lastTextLength[2] = {0, 0};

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

// ------------------------------------------------------------------ Blocks

// The emitter's own blocks are the character storage of new ASCII str
// objects (internals::strOfStorage), so that the text written into the last
// one becomes the result with no copy. A failed allocation leaves no
// exception of its own (the emitter reports it with its message) and keeps
// any that was pending.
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

// Each block has this many characters beyond the room it is asked for:
// enough for the larger header of a str of code units, so that the text of
// Latin-1 characters becomes one in the same block without growing it
// (internals::recastStr), which could mean a copy.
constexpr std::size_t blockTail = 32;

void* newTextBlock(std::size_t size) {
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX) - blockTail) return nullptr;
    PendingException keep;
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(size + blockTail), 127);
    return text != nullptr ? PyUnicode_DATA(text) : nullptr;
}

// On failure the block stays as it was, as realloc leaves it.
void* resizeTextBlock(void* block, std::size_t size) {
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX) - blockTail) return nullptr;
    PendingException keep;
    PyObject* text = internals::strOfStorage(block);
    if (PyUnicode_Resize(&text, static_cast<Py_ssize_t>(size + blockTail)) < 0) return nullptr;
    return PyUnicode_DATA(text);
}

void freeTextBlock(void* block) { Py_DECREF(internals::strOfStorage(block)); }

// The wide runs' record, from the interpreter's allocator like the rest.
void* newRunBlock(std::size_t size) { return PyMem_Malloc(size); }
void* resizeRunBlock(void* block, std::size_t size) { return PyMem_Realloc(block, size); }
void freeRunBlock(void* block) { PyMem_Free(block); }

// ------------------------------------------------------------------ Result

PyObject* asciiStr(const char* text, std::size_t length) {
    // The interpreter keeps every one-character str of Latin-1 made once:
    // the usual text of a small integer, at no allocation.
    if (length == 1) return PyUnicode_FromOrdinal(static_cast<unsigned char>(text[0]));
    PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
    if (result == nullptr) return nullptr;
    // A new str of ASCII is compact: its characters follow its header. The
    // usual scalar's few bytes go there without a call to memcpy.
    char* const data = reinterpret_cast<char*>(reinterpret_cast<PyASCIIObject*>(result) + 1);
    if (length <= 16) {
        escape::copyShort(data, reinterpret_cast<const unsigned char*>(text), length);
    } else {
        std::memcpy(data, text, length);
    }
    return result;
}

// The str of the units form's text with its runs: at the width of its
// widest character when every run is units, else (a UTF-8 run, from a text
// handed over as UTF-8) through the interpreter's decoder, which also
// reports such text when it is no UTF-8.
PyObject* strOfUnits(emit::Output& output, const emit::WideRuns& runs, bool latin1) {
    const char* text = output.begin;
    const auto length = static_cast<std::size_t>(output.cursor - output.begin);
    if (runs.hasUtf8()) {
        char* utf8 = static_cast<char*>(PyMem_Malloc(2 * length + 1));
        if (utf8 == nullptr) return PyErr_NoMemory();
        const char* end = emit::joinUtf8(text, length, runs, utf8);
        PyObject* result = PyUnicode_DecodeUTF8(utf8, end - utf8, nullptr);
        PyMem_Free(utf8);
        return result;
    }
    const unsigned width = runs.widest();
    const auto count = static_cast<Py_ssize_t>(length - runs.extraBytes());
    // A str's kind is the narrowest that holds its characters: every
    // character of a run is of a str of the run's width, which has one that
    // needs that width.
    const Py_UCS4 maxChar = width == 4 ? 0x10FFFF : width == 2 ? 0xFFFF : latin1 ? 0xFF : 0x7F;
    const int kind = width == 0 ? 1 : static_cast<int>(width);
    // The emitter's own block becomes the result when it holds the result's
    // width already (Latin-1, whose block keeps its size), or when the text
    // is long, where a second block would double the call's memory; a
    // shorter text of wider units is joined faster into a new block than
    // its block is grown (perhaps by a copy) and filled from the end. Not
    // either when the runs are so many that listing them backwards would
    // cost more than the second block it spares.
    constexpr std::size_t inPlaceLength = std::size_t(8) << 20;
    if (output.owns && (kind == 1 || length >= inPlaceLength) &&
        runs.count() * sizeof(emit::WideRuns::Run) <= length / 2) {
        emit::WideRuns::Run* scratch = nullptr;
        if (runs.count() != 0) {
            scratch = static_cast<emit::WideRuns::Run*>(PyMem_Malloc(runs.count() * sizeof *scratch));
            if (scratch == nullptr) return PyErr_NoMemory();
        }
        output.owns = false;  // the block is the result's now, whatever happens
        PyObject* result = internals::recastStr(internals::strOfStorage(output.begin), count, kind, maxChar,
                                                [&](const char* from, char* to) {
            if (kind == 4) {
                emit::joinUnitsInPlace(from, length, runs, reinterpret_cast<std::uint32_t*>(to), scratch);
            } else if (kind == 2) {
                emit::joinUnitsInPlace(from, length, runs, reinterpret_cast<std::uint16_t*>(to), scratch);
            } else {
                emit::joinUnitsInPlace(from, length, runs, reinterpret_cast<std::uint8_t*>(to), scratch);
            }
        });
        PyMem_Free(scratch);
        return result;
    }
    PyObject* result = PyUnicode_New(count, maxChar);
    if (result == nullptr) return nullptr;
    void* data = PyUnicode_DATA(result);
    if (width == 4) {
        emit::joinUnits(text, length, runs, static_cast<std::uint32_t*>(data));
    } else if (width == 2) {
        emit::joinUnits(text, length, runs, static_cast<std::uint16_t*>(data));
    } else {
        emit::joinUnits(text, length, runs, static_cast<std::uint8_t*>(data));
    }
    return result;
}

// The result str of a whole text: ASCII text in an own block is the
// result itself, cut to its length; any other text is copied or made into
// characters. The block is released unless it became the result.
PyObject* strOfText(emit::Output& output, const emit::TextFacts& facts, const emit::WideRuns& runs, bool units) {
    const char* text = output.begin;
    const auto length = static_cast<std::size_t>(output.cursor - output.begin);
    PyObject* result = nullptr;
    const bool ascii = units ? runs.empty() && !facts.latin1 : !facts.utf8 || isAscii(text, length);
    if (ascii && output.owns) {
        result = internals::strOfStorage(output.begin);
        const auto capacity = static_cast<std::size_t>(output.end - output.begin);
        if (capacity - length <= capacity / 16) {
            // Little to give back: the block keeps its size, so that the
            // next call's block of the same size (see lastTextLength) is one
            // the C library has seen freed, and serves from its heap. The
            // NUL is already at `length`.
            internals::shortenAsciiStr(result, static_cast<Py_ssize_t>(length));
        } else if (PyUnicode_Resize(&result, static_cast<Py_ssize_t>(length)) < 0) {
            // A failed cut releases the block, with its MemoryError.
            Py_CLEAR(result);
        }
        return result;
    }
    if (ascii) {
        result = asciiStr(text, length);
    } else if (units) {
        result = strOfUnits(output, runs, facts.latin1);
    } else {
        result = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), nullptr);
    }
    if (output.owns) freeTextBlock(output.begin);
    return result;
}

// ------------------------------------------------------------------ Run

struct EncodeOptions {
    emit::Settings settings;
    bool ensureAscii = true;
    bool sortKeys = false;
    EncodeHooks hooks{};
};

// Runs the walk over `root` and turns its outcome into a str, or null with
// an exception: a pending Python exception first, else the emitter's
// message as OverflowError. The emitter's heap block becomes the result or
// is released. The units form (ensure_ascii false) keeps a record of its
// runs; the ASCII form has none.
template <emit::Form form>
PyObject* runForm(PyObject* root, const EncodeOptions& options, emit::Output& output) {
    constexpr bool units = form == emit::Form::units;
    const bool indented = options.settings.indent > 0;
    emit::WideRuns runs({newRunBlock, resizeRunBlock, freeRunBlock});
    const EncodeRequest request{root, &options.settings, &output, units ? &runs : nullptr, options.hooks,
                                options.sortKeys};
    const EncodeOutcome outcome =
        indented ? encodeValue<form, true>(request) : encodeValue<form, false>(request);
    if (outcome.done && !PyErr_Occurred()) {
        lastTextLength[indented].store(static_cast<std::size_t>(output.cursor - output.begin),
                                       std::memory_order_relaxed);
        return strOfText(output, outcome.facts, runs, units);
    }
    if (PyErr_Occurred()) {
        // The walk's exception wins over any message of the emitter.
    } else if (outcome.message != nullptr) {
        PyErr_Format(PyExc_OverflowError, "%s", outcome.message);
    } else {
        PyErr_SetString(PyExc_SystemError, noTextMessage);
    }
    if (output.owns) freeTextBlock(output.begin);
    return nullptr;
}

PyObject* runEncoder(PyObject* root, const EncodeOptions& options, char* buffer, std::size_t length) {
    const bool indented = options.settings.indent > 0;
    emit::Output output;
    output.allocator = {newTextBlock, resizeTextBlock, freeTextBlock};
    output.sizeHint = hintFor(lastTextLength[indented].load(std::memory_order_relaxed));
    if (buffer != nullptr) {
        output.begin = buffer;
        output.end = buffer + length;
    } else {
        output.begin = static_cast<char*>(newTextBlock(emit::firstBlockSize));
        if (output.begin == nullptr) return PyErr_NoMemory();
        output.owns = true;
        output.end = output.begin + emit::firstBlockSize;
    }
    output.cursor = output.begin;
    return options.ensureAscii ? runForm<emit::Form::ascii>(root, options, output)
                               : runForm<emit::Form::units>(root, options, output);
}

// Kept out of line so that the 64 KiB array occupies the stack only when
// this path is taken.
__attribute__((noinline)) PyObject* runEncoderOnStack(PyObject* root, const EncodeOptions& options) {
    char buffer[stackBufferSize];
    return runEncoder(root, options, buffer, sizeof buffer);
}

// Stores the truth of `option` (when given) in `field`; -1 when the test
// raised, so that no value is encoded with that exception pending.
int applyFlag(PyObject* option, bool* field) {
    if (option == nullptr) return 0;
    // The usual flags without the call.
    int truth = option == Py_True ? 1 : option == Py_False ? 0 : PyObject_IsTrue(option);
    if (truth < 0) return -1;
    *field = truth != 0;
    return 0;
}

const char* const encodeKeywordList[] = {"obj",       "ensure_ascii", "double_precision", "encode_html_chars",
                                         "escape_forward_slashes", "sort_keys", "indent", "exact_floats",
                                         nullptr};

// obj and six options by position or by name, exact_floats by name only.
// dump takes its value and file by position alone and then judges its
// keywords as this list would with the value in obj's place.
constexpr Parameters encodeParametersOf(const char* function, const char* objectFormat) {
    return withSlots(Parameters{function,
                      objectFormat,
                      encodeKeywordList,
                      8,
                      1,
                      7,
                      {ArgumentName::obj, ArgumentName::ensureAscii, ArgumentName::doublePrecision,
                       ArgumentName::encodeHtmlChars, ArgumentName::escapeForwardSlashes, ArgumentName::sortKeys,
                       ArgumentName::indent, ArgumentName::exactFloats},
                      {Conversion::object, Conversion::object, Conversion::int32, Conversion::object,
                       Conversion::object, Conversion::object, Conversion::int32, Conversion::object},
                      {}});
}

constexpr Parameters encodeParameters = encodeParametersOf("encode", "O|OOOOOO$O:encode");
constexpr Parameters dumpsParameters = encodeParametersOf("dumps", "O|OOOOOO$O:dumps");
constexpr Parameters dumpParameters = encodeParametersOf("dump", "O|OOOOOO$O:dump");

enum EncodeParameter { rootValue, ensureAsciiOption, doublePrecisionOption, encodeHtmlCharsOption,
                       escapeForwardSlashesOption, sortKeysOption, indentOption, exactFloatsOption };

// The usual small call's value at the root, written at once with the
// emitter's own pieces (the same text it writes, as the tests hold the two
// to) and no walk: an exact scalar or empty container, or an exact dict,
// list or tuple of at most flatMost such members (a dict's keys plain ASCII
// str), compact and in the dict's order. Null, with no exception, for any
// other root or one that needs the general path: a text with escapes or
// beyond ASCII, an int beyond 64 bits, NaN or infinity, members indented or
// sorted. Nothing here runs Python code.
[[gnu::noinline]] PyObject* quickText(PyObject* root, const EncodeOptions& options);

constexpr Py_ssize_t flatMost = 16;
// Characters of the longest str written here, and the most bytes that
// writeScalar stores for one value.
constexpr std::size_t shortText = 64;
constexpr std::size_t scalarRoom = shortText + 2 + escape::blockSlack;

// Whether the root may be one that quickText writes: anything but a dict or
// list of more than flatMost members, so that those pay for no more than
// this test.
inline bool maybeQuick(PyObject* root) {
    PyTypeObject* const type = Py_TYPE(root);
    if (type == &PyDict_Type) return PyDict_GET_SIZE(root) <= flatMost;
    if (type == &PyList_Type) return PyList_GET_SIZE(root) <= flatMost;
    return true;
}

inline char* putLiteral(char* out, const char* text, std::size_t length) {
    std::memcpy(out, text, length);
    return out + length;
}

// Whether a str is one that copyCleanStr may take: compact ASCII of at
// most shortText characters.
inline bool shortAsciiStr(PyObject* text) {
    return PyUnicode_IS_COMPACT_ASCII(text) && PyUnicode_GET_LENGTH(text) <= static_cast<Py_ssize_t>(shortText);
}

// A str that shortAsciiStr takes, in quotes at out (which has room for
// them): their end, or null when a character needs an escape. The caller
// has ruled out the slash and HTML escapes.
[[gnu::always_inline]] inline char* copyCleanStr(char* out, PyObject* text) {
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    // Its characters follow its header.
    const auto* from = reinterpret_cast<const unsigned char*>(reinterpret_cast<PyASCIIObject*>(text) + 1);
    const escape::Set set = escape::setFor(false, false);
    if (!escape::copyIfClean<true, false>(out + 1, from, length, set)) return nullptr;
    out[0] = '"';
    out[length + 1] = '"';
    return out + length + 2;
}

// Any str, in quotes at out when both functions above take it; else null.
[[gnu::always_inline]] inline char* writeCleanStr(char* out, PyObject* text) {
    return shortAsciiStr(text) ? copyCleanStr(out, text) : nullptr;
}

// Writes the text of an exact scalar or empty container, of type `type`,
// at out, which has scalarRoom bytes: its end, or null for any other value.
[[gnu::always_inline]] inline char* writeScalar(char* out, PyObject* value, PyTypeObject* type,
                                                const EncodeOptions& options) {
    if (type == &PyLong_Type) {
        std::int64_t number;
        if (!internals::compactInteger(value, number)) return nullptr;
        return numbers::writeSigned(out, number);
    }
    if (type == &PyUnicode_Type) {
        if (options.settings.escapeSlash || options.settings.escapeHtml) return nullptr;
        return writeCleanStr(out, value);
    }
    if (type == &PyFloat_Type) {
        const double number = PyFloat_AS_DOUBLE(value);
        if (!std::isfinite(number)) return nullptr;
        if (options.settings.exactFloats) return exact::writeExactDouble(out, number);
        if (!numbers::fixedForm(number)) return nullptr;
        const std::int32_t precision = options.settings.doublePrecision;
        return numbers::writeFixedDouble(out, number, static_cast<std::uint32_t>(precision) > 15 ? 15 : precision);
    }
    if (value == Py_None) return putLiteral(out, "null", 4);
    if (value == Py_True) return putLiteral(out, "true", 4);
    if (value == Py_False) return putLiteral(out, "false", 5);
    if ((type == &PyList_Type && PyList_GET_SIZE(value) == 0) || (type == &PyDict_Type && PyDict_GET_SIZE(value) == 0) ||
        (type == &PyTuple_Type && PyTuple_GET_SIZE(value) == 0)) {
        const bool object = type == &PyDict_Type;
        return options.settings.indent > 0 ? putLiteral(out, object ? "{\n\n}" : "[\n\n]", 4)
                                           : putLiteral(out, object ? "{}" : "[]", 2);
    }
    return nullptr;
}

// The members of a dict, list or tuple with at least one, as quickText
// takes them. Its text stays within one small block: a member stops the
// writing (null) when the block could not hold the most it may write.
[[gnu::noinline]] PyObject* flatText(PyObject* root, PyTypeObject* type, const EncodeOptions& options) {
    constexpr std::size_t flatRoom = 2048;
    constexpr std::size_t memberRoom = 1 + shortText + 2 + scalarRoom + 1;  // "key": value,
    if (options.settings.indent > 0) return nullptr;
    char text[flatRoom];
    char* out = text;
    if (type == &PyDict_Type) {
        // A key is a str, and its escapes as the general path would choose them.
        if (options.sortKeys || options.settings.escapeSlash || options.settings.escapeHtml) return nullptr;
        *out++ = '{';
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(root, &position, &key, &value)) {
            if (static_cast<std::size_t>(text + flatRoom - out) < memberRoom) return nullptr;
            if (Py_TYPE(key) != &PyUnicode_Type) return nullptr;
            out = writeCleanStr(out, key);
            if (out == nullptr) return nullptr;
            *out++ = ':';
            out = writeScalar(out, value, Py_TYPE(value), options);
            if (out == nullptr) return nullptr;
            *out++ = ',';
        }
        out[-1] = '}';
    } else {
        const bool list = type == &PyList_Type;
        const Py_ssize_t count = list ? PyList_GET_SIZE(root) : PyTuple_GET_SIZE(root);
        if (count > flatMost) return nullptr;
        PyObject* const* const items = list ? reinterpret_cast<PyListObject*>(root)->ob_item
                                            : reinterpret_cast<PyTupleObject*>(root)->ob_item;
        *out++ = '[';
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (static_cast<std::size_t>(text + flatRoom - out) < memberRoom) return nullptr;
            out = writeScalar(out, items[i], Py_TYPE(items[i]), options);
            if (out == nullptr) return nullptr;
            *out++ = ',';
        }
        out[-1] = ']';
    }
    return asciiStr(text, static_cast<std::size_t>(out - text));
}

// A str at the root: a short clean one is copied straight into its result,
// which is given up again for one with escapes.
PyObject* strText(PyObject* root, const EncodeOptions& options) {
    if (!shortAsciiStr(root) || options.settings.escapeSlash || options.settings.escapeHtml) return nullptr;
    PyObject* const result = PyUnicode_New(PyUnicode_GET_LENGTH(root) + 2, 127);
    if (result == nullptr) return nullptr;
    // A new str of ASCII is compact too: its characters follow its header.
    if (copyCleanStr(reinterpret_cast<char*>(reinterpret_cast<PyASCIIObject*>(result) + 1), root) == nullptr) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

PyObject* quickText(PyObject* root, const EncodeOptions& options) {
    PyTypeObject* const type = Py_TYPE(root);
    if (type == &PyUnicode_Type) return strText(root, options);
    if (type == &PyLong_Type || type == &PyFloat_Type) {
        char text[scalarRoom];
        char* const end = writeScalar(text, root, type, options);
        return end != nullptr ? asciiStr(text, static_cast<std::size_t>(end - text)) : nullptr;
    }
    const bool dict = type == &PyDict_Type;
    if (dict || type == &PyList_Type || type == &PyTuple_Type) {
        if ((dict ? PyDict_GET_SIZE(root) : Py_SIZE(root)) != 0) return flatText(root, type, options);
        return options.settings.indent > 0 ? asciiStr(dict ? "{\n\n}" : "[\n\n]", 4) : asciiStr(dict ? "{}" : "[]", 2);
    }
    if (root == Py_None) return asciiStr("null", 4);
    if (root == Py_True) return asciiStr("true", 4);
    if (root == Py_False) return asciiStr("false", 5);
    return nullptr;
}

// The options of a call of the value and one keyword that names an option
// with a plain value (True or False for a flag, an exact int of one digit
// for a number), set as the general case would set them; false, with
// nothing set, for any other keyword or value.
bool singleOption(PyObject* key, PyObject* value, EncodeOptions* options) {
    const KeywordText name(key);
    bool* flag = nullptr;
    int* number = nullptr;
    switch (name.length) {
        case 6:
            if (name.is("indent")) number = &options->settings.indent;
            break;
        case 9:
            if (name.is("sort_keys")) flag = &options->sortKeys;
            break;
        case 12:
            if (name.is("ensure_ascii")) {
                flag = &options->ensureAscii;
            } else if (name.is("exact_floats")) {
                flag = &options->settings.exactFloats;
            }
            break;
        case 16:
            if (name.is("double_precision")) number = &options->settings.doublePrecision;
            break;
        case 17:
            if (name.is("encode_html_chars")) flag = &options->settings.escapeHtml;
            break;
        case 22:
            if (name.is("escape_forward_slashes")) flag = &options->settings.escapeSlash;
            break;
        default:
            break;
    }
    if (flag != nullptr && (value == Py_True || value == Py_False)) {
        *flag = value == Py_True;
        return true;
    }
    return number != nullptr && plainInt32(value, number);
}

// Encodes `root` with `options` (their hooks still unset) by the walk: the
// str, or null with an exception.
PyObject* walkRoot(PyObject* module, PyObject* root, EncodeOptions& options) {
    if (Py_EnterRecursiveCall(recursionWhere)) return nullptr;
    PyObject* result = nullptr;
    ModuleState* const state = moduleState(module);
    options.hooks = EncodeHooks{state->decimalType, state->datetimeApi, stackFloorFor(state)};
    const std::size_t headroom = headroomAbove(options.hooks.stackFloor);
    if (headroom < minimumHeadroom) {
        PyErr_SetString(PyExc_RecursionError, stackExhaustedMessage);
    } else if (headroom >= stackBufferHeadroom) {
        result = runEncoderOnStack(root, options);
    } else {
        result = runEncoder(root, options, nullptr, 0);
    }
    Py_LeaveRecursiveCall();
    return result;
}

// Encodes `root` with `options` (their hooks still unset): the str, or
// null with an exception. A root that quickText writes runs no Python code
// and takes little stack, so it is done before the recursion count, which
// costs the small call a look-up of the thread state on 3.12 and later.
PyObject* encodeRoot(PyObject* module, PyObject* root, EncodeOptions& options) {
    if (maybeQuick(root)) {
        PyObject* const text = quickText(root, options);
        if (text != nullptr || PyErr_Occurred()) return text;
    }
    return walkRoot(module, root, options);
}

constexpr EncodeOptions defaultOptions{};

// The usual call, the value alone: every option at its default.
[[gnu::noinline]] PyObject* encodeAlone(PyObject* module, PyObject* root) {
    if (maybeQuick(root)) {
        PyObject* const text = quickText(root, defaultOptions);
        if (text != nullptr || PyErr_Occurred()) return text;
    }
    EncodeOptions options;
    return walkRoot(module, root, options);
}

// Parses any other call of encode, dumps or dump (whose value is the one
// positional value here) and encodes its value: the str, or null with an
// exception.
[[gnu::noinline]] PyObject* encodeParsed(const Parameters& parameters, PyObject* module,
                                         PyObject* const* positional, Py_ssize_t positionalCount,
                                         PyObject* kwnames, PyObject* const* keywordValues) {
    Arguments arguments;
    if (!parseArguments(parameters, module, positional, positionalCount, kwnames, keywordValues, &arguments)) {
        return nullptr;
    }
    EncodeOptions options;
    if (arguments.values[doublePrecisionOption] != nullptr) {
        options.settings.doublePrecision = arguments.integers[doublePrecisionOption];
    }
    if (arguments.values[indentOption] != nullptr) options.settings.indent = arguments.integers[indentOption];
    if (applyFlag(arguments.values[ensureAsciiOption], &options.ensureAscii) < 0 ||
        applyFlag(arguments.values[encodeHtmlCharsOption], &options.settings.escapeHtml) < 0 ||
        applyFlag(arguments.values[escapeForwardSlashesOption], &options.settings.escapeSlash) < 0 ||
        applyFlag(arguments.values[sortKeysOption], &options.sortKeys) < 0 ||
        applyFlag(arguments.values[exactFloatsOption], &options.settings.exactFloats) < 0) {
        return nullptr;
    }
    return encodeRoot(module, arguments.values[rootValue], options);
}

// A call of encode, dumps or dump: the str, or null with an exception. The
// usual calls, the value alone or with one keyword that singleOption takes,
// set up no more than their options.
PyObject* encodeCall(const Parameters& parameters, PyObject* module, PyObject* const* positional,
                     Py_ssize_t positionalCount, PyObject* kwnames, PyObject* const* keywordValues) {
    if (positionalCount == 1) {
        if (kwnames == nullptr) return encodeAlone(module, positional[0]);
        if (PyTuple_GET_SIZE(kwnames) == 1) {
            EncodeOptions options;
            if (singleOption(PyTuple_GET_ITEM(kwnames, 0), keywordValues[0], &options)) {
                return encodeRoot(module, positional[0], options);
            }
        }
    }
    return encodeParsed(parameters, module, positional, positionalCount, kwnames, keywordValues);
}

}  // namespace

PyObject* pyEncode(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return encodeCall(encodeParameters, module, args, nargs, kwnames, args + nargs);
}

PyObject* pyDumps(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return encodeCall(dumpsParameters, module, args, nargs, kwnames, args + nargs);
}

PyObject* pyDump(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* value = nullptr;  // borrowed
    PyObject* file = nullptr;   // borrowed
    PyObject* write = nullptr;
    PyObject* text = nullptr;
    PyObject* written = nullptr;
    PyObject* result = nullptr;

    if (!checkPositionalCount(dumpParameters.function, nargs, 2)) return nullptr;
    value = args[0];
    file = args[1];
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

    text = encodeCall(dumpParameters, module, &value, 1, kwnames, args + nargs);
    if (text == nullptr) goto cleanup;

    // One write of the complete text.
    written = PyObject_CallOneArg(write, text);
    if (written == nullptr) goto cleanup;
    result = Py_NewRef(Py_None);

cleanup:
    Py_XDECREF(write);
    Py_XDECREF(text);
    Py_XDECREF(written);
    return result;
}
