// libFuzzer target: decodeDocument on arbitrary bytes.
//
// The first input byte picks the mode, the rest is the document:
//   bit 0      preciseFloat
//   bits 1-2   0: nothing fails, 1: the n-th value callback returns null,
//              2: the n-th allocator call returns null, 3: both
//   bits 3-7   n (1..32) for the failing modes
// The builder counts live nodes and traps on a leak, a double release, a
// value handed on twice, a non-string key or a broken code point range; the
// allocator traps on a block leaked or freed twice. Plain ASCII strings are
// handed over straight from the text as the Python front has them; when
// nothing is made to fail, the document is decoded a second time with every
// string on the general path, and both outcomes must be the same; and when
// it is strict UTF-8 and not precise, its code points are decoded again as
// the units of a str of each width that holds them, which must give the
// same tree, message and error token (counted in code points).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "decoder.h"
#include "decoder_impl.h"
#include "../engine/fake_builder.h"

namespace {

#define CHECK(cond) \
    do {            \
        if (!(cond)) __builtin_trap(); \
    } while (0)

enum class Kind : std::uint8_t { String, True, False, Null, Object, Array, Int32, Int64, UInt64, Double };

struct Node {
    std::uint32_t magic;
    Kind kind;
    bool owned;  // handed to a container
    std::vector<Node*> children;  // objects: key, value, key, value ...
    std::vector<std::uint32_t> text;
};

constexpr std::uint32_t liveMagic = 0x4b564c4fu;

struct Builder {
    std::unordered_set<Node*> live;
    std::unordered_set<void*> blocks;
    int failValueAt = 0;   // 0: never
    int failAllocAt = 0;   // 0: never
    int valueCalls = 0;
    int allocCalls = 0;
    bool valueFailed = false;
    bool allocFailed = false;
};

Builder* current = nullptr;  // the allocator callbacks get no userData

Node* checkLive(Builder* b, JsonValue v) {
    Node* n = static_cast<Node*>(v);
    CHECK(n != nullptr);
    CHECK(b->live.count(n) == 1);
    CHECK(n->magic == liveMagic);
    return n;
}

JsonValue makeNode(void* userData, Kind kind) {
    Builder* b = static_cast<Builder*>(userData);
    ++b->valueCalls;
    if (b->failValueAt != 0 && b->valueCalls == b->failValueAt) {
        b->valueFailed = true;
        return nullptr;
    }
    Node* n = new Node{liveMagic, kind, false, {}, {}};
    b->live.insert(n);
    return n;
}

void destroy(Builder* b, Node* n) {
    checkLive(b, n);
    for (Node* c : n->children) destroy(b, c);
    n->magic = 0;
    b->live.erase(n);
    delete n;
}

// makeString (32-bit code points) and makeString16 (16-bit ones).
template <typename Point>
JsonValue makeString(void* userData, const Point* begin, const Point* end) {
    CHECK(begin != nullptr && end != nullptr && begin <= end);
    // Read the whole range so that ASan sees any read past the scratch array.
    std::vector<std::uint32_t> copy(begin, end);
    JsonValue v = makeNode(userData, Kind::String);
    if (v) static_cast<Node*>(v)->text = std::move(copy);
    return v;
}

JsonValue makeAsciiString(void* userData, const char* begin, std::size_t length) {
    CHECK(begin != nullptr);
    std::vector<std::uint32_t> copy;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned c = static_cast<unsigned char>(begin[i]);
        CHECK(c != 0 && c != '"' && c != '\\' && c < 0x80);
        copy.push_back(c);
    }
    JsonValue v = makeNode(userData, Kind::String);
    if (v) static_cast<Node*>(v)->text = std::move(copy);
    return v;
}

bool sameTree(const Node* a, const Node* b) {
    if (a->kind != b->kind || a->text != b->text || a->children.size() != b->children.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a->children.size(); ++i) {
        if (!sameTree(a->children[i], b->children[i])) return false;
    }
    return true;
}

void addObjectEntry(void* userData, JsonValue object, JsonValue key, JsonValue value) {
    Builder* b = static_cast<Builder*>(userData);
    Node* o = checkLive(b, object);
    Node* k = checkLive(b, key);
    Node* v = checkLive(b, value);
    CHECK(o->kind == Kind::Object && !o->owned);
    CHECK(k->kind == Kind::String && !k->owned);
    CHECK(!v->owned && v != o && k != v);
    k->owned = v->owned = true;
    o->children.push_back(k);
    o->children.push_back(v);
}

void appendArrayItem(void* userData, JsonValue array, JsonValue value) {
    Builder* b = static_cast<Builder*>(userData);
    Node* a = checkLive(b, array);
    Node* v = checkLive(b, value);
    CHECK(a->kind == Kind::Array && !a->owned);
    CHECK(!v->owned && v != a);
    v->owned = true;
    a->children.push_back(v);
}

JsonValue makeTrue(void* u) { return makeNode(u, Kind::True); }
JsonValue makeFalse(void* u) { return makeNode(u, Kind::False); }
JsonValue makeNull(void* u) { return makeNode(u, Kind::Null); }
JsonValue makeObject(void* u) { return makeNode(u, Kind::Object); }
JsonValue makeArray(void* u) { return makeNode(u, Kind::Array); }
JsonValue makeInt32(void* u, std::int32_t) { return makeNode(u, Kind::Int32); }
JsonValue makeInt64(void* u, std::int64_t) { return makeNode(u, Kind::Int64); }
JsonValue makeUInt64(void* u, std::uint64_t value) {
    // Only non-negative numbers above the signed range come here.
    CHECK(value >= (std::uint64_t{1} << 63));
    return makeNode(u, Kind::UInt64);
}
JsonValue makeDouble(void* u, double) { return makeNode(u, Kind::Double); }

void releaseValue(void* userData, JsonValue value) {
    Builder* b = static_cast<Builder*>(userData);
    Node* n = checkLive(b, value);
    CHECK(!n->owned);  // the engine gave it away already
    destroy(b, n);
}

bool allocFails() {
    ++current->allocCalls;
    if (current->failAllocAt != 0 && current->allocCalls == current->failAllocAt) {
        current->allocFailed = true;
        return true;
    }
    return false;
}

void* allocBlock(std::size_t size) {
    CHECK(size > 0);
    if (allocFails()) return nullptr;
    void* p = std::malloc(size);
    CHECK(p != nullptr);
    current->blocks.insert(p);
    return p;
}

void* reallocBlock(void* block, std::size_t size) {
    CHECK(current->blocks.count(block) == 1);
    if (allocFails()) return nullptr;
    void* p = std::realloc(block, size);
    CHECK(p != nullptr);
    current->blocks.erase(block);
    current->blocks.insert(p);
    return p;
}

void freeBlock(void* block) {
    CHECK(current->blocks.count(block) == 1);
    current->blocks.erase(block);
    std::free(block);
}

int treeDepth(const Node* n) {
    int deepest = 0;
    for (const Node* c : n->children) {
        int d = treeDepth(c);
        if (d > deepest) deepest = d;
    }
    return (n->kind == Kind::Array || n->kind == Kind::Object) ? deepest + 1 : deepest;
}

}  // namespace

// The outcome of `units` read as Text through the record's builder.
struct FormOutcome {
    Node* root;
    const char* message;
    std::size_t token;
};

template <class Text>
FormOutcome decodeForm(const JsonDecoder& record, const std::vector<std::uint32_t>& points) {
    using Unit = typename Text::Unit;
    Unit* units = static_cast<Unit*>(std::malloc((points.size() + 1) * sizeof(Unit)));
    for (std::size_t i = 0; i < points.size(); ++i) units[i] = static_cast<Unit>(points[i]);
    units[points.size()] = 0;
    RecordAdapter adapter(&record);
    DecodeSetup setup = {record.allocBlock, record.freeBlock, record.reallocBlock, nullptr, nullptr,
                         record.preciseFloat, 0};
    auto* root = static_cast<Node*>(decodeTextWith<Text>(adapter, &setup, units, points.size()));
    std::free(units);
    return {root, setup.errorMessage, setup.errorOffset};
}

// Each width that holds the code points must read them as the bytes were read.
void checkForms(const JsonDecoder& d, const std::string& bytes, Node* root) {
    std::vector<std::uint32_t> points;
    std::vector<std::size_t> offsets;
    if (d.preciseFloat || !strictUtf8(bytes, points, offsets)) return;
    // The bytes' error token, from the same engine over bytes.
    std::uint32_t widest = 0;
    for (std::uint32_t cp : points) widest = cp > widest ? cp : widest;
    RecordAdapter adapter(&d);
    DecodeSetup setup = {d.allocBlock, d.freeBlock, d.reallocBlock, nullptr, nullptr, d.preciseFloat, 0};
    Node* again = static_cast<Node*>(decodeDocumentWith(adapter, &setup, bytes.data(), bytes.size()));
    CHECK((again == nullptr) == (root == nullptr));
    if (again != nullptr) destroy(current, again);
    const std::size_t* token = std::find(offsets.data(), offsets.data() + offsets.size(), setup.errorOffset);
    if (setup.errorMessage != nullptr) CHECK(token != offsets.data() + offsets.size());
    auto compare = [&](FormOutcome form) {
        CHECK((form.root == nullptr) == (root == nullptr));
        CHECK((form.message == nullptr) == (setup.errorMessage == nullptr));
        if (form.message != nullptr) {
            CHECK(std::strcmp(form.message, setup.errorMessage) == 0);
            CHECK(form.token == static_cast<std::size_t>(token - offsets.data()));
        }
        if (form.root != nullptr) {
            CHECK(sameTree(root, form.root));
            destroy(current, form.root);
        }
    };
    if (widest < 0x100) compare(decodeForm<Latin1Text>(d, points));
    if (widest < 0x10000) compare(decodeForm<Ucs2Text>(d, points));
    compare(decodeForm<Ucs4Text>(d, points));
    CHECK(current->blocks.empty());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const std::size_t length = size - 1;
    // The engine reads the NUL after the text; the buffer ends right there
    // so that any read beyond it is an overflow.
    char* text = static_cast<char*>(std::malloc(length + 1));
    std::memcpy(text, data + 1, length);
    text[length] = '\0';

    Builder b;
    current = &b;
    const int n = (mode >> 3) + 1;
    if (mode & 2) b.failValueAt = n;
    if (mode & 4) b.failAllocAt = n;

    JsonDecoder d{};
    d.makeString = makeString<std::uint32_t>;
    d.makeAsciiString = makeAsciiString;
    d.makeString16 = makeString<std::uint16_t>;
    d.addObjectEntry = addObjectEntry;
    d.appendArrayItem = appendArrayItem;
    d.makeTrue = makeTrue;
    d.makeFalse = makeFalse;
    d.makeNull = makeNull;
    d.makeObject = makeObject;
    d.makeArray = makeArray;
    d.makeInt32 = makeInt32;
    d.makeInt64 = makeInt64;
    d.makeUInt64 = makeUInt64;
    d.makeDouble = makeDouble;
    d.releaseValue = releaseValue;
    d.allocBlock = allocBlock;
    d.freeBlock = freeBlock;
    d.reallocBlock = reallocBlock;
    d.preciseFloat = mode & 1;
    d.userData = &b;
    // Stale outputs must be reset by the engine.
    d.errorMessage = "stale";
    d.errorPosition = text + length;

    JsonValue root = decodeDocument(&d, text, length);

    if ((mode & 6) == 0) {
        Builder general;
        current = &general;
        JsonDecoder g = d;
        g.makeAsciiString = nullptr;
        g.makeString16 = nullptr;
        g.userData = &general;
        JsonValue other = decodeDocument(&g, text, length);
        CHECK(general.blocks.empty());
        CHECK((other == nullptr) == (root == nullptr));
        CHECK((g.errorMessage == nullptr) == (d.errorMessage == nullptr));
        if (d.errorMessage != nullptr) {
            CHECK(std::strcmp(g.errorMessage, d.errorMessage) == 0);
            CHECK(g.errorPosition == d.errorPosition);
        }
        if (other != nullptr) {
            CHECK(sameTree(static_cast<Node*>(root), static_cast<Node*>(other)));
            destroy(&general, static_cast<Node*>(other));
        }
        CHECK(general.live.empty());
        current = &b;
        checkForms(d, std::string(text, length), static_cast<Node*>(root));
    }

    // The scratch block is released on every outcome.
    CHECK(b.blocks.empty());
    if (root != nullptr) {
        CHECK(d.errorMessage == nullptr && !b.valueFailed && !b.allocFailed);
        Node* r = checkLive(&b, root);
        CHECK(!r->owned);
        CHECK(treeDepth(r) <= 1024);
        destroy(&b, r);
    } else {
        // Null without a message only when a value callback failed.
        CHECK(d.errorMessage != nullptr || b.valueFailed);
        if (d.errorMessage != nullptr) {
            CHECK(std::strlen(d.errorMessage) > 0);
            CHECK(d.errorPosition >= text - 1 && d.errorPosition <= text + length);
        }
        // A failed callback ends the document quietly; a failed scratch
        // allocation is reported.
        if (b.valueFailed) CHECK(d.errorMessage == nullptr);
        if (b.allocFailed && !b.valueFailed)
            CHECK(std::strcmp(d.errorMessage, "Could not reserve memory block") == 0);
    }
    // Everything the builder made was handed to the root or released.
    CHECK(b.live.empty());
    current = nullptr;
    std::free(text);
    return 0;
}
