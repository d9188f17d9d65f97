// libFuzzer target: the string escapers, the escapers of code units and
// writeDouble.
//
// Every input is escaped by both escapers under the four combinations of
// encodeHtmlChars and escapeForwardSlashes, into an area of exactly the
// room they ask for (ASan reports any byte past it), and compared with a
// plain reference of the escape table. Read as Latin-1, UCS-2 and UCS-4
// units it goes through the code-unit escapers of both modes (the text of
// its UTF-8) and, two- and four-byte, through the wide copies of the units
// form (a reference of units). The first eight bytes, taken as a double,
// and the input read as a decimal number are written by writeDouble at
// every precision 0..15 into an area of the 40 bytes the fixed form may
// store; the text must read back within the precision.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emitter.h"
#include "encoder.h"
#include "reference_escape.h"

namespace {

#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #cond); \
            __builtin_trap();                                                  \
        }                                                                      \
    } while (0)

// Value initialization leaves errorMessage null, which the success checks depend on, so each run
// needs a fresh record. The record only borrows area; the caller frees it.
JsonEncoder makeRecord(char* area, std::size_t size, bool html, bool slash) {
    JsonEncoder e{};
    e.encodeHtmlChars = html;
    e.escapeForwardSlashes = slash;
    e.bufferBegin = e.cursor = area;
    e.bufferEnd = area + size;
    return e;
}

void checkEscapers(const std::uint8_t* data, std::size_t size) {
    const char* begin = reinterpret_cast<const char*>(data);
    // A copy of exactly the range, so that a read of the byte at end shows.
    char* input = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    std::memcpy(input, begin, size);
    for (int options = 0; options < 4; ++options) {
        const bool html = options & 1, slash = options & 2;
        // The room the escapers ask for: six bytes per input byte and the
        // slack of their whole-block stores.
        const std::size_t room = 6 * size + escape::blockSlack;
        char* area = static_cast<char*>(std::malloc(room));

        JsonEncoder e = makeRecord(area, room, html, slash);
        CHECK(escapeVerbatim(&e, input, input + size) != 0);
        CHECK(e.errorMessage == nullptr);
        CHECK(e.cursor >= area && e.cursor <= area + 6 * size);
        const std::string wantVerbatim = reference::escapeVerbatim(data, size, html, slash);
        CHECK(static_cast<std::size_t>(e.cursor - area) == wantVerbatim.size());
        CHECK(std::memcmp(area, wantVerbatim.data(), wantVerbatim.size()) == 0);

        int marker = 0;
        e = makeRecord(area, room, html, slash);
        const int ok = escapeAscii(&marker, &e, input, input + size);
        CHECK(e.cursor >= area && e.cursor <= area + 6 * size);
        std::string wantAscii;
        const char* wantMessage = reference::escapeAscii(data, size, html, slash, wantAscii);
        if (wantMessage == nullptr) {
            CHECK(ok != 0 && e.errorMessage == nullptr);
        } else {
            CHECK(ok == 0);
            CHECK(e.errorMessage != nullptr && std::strcmp(e.errorMessage, wantMessage) == 0);
            CHECK(e.errorValue == &marker);
        }
        CHECK(static_cast<std::size_t>(e.cursor - area) == wantAscii.size());
        CHECK(std::memcmp(area, wantAscii.data(), wantAscii.size()) == 0);
        std::free(area);
    }
    std::free(input);
}

template <typename Unit, bool ascii, bool slash, bool html>
void checkUnits(const std::vector<Unit>& units) {
    const std::size_t n = units.size();
    // The text before the first surrogate, as UTF-8.
    std::string utf8;
    std::size_t valid = 0;
    while (valid < n && (units[valid] & 0xFFFFF800u) != 0xD800u) reference::appendUtf8(utf8, units[valid++]);

    const std::size_t room = escape::unitRoom<Unit, ascii> * n + escape::blockSlack;
    char* area = static_cast<char*>(std::malloc(room));
    Unit* input = static_cast<Unit*>(std::malloc(n == 0 ? 1 : n * sizeof(Unit)));
    if (n != 0) std::memcpy(input, units.data(), n * sizeof(Unit));
    const escape::Set set = escape::setFor(slash, html);
    char* cursor = area;
    const Unit* r = set.extras ? escape::escapeUnits<Unit, ascii, true>(set, input, input + n, cursor)
                               : escape::escapeUnits<Unit, ascii, false>(set, input, input + n, cursor);
    CHECK(r == (valid == n ? input + n : nullptr));
    CHECK(cursor >= area && cursor <= area + room);
    const std::string got(area, cursor);

    // The reference escape gets the room the escapers ask for, slack included.
    const std::size_t wantRoom = 6 * utf8.size() + escape::blockSlack;
    char* wantArea = static_cast<char*>(std::malloc(wantRoom));
    JsonEncoder w = makeRecord(wantArea, wantRoom, html, slash);
    int marker = 0;
    CHECK((ascii ? escapeAscii(&marker, &w, utf8.data(), utf8.data() + utf8.size())
                 : escapeVerbatim(&w, utf8.data(), utf8.data() + utf8.size())) != 0);
    CHECK(got == std::string(wantArea, w.cursor));
    std::free(wantArea);
    std::free(input);
    std::free(area);
}

// The units form's copy of two- and four-byte units: each unit from 0x80 up
// as itself, each below as its escape in units of the same width, up to a
// surrogate.
template <typename Unit, bool slash, bool html>
void checkWideCopy(const std::vector<Unit>& units) {
    const std::size_t n = units.size();
    std::string want;
    std::size_t valid = 0;
    for (; valid < n && (units[valid] & 0xFFFFF800u) != 0xD800u; ++valid) {
        const std::uint32_t u = units[valid];
        std::string bytes;
        if (u >= 0x80 || !reference::escapeLowByte(bytes, static_cast<std::uint8_t>(u), html, slash)) {
            want.append(reinterpret_cast<const char*>(&units[valid]), sizeof(Unit));
            continue;
        }
        for (unsigned char b : bytes) {
            const Unit unit = b;
            want.append(reinterpret_cast<const char*>(&unit), sizeof(Unit));
        }
    }
    const std::size_t room = 6 * sizeof(Unit) * n + escape::blockSlack;
    char* area = static_cast<char*>(std::malloc(room));
    Unit* input = static_cast<Unit*>(std::malloc(n == 0 ? 1 : n * sizeof(Unit)));
    if (n != 0) std::memcpy(input, units.data(), n * sizeof(Unit));
    const escape::Set set = escape::setFor(slash, html);
    char* cursor = area;
    const Unit* r = set.extras ? escape::copyWideUnits<Unit, true>(set, input, input + n, cursor)
                               : escape::copyWideUnits<Unit, false>(set, input, input + n, cursor);
    CHECK(r == (valid == n ? input + n : nullptr));
    CHECK(cursor >= area && cursor <= area + room);
    CHECK(std::string(area, cursor) == want);
    std::free(input);
    std::free(area);
}

template <typename Unit>
void checkUnitsOf(const std::uint8_t* data, std::size_t size, std::uint32_t limit) {
    std::vector<Unit> units(size / sizeof(Unit));
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t u = 0;
        std::memcpy(&u, data + i * sizeof(Unit), sizeof(Unit));
        units[i] = static_cast<Unit>(u % (limit + 1));
    }
    checkUnits<Unit, true, false, false>(units);
    checkUnits<Unit, false, false, false>(units);
    checkUnits<Unit, true, true, true>(units);
    checkUnits<Unit, false, true, true>(units);
    if constexpr (sizeof(Unit) > 1) {
        checkWideCopy<Unit, false, false>(units);
        checkWideCopy<Unit, true, true>(units);
        checkWideCopy<Unit, false, true>(units);
    }
}

// An empty range is refused, so checkDouble rejects "1." and ".5".
bool allDigits(const char* b, const char* e) {
    if (b == e) return false;
    for (; b != e; ++b)
        if (*b < '0' || *b > '9') return false;
    return true;
}

void checkDouble(double number) {
    constexpr std::size_t room = numbers::fixedDoubleRoom;
    for (int p = 0; p <= 15; ++p) {
        char* area = static_cast<char*>(std::malloc(room));
        JsonEncoder e = makeRecord(area, room, false, false);
        e.doublePrecision = p;
        int marker = 0;
        const int ok = writeDouble(&marker, &e, number);
        if (std::isinf(number) || std::isnan(number)) {
            CHECK(ok == 0 && e.cursor == area && e.errorValue == &marker);
            CHECK(std::strcmp(e.errorMessage, std::isinf(number) ? "Invalid Inf value when encoding double"
                                                                 : "Invalid Nan value when encoding double") == 0);
            std::free(area);
            continue;
        }
        CHECK(ok == 1 && e.errorMessage == nullptr);
        CHECK(e.cursor > area && e.cursor <= area + room);
        const std::string text(area, e.cursor);
        std::free(area);

        // Shape: [-]digits[.digits] or the "%.15e" form above 1e16.
        const char* b = text.c_str();
        const char* end = b + text.size();
        CHECK((*b == '-') == (number < 0.0));
        if (*b == '-') ++b;
        const double m = std::fabs(number);
        if (m > 1e16) {
            const char* mark = std::strchr(b, 'e');
            CHECK(mark != nullptr && mark - b == 17 && b[1] == '.' && allDigits(b + 2, mark));
            CHECK(mark[1] == '+' && allDigits(mark + 2, end) && end - (mark + 2) >= 2);
        } else {
            const char* dot = std::strchr(b, '.');
            if (p == 0) {
                CHECK(dot == nullptr && allDigits(b, end));
            } else {
                CHECK(dot != nullptr && allDigits(b, dot) && allDigits(dot + 1, end));
                const std::size_t fraction = end - (dot + 1);
                CHECK(fraction <= static_cast<std::size_t>(p));
                // Trailing zeros are removed, except the one of ".0".
                CHECK(fraction == 1 || end[-1] != '0');
            }
            CHECK(*b != '0' || b + 1 == end || b[1] == '.');
        }

        double back = std::strtod(text.c_str(), nullptr);
        // Known and reported: "%.15e" rounds the two largest doubles up to
        // 1.797693134862316e+308, past the double range; compare the digits.
        if (std::isinf(back) && m >= std::nextafter(DBL_MAX, 0.0)) back = std::copysign(DBL_MAX, number);
        const double tolerance = m > 1e16 ? m * 1e-15
                                          : 0.5 * std::pow(10.0, -p) * (1 + 1e-9) + 2 * m * DBL_EPSILON + 1e-300;
        CHECK(std::fabs(back - number) <= tolerance);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkEscapers(data, size);
    checkUnitsOf<std::uint8_t>(data, size, 0xFF);
    checkUnitsOf<std::uint16_t>(data, size, 0xFFFF);
    checkUnitsOf<std::uint32_t>(data, size, 0x10FFFF);
    if (size >= 8) {
        double number;
        std::memcpy(&number, data, 8);
        checkDouble(number);
    }
    // strtod needs the terminating NUL that the string copy adds. Text such as "1e999" or "nan"
    // reaches the refusal branch of checkDouble; input with no leading number is skipped.
    if (size > 0 && size < 64) {
        const std::string text(reinterpret_cast<const char*>(data), size);
        char* stop = nullptr;
        const double number = std::strtod(text.c_str(), &stop);
        if (stop != text.c_str()) checkDouble(number);
    }
    return 0;
}
