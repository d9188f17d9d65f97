// A fake encoder adapter over a small in-test value tree. Each FakeNode is a
// value handle; the adapter counts every callback per node and can record
// their order, so tests can check that classify and finishValue pair up and
// that a walk is finished after an error.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "encoder.h"

struct FakeNode {
    JsonType type = JsonType::Null;
    std::int64_t integer = 0;  // Int and Long
    std::uint64_t unsignedInteger = 0;
    double number = 0.0;
    std::string text;
    bool textMissing = false;       // stringOf gives null
    std::uint64_t claimedLength = 0;  // nonzero: stringOf reports this length instead
    std::vector<FakeNode> children;
    std::vector<std::optional<std::string>> keys;  // Object: one per child, nullopt = no key
    std::uint64_t claimedKeyLength = 0;  // nonzero: childName reports this length
    std::string label;                   // used in traces

    // Callback counts for this node as a value.
    int classified = 0;
    int finished = 0;
    int depthAtClassify = -1;
    // Callback counts for this node as a container.
    int nextCalls = 0;
    int valueCalls = 0;
    int nameCalls = 0;
    int endCalls = 0;
    // A callback came after finishValue.
    int lateCalls = 0;
};

inline FakeNode fakeOf(JsonType type) {
    FakeNode n;
    n.type = type;
    return n;
}
inline FakeNode nullNode() { return fakeOf(JsonType::Null); }
inline FakeNode trueNode() { return fakeOf(JsonType::True); }
inline FakeNode falseNode() { return fakeOf(JsonType::False); }
inline FakeNode invalidNode() { return fakeOf(JsonType::Invalid); }
inline FakeNode int32Node(std::int32_t v) {
    FakeNode n = fakeOf(JsonType::Int);
    n.integer = v;
    return n;
}
inline FakeNode int64Node(std::int64_t v) {
    FakeNode n = fakeOf(JsonType::Long);
    n.integer = v;
    return n;
}
inline FakeNode uint64Node(std::uint64_t v) {
    FakeNode n = fakeOf(JsonType::UnsignedLong);
    n.unsignedInteger = v;
    return n;
}
inline FakeNode doubleNode(double v) {
    FakeNode n = fakeOf(JsonType::Double);
    n.number = v;
    return n;
}
inline FakeNode stringNode(std::string s) {
    FakeNode n = fakeOf(JsonType::Utf8);
    n.text = std::move(s);
    return n;
}
inline FakeNode arrayNode(std::vector<FakeNode> children) {
    FakeNode n = fakeOf(JsonType::Array);
    n.children = std::move(children);
    return n;
}
inline FakeNode objectNode(std::vector<std::pair<std::optional<std::string>, FakeNode>> members) {
    FakeNode n = fakeOf(JsonType::Object);
    for (auto& m : members) {
        n.keys.push_back(std::move(m.first));
        n.children.push_back(std::move(m.second));
    }
    return n;
}
inline FakeNode labelled(std::string label, FakeNode n) {
    n.label = std::move(label);
    return n;
}

// The adapter is reached through the encoder's userData, which the engine
// copies into every ValueContext.
class FakeAdapter {
public:
    bool tracing = false;
    std::vector<std::string> trace;
    long liveStates = 0;
    // The encoder's depth at the last classify, 0 before any.
    int lastDepth = 0;

    void fill(JsonEncoder& encoder) {
        encoder.classify = classify;
        encoder.finishValue = finishValue;
        encoder.stringOf = stringOf;
        encoder.int64Of = int64Of;
        encoder.uint64Of = uint64Of;
        encoder.int32Of = int32Of;
        encoder.doubleOf = doubleOf;
        encoder.nextChild = nextChild;
        encoder.endChildren = endChildren;
        encoder.childValue = childValue;
        encoder.childName = childName;
        encoder.userData = this;
    }

private:
    // Per-value state, allocated in classify and released in finishValue.
    struct WalkState {
        std::size_t next = 0;  // children handed out so far
    };

    static FakeNode* node(JsonValue v) { return static_cast<FakeNode*>(v); }
    static FakeAdapter* self(ValueContext* c) { return static_cast<FakeAdapter*>(c->userData); }

    void note(const char* what, FakeNode* n) {
        if (n->finished) ++n->lateCalls;
        if (tracing) trace.push_back(std::string(what) + " " + n->label);
    }

    static void classify(JsonValue v, ValueContext* c, JsonEncoder* e) {
        FakeNode* n = node(v);
        FakeAdapter* a = self(c);
        a->note("classify", n);
        ++n->classified;
        n->depthAtClassify = e->depth;
        a->lastDepth = e->depth;
        c->type = n->type;
        if (n->type == JsonType::Invalid) {
            c->state = nullptr;
            return;
        }
        c->state = new WalkState();
        ++a->liveStates;
    }
    static void finishValue(JsonValue v, ValueContext* c) {
        FakeNode* n = node(v);
        FakeAdapter* a = self(c);
        a->note("finish", n);
        ++n->finished;
        delete static_cast<WalkState*>(c->state);
        c->state = nullptr;
        --a->liveStates;
    }
    static const char* stringOf(JsonValue v, ValueContext* c, std::uint64_t* length) {
        FakeNode* n = node(v);
        self(c)->note("string", n);
        if (n->textMissing) return nullptr;
        *length = n->claimedLength ? n->claimedLength : n->text.size();
        return n->text.data();
    }
    static std::int64_t int64Of(JsonValue v, ValueContext* c) {
        self(c)->note("int64", node(v));
        return node(v)->integer;
    }
    static std::uint64_t uint64Of(JsonValue v, ValueContext* c) {
        self(c)->note("uint64", node(v));
        return node(v)->unsignedInteger;
    }
    static std::int32_t int32Of(JsonValue v, ValueContext* c) {
        self(c)->note("int32", node(v));
        return static_cast<std::int32_t>(node(v)->integer);
    }
    static double doubleOf(JsonValue v, ValueContext* c) {
        self(c)->note("double", node(v));
        return node(v)->number;
    }
    static int nextChild(JsonValue v, ValueContext* c) {
        FakeNode* n = node(v);
        self(c)->note("next", n);
        ++n->nextCalls;
        auto* s = static_cast<WalkState*>(c->state);
        if (s->next >= n->children.size()) return 0;
        ++s->next;
        return 1;
    }
    static void endChildren(JsonValue v, ValueContext* c) {
        self(c)->note("end", node(v));
        ++node(v)->endCalls;
    }
    static JsonValue childValue(JsonValue v, ValueContext* c) {
        FakeNode* n = node(v);
        self(c)->note("value", n);
        ++n->valueCalls;
        auto* s = static_cast<WalkState*>(c->state);
        return &n->children[s->next - 1];
    }
    static const char* childName(JsonValue v, ValueContext* c, std::uint64_t* length) {
        FakeNode* n = node(v);
        self(c)->note("name", n);
        ++n->nameCalls;
        auto* s = static_cast<WalkState*>(c->state);
        const std::optional<std::string>& key = n->keys[s->next - 1];
        if (!key) return nullptr;
        *length = n->claimedKeyLength ? n->claimedKeyLength : key->size();
        return key->data();
    }
};

// Walks the tree after an encoding and reports the first broken pairing:
// each classified value classified once and finished once (none for
// Invalid), each classified container's walk ended once by endChildren, no
// callback after finishValue. After a successful encoding (`complete`)
// every child was fetched and nextChild gave zero at the end; after a
// failure a walk may stop at any step, but never asks for a child without
// fetching it. Empty when all is well.
inline std::string checkPairing(const FakeNode& n, bool complete = true, const std::string& path = "root") {
    if (n.classified > 1) return path + ": classified twice";
    if (n.lateCalls) return path + ": callback after finishValue";
    if (n.classified == 1) {
        const int wantFinished = n.type == JsonType::Invalid ? 0 : 1;
        if (n.finished != wantFinished) return path + ": finishValue count " + std::to_string(n.finished);
        if (n.type == JsonType::Array || n.type == JsonType::Object) {
            const int count = static_cast<int>(n.children.size());
            if (complete ? n.valueCalls != count : n.valueCalls > count) {
                return path + ": childValue count " + std::to_string(n.valueCalls);
            }
            const bool ranOut = n.nextCalls == n.valueCalls + 1;
            if (!ranOut && (complete || n.nextCalls != n.valueCalls)) {
                return path + ": nextChild count " + std::to_string(n.nextCalls);
            }
            const int wantNames = n.type == JsonType::Object ? n.valueCalls : 0;
            if (n.nameCalls != wantNames) return path + ": childName count " + std::to_string(n.nameCalls);
            if (n.endCalls != 1) return path + ": endChildren count " + std::to_string(n.endCalls);
        }
    } else if (n.finished || n.nextCalls || n.valueCalls || n.nameCalls || n.endCalls) {
        return path + ": callbacks without classify";
    }
    for (std::size_t i = 0; i < n.children.size(); ++i) {
        std::string r = checkPairing(n.children[i], complete, path + "/" + std::to_string(i));
        if (!r.empty()) return r;
    }
    return {};
}

// Allocator whose calls are counted and whose Nth call (1-based) fails, as
// does any request above sizeLimit. Function pointers carry no context, so
// the state is global; tests reset it first.
struct TestAllocator {
    static inline int calls = 0;
    static inline int failAt = 0;  // 0: never
    static inline std::uint64_t sizeLimit = UINT64_MAX;
    static inline std::uint64_t largestRequest = 0;
    static inline long liveBlocks = 0;

    static void reset() {
        calls = 0;
        failAt = 0;
        sizeLimit = UINT64_MAX;
        largestRequest = 0;
        liveBlocks = 0;
    }
    static bool refuse(std::size_t size) {
        ++calls;
        if (size > largestRequest) largestRequest = size;
        return calls == failAt || size > sizeLimit;
    }
    static void* alloc(std::size_t size) {
        if (refuse(size)) return nullptr;
        void* p = std::malloc(size);
        if (p) ++liveBlocks;
        return p;
    }
    static void* realloc(void* block, std::size_t size) {
        if (refuse(size)) return nullptr;
        return std::realloc(block, size);
    }
    static void free(void* block) {
        if (block) --liveBlocks;
        std::free(block);
    }
    static void install(JsonEncoder& encoder) {
        encoder.allocBlock = alloc;
        encoder.reallocBlock = realloc;
        encoder.freeBlock = free;
    }
};
