// libFuzzer target: the emitter driven directly by call sequences that keep
// its rules, in each of its three forms, against the plain reference writer.
//
// Header (six bytes): the layout (indent), the options' escapes,
// exactFloats, maxDepth, doublePrecision, the caller's area, a failing
// allocation and a size hint, the program's shape, the forms.
// The rest drives tests/fuzz/emitter_programs.h: values of every kind,
// containers closed with and without values, chains of nesting past the
// limit, texts of every kind of unit (UTF-8, Latin-1, UCS-2, UCS-4), short
// and long (past the 65536-unit pieces), now and then bad.
//
// Checks, per form: the calls stop where the reference's stop, with its
// message and its refusal of a text; the text is the reference's, also the
// text a failed call leaves (but in the units form, whose failed text has
// no runs); in the units form the text joined from its runs, to UTF-8 and
// to units of every width that holds it; the facts the module makes its
// str from; the NUL after a finished text; every block released. With an
// allocation made to fail: the growth's message, the calls stopped no later
// than the reference's, the text so far the start of the reference's; or,
// when the refused block was the size hint's, all as in the reference.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "emitter.h"
#include "emitter_programs.h"
#include "reference_writer.h"

namespace {

#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #cond); \
            __builtin_trap();                                                  \
        }                                                                      \
    } while (0)

using emit::Form;
using reference::Program;
using reference::Text;

// Choices from the input: a byte below 0x80 is a small choice by itself,
// any other starts a 31-bit one of four bytes; 0 once the input is spent.
class ByteSource {
public:
    ByteSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t next() {
        const std::uint32_t first = byte();
        if (first < 0x80) return first;
        std::uint32_t v = first & 0x7f;
        for (int i = 0; i < 3; ++i) v = v << 8 | byte();
        return v;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Blocks of the text and of the runs, counted; the Nth allocation fails.
struct Allocations {
    std::unordered_set<void*> live;
    int calls = 0;
    int failAt = 0;
    bool failed = false;
};
Allocations* allocations = nullptr;

bool refuse() {
    ++allocations->calls;
    if (allocations->calls == allocations->failAt) {
        allocations->failed = true;
        return true;
    }
    return false;
}
void* allocBlock(std::size_t size) {
    CHECK(size > 0);
    if (refuse()) return nullptr;
    void* p = std::malloc(size);
    allocations->live.insert(p);
    return p;
}
void* reallocBlock(void* block, std::size_t size) {
    CHECK(allocations->live.count(block) == 1);
    if (refuse()) return nullptr;
    void* p = std::realloc(block, size);
    allocations->live.erase(block);
    allocations->live.insert(p);
    return p;
}
void freeBlock(void* block) {
    CHECK(allocations->live.count(block) == 1);
    allocations->live.erase(block);
    std::free(block);
}

struct Options {
    emit::Settings settings;
    std::size_t area = 0;
    std::uint64_t hint = 0;
    int failAt = 0;
};

template <Form form, bool indented>
struct Live {
    emit::Emitter<form, indented> e;
    Live(const emit::Settings& s, emit::Output& o, emit::WideRuns* r) : e(s, o, r) {}
    bool element() { return e.element(); }
    bool key(const Text& t) { return e.key(t.view()); }
    bool beginArray() { return e.beginArray(); }
    bool beginObject() { return e.beginObject(); }
    bool endArray() { return e.endArray(); }
    bool endObject() { return e.endObject(); }
    bool null() { return e.null(); }
    bool boolean(bool v) { return e.boolean(v); }
    bool integer(std::int64_t v) { return e.integer(v); }
    bool integer(std::uint64_t v) { return e.integer(v); }
    bool number(double v) { return e.number(v); }
    bool string(const Text& t) { return e.string(t.view()); }
    bool nothing() { return e.nothing(); }
    bool emptyArray() { return e.emptyArray(); }
    bool emptyObject() { return e.emptyObject(); }
    bool finish() { return e.finish(); }
};

template <typename Unit>
std::string utf8Of(const Unit* units, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) reference::appendUtf8(out, units[i]);
    return out;
}

// joinUnitsInPlace as the module calls it: the text at the start of a block,
// its units from `offset` bytes on in the same block; given back as UTF-8.
template <typename Unit>
std::string joinedInPlace(const char* text, std::size_t length, const emit::WideRuns& runs, std::size_t offset) {
    const std::size_t count = length - runs.extraBytes();
    const std::size_t size = offset + (length > count * sizeof(Unit) ? length : count * sizeof(Unit));
    char* block = static_cast<char*>(std::malloc(size + 1));
    std::memcpy(block, text, length);
    auto* scratch = static_cast<emit::WideRuns::Run*>(std::malloc((runs.count() + 1) * sizeof(emit::WideRuns::Run)));
    Unit* out = reinterpret_cast<Unit*>(block + offset);
    emit::joinUnitsInPlace(block, length, runs, out, scratch);
    std::string utf8 = utf8Of(out, count);
    std::free(scratch);
    std::free(block);
    return utf8;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

template <Form form, bool indented>
void check(const Program& program, const Options& o) {
    Allocations a;
    a.failAt = o.failAt;
    allocations = &a;
    const emit::Allocator allocator{allocBlock, reallocBlock, freeBlock};

    // The caller's area on the heap at its exact size.
    char* area = o.area ? static_cast<char*>(std::malloc(o.area)) : nullptr;
    emit::Output out;
    out.allocator = allocator;
    out.sizeHint = o.hint;
    out.begin = out.cursor = area;
    out.end = area + o.area;

    reference::Writer ref(form == Form::ascii, o.settings.indent, o.settings.escapeSlash, o.settings.escapeHtml,
                          o.settings.maxDepth, o.settings.doublePrecision, o.settings.exactFloats);
    bool refFinished = false;
    const std::size_t refDone = reference::play(program, ref, &refFinished);

    {
        emit::WideRuns runs(allocator);
        bool finished = false;
        std::size_t done;
        const char* message;
        bool refused;
        emit::TextFacts facts;
        {
            Live<form, indented> live(o.settings, out, &runs);
            done = reference::play(program, live, &finished);
            message = live.e.message();
            refused = live.e.refusedText();
            facts = live.e.facts();
            CHECK(live.e.failed() == (message != nullptr));
        }
        CHECK(out.begin <= out.cursor && out.cursor <= out.end);
        CHECK(finished == (message == nullptr));
        const std::string raw(out.begin, out.cursor);
        if (finished) CHECK(*out.cursor == '\0');
        if (form != Form::units) CHECK(runs.empty());

        // A failed growth stops the calls with its message; a refused block
        // for the size hint is not one (growth falls back to doubling), and
        // then all goes on as in the reference.
        const bool grewNot = message != nullptr && std::strcmp(message, emit::msgNoMemory) == 0;
        CHECK(!grewNot || a.failed);
        if (!grewNot) {
            CHECK(done == refDone && finished == refFinished);
            CHECK((message == nullptr) == (ref.message == nullptr));
            if (message) CHECK(std::strcmp(message, ref.message) == 0);
            CHECK(refused == ref.refused);
            if (form != Form::units) CHECK(raw == ref.text);
        } else {
            CHECK(!refused);
            CHECK(done <= refDone);
            if (form != Form::units) {
                // The start of the reference's text, but for the separator
                // of the last value written.
                const std::string separator = indented ? ",\n" : ",";
                std::string written = raw;
                if (ref.text.compare(0, written.size(), written) != 0 && endsWith(written, separator)) {
                    written.resize(written.size() - separator.size());
                }
                CHECK(ref.text.compare(0, written.size(), written) == 0);
            }
        }

        if (finished) {
            if constexpr (form == Form::ascii) {
                CHECK(facts.utf8 == ref.facts.highUtf8 && !facts.latin1);
                bool high = false;
                for (unsigned char c : raw) high |= c >= 0x80;
                CHECK(!high || facts.utf8);
            } else if constexpr (form == Form::units) {
                CHECK(!facts.utf8 && facts.latin1 == ref.facts.latin1);
                CHECK(runs.hasUtf8() == ref.facts.highUtf8 && runs.widest() == ref.facts.widest);
                const std::size_t length = raw.size();
                char* joined = static_cast<char*>(std::malloc(2 * length + 1));
                char* end = emit::joinUtf8(out.begin, length, runs, joined);
                CHECK(static_cast<std::size_t>(end - joined) <= 2 * length);
                CHECK(std::string(joined, end) == ref.text);
                std::free(joined);
                if (!runs.hasUtf8()) {
                    const std::size_t count = length - runs.extraBytes();
                    CHECK(joinedInPlace<std::uint32_t>(out.begin, length, runs, 16) == ref.text);
                    if (runs.widest() <= 2) CHECK(joinedInPlace<std::uint16_t>(out.begin, length, runs, 24) == ref.text);
                    if (runs.widest() == 0) CHECK(joinedInPlace<std::uint8_t>(out.begin, length, runs, 0) == ref.text);
                    auto* u32 = static_cast<std::uint32_t*>(std::malloc(4 * count + 4));
                    emit::joinUnits(out.begin, length, runs, u32);
                    CHECK(utf8Of(u32, count) == ref.text);
                    std::free(u32);
                    if (runs.widest() <= 2) {
                        auto* u16 = static_cast<std::uint16_t*>(std::malloc(2 * count + 2));
                        emit::joinUnits(out.begin, length, runs, u16);
                        CHECK(utf8Of(u16, count) == ref.text);
                        std::free(u16);
                    }
                    if (runs.widest() == 0) {
                        auto* u8 = static_cast<std::uint8_t*>(std::malloc(count + 1));
                        emit::joinUnits(out.begin, length, runs, u8);
                        CHECK(utf8Of(u8, count) == ref.text);
                        std::free(u8);
                    }
                }
            }
        }
    }
    // The runs' record is gone; the text's block is the caller's to free.
    if (out.owns) {
        CHECK(out.begin != area);
        freeBlock(out.begin);
    } else {
        CHECK(out.begin == area);
    }
    CHECK(a.live.empty());
    std::free(area);
    allocations = nullptr;
}

template <Form form>
void checkForm(const Program& program, const Options& o) {
    if (o.settings.indent > 0) {
        check<form, true>(program, o);
    } else {
        check<form, false>(program, o);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteSource source(data, size);
    Options o;
    static const int indents[16] = {0, 0, 0, 0, 1, 2, 2, 3, 4, 8, 15, 16, 17, 33, 300, -2};
    static const int depths[8] = {0, 1, 2, 3, 5, 1024, -1, 40};
    static const std::size_t areas[8] = {0, 1, 100, 159, 160, 1000, 4096, 65536};
    const std::uint8_t layout = source.byte();
    o.settings.indent = indents[layout & 15];
    o.settings.escapeSlash = layout & 16;
    o.settings.escapeHtml = layout & 32;
    o.settings.exactFloats = layout & 64;
    const std::uint8_t limits = source.byte();
    o.settings.maxDepth = depths[limits & 7];
    o.settings.doublePrecision = static_cast<int>(limits >> 3) - 8;  // -8..23: outside 0..15 too
    const std::uint8_t room = source.byte();
    o.area = areas[room & 7];
    o.hint = (room >> 3) == 0 ? 0 : std::uint64_t{1} << (10 + (room >> 3) % 12);
    const std::uint8_t failure = source.byte();
    o.failAt = failure >= 0xC0 ? (failure & 31) + 1 : 0;
    const std::uint8_t shapeByte = source.byte();
    const std::uint8_t forms = source.byte();

    reference::Generator<ByteSource>::Shape shape;
    shape.budget = 300 + 300 * (shapeByte & 7);
    shape.longTexts = 8 + 4 * (shapeByte >> 3 & 15);
    shape.badTexts = 8 + 8 * (shapeByte >> 7);
    shape.textUnits = 400000;
    reference::Generator<ByteSource> generator(source, shape);
    const Program program = generator.program();

    // Indented, a line holds depth times indent blanks: a thousand levels
    // deep that is gigabytes of text, which tests only the allocator.
    if (o.settings.indent > 0) {
        std::uint64_t blanks = 0, depth = 0;
        for (const reference::Call& c : program.calls) {
            if (c.op == reference::Op::beginArray || c.op == reference::Op::beginObject) ++depth;
            if (c.op == reference::Op::endArray || c.op == reference::Op::endObject) --depth;
            blanks += depth * static_cast<std::uint64_t>(o.settings.indent);
        }
        if (blanks > (std::uint64_t{1} << 23)) return 0;
    }

    if ((forms & 7) == 0 || (forms & 1)) checkForm<Form::ascii>(program, o);
    if ((forms & 7) == 0 || (forms & 2)) checkForm<Form::utf8>(program, o);
    if ((forms & 7) == 0 || (forms & 4)) checkForm<Form::units>(program, o);
    return 0;
}
