// The stack a nesting level of the record walk takes, in a build without
// optimisation (this test and the engine's sources in it are compiled with
// -O0, and with the sanitizers when the build asks for them): the default
// limit of nesting must fit well inside a small thread's stack.

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encoder.h"

namespace {

// A chain of arrays, each holding the next, `levels` in all: a value is
// its depth plus one, so the adapter needs no tree. Each classify notes
// where its frame is.
struct Chain {
    int levels = 0;
    std::vector<std::uintptr_t> frames;  // per depth, the address of classify's frame
};

struct ChainState {
    bool given = false;
};

Chain* chainOf(ValueContext* c) { return static_cast<Chain*>(c->userData); }
int depthOf(JsonValue v) { return static_cast<int>(reinterpret_cast<std::uintptr_t>(v)) - 1; }

[[gnu::noinline]] void classify(JsonValue v, ValueContext* c, JsonEncoder*) {
    Chain* chain = chainOf(c);
    chain->frames[depthOf(v)] = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    c->type = JsonType::Array;
    c->state = new ChainState();
}
void finishValue(JsonValue, ValueContext* c) { delete static_cast<ChainState*>(c->state); }
int nextChild(JsonValue v, ValueContext* c) {
    auto* s = static_cast<ChainState*>(c->state);
    if (s->given || depthOf(v) + 1 >= chainOf(c)->levels) return 0;
    s->given = true;
    return 1;
}
void endChildren(JsonValue, ValueContext*) {}
JsonValue childValue(JsonValue v, ValueContext*) {
    return reinterpret_cast<JsonValue>(static_cast<std::uintptr_t>(depthOf(v) + 2));
}

struct Outcome {
    bool ok = false;
    std::string text;
    std::uintptr_t perLevel = 0;  // bytes of stack per level, from the frames of the first and last
};

Outcome encodeChain(int levels, int indent) {
    Chain chain;
    chain.levels = levels;
    chain.frames.assign(levels, 0);
    JsonEncoder e{};
    e.classify = classify;
    e.finishValue = finishValue;
    e.nextChild = nextChild;
    e.endChildren = endChildren;
    e.childValue = childValue;
    e.indent = indent;
    e.userData = &chain;
    Outcome out;
    char* text = encodeToBuffer(reinterpret_cast<JsonValue>(std::uintptr_t{1}), &e, nullptr, 0);
    out.ok = text != nullptr;
    if (text) out.text = text;
    if (e.ownsBuffer) e.freeBlock(e.bufferBegin);
    if (levels > 1 && chain.frames[levels - 1] != 0) {
        out.perLevel = (chain.frames[0] - chain.frames[levels - 1]) / static_cast<std::uintptr_t>(levels - 1);
    }
    return out;
}

// Runs `f` in a thread of `stackSize` bytes; a frame too large for it ends
// the test binary there, which ctest reports.
template <class F>
void inThreadOf(std::size_t stackSize, F f) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackSize), 0);
    pthread_t thread;
    auto run = [](void* p) -> void* {
        (*static_cast<F*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &f), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
}

// What a level may take: 1025 of them (the default limit and the root)
// in a quarter of an 8 MiB stack, leaving the rest to the caller.
constexpr std::uintptr_t levelBudget = 2048;
constexpr std::size_t threadStack = 2u << 20;

TEST(RecordWalkStack, DefaultLimitInASmallThread) {
    for (int indent : {0, 2}) {
        Outcome deepest, tooDeep;
        inThreadOf(threadStack, [&] {
            deepest = encodeChain(1025, indent);
            tooDeep = encodeChain(1026, indent);
        });
        ASSERT_TRUE(deepest.ok);
        std::string want;
        for (int d = 0; d < 1025; ++d) want += std::string(indent * d, ' ') + (indent ? "[\n" : "[");
        if (indent) want += "\n" + std::string(indent * 1024, ' ');
        want += "]";
        for (int d = 1023; d >= 0; --d) want += (indent ? "\n" : "") + std::string(indent * d, ' ') + "]";
        EXPECT_TRUE(deepest.text == want) << "the text of 1025 levels";
        EXPECT_FALSE(tooDeep.ok);
        std::printf("indent %d: %zu bytes of stack per level\n", indent, static_cast<std::size_t>(deepest.perLevel));
        EXPECT_GT(deepest.perLevel, 0u);
        EXPECT_LE(deepest.perLevel, levelBudget);
    }
}

}  // namespace
