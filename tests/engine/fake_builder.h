// Test doubles for the decoder engine: a builder whose values are nodes of a
// counting arena, and an allocator that can fail on demand.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "decoder.h"

struct FakeNode {
    enum Kind { True, False, Null, Int32, Int64, UInt64, Double, String, Array, Object };
    Kind kind;
    std::int64_t signedValue = 0;
    std::uint64_t unsignedValue = 0;
    double doubleValue = 0.0;
    std::vector<std::uint32_t> codePoints;
    std::vector<FakeNode*> items;  // array elements; for objects key, value, key, value ...
    FakeNode* parent = nullptr;    // set once handed to a container
};

// Renders a node as a compact trace: true/false/null, i (int32), l (int64),
// u (uint64), d (double, shortest round trip, so equal text means equal bits
// apart from NaN payloads), strings in quotes with every code point outside
// printable ASCII (and the quote and backslash) as \u{HEX}.
inline std::string renderNode(const FakeNode* node) {
    char buf[64];
    switch (node->kind) {
    case FakeNode::True: return "true";
    case FakeNode::False: return "false";
    case FakeNode::Null: return "null";
    case FakeNode::Int32: return "i" + std::to_string(node->signedValue);
    case FakeNode::Int64: return "l" + std::to_string(node->signedValue);
    case FakeNode::UInt64: return "u" + std::to_string(node->unsignedValue);
    case FakeNode::Double: {
        auto result = std::to_chars(buf, buf + sizeof buf, node->doubleValue);
        return "d" + std::string(buf, result.ptr);
    }
    case FakeNode::String: {
        std::string out = "\"";
        for (std::uint32_t cp : node->codePoints) {
            if (cp >= 0x20 && cp < 0x7F && cp != '"' && cp != '\\') {
                out += static_cast<char>(cp);
            } else {
                std::snprintf(buf, sizeof buf, "\\u{%X}", static_cast<unsigned>(cp));
                out += buf;
            }
        }
        return out + "\"";
    }
    case FakeNode::Array: {
        std::string out = "[";
        for (std::size_t i = 0; i < node->items.size(); ++i) {
            if (i) out += ",";
            out += renderNode(node->items[i]);
        }
        return out + "]";
    }
    case FakeNode::Object: {
        std::string out = "{";
        for (std::size_t i = 0; i + 1 < node->items.size(); i += 2) {
            if (i) out += ",";
            out += renderNode(node->items[i]) + ":" + renderNode(node->items[i + 1]);
        }
        return out + "}";
    }
    }
    return "?";
}

// Every value is a node from the arena; `live` holds the nodes not yet freed.
// Misuse by the engine (handing on or releasing a null, a dead node or a node
// already owned by a container) is recorded in `faults` instead of crashing.
class FakeBuilder {
public:
    int failAt = 0;       // the failAt-th value callback returns null (1-based); 0: never
    int valueCalls = 0;   // value callbacks made so far
    std::set<FakeNode*> live;
    std::vector<std::string> faults;
    std::vector<std::string> released;      // rendering of each value given to releaseValue
    const std::uint32_t* lastStringBegin = nullptr;
    int asciiStrings = 0;  // strings handed over by makeAsciiString
    int strings16 = 0;     // strings handed over by makeString16

    FakeBuilder() = default;
    FakeBuilder(const FakeBuilder&) = delete;
    FakeBuilder& operator=(const FakeBuilder&) = delete;
    ~FakeBuilder() {
        for (FakeNode* node : live) delete node;
    }

    // `fastStrings` false leaves makeAsciiString and makeString16 null, so
    // that every string takes the engine's general path.
    JsonDecoder makeDecoder(bool precise, bool fastStrings = true);

    // Number of live nodes in the tree under `node` (node included).
    std::size_t treeSize(const FakeNode* node) const {
        std::size_t n = 1;
        for (const FakeNode* child : node->items) n += treeSize(child);
        return n;
    }

    FakeNode* checkedNode(JsonValue value, const char* what, bool mustBeFree) {
        auto* node = static_cast<FakeNode*>(value);
        if (node == nullptr) {
            faults.push_back(std::string(what) + ": null value");
            return nullptr;
        }
        if (live.count(node) == 0) {
            faults.push_back(std::string(what) + ": dead value");
            return nullptr;
        }
        if (mustBeFree && node->parent != nullptr) {
            faults.push_back(std::string(what) + ": value already owned by a container");
            return nullptr;
        }
        return node;
    }

private:
    FakeNode* make(FakeNode::Kind kind) {
        ++valueCalls;
        if (valueCalls == failAt) return nullptr;
        auto* node = new FakeNode{};
        node->kind = kind;
        live.insert(node);
        return node;
    }

    void destroy(FakeNode* node) {
        for (FakeNode* child : node->items) destroy(child);
        live.erase(node);
        delete node;
    }

    void adopt(FakeNode* parent, FakeNode* child) {
        child->parent = parent;
        parent->items.push_back(child);
    }

    static FakeBuilder* self(void* userData) { return static_cast<FakeBuilder*>(userData); }

    static JsonValue makeString(void* u, const std::uint32_t* begin, const std::uint32_t* end) {
        FakeBuilder* b = self(u);
        if (end < begin) b->faults.push_back("makeString: reversed range");
        FakeNode* node = b->make(FakeNode::String);
        b->lastStringBegin = begin;
        if (node != nullptr && end >= begin) node->codePoints.assign(begin, end);
        return node;
    }
    // The engine promises plain ASCII only: no NUL, quote, backslash or byte
    // from 0x80 up.
    static JsonValue makeAsciiString(void* u, const char* begin, std::size_t length) {
        FakeBuilder* b = self(u);
        ++b->asciiStrings;
        for (std::size_t i = 0; i < length; ++i) {
            unsigned c = static_cast<unsigned char>(begin[i]);
            if (c == 0 || c == '"' || c == '\\' || c >= 0x80) {
                b->faults.push_back("makeAsciiString: byte " + std::to_string(c));
            }
        }
        FakeNode* node = b->make(FakeNode::String);
        if (node != nullptr) {
            const unsigned char* bytes = reinterpret_cast<const unsigned char*>(begin);
            node->codePoints.assign(bytes, bytes + length);
        }
        return node;
    }
    static JsonValue makeString16(void* u, const std::uint16_t* begin, const std::uint16_t* end) {
        FakeBuilder* b = self(u);
        ++b->strings16;
        if (end < begin) b->faults.push_back("makeString16: reversed range");
        FakeNode* node = b->make(FakeNode::String);
        if (node != nullptr && end >= begin) node->codePoints.assign(begin, end);
        return node;
    }
    static void addObjectEntry(void* u, JsonValue object, JsonValue key, JsonValue value) {
        FakeBuilder* b = self(u);
        FakeNode* o = b->checkedNode(object, "addObjectEntry object", false);
        FakeNode* k = b->checkedNode(key, "addObjectEntry key", true);
        FakeNode* v = b->checkedNode(value, "addObjectEntry value", true);
        if (o == nullptr || k == nullptr || v == nullptr) return;
        if (o->kind != FakeNode::Object) {
            b->faults.push_back("addObjectEntry: not an object");
            return;
        }
        b->adopt(o, k);
        b->adopt(o, v);
    }
    static void appendArrayItem(void* u, JsonValue array, JsonValue value) {
        FakeBuilder* b = self(u);
        FakeNode* a = b->checkedNode(array, "appendArrayItem array", false);
        FakeNode* v = b->checkedNode(value, "appendArrayItem value", true);
        if (a == nullptr || v == nullptr) return;
        if (a->kind != FakeNode::Array) {
            b->faults.push_back("appendArrayItem: not an array");
            return;
        }
        b->adopt(a, v);
    }
    static JsonValue makeTrue(void* u) { return self(u)->make(FakeNode::True); }
    static JsonValue makeFalse(void* u) { return self(u)->make(FakeNode::False); }
    static JsonValue makeNull(void* u) { return self(u)->make(FakeNode::Null); }
    static JsonValue makeObject(void* u) { return self(u)->make(FakeNode::Object); }
    static JsonValue makeArray(void* u) { return self(u)->make(FakeNode::Array); }
    static JsonValue makeInt32(void* u, std::int32_t v) {
        FakeNode* node = self(u)->make(FakeNode::Int32);
        if (node != nullptr) node->signedValue = v;
        return node;
    }
    static JsonValue makeInt64(void* u, std::int64_t v) {
        FakeNode* node = self(u)->make(FakeNode::Int64);
        if (node != nullptr) node->signedValue = v;
        return node;
    }
    static JsonValue makeUInt64(void* u, std::uint64_t v) {
        FakeNode* node = self(u)->make(FakeNode::UInt64);
        if (node != nullptr) node->unsignedValue = v;
        return node;
    }
    static JsonValue makeDouble(void* u, double v) {
        FakeNode* node = self(u)->make(FakeNode::Double);
        if (node != nullptr) node->doubleValue = v;
        return node;
    }
    static void releaseValue(void* u, JsonValue value) {
        FakeBuilder* b = self(u);
        FakeNode* node = b->checkedNode(value, "releaseValue", true);
        if (node == nullptr) return;
        b->released.push_back(renderNode(node));
        b->destroy(node);
    }

public:
    static void* allocBlock(std::size_t size);
    static void freeBlock(void* block);
    static void* reallocBlock(void* block, std::size_t size);
};

// The allocator callbacks get no userData, so their bookkeeping is global to
// the test program; reset it before each case that inspects it.
struct FakeHeap {
    int allocCalls = 0;
    int reallocCalls = 0;
    int freeCalls = 0;
    std::size_t lastSize = 0;
    bool failAlloc = false;
    bool failRealloc = false;
    std::set<void*> blocks;     // blocks handed out and not yet freed
    std::vector<std::string> faults;
};

inline FakeHeap& fakeHeap() {
    static FakeHeap heap;
    return heap;
}

inline void* FakeBuilder::allocBlock(std::size_t size) {
    FakeHeap& h = fakeHeap();
    ++h.allocCalls;
    h.lastSize = size;
    if (h.failAlloc) return nullptr;
    void* block = std::malloc(size);
    if (block != nullptr) h.blocks.insert(block);
    return block;
}

inline void FakeBuilder::freeBlock(void* block) {
    FakeHeap& h = fakeHeap();
    ++h.freeCalls;
    if (h.blocks.erase(block) == 0) {
        h.faults.push_back("freeBlock: unknown block");
        return;
    }
    std::free(block);
}

inline void* FakeBuilder::reallocBlock(void* block, std::size_t size) {
    FakeHeap& h = fakeHeap();
    ++h.reallocCalls;
    h.lastSize = size;
    if (h.failRealloc) return nullptr;
    if (h.blocks.count(block) == 0) {
        h.faults.push_back("reallocBlock: unknown block");
        return nullptr;
    }
    void* moved = std::realloc(block, size);
    if (moved != nullptr) {
        h.blocks.erase(block);
        h.blocks.insert(moved);
    }
    return moved;
}

inline JsonDecoder FakeBuilder::makeDecoder(bool precise, bool fastStrings) {
    JsonDecoder d{};
    d.makeString = &FakeBuilder::makeString;
    d.makeAsciiString = fastStrings ? &FakeBuilder::makeAsciiString : nullptr;
    d.makeString16 = fastStrings ? &FakeBuilder::makeString16 : nullptr;
    d.addObjectEntry = &FakeBuilder::addObjectEntry;
    d.appendArrayItem = &FakeBuilder::appendArrayItem;
    d.makeTrue = &FakeBuilder::makeTrue;
    d.makeFalse = &FakeBuilder::makeFalse;
    d.makeNull = &FakeBuilder::makeNull;
    d.makeObject = &FakeBuilder::makeObject;
    d.makeArray = &FakeBuilder::makeArray;
    d.makeInt32 = &FakeBuilder::makeInt32;
    d.makeInt64 = &FakeBuilder::makeInt64;
    d.makeUInt64 = &FakeBuilder::makeUInt64;
    d.makeDouble = &FakeBuilder::makeDouble;
    d.releaseValue = &FakeBuilder::releaseValue;
    d.allocBlock = &FakeBuilder::allocBlock;
    d.freeBlock = &FakeBuilder::freeBlock;
    d.reallocBlock = &FakeBuilder::reallocBlock;
    d.errorMessage = "stale message";       // the engine must reset both
    d.errorPosition = "stale position";
    d.preciseFloat = precise ? 1 : 0;
    d.userData = this;
    return d;
}

// The builder concept of decoder_impl.h over a JsonDecoder record, as the
// engine's own decodeDocument drives it, with what str text needs besides:
// strings of Latin-1 units, and 16-bit strings where the record takes none,
// widened for the record's makeString.
class RecordAdapter {
public:
    using Container = JsonValue;

    explicit RecordAdapter(const JsonDecoder* decoder) : d_(decoder), u_(decoder->userData) {}

    JsonValue makeString(const std::uint32_t* begin, const std::uint32_t* end) {
        return d_->makeString(u_, begin, end);
    }
    bool takesAscii() const { return d_->makeAsciiString != nullptr; }
    JsonValue makeAsciiString(const char* begin, std::size_t length) {
        return d_->makeAsciiString(u_, begin, length);
    }
    bool takes16() const { return d_->makeString16 != nullptr; }
    JsonValue makeString16(const std::uint16_t* begin, const std::uint16_t* end) {
        if (d_->makeString16 != nullptr) return d_->makeString16(u_, begin, end);
        return widened(begin, end);
    }
    JsonValue makeLatin1String(const unsigned char* begin, const unsigned char* end) {
        return widened(begin, end);
    }
    JsonValue makeTrue() { return d_->makeTrue(u_); }
    JsonValue makeFalse() { return d_->makeFalse(u_); }
    JsonValue makeNull() { return d_->makeNull(u_); }
    JsonValue makeInt32(std::int32_t v) { return d_->makeInt32(u_, v); }
    JsonValue makeInt64(std::int64_t v) { return d_->makeInt64(u_, v); }
    JsonValue makeUInt64(std::uint64_t v) { return d_->makeUInt64(u_, v); }
    JsonValue makeDouble(double v) { return d_->makeDouble(u_, v); }
    void releaseValue(JsonValue v) { d_->releaseValue(u_, v); }

    Container openArray() { return d_->makeArray(u_); }
    static bool isOpen(Container c) { return c != nullptr; }
    bool arrayItem(Container a, JsonValue v) {
        d_->appendArrayItem(u_, a, v);
        return true;
    }
    JsonValue closeArray(Container a) { return a; }
    void dropArray(Container a) { d_->releaseValue(u_, a); }
    Container openObject() { return d_->makeObject(u_); }
    bool objectEntry(Container o, JsonValue k, JsonValue v) {
        d_->addObjectEntry(u_, o, k, v);
        return true;
    }
    JsonValue closeObject(Container o) { return o; }
    void dropObject(Container o) { d_->releaseValue(u_, o); }

private:
    template <typename Unit>
    JsonValue widened(const Unit* begin, const Unit* end) {
        wide_.assign(begin, end);
        return d_->makeString(u_, wide_.data(), wide_.data() + wide_.size());
    }

    const JsonDecoder* d_;
    void* u_;
    std::vector<std::uint32_t> wide_;
};

// The code points of text in strict UTF-8 (shortest forms, no surrogates,
// nothing above U+10FFFF), with the byte offset of each; false for any
// other text. NUL bytes are code points like the others.
inline bool strictUtf8(const std::string& text, std::vector<std::uint32_t>& points, std::vector<std::size_t>& offsets) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const int n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (int k = 1; k < n; ++k) {
            const unsigned char b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = cp << 6 | (b & 0x3F);
        }
        static const std::uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        points.push_back(cp);
        offsets.push_back(i);
        i += n;
    }
    offsets.push_back(text.size());
    return true;
}

