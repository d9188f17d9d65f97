// The emitter's rare paths, out of line: buffer growth, the record of wide
// runs and the scientific form of doubles.
//
// Sizes are computed with saturating 64-bit arithmetic: a size that cannot
// exist ends in a failed growth, never in a wrapped, too small block.

#include "emitter.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace emit {

namespace {

// Pointer differences must stay representable.
constexpr std::uint64_t maxCapacity = PTRDIFF_MAX;

// The text so far in a block of `capacity` bytes, or null with the buffer
// as it was.
char* resizeBlock(Output& out, std::uint64_t capacity, std::uint64_t used) {
    if (out.owns) return static_cast<char*>(out.allocator.realloc(out.begin, capacity));
    char* block = static_cast<char*>(out.allocator.alloc(capacity));
    if (block && used != 0) std::memcpy(block, out.begin, used);
    return block;
}

}  // namespace

// Doubles from the capacity (not from the bytes used) until capacity +
// needed fits, capped at maxCapacity, or goes to the size hint when that is
// larger and near enough (see sizeHint); a hint that cannot be had falls
// back to doubling. On failure the block in use stays recorded so that the
// caller can release it.
bool grow(Output& out, std::uint64_t needed) {
    const std::uint64_t capacity = static_cast<std::uint64_t>(out.end - out.begin);
    const std::uint64_t used = static_cast<std::uint64_t>(out.cursor - out.begin);
    if (capacity > maxCapacity || needed > maxCapacity - capacity) return false;
    const std::uint64_t target = capacity + needed;
    // An empty area cannot double; it starts from the first block size.
    std::uint64_t newCapacity = capacity != 0 ? capacity : firstBlockSize / 2;
    do {
        newCapacity = newCapacity > maxCapacity / 2 ? maxCapacity : newCapacity * 2;
    } while (newCapacity < target);

    char* block = nullptr;
    const std::uint64_t hint = out.sizeHint;
    if (hint > newCapacity && hint / 4 <= capacity && hint <= maxCapacity) {
        block = resizeBlock(out, hint, used);
        if (block) newCapacity = hint;
    }
    if (!block) block = resizeBlock(out, newCapacity, used);
    if (!block) return false;
    out.begin = block;
    out.cursor = block + used;
    out.end = block + newCapacity;
    out.owns = true;
    return true;
}

// Each run is two numbers of seven bits a byte: the bytes since the last
// run's end, and the count of units with the kind in its low two bits.
bool WideRuns::add(std::uint64_t offset, std::uint64_t count, Kind kind) {
    if (count == 0) return true;
    if (capacity_ - size_ < 20) {
        const std::size_t grown = capacity_ ? 2 * capacity_ : 256;
        void* block = bytes_ ? allocator_.realloc(bytes_, grown) : allocator_.alloc(grown);
        if (!block) return false;
        bytes_ = static_cast<std::uint8_t*>(block);
        capacity_ = grown;
    }
    auto put = [this](std::uint64_t v) {
        while (v >= 0x80) {
            bytes_[size_++] = static_cast<std::uint8_t>(v | 0x80);
            v >>= 7;
        }
        bytes_[size_++] = static_cast<std::uint8_t>(v);
    };
    ++count_;
    put(offset - lastEnd_);
    put(count << 2 | kind);
    const unsigned size = unitSize(kind);
    lastEnd_ = offset + count * size;
    extraBytes_ += count * (size - 1);
    if (kind == utf8) {
        hasUtf8_ = true;
    } else if (size > widest_) {
        widest_ = size;
    }
    return true;
}

namespace {

template <typename From, typename Unit>
Unit* widen(const unsigned char* p, std::uint64_t count, Unit* out) {
    for (std::uint64_t i = 0; i < count; ++i) {
        From unit;
        std::memcpy(&unit, p + i * sizeof(From), sizeof(From));
        out[i] = static_cast<Unit>(unit);
    }
    return out + count;
}

inline char* putUtf8(char* out, std::uint32_t c) {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

}  // namespace

// Plain loops, which the compiler vectorises.
template <typename Unit>
void joinUnits(const char* text, std::uint64_t length, const WideRuns& runs, Unit* out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::uint64_t at = 0;
    runs.forEach([&](const WideRuns::Run& run) {
        out = widen<std::uint8_t>(bytes + at, run.offset - at, out);
        if (run.kind == WideRuns::ucs2) {
            out = widen<std::uint16_t>(bytes + run.offset, run.count, out);
        } else {
            out = widen<std::uint32_t>(bytes + run.offset, run.count, out);
        }
        at = run.offset + run.count * WideRuns::unitSize(run.kind);
    });
    widen<std::uint8_t>(bytes + at, length - at, out);
}

template void joinUnits(const char*, std::uint64_t, const WideRuns&, std::uint8_t*);
template void joinUnits(const char*, std::uint64_t, const WideRuns&, std::uint16_t*);
template void joinUnits(const char*, std::uint64_t, const WideRuns&, std::uint32_t*);

namespace {

// `count` units of From at p as units of Unit ending at `end`, the last
// first: the units may overlap the text they come from, but never end
// before it.
template <typename From, typename Unit>
Unit* widenBackward(const unsigned char* p, std::uint64_t count, Unit* end) {
    Unit* const out = end - count;
    if constexpr (sizeof(From) == sizeof(Unit)) {
        std::memmove(out, p, count * sizeof(Unit));
    } else {
        // Sixteen units at a time, each group read whole before it is
        // written: a group's units never reach below the text it comes from,
        // which the compiler can widen in registers.
        std::uint64_t i = count;
        while (i >= 16) {
            i -= 16;
            From from[16];
            Unit to[16];
            std::memcpy(from, p + i * sizeof(From), sizeof from);
            for (int k = 0; k < 16; ++k) to[k] = from[k];
            std::memcpy(out + i, to, sizeof to);
        }
        while (i-- > 0) {
            From unit;
            std::memcpy(&unit, p + i * sizeof(From), sizeof(From));
            const Unit wide = static_cast<Unit>(unit);
            std::memcpy(out + i, &wide, sizeof(Unit));
        }
    }
    return out;
}

}  // namespace

template <typename Unit>
void joinUnitsInPlace(const char* text, std::uint64_t length, const WideRuns& runs, Unit* out,
                      WideRuns::Run* scratch) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t count = 0;
    runs.forEach([&](const WideRuns::Run& run) { scratch[count++] = run; });
    Unit* end = out + (length - runs.extraBytes());
    std::uint64_t at = length;  // the end of the text not yet moved
    for (std::size_t r = count; r-- > 0;) {
        const WideRuns::Run& run = scratch[r];
        const std::uint64_t runEnd = run.offset + run.count * WideRuns::unitSize(run.kind);
        end = widenBackward<std::uint8_t>(bytes + runEnd, at - runEnd, end);
        end = run.kind == WideRuns::ucs2 ? widenBackward<std::uint16_t>(bytes + run.offset, run.count, end)
                                         : widenBackward<std::uint32_t>(bytes + run.offset, run.count, end);
        at = run.offset;
    }
    widenBackward<std::uint8_t>(bytes, at, end);
}

template void joinUnitsInPlace(const char*, std::uint64_t, const WideRuns&, std::uint8_t*, WideRuns::Run*);
template void joinUnitsInPlace(const char*, std::uint64_t, const WideRuns&, std::uint16_t*, WideRuns::Run*);
template void joinUnitsInPlace(const char*, std::uint64_t, const WideRuns&, std::uint32_t*, WideRuns::Run*);

char* joinUtf8(const char* text, std::uint64_t length, const WideRuns& runs, char* out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::uint64_t at = 0;
    auto latin1 = [&](std::uint64_t end) {
        for (; at < end; ++at) out = putUtf8(out, bytes[at]);
    };
    runs.forEach([&](const WideRuns::Run& run) {
        latin1(run.offset);
        const unsigned char* p = bytes + run.offset;
        if (run.kind == WideRuns::utf8) {
            std::memcpy(out, p, run.count);
            out += run.count;
        } else if (run.kind == WideRuns::ucs2) {
            for (std::uint64_t i = 0; i < run.count; ++i) {
                std::uint16_t unit;
                std::memcpy(&unit, p + 2 * i, 2);
                out = putUtf8(out, unit);
            }
        } else {
            for (std::uint64_t i = 0; i < run.count; ++i) {
                std::uint32_t unit;
                std::memcpy(&unit, p + 4 * i, 4);
                out = putUtf8(out, unit);
            }
        }
        at = run.offset + run.count * WideRuns::unitSize(run.kind);
    });
    latin1(length);
    return out;
}

}  // namespace emit

// Above 1e16 the "%.15e" form, written with to_chars, which gives the same
// correctly rounded digits but never a locale's decimal comma. The longest,
// "-1.797693134862316e+308", is 23 bytes.
char* numbers::writeScientific(char* out, double number) {
    return std::to_chars(out, out + 32, number, std::chars_format::scientific, 15).ptr;
}
