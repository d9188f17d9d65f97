// Programs of emitter calls drawn from a source of choices (a fuzzer's
// bytes, or a seeded random engine): values of every kind, containers
// closed with and without values, chains of nesting past the default
// limit, and texts of every kind of unit, short, long (past the escapers'
// pieces of 65536 units) and now and then bad (bytes that are no UTF-8,
// surrogate units). Shared by the engine tests and the emitter fuzz target.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "reference_writer.h"

namespace reference {

// `Source` has `std::uint32_t next()`; a source that has run dry gives 0,
// which picks the smallest choice everywhere, so a program always ends.
template <class Source>
class Generator {
public:
    struct Shape {
        std::size_t budget = 4000;        // calls, beyond which containers get no more values
        unsigned longTexts = 16;          // one text in this many is long
        unsigned badTexts = 48;           // one text in this many may hold a bad unit or byte
        unsigned deepestChain = 1100;     // levels of the longest chain
        std::size_t textUnits = 1 << 20;  // units of all texts, beyond which none is long
    };

    Generator(Source& source, const Shape& shape) : source_(source), shape_(shape) {}

    Program program() {
        program_ = Program{};
        units_ = 0;
        add(Op::element);
        value(0);
        return std::move(program_);
    }

private:
    unsigned pick(unsigned n) { return n <= 1 ? 0 : source_.next() % n; }
    std::uint64_t wide() {
        const std::uint64_t high = source_.next();
        return high << 32 | source_.next();
    }

    Call& add(Op op) {
        program_.calls.push_back(Call{op});
        return program_.calls.back();
    }

    bool full() const { return program_.calls.size() >= shape_.budget; }

    void value(int depth) {
        const unsigned kind = pick(16);
        switch (kind) {
        case 0: add(Op::null); return;
        case 1: add(Op::boolean).flag = pick(2) != 0; return;
        case 2: add(Op::integer).integer = signedNumber(); return;
        case 3: add(Op::uinteger).uinteger = wide() >> pick(64); return;
        case 4: add(Op::number).number = number(); return;
        case 5:
        case 6:
        case 15: add(Op::string).text = text(); return;
        case 7: add(Op::nothing); return;
        case 8: add(Op::emptyArray); return;
        case 9: add(Op::emptyObject); return;
        case 14:
            if (pick(4) == 0) return chain(depth);
            [[fallthrough]];
        default: {
            const bool object = kind >= 12;
            add(object ? Op::beginObject : Op::beginArray);
            const unsigned count = full() || depth > 40 ? 0 : pick(7);
            for (unsigned i = 0; i < count && !full(); ++i) {
                if (object) {
                    add(Op::key).text = text();
                } else {
                    add(Op::element);
                }
                value(depth + 1);
            }
            add(object ? Op::endObject : Op::endArray);
            return;
        }
        }
    }

    // Nesting of arrays and objects, each holding the next, around one
    // value, past the default limit now and then.
    void chain(int depth) {
        const unsigned levels = 1 + pick(shape_.deepestChain);
        std::vector<bool> objects;
        for (unsigned i = 0; i < levels; ++i) {
            const bool object = pick(4) == 0;
            objects.push_back(object);
            add(object ? Op::beginObject : Op::beginArray);
            if (object) {
                add(Op::key).text = shortKey();
            } else {
                add(Op::element);
            }
        }
        if (pick(2)) {
            value(depth + static_cast<int>(levels) + 100);  // no further containers below
        } else {
            add(Op::integer).integer = static_cast<std::int64_t>(levels);
        }
        for (unsigned i = levels; i-- > 0;) add(objects[i] ? Op::endObject : Op::endArray);
    }

    std::int64_t signedNumber() {
        const std::int64_t v = static_cast<std::int64_t>(wide());
        return v >> pick(64);
    }

    double number() {
        switch (pick(8)) {
        case 0:
        case 1:
        case 2: {
            // Short decimals: the rounding ties and carries live there.
            const auto whole = static_cast<std::int32_t>(source_.next());
            return static_cast<double>(whole % 2000000) / tenTo(static_cast<int>(pick(9)));
        }
        case 3:
        case 4: {
            const std::uint64_t bits = wide();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        case 5: return std::pow(10.0, 16.0 + pick(290)) * (pick(2) ? 1.7 : -3.3);
        case 6: return std::ldexp(1.0 + pick(1000) / 1000.0, -static_cast<int>(pick(1070)));
        default: {
            static const double specials[] = {0.0, -0.0, 1e16, -1e16, 9999999999999998.0, 1.0000000000000002e16,
                                              0.5, 2.5, -1.5, 0.05, 0.995, 1.7976931348623157e308,
                                              5e-324, INFINITY, -INFINITY, NAN};
            // The refused ones rarely, so that most programs run through.
            const unsigned n = sizeof specials / sizeof specials[0];
            const unsigned i = pick(n);
            return i >= n - 3 && pick(4) != 0 ? 1.25 : specials[i];
        }
        }
    }

    std::uint32_t store(Text t) {
        program_.texts.push_back(std::move(t));
        return static_cast<std::uint32_t>(program_.texts.size() - 1);
    }

    std::uint32_t shortKey() {
        static const char* const keys[] = {"", "a", "id", "name", "k\"q", "caf\xc3\xa9", "a/b<c>"};
        return store(utf8Text(keys[pick(7)]));
    }

    // A code unit for a text of `units`; `bad` allows surrogates (and, in
    // UTF-8, bytes that are no UTF-8).
    std::uint32_t unit(TextUnits units, bool bad) {
        static const std::uint32_t asciiSpecials[] = {0, 1, 8, 9, 10, 12, 13, 0x1f, '"', '\\', '/', '&', '<', '>', 0x7f};
        const unsigned c = pick(8);
        if (c <= 2) return 0x20 + pick(0x5f);
        if (c == 3) return asciiSpecials[pick(sizeof asciiSpecials / sizeof asciiSpecials[0])];
        switch (units) {
        case TextUnits::latin1: return c == 7 ? (pick(2) ? 0x80 : 0xff) : 0x80 + pick(0x80);
        case TextUnits::ucs2:
            if (c == 7) {
                static const std::uint32_t edges[] = {0x80, 0xff, 0x100, 0x7ff, 0x800, 0xd7ff, 0xe000, 0xffff};
                if (bad && pick(4) == 0) return 0xd800 + pick(0x800);
                return edges[pick(8)];
            }
            return c == 4 ? 0x80 + pick(0x80) : 0x100 + pick(0xd700);
        case TextUnits::ucs4:
            if (c == 7) {
                static const std::uint32_t edges[] = {0x80, 0xffff, 0x10000, 0x1f600, 0x10fffe, 0x10ffff};
                if (bad && pick(4) == 0) return 0xd800 + pick(0x800);
                return edges[pick(6)];
            }
            return c == 4 ? 0x80 + pick(0xd780) : 0x10000 + pick(0x100000);
        case TextUnits::ascii: return 0x20 + pick(0x5f);  // ASCII by its promise
        case TextUnits::utf8: break;
        }
        return 0;
    }

    // A UTF-8 sequence (or, when bad, now and then a byte that is none).
    void utf8Character(std::vector<std::uint32_t>& out, bool bad) {
        const unsigned c = pick(8);
        if (c <= 2) {
            out.push_back(0x20 + pick(0x5f));
            return;
        }
        if (c == 3 || (bad && c == 7 && pick(2))) {
            static const std::uint32_t odd[] = {0, 0x1f, '"', '\\', '/', '<', 0x80, 0xbf, 0xfe, 0xff,
                                                0xc0, 0xc3, 0xe2, 0xf0, 0xf8, 0xfd};
            // The last six start sequences that are cut, overlong or too long.
            const unsigned n = sizeof odd / sizeof odd[0];
            const unsigned i = pick(n);
            out.push_back(odd[bad || i < n - 6 ? i : i % 4]);
            return;
        }
        std::uint32_t cp;
        switch (c) {
        case 4: cp = 0x80 + pick(0x780); break;
        case 5: cp = 0x800 + pick(0xf800); break;  // encoded surrogates included: not refused
        case 6: cp = 0x10000 + pick(0x100000); break;
        default: cp = pick(2) ? 0xe9 : 0x1f600; break;
        }
        std::string bytes;
        if (cp >= 0xd800 && cp < 0xe000) {
            bytes = {static_cast<char>(0xe0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
                     static_cast<char>(0x80 | (cp & 0x3f))};
        } else {
            appendUtf8(bytes, cp);
        }
        for (unsigned char b : bytes) out.push_back(b);
    }

    std::uint32_t text() {
        const TextUnits units = static_cast<TextUnits>(pick(5));
        // Not the smallest choices, which a source run dry gives.
        const bool bad = pick(shape_.badTexts) == 1;
        const bool longText = pick(shape_.longTexts) == 1 && units_ < shape_.textUnits;
        const unsigned lengthClass = pick(8);
        std::size_t length = lengthClass < 5 ? pick(20) : lengthClass < 7 ? pick(70) : pick(400);
        if (longText) length = 1 + pick(40);  // the pattern, repeated below
        std::vector<std::uint32_t> codes;
        while (codes.size() < length) {
            if (units == TextUnits::utf8) {
                utf8Character(codes, bad);
            } else {
                codes.push_back(unit(units, bad));
            }
        }
        if (longText) {
            // Past one piece of 65536 units, at times past two.
            const std::size_t target = pick(8) == 1 ? 131000 + pick(2000) : 65000 + pick(8000);
            const std::vector<std::uint32_t> pattern = codes;
            codes.reserve(target + pattern.size());
            while (codes.size() < target) codes.insert(codes.end(), pattern.begin(), pattern.end());
        }
        units_ += codes.size();
        return store(makeText(units, std::move(codes)));
    }

    Source& source_;
    const Shape shape_;
    Program program_;
    std::size_t units_ = 0;
};

}  // namespace reference
