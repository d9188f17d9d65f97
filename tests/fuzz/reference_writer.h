// A plain reference of the emitter, shared by the engine tests and the
// emitter fuzz target: the same calls give the same text, built from string
// appends, the byte-at-a-time escapes of reference_escape.h and printf's
// digits. It follows the emitter's own text rules (every value followed by
// its separator, a closing bracket taking the last one back), so that the
// text left behind by a failed call can be compared too.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "reference_escape.h"
#include "text.h"

namespace reference {

inline constexpr const char* msgNoMemory = "Could not reserve memory block";
inline constexpr const char* msgMaxDepth = "Maximum recursion level reached";
inline constexpr const char* msgNoUtf8 = "utf-8 encoding error";
inline constexpr const char* msgInf = "Invalid Inf value when encoding double";
inline constexpr const char* msgNan = "Invalid Nan value when encoding double";

inline double tenTo(int p) {
    static const double powers[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    return powers[p];
}

// The fixed form: the whole part, and the rest scaled by 10^p rounded to
// the even neighbour at a tie (but a tie between 0 and 1 goes up), a carry
// into the whole part, printf's digits and the trailing zeros cut.
inline std::string fixedDouble(double number, int precision) {
    const double magnitude = std::fabs(number);
    std::uint64_t whole = static_cast<std::uint64_t>(magnitude);
    const double rest = magnitude - static_cast<double>(whole);
    std::string out = number < 0.0 ? "-" : "";
    if (precision == 0) {
        if (rest > 0.5 || (rest == 0.5 && (whole & 1) != 0)) ++whole;
        return out + std::to_string(whole);
    }
    const double scaled = rest * tenTo(precision);
    std::uint64_t fraction = static_cast<std::uint64_t>(scaled);
    const double remainder = scaled - static_cast<double>(fraction);
    if (remainder > 0.5 || (remainder == 0.5 && ((fraction & 1) != 0 || fraction == 0))) ++fraction;
    std::uint64_t limit = 1;
    for (int i = 0; i < precision; ++i) limit *= 10;
    if (fraction >= limit) {
        ++whole;
        fraction = 0;
    }
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*llu", precision, static_cast<unsigned long long>(fraction));
    std::string tail = digits;
    while (tail.size() > 1 && tail.back() == '0') tail.pop_back();
    return out + std::to_string(whole) + "." + tail;
}

// Appends the text of a double, or returns the message that refuses it.
// Above 1e16 the "%.15e" form (the C locale is assumed).
inline const char* appendDouble(std::string& out, double number, int precision) {
    if (std::isinf(number)) return msgInf;
    if (std::isnan(number)) return msgNan;
    if (std::fabs(number) > 1e16) {
        char text[64];
        std::snprintf(text, sizeof text, "%.15e", number);
        out += text;
        return nullptr;
    }
    out += fixedDouble(number, precision);
    return nullptr;
}

// The shortest text that reads back as the same double (the C++ library's
// digits), in repr's layout: fixed for a decimal exponent from -4 to 15,
// scientific with a signed exponent of two digits or more otherwise.
inline const char* appendShortest(std::string& out, double number) {
    if (std::isinf(number)) return msgInf;
    if (std::isnan(number)) return msgNan;
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    std::string text(buffer, r.ptr);
    if (text[0] == '-') {
        out += '-';
        text.erase(0, 1);
    }
    const std::size_t e = text.find('e');
    std::string digits = text.substr(0, e);
    if (digits.size() > 1) digits.erase(1, 1);  // the point
    const int exponent = std::atoi(text.c_str() + e + 1);
    if (exponent < -4 || exponent >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char tail[16];
        std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += tail;
    } else if (exponent < 0) {
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits + std::string(whole - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, whole) + "." + digits.substr(whole);
        }
    }
    return nullptr;
}

inline bool isSurrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

inline unsigned widthOf(TextUnits units) {
    return units == TextUnits::ucs4 ? 4 : units == TextUnits::ucs2 ? 2 : 1;
}

// A text as the emitter takes it: its units (bytes for UTF-8) and their
// storage at the kind's width, on the heap at its exact size so that a read
// past it shows under ASan.
struct Text {
    TextUnits units = TextUnits::utf8;
    std::vector<std::uint32_t> codes;
    std::vector<unsigned char> storage;

    TextView view() const { return TextView{storage.data(), codes.size(), units}; }
};

inline Text makeText(TextUnits units, std::vector<std::uint32_t> codes) {
    Text t;
    t.units = units;
    t.codes = std::move(codes);
    const unsigned width = widthOf(units);
    // An empty text still has an address.
    t.storage.assign(t.codes.empty() ? 1 : t.codes.size() * width, 0);
    for (std::size_t i = 0; i < t.codes.size(); ++i) {
        const std::uint32_t c = t.codes[i];
        if (width == 1) {
            t.storage[i] = static_cast<unsigned char>(c);
        } else if (width == 2) {
            const std::uint16_t u = static_cast<std::uint16_t>(c);
            std::memcpy(&t.storage[2 * i], &u, 2);
        } else {
            std::memcpy(&t.storage[4 * i], &c, 4);
        }
    }
    return t;
}

inline Text utf8Text(const std::string& bytes) {
    return makeText(TextUnits::utf8, std::vector<std::uint32_t>(bytes.begin(), bytes.end()));
}

inline Text unitsText(TextUnits units, const std::u32string& points) {
    return makeText(units, std::vector<std::uint32_t>(points.begin(), points.end()));
}

// Escapes a text, without quotes, as the emitter's form asks: ASCII
// escapes, or UTF-8 as it comes with code units made UTF-8. Null on
// success; else the message, with `out` holding the text written before the
// failing character, and `refused` set for a surrogate.
inline const char* escapeText(std::string& out, const Text& t, bool ascii, bool html, bool slash, bool& refused) {
    std::string utf8;
    const char* message = nullptr;
    if (isBytes(t.units)) {
        utf8.assign(t.codes.begin(), t.codes.end());
    } else {
        for (std::uint32_t c : t.codes) {
            if (isSurrogate(c)) {
                refused = true;
                message = msgNoUtf8;
                break;
            }
            appendUtf8(utf8, c);
        }
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    if (ascii) {
        const char* bad = escapeAscii(bytes, utf8.size(), html, slash, out);
        return message ? message : bad;
    }
    out += escapeVerbatim(bytes, utf8.size(), html, slash);
    return message;
}

// What the emitter must report of the texts it met, when all went well.
struct Facts {
    bool highUtf8 = false;  // a UTF-8 text with a byte from 0x80 up
    bool latin1 = false;    // a Latin-1 text
    unsigned widest = 0;    // the widest non-empty text of two- or four-byte units
};

// The reference itself: the emitter's calls, the same rules for depth and
// layout, the text in `text`. In the units form the text is compared as
// UTF-8, so the reference writes that (ascii false).
class Writer {
public:
    Writer(bool ascii, int indent, bool slash, bool html, int maxDepth, int precision, bool exactFloats = false)
        : ascii_(ascii), slash_(slash), html_(html), exactFloats_(exactFloats), indent_(indent > 0 ? indent : 0),
          maxDepth_(maxDepth < 1 ? 1024 : maxDepth), precision_(precision < 0 || precision > 15 ? 15 : precision) {}

    std::string text;
    const char* message = nullptr;
    bool refused = false;
    Facts facts;

    bool failed() const { return message != nullptr; }
    int depth() const { return static_cast<int>(open_.size()); }

    bool fail(const char* m) {
        if (!message) message = m;
        return false;
    }

    bool finish() {
        if (message) return false;
        text.resize(text.size() - separatorLength());
        return true;
    }

    bool element() {
        if (depth() > maxDepth_) return fail(msgMaxDepth);
        lineStart();
        return true;
    }
    bool key(const Text& name) {
        if (depth() > maxDepth_) return fail(msgMaxDepth);
        lineStart();
        text += '"';
        if (!escape(name)) return false;
        text += "\":";
        return true;
    }
    bool beginArray() { return open('['); }
    bool beginObject() { return open('{'); }
    bool endArray() { return close(']'); }
    bool endObject() { return close('}'); }

    bool null() { return word("null"); }
    bool boolean(bool value) { return word(value ? "true" : "false"); }
    bool integer(std::int64_t value) { return word(std::to_string(value)); }
    bool integer(std::uint64_t value) { return word(std::to_string(value)); }
    bool number(double value) {
        const char* bad = exactFloats_ ? appendShortest(text, value) : appendDouble(text, value, precision_);
        if (bad) return fail(bad);
        return separate();
    }
    bool nothing() { return separate(); }
    bool emptyArray() { return empty('[', ']'); }
    bool emptyObject() { return empty('{', '}'); }
    bool string(const Text& value) {
        text += '"';
        if (!escape(value)) return false;
        text += '"';
        return separate();
    }

private:
    std::size_t separatorLength() const { return indent_ ? 2 : 1; }
    std::string spaces(std::size_t levels) const { return std::string(levels * indent_, ' '); }

    void lineStart() {
        if (indent_) text += spaces(open_.size());
    }

    bool separate() {
        text += indent_ ? ",\n" : ",";
        if (!open_.empty()) open_.back() = true;
        return true;
    }
    bool word(const std::string& w) {
        text += w;
        return separate();
    }
    bool open(char bracket) {
        text += bracket;
        if (indent_) text += '\n';
        open_.push_back(false);
        return true;
    }
    bool close(char bracket) {
        const bool hadValues = open_.back();
        open_.pop_back();
        if (hadValues) text.resize(text.size() - separatorLength());
        if (indent_) text += "\n" + spaces(open_.size());
        text += bracket;
        return separate();
    }
    bool empty(char opening, char closing) {
        text += opening;
        if (indent_) text += "\n\n" + spaces(open_.size());
        text += closing;
        return separate();
    }
    bool escape(const Text& t) {
        const char* bad = escapeText(text, t, ascii_, html_, slash_, refused);
        if (bad) return fail(bad);
        if (isBytes(t.units)) {
            for (std::uint32_t c : t.codes) facts.highUtf8 |= c >= 0x80;
        } else if (t.units == TextUnits::latin1) {
            facts.latin1 = true;
        } else if (!t.codes.empty() && widthOf(t.units) > facts.widest) {
            facts.widest = widthOf(t.units);
        }
        return true;
    }

    const bool ascii_, slash_, html_, exactFloats_;
    const std::size_t indent_;
    const int maxDepth_;
    const int precision_;
    // Per open container, whether a value has been written in it.
    std::vector<bool> open_;
};

// ------------------------------------------------------------ Programs

// A sequence of emitter calls that keeps its rules: every value announced
// by element() or key(), containers closed in order. Texts are indices into
// the program's own table.
enum class Op : std::uint8_t {
    element,
    key,
    beginArray,
    endArray,
    beginObject,
    endObject,
    null,
    boolean,
    integer,
    uinteger,
    number,
    string,
    nothing,
    emptyArray,
    emptyObject,
};

struct Call {
    Op op;
    std::uint32_t text = 0;
    bool flag = false;
    std::int64_t integer = 0;
    std::uint64_t uinteger = 0;
    double number = 0.0;
};

struct Program {
    std::vector<Call> calls;
    std::vector<Text> texts;
};

// Plays the calls on `target` (the reference, or the emitter behind an
// adapter with the same members) up to the first that returns false.
// Returns how many returned true; all of them and finish() when the result
// is the program's length and `finished` is set.
template <class Target>
std::size_t play(const Program& program, Target& target, bool* finished = nullptr) {
    std::size_t done = 0;
    for (const Call& c : program.calls) {
        bool ok = false;
        switch (c.op) {
        case Op::element: ok = target.element(); break;
        case Op::key: ok = target.key(program.texts[c.text]); break;
        case Op::beginArray: ok = target.beginArray(); break;
        case Op::endArray: ok = target.endArray(); break;
        case Op::beginObject: ok = target.beginObject(); break;
        case Op::endObject: ok = target.endObject(); break;
        case Op::null: ok = target.null(); break;
        case Op::boolean: ok = target.boolean(c.flag); break;
        case Op::integer: ok = target.integer(c.integer); break;
        case Op::uinteger: ok = target.integer(c.uinteger); break;
        case Op::number: ok = target.number(c.number); break;
        case Op::string: ok = target.string(program.texts[c.text]); break;
        case Op::nothing: ok = target.nothing(); break;
        case Op::emptyArray: ok = target.emptyArray(); break;
        case Op::emptyObject: ok = target.emptyObject(); break;
        }
        if (!ok) break;
        ++done;
    }
    if (finished) *finished = done == program.calls.size() && target.finish();
    return done;
}

}  // namespace reference
