// Encoder engine tests: the record walk over a fake adapter (layout,
// callbacks, limits, the buffer and its failures), a walk of the same trees
// straight over the emitter, the string escapers, the escapers of code
// units, and the number writers.

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "emitter.h"
#include "encoder.h"
#include "fake_adapter.h"
#include "../fuzz/reference_escape.h"

namespace {

using Members = std::vector<std::pair<std::optional<std::string>, FakeNode>>;

// These two texts are compared by content, against a std::string or through EXPECT_STREQ, so the
// encoder's own copy of a message may sit at another address. A change of wording in the encoder
// has to be made here too.
constexpr const char* noMemory = "Could not reserve memory block";
constexpr const char* maxDepthMessage = "Maximum recursion level reached";

struct Options {
    int indent = 0;
    int ensureAscii = 1;
    int html = 0;
    int slash = 0;
    int maxDepth = 0;
    int precision = 10;
    int exact = 0;
};

// A copy of what a run left behind. encode frees the block and drops the area before it returns,
// so nothing in here may point into the output.
struct Outcome {
    bool ok = false;
    std::string text;     // the returned text, on success
    std::string written;  // bufferBegin..cursor, on failure
    std::string message;
    // Points at a node of the caller's tree and is compared by address, so the tree must stay
    // where it is between the run and the check.
    JsonValue errorValue = nullptr;
    int ownsBuffer = 0;
    // Stays 0 when the run ended without any block or area recorded.
    std::uint64_t capacity = 0;
};

void applyOptions(JsonEncoder& e, const Options& o) {
    e.indent = o.indent;
    e.ensureAscii = o.ensureAscii;
    e.encodeHtmlChars = o.html;
    e.escapeForwardSlashes = o.slash;
    e.maxDepth = o.maxDepth;
    e.doublePrecision = o.precision;
    e.exactFloats = o.exact;
}

// Encodes `root` through the fake adapter and the counting allocator, with a
// caller area of `areaSize` bytes (0: none), releases the block and checks
// the adapter's life rules whatever the outcome.
Outcome encode(FakeNode& root, const Options& o = {}, std::size_t areaSize = 65536) {
    FakeAdapter adapter;
    JsonEncoder e{};
    adapter.fill(e);
    TestAllocator::install(e);
    applyOptions(e, o);
    std::unique_ptr<char[]> area(areaSize ? new char[areaSize] : nullptr);

    char* result = encodeToBuffer(&root, &e, area.get(), areaSize);

    Outcome out;
    out.ok = result != nullptr;
    out.ownsBuffer = e.ownsBuffer;
    out.message = e.errorMessage ? e.errorMessage : "";
    out.errorValue = e.errorValue;
    if (result) {
        EXPECT_EQ(result, e.bufferBegin);
        const std::size_t length = static_cast<std::size_t>(e.cursor - e.bufferBegin) - 1;
        EXPECT_EQ(result[length], '\0');
        out.text.assign(result, length);
        EXPECT_EQ(out.text.find('\0'), std::string::npos);
        EXPECT_EQ(e.errorMessage, nullptr);
    } else if (e.bufferBegin) {
        out.written.assign(e.bufferBegin, e.cursor);
    }
    if (e.bufferBegin) out.capacity = static_cast<std::uint64_t>(e.bufferEnd - e.bufferBegin);
    // The record's depth is the one the last classify saw.
    EXPECT_EQ(e.depth, adapter.lastDepth);
    EXPECT_TRUE(e.bufferBegin <= e.cursor && e.cursor <= e.bufferEnd);
    if (e.ownsBuffer) e.freeBlock(e.bufferBegin);

    EXPECT_EQ(checkPairing(root, out.ok), "");
    EXPECT_EQ(adapter.liveStates, 0);
    EXPECT_EQ(TestAllocator::liveBlocks, 0);
    return out;
}

class EncoderTest : public ::testing::Test {
protected:
    // The allocator's counters and limits are static and outlive a test, so they are set back
    // before each one. Tests that loop over several runs call reset themselves between them.
    void SetUp() override { TestAllocator::reset(); }
};

// Builds from the inside out: the chain so far becomes the only child of a new array. nested(1) is
// [], nested(3) is [[[]]], so the innermost array of nested(n) sits at depth n - 1.
FakeNode nested(int levels) {
    FakeNode n = arrayNode({});
    for (int i = 1; i < levels; ++i) {
        FakeNode outer = arrayNode({});
        outer.children.push_back(std::move(n));  // a braced list would copy the whole chain
        // Gives n a value again after it was moved from, so the next round can move it once more.
        n = std::move(outer);
    }
    return n;
}

// Follows the first child down to a node without children and returns that node itself, not a
// copy, because the callers compare its address with errorValue. A childless root is its own
// innermost node.
const FakeNode& innermost(const FakeNode& n) {
    const FakeNode* p = &n;
    while (!p->children.empty()) p = &p->children[0];
    return *p;
}

// The tree of the worked example: {"a":[1,2],"b":{}}.
FakeNode workedExample() {
    return objectNode(Members{{"a", arrayNode({int64Node(1), int64Node(2)})}, {"b", objectNode({})}});
}

// ------------------------------------------------------------- Values

TEST_F(EncoderTest, ScalarsAsRoot) {
    struct Case {
        FakeNode node;
        const char* text;
    };
    // The smallest value of each signed width is listed since its magnitude has no positive
    // counterpart in the same type. The last row shows that an invalid root succeeds with an empty
    // text: the result is a non-null pointer to a lone terminator.
    std::vector<Case> cases = {
        {nullNode(), "null"},
        {trueNode(), "true"},
        {falseNode(), "false"},
        {int32Node(0), "0"},
        {int32Node(-1), "-1"},
        {int32Node(7), "7"},
        {int32Node(INT32_MIN), "-2147483648"},
        {int32Node(INT32_MAX), "2147483647"},
        {int64Node(0), "0"},
        {int64Node(-10), "-10"},
        {int64Node(1000000), "1000000"},
        {int64Node(INT64_MIN), "-9223372036854775808"},
        {int64Node(INT64_MAX), "9223372036854775807"},
        {uint64Node(0), "0"},
        {uint64Node(10), "10"},
        {uint64Node(UINT64_MAX), "18446744073709551615"},
        {doubleNode(1.5), "1.5"},
        {doubleNode(-0.25), "-0.25"},
        {stringNode(""), "\"\""},
        {stringNode("x\"y"), "\"x\\\"y\""},
        {invalidNode(), ""},
    };
    // Not const, because a run writes its call counts into the nodes.
    for (Case& c : cases) {
        Outcome out = encode(c.node);
        EXPECT_TRUE(out.ok) << c.text << ": " << out.message;
        EXPECT_EQ(out.text, c.text);
        // The default area of 65536 bytes is ample for one scalar, so none of these may end in a
        // block of the encoder's own.
        EXPECT_EQ(out.ownsBuffer, 0) << c.text;
    }
}

TEST_F(EncoderTest, Layout) {
    struct Case {
        FakeNode node;
        int indent;
        const char* text;
    };
    // With an indent above 0, a line break follows each opening bracket and each comma and comes
    // before each closing one, then depth times indent spaces. An empty container gets both
    // breaks, hence the blank line. For nested(2) at 4 this gives "[", a break, 4 spaces, "[", a
    // break, a break, 4 spaces, "]", a break, "]". A negative indent gives the compact form, and
    // no space follows a colon in either.
    std::vector<Case> cases = {
        {workedExample(), 0, R"({"a":[1,2],"b":{}})"},
        {workedExample(), -3, R"({"a":[1,2],"b":{}})"},
        {workedExample(), 2, "{\n  \"a\":[\n    1,\n    2\n  ],\n  \"b\":{\n\n  }\n}"},
        {arrayNode({}), 0, "[]"},
        {objectNode({}), 0, "{}"},
        {arrayNode({}), 2, "[\n\n]"},
        {objectNode({}), 2, "{\n\n}"},
        {nested(2), 4, "[\n    [\n\n    ]\n]"},
        {nested(3), 1, "[\n [\n  [\n\n  ]\n ]\n]"},
        {arrayNode({objectNode({}), arrayNode({})}), 0, "[{},[]]"},
        {arrayNode({objectNode({}), arrayNode({})}), 2, "[\n  {\n\n  },\n  [\n\n  ]\n]"},
        {objectNode(Members{{"", int64Node(1)}}), 0, R"({"":1})"},
        {objectNode(Members{{"k", stringNode("v")}}), 3, "{\n   \"k\":\"v\"\n}"},
        // Invalid leaves an empty place; a member without a key is written
        // as an element.
        {arrayNode({int64Node(1), invalidNode(), int64Node(2)}), 0, "[1,,2]"},
        {arrayNode({invalidNode()}), 0, "[]"},
        {objectNode(Members{{"a", invalidNode()}, {"b", int64Node(1)}}), 0, R"({"a":,"b":1})"},
        {objectNode(Members{{std::nullopt, int64Node(1)}, {"b", int64Node(2)}}), 0, R"({1,"b":2})"},
    };
    for (Case& c : cases) {
        Options o;
        o.indent = c.indent;
        Outcome out = encode(c.node, o);
        EXPECT_TRUE(out.ok) << c.text << ": " << out.message;
        EXPECT_EQ(out.text, c.text);
        // An invalid value or a member without a key isn't an error, so no message may be left
        // behind next to the text.
        EXPECT_EQ(out.message, "") << c.text;
    }
}

// Pins the order in which the writer calls the adapter. For each child it is next, value, name for
// objects, then classify; a container ends with end before finish. The calls run by hand rather
// than through encode because tracing has to be switched on in the adapter first.
TEST_F(EncoderTest, CallbackOrder) {
    FakeNode root = labelled(
        "o", objectNode(Members{
                 {"k", labelled("a", arrayNode({labelled("i", int32Node(1)), labelled("l", int64Node(2)),
                                                labelled("u", uint64Node(3)), labelled("s", stringNode("x"))}))},
                 {"d", labelled("d", doubleNode(0.5))},
                 {"n", labelled("v", invalidNode())},
             }));
    FakeAdapter adapter;
    adapter.tracing = true;
    JsonEncoder e{};
    adapter.fill(e);
    // The empty record has a precision of 0, at which 0.5 would be written as "0".
    e.doublePrecision = 10;
    char area[512];
    ASSERT_NE(encodeToBuffer(&root, &e, area, sizeof area), nullptr);
    EXPECT_STREQ(area, R"({"k":[1,2,3,"x"],"d":0.5,"n":})");
    // Each number kind goes to its own callback. The invalid value v is classified but never
    // finished, so the line after "classify v" is already the parent's next step.
    const std::vector<std::string> expected = {
        "classify o", "next o",     "value o",    "name o",     "classify a", "next a",
        "value a",    "classify i", "int32 i",    "finish i",   "next a",     "value a",
        "classify l", "int64 l",    "finish l",   "next a",     "value a",    "classify u",
        "uint64 u",   "finish u",   "next a",     "value a",    "classify s", "string s",
        "finish s",   "next a",     "end a",      "finish a",   "next o",     "value o",
        "name o",     "classify d", "double d",   "finish d",   "next o",     "value o",
        "name o",     "classify v", "next o",     "end o",      "finish o",
    };
    EXPECT_EQ(adapter.trace, expected);
    EXPECT_EQ(checkPairing(root), "");
}

TEST_F(EncoderTest, KeysAreEscapedLikeValues) {
    // The sample holds one byte for each rule: a slash, a two-byte sequence, a quote and an HTML
    // character. It serves as key and as value at once, so a difference between the two paths
    // shows within a single text.
    const std::string s = "a/\xc3\xa9\"<";
    struct Case {
        Options options;
        const char* text;
    };
    Options verbatim;
    verbatim.ensureAscii = 0;
    Options asciiSlashHtml;
    asciiSlashHtml.slash = 1;
    asciiSlashHtml.html = 1;
    const Case cases[] = {
        {Options{}, "{\"a/\\u00e9\\\"<\":\"a/\\u00e9\\\"<\"}"},
        {verbatim, "{\"a/\xc3\xa9\\\"<\":\"a/\xc3\xa9\\\"<\"}"},
        {asciiSlashHtml, "{\"a\\/\\u00e9\\\"\\u003c\":\"a\\/\\u00e9\\\"\\u003c\"}"},
    };
    for (const Case& c : cases) {
        FakeNode root = objectNode(Members{{s, stringNode(s)}});
        Outcome out = encode(root, c.options);
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(out.text, c.text);
    }
}

// The root is at depth 0 and each container adds one for its children. The 3 after the nested
// arrays is at depth 1 again, which shows that leaving a container takes back what entering it
// added.
TEST_F(EncoderTest, DepthSeenByClassify) {
    FakeNode root = arrayNode({int64Node(1), arrayNode({arrayNode({}), int64Node(2)}), int64Node(3)});
    ASSERT_TRUE(encode(root).ok);
    EXPECT_EQ(root.depthAtClassify, 0);
    EXPECT_EQ(root.children[0].depthAtClassify, 1);
    EXPECT_EQ(root.children[1].depthAtClassify, 1);
    EXPECT_EQ(root.children[1].children[0].depthAtClassify, 2);
    EXPECT_EQ(root.children[1].children[1].depthAtClassify, 2);
    EXPECT_EQ(root.children[2].depthAtClassify, 1);
}

// The limit is tested on each value, against that value's own depth, before it is classified. With
// a limit of 1 the root at 0 and its child at 1 pass, and whatever lies at depth 2 is refused, a
// plain number as much as an array. [[]] passes because its inner array holds nothing to test.
TEST_F(EncoderTest, NestingLimit) {
    Options one;
    one.maxDepth = 1;
    {
        FakeNode root = nested(2);  // [[]]
        Outcome out = encode(root, one);
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(out.text, "[[]]");
    }
    {
        FakeNode root = arrayNode({arrayNode({int64Node(1)})});
        Outcome out = encode(root, one);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.message, maxDepthMessage);
        EXPECT_EQ(out.errorValue, &root.children[0].children[0]);
        EXPECT_EQ(root.children[0].children[0].classified, 0);
        // Both brackets are out already when the number is refused, and the walks unwind without
        // writing their closing ones.
        EXPECT_EQ(out.written, "[[");
    }
    {
        FakeNode root = nested(3);
        Outcome out = encode(root, one);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.message, maxDepthMessage);
        EXPECT_EQ(out.errorValue, &innermost(root));
    }
    // The walk ends at the first value refused for depth: its siblings are
    // never fetched, and the first one names the error.
    {
        FakeNode root = arrayNode({arrayNode({int64Node(1), int64Node(2), int64Node(3)}), int64Node(4)});
        Outcome out = encode(root, one);
        EXPECT_EQ(out.message, maxDepthMessage);
        EXPECT_EQ(out.errorValue, &root.children[0].children[0]);
        EXPECT_EQ(root.children[0].valueCalls, 1);
        EXPECT_EQ(root.valueCalls, 1);
        EXPECT_EQ(root.children[1].classified, 0);
    }
}

// The arrays of nested(1025) lie at depths 0 to 1024, just within the limit. One more puts the
// innermost at 1025, which is refused after 1025 opening brackets.
TEST_F(EncoderTest, DefaultNestingLimitIs1024) {
    {
        FakeNode root = nested(1025);
        Outcome out = encode(root);
        EXPECT_TRUE(out.ok) << out.message;
        EXPECT_EQ(out.text, std::string(1025, '[') + std::string(1025, ']'));
    }
    {
        FakeNode root = nested(1026);
        Outcome out = encode(root);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.message, maxDepthMessage);
        EXPECT_EQ(out.errorValue, &innermost(root));
        EXPECT_EQ(out.written, std::string(1025, '['));
    }
}

// After the first key fails the walk ends: no further member is fetched,
// however many there are, and the escaper's message stands.
TEST_F(EncoderTest, KeyFailureThenMoreMembersThanMaxDepth) {
    // The key is a lead byte with its second byte missing. The opening quote is written before the
    // key is escaped, which is why the text left behind ends in one.
    FakeNode root = objectNode(Members{{"\xc3", int64Node(0)}});
    // keys and children run in parallel, so each member pushes to both. 1100 members are more than
    // the default limit of 1024, so a depth count that drifted by one for each member would reach
    // the limit here.
    for (int i = 0; i < 1100; ++i) {
        root.keys.push_back("k");
        root.children.push_back(arrayNode({int64Node(i)}));
    }
    Outcome out = encode(root);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, "Unterminated UTF-8 sequence when encoding string");
    // A key is no node of its own, so the error names the value the key belongs to, even though
    // that value is never classified.
    EXPECT_EQ(out.errorValue, &root.children[0]);
    EXPECT_EQ(out.written, "{\"");
    EXPECT_EQ(root.nextCalls, 1);
    EXPECT_EQ(root.valueCalls, 1);
    EXPECT_EQ(root.nameCalls, 1);
    EXPECT_EQ(root.endCalls, 1);
    for (const FakeNode& child : root.children) EXPECT_EQ(child.classified, 0);
}

// The adapter fails to give the text of the second string after classifying it. Its state must
// still be released, and the comma before it is already written by then. The checks use
// root.children[1] because the list holds a copy of missing.
TEST_F(EncoderTest, MissingStringIsFinished) {
    FakeNode missing = stringNode("b");
    missing.textMissing = true;
    FakeNode root = arrayNode({stringNode("a"), missing, stringNode("c")});
    Outcome out = encode(root);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, "utf-8 encoding error");
    EXPECT_EQ(out.errorValue, &root.children[1]);
    EXPECT_EQ(root.children[1].finished, 1);
    EXPECT_EQ(root.children[2].classified, 0);
    EXPECT_EQ(out.written, "[\"a\",");
}

// Failures deep inside a tree: the first message stands, nothing is written
// after it, and every open walk ends at its next step without fetching
// another child (each still gets its endChildren and finishValue).
TEST_F(EncoderTest, WindDownAfterError) {
    struct Case {
        FakeNode bad;
        const char* message;
        const char* written;
    };
    // The number cases stop before any byte of the value, while the string keeps its opening quote
    // and the two characters before the bad byte.
    std::vector<Case> cases = {
        {doubleNode(NAN), "Invalid Nan value when encoding double", R"({"a":[1,)"},
        {doubleNode(-INFINITY), "Invalid Inf value when encoding double", R"({"a":[1,)"},
        {stringNode("ok\xf8tail"), "Unsupported UTF-8 sequence length when encoding string", R"({"a":[1,"ok)"},
    };
    for (Case& c : cases) {
        // More failures lie further on: a second NaN in the next array and a key that can't be
        // encoded. Had the walk gone on, one of them could replace the message or the error value.
        FakeNode root = objectNode(Members{
            {"a", arrayNode({int64Node(1), c.bad, arrayNode({int64Node(2), doubleNode(NAN)})})},
            {"b", objectNode(Members{{"c", int64Node(4)}})},
            {"\xc0", int64Node(5)},
        });
        Outcome out = encode(root);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(out.errorValue, &root.children[0].children[1]);
        EXPECT_EQ(out.written, c.written);
        EXPECT_EQ(root.children[0].children[1].finished, 1);
        EXPECT_EQ(root.children[0].children[2].classified, 0);
        EXPECT_EQ(root.children[1].classified, 0);
        // Two values fetched, the 1 and the bad one, with the third left alone. The outer object
        // stops after its first member in the same way.
        EXPECT_EQ(root.children[0].valueCalls, 2);
        EXPECT_EQ(root.children[0].nextCalls, 2);
        EXPECT_EQ(root.children[0].endCalls, 1);
        EXPECT_EQ(root.valueCalls, 1);
        EXPECT_EQ(root.nextCalls, 1);
        EXPECT_EQ(root.endCalls, 1);
    }
}

// A code outside JsonType writes nothing but still releases the state.
TEST_F(EncoderTest, UnknownTypeIsFinished) {
    // Unlike an invalid value, which the callback trace shows without a finish, a code the writer
    // doesn't know is finished. In the text the two look alike: the comma stays and the place
    // after it is empty.
    FakeNode odd = fakeOf(static_cast<JsonType>(42));
    FakeNode root = arrayNode({int64Node(1), odd});
    Outcome out = encode(root);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.text, "[1,]");
    EXPECT_EQ(root.children[1].finished, 1);
}

// ------------------------------------------------------------- Buffer

TEST_F(EncoderTest, NoAreaUsesOwnBlock) {
    {
        FakeNode root = stringNode("hello");
        Outcome out = encode(root, {}, 0);
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(out.text, "\"hello\"");
        EXPECT_EQ(out.ownsBuffer, 1);
        // The first block has a fixed size, whatever the value needs, and one allocator call is
        // enough for a short text.
        EXPECT_EQ(out.capacity, 32768u);
        EXPECT_EQ(TestAllocator::calls, 1);
    }
    // A real area of length 0 counts as no area.
    FakeAdapter adapter;
    // Done by hand because encode passes a null pointer for a size of 0, and this case needs a
    // real pointer with that size.
    JsonEncoder e{};
    adapter.fill(e);
    TestAllocator::install(e);
    FakeNode root = nullNode();
    char area[1];
    char* result = encodeToBuffer(&root, &e, area, 0);
    ASSERT_NE(result, nullptr);
    EXPECT_NE(result, area);
    EXPECT_STREQ(result, "null");
    EXPECT_EQ(e.ownsBuffer, 1);
    EXPECT_EQ(e.bufferEnd - e.bufferBegin, 32768);
    e.freeBlock(e.bufferBegin);
    EXPECT_EQ(TestAllocator::liveBlocks, 0);
}

// No allocator is installed, so the three hooks start null and the encoder fills in the standard
// ones. They stay in the record afterwards, which lets a caller free the block through freeBlock
// without knowing which allocator was used.
TEST_F(EncoderTest, AllocatorDefaults) {
    FakeAdapter adapter;
    JsonEncoder e{};
    adapter.fill(e);
    FakeNode root = int64Node(5);
    char* result = encodeToBuffer(&root, &e, nullptr, 0);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "5");
    EXPECT_EQ(e.allocBlock, &std::malloc);
    EXPECT_EQ(e.reallocBlock, &std::realloc);
    EXPECT_EQ(e.freeBlock, &std::free);
    EXPECT_EQ(e.ownsBuffer, 1);
    e.freeBlock(e.bufferBegin);
}

// The encoder writes the value it settled on back into the record, which is how the test sees it.
// A limit of 0 or less becomes 1024, and a precision outside 0 to 15 becomes 15. The field is set
// anew before each run, since the last run has overwritten it.
TEST_F(EncoderTest, OptionNormalisation) {
    struct Case {
        int given;
        int want;
    };
    const Case depths[] = {{0, 1024}, {-5, 1024}, {INT32_MIN, 1024}, {1, 1}, {7, 7}, {5000, 5000}};
    const Case precisions[] = {{-1, 15}, {16, 15}, {INT32_MIN, 15}, {INT32_MAX, 15}, {0, 0}, {15, 15}, {3, 3}};
    FakeAdapter adapter;
    JsonEncoder e{};
    adapter.fill(e);
    char area[300];
    FakeNode root = nullNode();
    for (const Case& c : depths) {
        e.maxDepth = c.given;
        encodeToBuffer(&root, &e, area, sizeof area);
        EXPECT_EQ(e.maxDepth, c.want) << c.given;
    }
    for (const Case& c : precisions) {
        e.doublePrecision = c.given;
        encodeToBuffer(&root, &e, area, sizeof area);
        EXPECT_EQ(e.doublePrecision, c.want) << c.given;
    }
}

// The NUL goes where the root's separator was, inside the value's room: a
// caller area of that room holds a short root value with no block of its
// own, one byte less does not. Across every area size the text is the same,
// and an area outgrown is copied into the first own block.
TEST_F(EncoderTest, TerminatorWithinTheValueRoom) {
    constexpr std::size_t room = emit::Emitter<emit::Form::ascii, false>::valueRoom;
    {
        FakeNode root = nullNode();
        Outcome out = encode(root, {}, room);
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(out.text, "null");
        EXPECT_EQ(out.ownsBuffer, 0);
        EXPECT_EQ(TestAllocator::calls, 0);
    }
    {
        TestAllocator::reset();
        FakeNode root = nullNode();
        Outcome out = encode(root, {}, room - 1);
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(out.text, "null");
        EXPECT_EQ(out.ownsBuffer, 1);
        EXPECT_EQ(TestAllocator::calls, 1);
    }
    const std::string controls(50, '\x01');
    std::string expected = "[\"";
    for (int i = 0; i < 50; ++i) expected += "\\u0001";
    expected += "\",1]";
    bool grew = false, fitted = false;
    for (std::size_t area = 1; area <= 700; ++area) {
        TestAllocator::reset();
        FakeNode root = arrayNode({stringNode(controls), int64Node(1)});
        Outcome out = encode(root, {}, area);
        ASSERT_TRUE(out.ok) << area;
        ASSERT_EQ(out.text, expected) << area;
        ASSERT_EQ(out.ownsBuffer, TestAllocator::calls > 0) << area;
        // Once the area holds the text, larger areas do too.
        if (out.ownsBuffer) {
            ASSERT_FALSE(fitted) << area;
            grew = true;
        } else {
            fitted = true;
        }
    }
    EXPECT_TRUE(grew && fitted);
}

// The expected text is put together here piece by piece, independently of the writer. Three starts
// are tried: an area that is outgrown, no area, and an area of a single byte that is too small
// from the beginning. Each must give the same text in an own block.
TEST_F(EncoderTest, TextCrossing65536Bytes) {
    FakeNode root = arrayNode({});
    std::string expected = "[";
    for (int i = 0; i < 3000; ++i) {
        std::string s = "item " + std::to_string(i) + " of a long list \xc3\xa9";
        root.children.push_back(stringNode(s));
        if (i) expected += ",";
        expected += "\"item " + std::to_string(i) + " of a long list \\u00e9\"";
    }
    expected += "]";
    ASSERT_GT(expected.size(), 65536u);
    for (std::size_t areaSize : {std::size_t(65536), std::size_t(0), std::size_t(1)}) {
        // The nodes count the calls made on them, so each run gets a fresh copy and its pairing
        // check starts from zero.
        FakeNode copy = root;
        Outcome out = encode(copy, {}, areaSize);
        EXPECT_TRUE(out.ok) << areaSize;
        EXPECT_EQ(out.text, expected) << areaSize;
        EXPECT_EQ(out.ownsBuffer, 1);
    }
}

// The record's size hint reaches the growth: a text outgrowing the area
// goes to a block of the hint's size at once.
TEST_F(EncoderTest, SizeHintReachesGrowth) {
    FakeNode root = arrayNode({});
    for (int i = 0; i < 5000; ++i) root.children.push_back(stringNode("value " + std::to_string(i) + " of many"));
    for (std::uint64_t hint : {std::uint64_t(0), std::uint64_t(200000)}) {
        TestAllocator::reset();
        FakeNode copy = root;
        FakeAdapter adapter;
        JsonEncoder e{};
        adapter.fill(e);
        TestAllocator::install(e);
        e.sizeHint = hint;
        std::unique_ptr<char[]> area(new char[65536]);
        char* text = encodeToBuffer(&copy, &e, area.get(), 65536);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 65536u);
        EXPECT_EQ(static_cast<std::uint64_t>(e.bufferEnd - e.bufferBegin), hint ? hint : 131072u);
        EXPECT_EQ(TestAllocator::calls, 1);
        e.freeBlock(e.bufferBegin);
        EXPECT_EQ(TestAllocator::liveBlocks, 0);
    }
}

// A failed growth in the caller's area: the area is still the buffer, not
// the engine's to release, and the message names no value; in an area too
// small for the root's room nothing is even classified.
TEST_F(EncoderTest, FailedGrowthKeepsTheCallersArea) {
    struct Case {
        std::size_t area;
        const char* written;
        int classified;
    };
    for (const Case& c : {Case{300, "[\"", 1}, Case{100, "", 0}}) {
        TestAllocator::reset();
        FakeNode root = arrayNode({stringNode(std::string(1000, 'a'))});
        FakeAdapter adapter;
        JsonEncoder e{};
        adapter.fill(e);
        TestAllocator::install(e);
        TestAllocator::failAt = 1;
        std::unique_ptr<char[]> area(new char[c.area]);
        EXPECT_EQ(encodeToBuffer(&root, &e, area.get(), c.area), nullptr);
        EXPECT_STREQ(e.errorMessage, noMemory);
        EXPECT_EQ(e.errorValue, nullptr);
        EXPECT_EQ(e.bufferBegin, area.get());
        EXPECT_EQ(e.bufferEnd, area.get() + c.area);
        EXPECT_EQ(e.ownsBuffer, 0);
        EXPECT_EQ(std::string(e.bufferBegin, e.cursor), c.written);
        EXPECT_EQ(root.classified, c.classified);
        EXPECT_EQ(checkPairing(root, false), "");
        EXPECT_EQ(adapter.liveStates, 0);
        EXPECT_EQ(TestAllocator::calls, 1);
    }
}

TEST_F(EncoderTest, FirstAllocationFails) {
    TestAllocator::failAt = 1;
    FakeNode root = arrayNode({int64Node(1)});
    FakeAdapter adapter;
    JsonEncoder e{};
    adapter.fill(e);
    TestAllocator::install(e);
    EXPECT_EQ(encodeToBuffer(&root, &e, nullptr, 0), nullptr);
    EXPECT_STREQ(e.errorMessage, noMemory);
    // Before any value has been visited, the failure is put down to the root. A growth that fails
    // later leaves the error value null.
    EXPECT_EQ(e.errorValue, &root);
    EXPECT_EQ(e.bufferBegin, nullptr);
    EXPECT_EQ(root.classified, 0);
}

// Uses one record for three runs: a depth failure in the caller's area, a NaN in an own block,
// then a good value. Each run leaves a message, an error value or a block pointer behind that the
// next must not take over.
TEST_F(EncoderTest, RecordReusedAfterFailureStartsClean) {
    FakeAdapter adapter;
    JsonEncoder e{};
    adapter.fill(e);
    TestAllocator::install(e);
    e.maxDepth = 1;
    char area[400];
    FakeNode deep = nested(5);
    EXPECT_EQ(encodeToBuffer(&deep, &e, area, sizeof area), nullptr);
    EXPECT_STREQ(e.errorMessage, maxDepthMessage);
    FakeNode bad = doubleNode(NAN);
    EXPECT_EQ(encodeToBuffer(&bad, &e, nullptr, 0), nullptr);
    ASSERT_EQ(e.ownsBuffer, 1);
    e.freeBlock(e.bufferBegin);

    FakeNode good = arrayNode({int64Node(1)});
    char* result = encodeToBuffer(&good, &e, area, sizeof area);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "[1]");
    EXPECT_EQ(e.errorMessage, nullptr);
    EXPECT_EQ(e.errorValue, nullptr);
    // If the 1 of the second run were still there, the caller would go on to free the array on the
    // stack.
    EXPECT_EQ(e.ownsBuffer, 0);
    EXPECT_EQ(checkPairing(good), "");
    EXPECT_EQ(TestAllocator::liveBlocks, 0);
}

// Once a message stands no growth is tried, so a later failing growth
// cannot replace it: the member after the NaN has a key whose reservation
// would not fit in the area.
TEST_F(EncoderTest, NoGrowthAfterError) {
    FakeNode root = objectNode(Members{{"a", doubleNode(NAN)}, {std::string(100, 'k'), int64Node(1)}});
    // The key of 100 characters would reserve 6 x 100 + 2 = 602 bytes against an area of 300, so
    // reaching it would ask for memory, and the first request is refused. A call count of 0 proves
    // that it was not asked.
    TestAllocator::failAt = 1;
    Outcome out = encode(root, {}, 300);
    EXPECT_EQ(out.message, "Invalid Nan value when encoding double");
    EXPECT_EQ(out.errorValue, &root.children[0]);
    EXPECT_EQ(TestAllocator::calls, 0);
    EXPECT_EQ(out.written, "{\"a\":");
}

// A value too deep whose line would not fit either: the depth is tested
// before any growth, so its message stands and no block is asked for.
TEST_F(EncoderTest, DepthTestedBeforeGrowth) {
    TestAllocator::sizeLimit = 262144;
    FakeNode root = arrayNode({arrayNode({int64Node(1)})});
    Options o;
    o.maxDepth = 1;
    o.indent = 100000;
    Outcome out = encode(root, o);
    EXPECT_EQ(out.message, maxDepthMessage);
    EXPECT_EQ(out.errorValue, &root.children[0].children[0]);
    EXPECT_EQ(root.children[0].classified, 1);
    EXPECT_EQ(root.children[0].children[0].classified, 0);
    EXPECT_EQ(TestAllocator::calls, 1);  // the first child's line alone
    EXPECT_EQ(out.written, "[\n" + std::string(100000, ' ') + "[\n");
}

// Each of the 1500 members comes to roughly 290 bytes, so the text passes 400000 bytes and the
// buffer has to grow several times from either starting size. The members mix all the ways of
// reserving room: keys, strings, numbers, literals and nested containers.
FakeNode largeTree() {
    FakeNode root = arrayNode({});
    for (int i = 0; i < 1500; ++i) {
        FakeNode member = objectNode(Members{
            {"id", int64Node(i)},
            {"name", stringNode(std::string(200, 'a' + i % 26) + "\xe2\x82\xac")},
            {"tags", arrayNode({stringNode("x"), doubleNode(i / 7.0), nullNode()})},
            {"nested", objectNode(Members{{"deep", arrayNode({trueNode(), falseNode()})}})},
        });
        root.children.push_back(std::move(member));
    }
    return root;
}

// Fail each allocation in turn: the message, no leak, the block in use
// still recorded with the text written so far, the adapter's life rules.
TEST_F(EncoderTest, FailedAllocationAtEveryStep) {
    for (std::size_t areaSize : {std::size_t(0), std::size_t(1000)}) {
        for (int indent : {0, 3}) {
            Options o;
            o.indent = indent;
            TestAllocator::reset();
            FakeNode clean = largeTree();
            Outcome full = encode(clean, o, areaSize);
            ASSERT_TRUE(full.ok);
            // A run without failures counts the allocator calls, and each of them is then refused
            // in a run of its own. Starting from 32768 bytes, the compact text needs 32768, 65536,
            // 131072, 262144 and 524288, which gives the lower bound of five below.
            const int steps = TestAllocator::calls;
            ASSERT_GE(steps, 5);
            for (int k = 1; k <= steps; ++k) {
                TestAllocator::reset();
                TestAllocator::failAt = k;
                FakeNode root = largeTree();
                Outcome out = encode(root, o, areaSize);
                EXPECT_FALSE(out.ok) << k;
                EXPECT_EQ(out.message, noMemory) << k;
                // Only the first block of all names the root.
                const bool firstBlock = areaSize == 0 && k == 1;
                EXPECT_EQ(out.errorValue, firstBlock ? static_cast<JsonValue>(&root) : nullptr) << k;
                // When the first call is refused, the run has the caller's area or nothing at all.
                // From the second on an own block exists, and it must still be marked as owned so
                // that encode can free it.
                EXPECT_EQ(out.ownsBuffer, k > 1 ? 1 : 0) << k;
                // The text left by the failure must be the beginning of the full text: a byte lost
                // or written twice while the buffer moved would break the match.
                EXPECT_EQ(full.text.compare(0, out.written.size(), out.written), 0) << k;
                EXPECT_EQ(TestAllocator::calls, k) << "no growth after the failure";
            }
        }
    }
}

// depth x indent is computed in 64 bits: a huge indent asks for a block
// larger than 2^31 bytes and fails cleanly.
TEST_F(EncoderTest, HugeIndentFailsCleanly) {
    TestAllocator::sizeLimit = 64u << 20;
    FakeNode root = arrayNode({arrayNode({int64Node(1)}), int64Node(2)});
    Options o;
    // Already at depth 1 this is 2^31 - 1 spaces, and at depth 2 the product no longer fits in 32
    // bits. The room is asked for before the first space is written, so only the bracket and the
    // line break are left in the text.
    o.indent = INT32_MAX;
    Outcome out = encode(root, o);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, noMemory);
    EXPECT_GE(TestAllocator::largestRequest, static_cast<std::uint64_t>(INT32_MAX));
    EXPECT_EQ(out.written, "[\n");
    EXPECT_EQ(root.children[0].classified, 0);
}

struct Scratch {
    std::unique_ptr<char[]> buffer;
    JsonEncoder encoder{};
    // Exactly `room` bytes, so that a write past them shows under ASan.
    explicit Scratch(std::size_t room) : buffer(new char[room ? room : 1]) {
        encoder.bufferBegin = encoder.cursor = buffer.get();
        encoder.bufferEnd = buffer.get() + room;
    }
    // Nothing written here is terminated, so the text is bounded by the cursor.
    std::string written() const { return std::string(encoder.bufferBegin, encoder.cursor); }
};

// Long strings and keys are escaped in pieces: the text is the one a single
// pass over the whole gives (sequences that straddle a piece boundary
// included), and no request is sized at six bytes per input byte.
TEST_F(EncoderTest, LongTextsEscapedInPieces) {
    for (int ascii : {1, 0}) {
        for (std::size_t shift : {0, 1, 2, 3}) {
            // 2-, 3- and 4-byte sequences and escapes at every alignment
            // against the 65536-byte pieces.
            std::string text(shift, 'x');
            while (text.size() < 300000) text += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"/";
            Scratch whole(6 * text.size() + escape::blockSlack);
            ASSERT_TRUE(ascii ? escapeAscii(nullptr, &whole.encoder, text.data(), text.data() + text.size())
                              : escapeVerbatim(&whole.encoder, text.data(), text.data() + text.size()));
            const std::string escaped = whole.written();

            TestAllocator::reset();
            FakeNode root = objectNode(Members{{text, stringNode(text)}});
            Options o;
            o.ensureAscii = ascii;
            Outcome out = encode(root, o, 0);
            ASSERT_TRUE(out.ok) << out.message;
            EXPECT_EQ(out.text, "{\"" + escaped + "\":\"" + escaped + "\"}");
            // The block doubles up to the text's size; 6 x input would be
            // 1.8 MB per string.
            EXPECT_LE(TestAllocator::largestRequest, 2 * out.text.size() + 2 * 65536);
        }
    }
}

// A string far longer than the room left: a failed growth in the middle of
// it stops at once, with the text so far a prefix of the full one.
TEST_F(EncoderTest, GrowthFailsInsideALongString) {
    FakeNode root = arrayNode({stringNode(std::string(1 << 20, '"'))});
    TestAllocator::sizeLimit = 1 << 20;
    Outcome out = encode(root, {}, 0);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, noMemory);
    EXPECT_EQ(out.errorValue, nullptr);
    EXPECT_EQ(root.children[0].finished, 1);
    EXPECT_EQ(out.written.substr(0, 2), "[\"");
    // A long text reserves its least size at once, so the growth may fail
    // before any of it is written; what was written is the text's start.
    EXPECT_EQ(out.written.find_first_not_of("\\\"", 2), std::string::npos);
}

// ------------------------------------------------------------ Strings


struct EscapeResult {
    int ok;
    std::string text;
    std::string message;
};

EscapeResult escapeBytes(bool ascii, const std::string& in, int slash = 0, int html = 0) {
    Scratch s(6 * in.size() + escape::blockSlack);
    s.encoder.escapeForwardSlashes = slash;
    s.encoder.encodeHtmlChars = html;
    int marker;
    const int ok = ascii ? escapeAscii(&marker, &s.encoder, in.data(), in.data() + in.size())
                         : escapeVerbatim(&s.encoder, in.data(), in.data() + in.size());
    EscapeResult r{ok, s.written(), s.encoder.errorMessage ? s.encoder.errorMessage : ""};
    if (!ok) {
        EXPECT_EQ(s.encoder.errorValue, &marker);
    }
    return r;
}

struct EscapeCase {
    // A std::string and not a C string, so that a case can hold a zero byte when it is built with
    // an explicit length.
    std::string in;
    int slash;
    int html;
    std::string out;
};

// Bytes below 0x80: both escapers agree.
const std::vector<EscapeCase> asciiRangeCases = {
    {"", 0, 0, ""},
    {std::string("\0", 1), 0, 0, "\\u0000"},
    {std::string("a\0b", 3), 0, 0, "a\\u0000b"},
    {"\x01\x07\x0b\x0e\x1f", 0, 0, "\\u0001\\u0007\\u000b\\u000e\\u001f"},
    {"\b\t\n\f\r", 0, 0, "\\b\\t\\n\\f\\r"},
    {"\"\\", 0, 0, "\\\"\\\\"},
    {"a/b", 0, 0, "a/b"},
    {"a/b", 1, 0, "a\\/b"},
    {"<&>", 0, 0, "<&>"},
    {"<&>", 0, 1, "\\u003c\\u0026\\u003e"},
    {"<&>/", 1, 1, "\\u003c\\u0026\\u003e\\/"},
    {"<&>/", 0, 1, "\\u003c\\u0026\\u003e/"},
    {" ~!#\x7f", 1, 1, " ~!#\x7f"},
    {"plain text, long enough for several words", 0, 0, "plain text, long enough for several words"},
};

TEST(Escaping, BelowHexEightyBothModes) {
    for (bool ascii : {false, true}) {
        for (const EscapeCase& c : asciiRangeCases) {
            EscapeResult r = escapeBytes(ascii, c.in, c.slash, c.html);
            EXPECT_EQ(r.ok, 1);
            EXPECT_EQ(r.text, c.out) << "ascii=" << ascii << " in=" << c.in;
        }
    }
}

TEST(Escaping, VerbatimCopiesHighBytes) {
    const std::string high = "\xc3\xa9\x80\xbf\xc0\xf8\xfd\xfe\xff\xf0\x9f\x98\x80\xe2\x82";
    EscapeResult r = escapeBytes(false, high);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.text, high);
}

TEST(Escaping, AsciiSequences) {
    const std::vector<EscapeCase> cases = {
        {"\xc3\xa9", 0, 0, "\\u00e9"},
        {"\xe2\x82\xac", 0, 0, "\\u20ac"},
        {"\xf0\x9f\x98\x80", 0, 0, "\\ud83d\\ude00"},
        {"\xed\xa0\x80", 0, 0, "\\ud800"},
        {"\xf4\x90\x80\x80", 0, 0, "\\udc00\\udc00"},
        {"\xf7\xbf\xbf\xbf", 0, 0, "\\udfbf\\udfff"},
        {"\xc2\x80\xdf\xbf", 0, 0, "\\u0080\\u07ff"},
        {"\xe0\xa0\x80\xef\xbf\xbf", 0, 0, "\\u0800\\uffff"},
        {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", 0, 0, "\\ud800\\udc00\\udbff\\udfff"},
        // Following bytes count by their low six bits only.
        {"\xc3i", 0, 0, "\\u00e9"},
        // Stray continuation bytes, 0xFE and 0xFF are copied.
        {"\x80", 0, 0, "\x80"},
        {"a\xbf\xfe\xff", 0, 0, "a\xbf\xfe\xff"},
        {"x\xc3\xa9/<", 1, 1, "x\\u00e9\\/\\u003c"},
    };
    for (const EscapeCase& c : cases) {
        EscapeResult r = escapeBytes(true, c.in, c.slash, c.html);
        EXPECT_EQ(r.ok, 1) << c.out;
        EXPECT_EQ(r.text, c.out);
    }
}

TEST(Escaping, AsciiErrors) {
    struct Case {
        std::string in;
        const char* message;
        std::string written;  // before the bad byte
    };
    const char* unterminated = "Unterminated UTF-8 sequence when encoding string";
    const Case cases[] = {
        {"\xc0\x80", "Overlong 2 byte UTF-8 sequence detected when encoding string", ""},
        {"ab\xc1\xbf", "Overlong 2 byte UTF-8 sequence detected when encoding string", "ab"},
        {"\xe0\x80\x80", "Overlong 3 byte UTF-8 sequence detected when encoding string", ""},
        {"\xe0\x9f\xbf", "Overlong 3 byte UTF-8 sequence detected when encoding string", ""},
        {"\xf0\x80\x80\x80", "Overlong 4 byte UTF-8 sequence detected when encoding string", ""},
        {"\xf0\x8f\xbf\xbf", "Overlong 4 byte UTF-8 sequence detected when encoding string", ""},
        {"\xf8\x88\x80\x80\x80", "Unsupported UTF-8 sequence length when encoding string", ""},
        {"x\"\xfd", "Unsupported UTF-8 sequence length when encoding string", "x\\\""},
        {"\xc3", unterminated, ""},
        {"\xe2\x82", unterminated, ""},
        {"\xf0\x9f\x98", unterminated, ""},
        {"abc\xc3\xa9\xf0\x9f\x98", unterminated, "abc\\u00e9"},
        // The length test comes before the overlong test.
        {"\xc0", unterminated, ""},
        {"\xe0\x80", unterminated, ""},
    };
    for (const Case& c : cases) {
        EscapeResult r = escapeBytes(true, c.in);
        EXPECT_EQ(r.ok, 0) << c.message;
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.text, c.written) << c.message;
    }
}

// Every special byte at every offset of a run: the block-at-a-time copy and
// the byte loop must hand over at the right place.
TEST(Escaping, SpecialBytesAtEveryOffset) {
    struct Special {
        bool ascii;
        int slash;
        int html;
        std::string in;
        std::string out;
    };
    const Special specials[] = {
        {false, 0, 0, "\x01", "\\u0001"},  {true, 0, 0, "\x1f", "\\u001f"},
        {false, 0, 0, "\"", "\\\""},      {true, 0, 0, "\\", "\\\\"},
        {false, 1, 0, "/", "\\/"},        {true, 0, 1, ">", "\\u003e"},
        {false, 0, 1, "&", "\\u0026"},    {false, 0, 0, "\xc3\xa9", "\xc3\xa9"},
        {true, 0, 0, "\xc3\xa9", "\\u00e9"}, {true, 0, 0, "\xf0\x9f\x98\x80", "\\ud83d\\ude00"},
        {true, 0, 0, "\xff", "\xff"},     {false, 0, 0, "/<&>", "/<&>"},
    };
    for (const Special& s : specials) {
        for (std::size_t length : {7, 8, 15, 16, 17, 31, 32, 33, 47}) {
            const std::string filler(length, 'm');
            for (std::size_t at = 0; at <= length; ++at) {
                const std::string in = filler.substr(0, at) + s.in + filler.substr(at);
                const std::string want = filler.substr(0, at) + s.out + filler.substr(at);
                EscapeResult r = escapeBytes(s.ascii, in, s.slash, s.html);
                ASSERT_EQ(r.text, want) << "at " << at << " of " << length;
            }
        }
    }
}

// Texts dense with escapes, of every length up to a few blocks: the escapes
// of one block, the last bytes and the sequences between them hand over in
// every combination. The expected text is built piece by piece.
TEST(Escaping, DenseEscapesOfEveryLength) {
    struct Piece {
        const char* in;
        const char* verbatim;  // the text when not in ASCII mode
        const char* ascii;     // in ASCII mode
    };
    const Piece pieces[] = {
        {"a", "a", "a"},           {"text", "text", "text"},     {"\"", "\\\"", "\\\""},
        {"\\", "\\\\", "\\\\"}, {"\n", "\\n", "\\n"}, {"\x01", "\\u0001", "\\u0001"},
        {"\x1f", "\\u001f", "\\u001f"}, {"/", "\\/", "\\/"}, {"<", "\\u003c", "\\u003c"},
        {"\xc3\xa9", "\xc3\xa9", "\\u00e9"}, {"\x80", "\x80", "\x80"},
        {"twenty clean bytes..", "twenty clean bytes..", "twenty clean bytes.."},
    };
    std::mt19937 random(20);
    for (int round = 0; round < 4000; ++round) {
        // The slash and HTML escapes in every other round.
        const int extras = round % 2;
        const std::size_t count = random() % 24;
        std::string in, verbatim, ascii;
        for (std::size_t i = 0; i < count; ++i) {
            const Piece& piece = pieces[random() % std::size(pieces)];
            const bool extra = piece.in[0] == '/' || piece.in[0] == '<';
            in += piece.in;
            verbatim += extra && !extras ? piece.in : piece.verbatim;
            ascii += extra && !extras ? piece.in : piece.ascii;
        }
        EscapeResult r = escapeBytes(false, in, extras, extras);
        ASSERT_EQ(r.text, verbatim) << "round " << round;
        r = escapeBytes(true, in, extras, extras);
        ASSERT_EQ(r.ok, 1);
        ASSERT_EQ(r.text, ascii) << "round " << round;
    }
}

// ------------------------------------------------------------ Doubles

std::string formatDouble(double number, int precision, int* ok = nullptr) {
    Scratch s(numbers::fixedDoubleRoom);
    s.encoder.doublePrecision = precision;
    const int r = writeDouble(nullptr, &s.encoder, number);
    if (ok) *ok = r;
    return s.written();
}

// Up to 1e16 in magnitude the number is written in full, rounded to the given precision, with
// trailing zeros removed down to one. Above that it has 15 decimals and an exponent, whatever the
// precision says.
TEST(Doubles, WorkedExamples) {
    struct Case {
        double number;
        int precision;
        const char* text;
    };
    // A tie goes to the even digit: 2.5 gives 2, and 0.25 at one place gives 0.2. The exception is
    // a fraction that would otherwise be zero, so 0.05 gives 0.1. 1.005 at two places is no tie,
    // since the nearest double lies slightly below it. A negative number that rounds to zero keeps
    // its sign, but negative zero has none.
    const Case cases[] = {
        {0.0, 10, "0.0"},
        {0.0, 0, "0"},
        {-0.0, 10, "0.0"},
        {-0.0, 0, "0"},
        {1.0, 10, "1.0"},
        {100.0, 3, "100.0"},
        {0.5, 0, "0"},
        {1.5, 0, "2"},
        {2.5, 0, "2"},
        {-1.5, 0, "-2"},
        {0.6, 0, "1"},
        {-0.4, 0, "-0"},
        {3.14159265358979, 2, "3.14"},
        {3.14159265358979, 10, "3.1415926536"},
        {3.14159265358979, 15, "3.14159265358979"},
        {1.0 / 3.0, 10, "0.3333333333"},
        {2.0 / 3.0, 5, "0.66667"},
        {0.05, 1, "0.1"},
        {0.15, 1, "0.2"},
        {0.25, 1, "0.2"},
        {0.35, 1, "0.4"},
        {0.95, 1, "1.0"},
        {0.96, 1, "1.0"},
        {1.95, 1, "2.0"},
        {0.995, 2, "1.0"},
        {9.9999999999, 5, "10.0"},
        {1.005, 2, "1.0"},
        {1.005, 3, "1.005"},
        {0.00001, 3, "0.0"},
        {-0.00001, 3, "-0.0"},
        {0.00001, 10, "0.00001"},
        {0.00001234, 10, "0.00001234"},
        {123456.789, 1, "123456.8"},
        {123456.789, 15, "123456.789000000004307"},
        {1e15 + 0.125, 15, "1000000000000000.125"},
        {1e16, 10, "10000000000000000.0"},
        {1.0000000000000002e16, 10, "1.000000000000000e+16"},
        {1e17, 10, "1.000000000000000e+17"},
        {-1e17, 3, "-1.000000000000000e+17"},
        {1.7976931348623157e308, 10, "1.797693134862316e+308"},
        {-1.7976931348623157e308, 0, "-1.797693134862316e+308"},
        {5e-324, 15, "0.0"},
        {-5e-324, 0, "-0"},
        {2.2250738585072014e-308, 15, "0.0"},
        {-1234.5, 0, "-1234"},
        {18014398509481984.0, 2, "1.801439850948198e+16"},
    };
    for (const Case& c : cases) {
        int ok = 0;
        EXPECT_EQ(formatDouble(c.number, c.precision, &ok), c.text) << c.number << " p=" << c.precision;
        EXPECT_EQ(ok, 1);
    }
}

TEST(Doubles, EveryPrecision) {
    // Indexed by the precision. At 0 the rest of 0.667 is above a half and carries into the whole
    // part.
    const char* twoThirds[16] = {
        "1",          "0.7",         "0.67",         "0.667",         "0.6667",         "0.66667",
        "0.666667",   "0.6666667",   "0.66666667",   "0.666666667",   "0.6666666667",   "0.66666666667",
        "0.666666666667", "0.6666666666667", "0.66666666666667", "0.666666666666667",
    };
    for (int p = 0; p <= 15; ++p) {
        EXPECT_EQ(formatDouble(2.0 / 3.0, p), twoThirds[p]) << p;
        EXPECT_EQ(formatDouble(-2.0 / 3.0, p), std::string("-") + twoThirds[p]) << p;
        // A whole number keeps ".0" at every precision but 0.
        EXPECT_EQ(formatDouble(42.0, p), p == 0 ? "42" : "42.0") << p;
    }
}

TEST(Doubles, InfinityAndNanAreRefused) {
    struct Case {
        double number;
        const char* message;
    };
    const Case cases[] = {
        {INFINITY, "Invalid Inf value when encoding double"},
        {-INFINITY, "Invalid Inf value when encoding double"},
        {NAN, "Invalid Nan value when encoding double"},
        {-NAN, "Invalid Nan value when encoding double"},
    };
    for (const Case& c : cases) {
        Scratch s(numbers::fixedDoubleRoom);
        s.encoder.doublePrecision = 10;
        int marker;
        EXPECT_EQ(writeDouble(&marker, &s.encoder, c.number), 0);
        EXPECT_STREQ(s.encoder.errorMessage, c.message);
        EXPECT_EQ(s.encoder.errorValue, &marker);
        EXPECT_EQ(s.encoder.cursor, s.encoder.bufferBegin);
    }
}

// The scientific form must give the same digits as "%.15e" in the C locale.
TEST(Doubles, ScientificFormMatchesPrintf) {
    // A fixed seed, so a failure comes back on every run, and the printed bit pattern is enough to
    // rebuild the number.
    std::mt19937_64 random(20240611);
    int compared = 0;
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t bits = random();
        double number;
        std::memcpy(&number, &bits, sizeof number);
        // Raw bit patterns spread evenly over the exponents, so nearly half of them lie above 1e16
        // and stay. The count at the end makes sure that the filter has not emptied the test.
        if (!std::isfinite(number) || std::fabs(number) <= 1e16) continue;
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.15e", number);
        ASSERT_EQ(formatDouble(number, 10), expected) << bits;
        ++compared;
    }
    // Near the border, where the exponent has two digits.
    for (double number = 1e16; number < 1e18; number = std::nextafter(number * 1.37, INFINITY)) {
        if (number <= 1e16) continue;
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.15e", number);
        ASSERT_EQ(formatDouble(number, 3), expected);
        ++compared;
    }
    EXPECT_GT(compared, 50000);
}

// A host program may have set a decimal-comma locale; the text must not
// change with it.
TEST(Doubles, LocaleIndependent) {
    // Copied into a string, because a later setlocale call may overwrite the text the pointer
    // refers to.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 locale not available";
    char localised[64];
    // Shows that the locale is really in force. Without this the test could pass under a locale
    // that prints a point.
    std::snprintf(localised, sizeof localised, "%.15e", 1e17);
    const std::string big = formatDouble(1e17, 10);
    const std::string fixed = formatDouble(1234.5678, 10);
    // Put back before the checks, so that the locale doesn't reach the tests that follow.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_STREQ(localised, "1,000000000000000e+17") << "the locale has no decimal comma";
    EXPECT_EQ(big, "1.000000000000000e+17");
    EXPECT_EQ(fixed, "1234.5678");
}

// The fixed form with its digits from printf: the same split and rounding
// as the writer, a plain path for the digits and for the trailing zeros.
std::string fixedByPrintf(double number, int precision) {
    const double magnitude = std::fabs(number);
    std::uint64_t whole = static_cast<std::uint64_t>(magnitude);
    const double rest = magnitude - static_cast<double>(whole);
    std::string out = number < 0.0 ? "-" : "";
    char digits[32];
    if (precision == 0) {
        if (rest > 0.5 || (rest == 0.5 && (whole & 1) != 0)) ++whole;
        return out + std::to_string(whole);
    }
    const double scaled = rest * numbers::powersOfTen[precision];
    std::uint64_t fraction = static_cast<std::uint64_t>(scaled);
    const double remainder = scaled - static_cast<double>(fraction);
    if (remainder > 0.5 || (remainder == 0.5 && ((fraction & 1) != 0 || fraction == 0))) ++fraction;
    if (fraction >= numbers::integerPowersOfTen[precision]) {
        ++whole;
        fraction = 0;
    }
    std::snprintf(digits, sizeof digits, "%0*llu", precision, static_cast<unsigned long long>(fraction));
    std::string tail = digits;
    while (tail.size() > 1 && tail.back() == '0') tail.pop_back();
    return out + std::to_string(whole) + "." + tail;
}

// Doubles of every kind the fixed form meets, at every precision: short
// decimals (trailing zeros), coordinates, tiny and huge magnitudes, and
// raw bit patterns.
TEST(Doubles, FixedFormMatchesPrintfDigits) {
    std::mt19937_64 random(77);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int compared = 0;
    for (int i = 0; i < 60000; ++i) {
        double number;
        switch (i % 5) {
        case 0: {
            std::uint64_t bits = random();
            std::memcpy(&number, &bits, sizeof number);
            break;
        }
        case 1: number = static_cast<double>(random() % 2000000) / numbers::powersOfTen[random() % 8]; break;
        case 2: number = (unit(random) - 0.5) * 360.0; break;
        case 3: number = unit(random) * numbers::powersOfTen[random() % 16] * (random() % 2 ? 1 : -1); break;
        default: number = std::ldexp(unit(random), -static_cast<int>(random() % 60)); break;
        }
        if (!std::isfinite(number) || std::fabs(number) > 1e16) continue;
        for (int p = 0; p <= 15; ++p) {
            ASSERT_EQ(formatDouble(number, p), fixedByPrintf(number, p)) << number << " at " << p;
        }
        ++compared;
    }
    EXPECT_GT(compared, 40000);
}

// Compares the writer with fixedByPrintf at every precision for the number
// and its negation.
void expectFixedAtEveryPrecision(double number) {
    for (int p = 0; p <= 15; ++p) {
        ASSERT_EQ(formatDouble(number, p), fixedByPrintf(number, p)) << std::hexfloat << number << " at " << p;
        ASSERT_EQ(formatDouble(-number, p), fixedByPrintf(-number, p)) << std::hexfloat << -number << " at " << p;
    }
}

// The rest times 10^p as the writer computes it, and whether it is a tie.
bool scaledIsTie(double number, int p) {
    const double magnitude = std::fabs(number);
    const double rest = magnitude - static_cast<double>(static_cast<std::uint64_t>(magnitude));
    const double scaled = rest * numbers::powersOfTen[p];
    return scaled - static_cast<double>(static_cast<std::uint64_t>(scaled)) == 0.5;
}

// The classes the writer rounds or lays out apart from the common path:
// ties (rounded by the rule rather than by adding a half), the largest
// scaled rest below 0.5, carries into the whole part across every digit
// count, whole parts on both sides of 1000, the last nonzero digit at
// every place, and the ends of the fixed range.
TEST(Doubles, FixedFormEdgeClasses) {
    // Ties: odd / 2^(p+1) scaled by 10^p is exactly k + 0.5.
    int ties = 0;
    std::mt19937_64 random(31);
    for (int p = 1; p <= 15; ++p) {
        const std::uint64_t denominator = 1ull << (p + 1);
        for (double whole : {0.0, 1.0, 2.0, 7.0, 9.0, 99.0, 100.0, 999.0, 1000.0, 123456.0, 1048576.0}) {
            for (std::uint64_t odd : {std::uint64_t{1}, std::uint64_t{3}, denominator - 1, denominator / 2 + 1,
                                      (random() % denominator) | 1}) {
                const double number = whole + static_cast<double>(odd) / static_cast<double>(denominator);
                ties += scaledIsTie(number, p);
                expectFixedAtEveryPrecision(number);
                expectFixedAtEveryPrecision(std::nextafter(number, 0.0));
                expectFixedAtEveryPrecision(std::nextafter(number, INFINITY));
            }
        }
    }
    EXPECT_GT(ties, 500);

    // A rest whose scaled value is the double just below 0.5: adding a half
    // to it rounds up to 1.
    const double belowHalf = std::nextafter(0.5, 0.0);
    int belowHalfFound = 0;
    for (int p = 1; p <= 15; ++p) {
        double rest = belowHalf / numbers::powersOfTen[p];
        for (int step = 0; step < 64; ++step) rest = std::nextafter(rest, 0.0);
        for (int step = 0; step < 128; ++step, rest = std::nextafter(rest, 1.0)) {
            if (rest * numbers::powersOfTen[p] != belowHalf) continue;
            ++belowHalfFound;
            ASSERT_EQ(formatDouble(rest, p), fixedByPrintf(rest, p)) << std::hexfloat << rest << " at " << p;
            ASSERT_EQ(formatDouble(-rest, p), fixedByPrintf(-rest, p)) << std::hexfloat << rest << " at " << p;
        }
    }
    EXPECT_GT(belowHalfFound, 0);
    EXPECT_EQ(formatDouble(0.049999999999999996, 1), "0.0");  // scaled is the double below 0.5

    // Carries: just below each power of ten, by a little more and a little
    // less than half a unit of each precision.
    for (int k = 0; k <= 16; ++k) {
        const double power = static_cast<double>(numbers::integerPowersOfTen[k]);
        expectFixedAtEveryPrecision(std::nextafter(power, 0.0));
        for (int q = 1; q <= 15; ++q) {
            expectFixedAtEveryPrecision(power - 0.4 / numbers::powersOfTen[q]);
            expectFixedAtEveryPrecision(power - 0.6 / numbers::powersOfTen[q]);
        }
    }
    EXPECT_EQ(formatDouble(999.9999999999, 5), "1000.0");
    EXPECT_EQ(formatDouble(-99.99999999999, 10), "-100.0");
    EXPECT_EQ(formatDouble(0.9999999999999999, 15), "1.0");

    // Whole parts of one to four digits, with fractions of every kind.
    for (int whole = 0; whole <= 1100; ++whole) {
        for (double fraction : {0.0, 0.5, 0.25, 0.1, 0.999999, 1e-9, 0.0625}) {
            expectFixedAtEveryPrecision(whole + fraction);
        }
    }

    // The last nonzero fraction digit at every place.
    for (int place = 1; place <= 15; ++place) {
        for (int digit = 1; digit <= 9; ++digit) {
            for (double whole : {0.0, 5.0, 42.0, 4096.0}) {
                expectFixedAtEveryPrecision(whole + digit / numbers::powersOfTen[place]);
            }
        }
    }

    // The ends of the range, subnormals and zeros.
    for (double number : {1e16, std::nextafter(1e16, 0.0), 9007199254740992.0, 9007199254740993.0,
                          4503599627370495.5, 1e15 + 0.125, 0.0, 5e-324, 2.2250738585072009e-308,
                          2.2250738585072014e-308, 1e-300}) {
        expectFixedAtEveryPrecision(number);
    }
    EXPECT_EQ(formatDouble(-1e16, 10), "-10000000000000000.0");
    EXPECT_EQ(formatDouble(-1e16, 0), "-10000000000000000");
    EXPECT_EQ(formatDouble(1e16, 0), "10000000000000000");
    // A direct caller's precision outside 0..15 counts as 15 on both paths.
    EXPECT_EQ(formatDouble(1e16, -1), "10000000000000000.0");
    EXPECT_EQ(formatDouble(2.0 / 3.0, 16), formatDouble(2.0 / 3.0, 15));
    EXPECT_EQ(formatDouble(-0.0, 15), "0.0");
}

}  // namespace

// ------------------------------------------------------------ Code units

namespace {

template <typename Unit, bool ascii, bool slash, bool html>
bool escapeUnitsOf(const std::vector<std::uint32_t>& points, std::string& out) {
    std::vector<Unit> units(points.begin(), points.end());
    Scratch s(escape::unitRoom<Unit, ascii> * units.size() + escape::blockSlack);
    const Unit* end = units.data() + units.size();
    const escape::Set set = escape::setFor(slash, html);
    const Unit* r = set.extras ? escape::escapeUnits<Unit, ascii, true>(set, units.data(), end, s.encoder.cursor)
                               : escape::escapeUnits<Unit, ascii, false>(set, units.data(), end, s.encoder.cursor);
    out = s.written();
    return r == end;
}

// Code points drawn towards the classes the escapers treat apart, in runs
// long enough to cross their 16-unit blocks.
std::vector<std::uint32_t> randomPoints(std::mt19937& random, std::uint32_t limit) {
    static const std::uint32_t special[] = {0, 1, 0x1f, '"', '\\', '/', '&', '<', '>', 0x7f, 0x80, 0xe9, 0xff,
                                            0x100, 0x7ff, 0x800, 0xd7ff, 0xe000, 0xffff, 0x10000, 0x1f600,
                                            0x10ffff};
    // Between 0 and 69 units, so that empty input, runs shorter than a block and runs over several
    // blocks all occur.
    std::vector<std::uint32_t> points(random() % 70);
    for (std::uint32_t& p : points) {
        // A quarter comes from the special list, a quarter is printable ASCII and the rest is
        // spread over the whole range. With a wide limit, an even spread alone would hardly ever
        // hit a quote or a backslash.
        switch (random() % 4) {
        case 0: p = special[random() % (sizeof special / sizeof special[0])]; break;
        case 1: p = 0x20 + random() % 0x5f; break;
        default: p = random() % (limit + 1); break;
        }
        // The list holds points too wide for small units, and surrogates have no UTF-8 to compare
        // with. Both are replaced by a letter rather than drawn again.
        if (p > limit) p = 'x';
        if (p >= 0xD800 && p < 0xE000) p = 'y';
    }
    return points;
}

template <typename Unit, bool slash, bool html>
void compareWithBytes(std::uint32_t limit) {
    std::mt19937 random(1234);
    for (int round = 0; round < 3000; ++round) {
        const std::vector<std::uint32_t> points = randomPoints(random, limit);
        std::string utf8;
        for (std::uint32_t p : points) reference::appendUtf8(utf8, p);
        const EscapeResult asciiWant = escapeBytes(true, utf8, slash, html);
        const EscapeResult verbatimWant = escapeBytes(false, utf8, slash, html);
        ASSERT_TRUE(asciiWant.ok && verbatimWant.ok);
        std::string got;
        ASSERT_TRUE((escapeUnitsOf<Unit, true, slash, html>(points, got)));
        ASSERT_EQ(got, asciiWant.text) << round;
        ASSERT_TRUE((escapeUnitsOf<Unit, false, slash, html>(points, got)));
        ASSERT_EQ(got, verbatimWant.text) << round;
    }
}

}  // namespace

// A str's own code units give the text its UTF-8 would, in both modes and
// under the options.
TEST(CodeUnits, SameTextAsTheirUtf8) {
    compareWithBytes<std::uint8_t, false, false>(0xFF);
    compareWithBytes<std::uint8_t, true, true>(0xFF);
    compareWithBytes<std::uint16_t, false, false>(0xFFFF);
    compareWithBytes<std::uint16_t, true, true>(0xFFFF);
    compareWithBytes<std::uint32_t, false, false>(0x10FFFF);
    compareWithBytes<std::uint32_t, true, false>(0x10FFFF);
}

// Two-byte units in ASCII mode go eight at a time where the processor
// allows, with ASCII and wider units mixed: runs of each kind of every
// length, and a unit that needs more (an escape, an option's escape) at
// every place, give the text of their UTF-8.
TEST(CodeUnits, MixedRunsOfTwoByteUnits) {
    auto check = [](const std::vector<std::uint32_t>& points) {
        std::string utf8;
        for (std::uint32_t p : points) reference::appendUtf8(utf8, p);
        std::string got;
        ASSERT_TRUE((escapeUnitsOf<std::uint16_t, true, false, false>(points, got)));
        ASSERT_EQ(got, escapeBytes(true, utf8, false, false).text);
        ASSERT_TRUE((escapeUnitsOf<std::uint16_t, true, true, true>(points, got)));
        ASSERT_EQ(got, escapeBytes(true, utf8, true, true).text);
    };
    const std::uint32_t wide[] = {0x80, 0xff, 0x100, 0x3042, 0xabcd, 0xd7ff, 0xe000, 0xffff};
    for (std::size_t ascii = 0; ascii <= 17; ++ascii) {
        for (std::size_t high = 0; high <= 17; ++high) {
            std::vector<std::uint32_t> points;
            for (int repeat = 0; repeat < 3; ++repeat) {
                for (std::size_t i = 0; i < ascii; ++i) points.push_back('a' + (i + repeat) % 26);
                for (std::size_t i = 0; i < high; ++i) points.push_back(wide[(i + repeat) % 8]);
            }
            check(points);
            for (std::uint32_t special : {0x0u, 0x1fu, 0x0au, std::uint32_t('"'), std::uint32_t('\\'),
                                          std::uint32_t('/'), std::uint32_t('<'), std::uint32_t('&')}) {
                for (std::size_t at = 0; at < points.size(); at += 5) {
                    std::vector<std::uint32_t> broken = points;
                    broken[at] = special;
                    check(broken);
                }
            }
        }
    }
}

// A surrogate unit has no UTF-8 form: refused, after the text before it.
TEST(CodeUnits, SurrogatesAreRefused) {
    for (std::uint32_t surrogate : {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu}) {
        // Puts the surrogate first, within the first sixteen units, and after them. The b that
        // follows must not appear, as the writer stops and doesn't skip. The byte escaper differs
        // here: it writes an encoded surrogate as an escape.
        for (std::size_t before : {0, 3, 20}) {
            std::vector<std::uint32_t> points(before, 'a');
            points.push_back(surrogate);
            points.push_back('b');
            std::string got;
            EXPECT_FALSE((escapeUnitsOf<std::uint16_t, true, false, false>(points, got)));
            EXPECT_EQ(got, std::string(before, 'a'));
            EXPECT_FALSE((escapeUnitsOf<std::uint32_t, false, false, false>(points, got)));
            EXPECT_EQ(got, std::string(before, 'a'));
        }
    }
}

// The sixteen-digit writer (both builds of it where SSE2 exists): the text
// of hi and lo with leading zeros, and the length up to the last nonzero
// digit, for zeros at every place.
TEST(Integers, SixteenDigits) {
    std::mt19937_64 random(9);
    auto check = [](std::uint64_t hi, std::uint64_t lo) {
        char expected[40];
        std::snprintf(expected, sizeof expected, "%08llu%08llu", static_cast<unsigned long long>(hi),
                      static_cast<unsigned long long>(lo));
        std::string digits = expected;
        std::size_t length = digits.find_last_not_of('0');
        length = length == std::string::npos ? 1 : length + 1;
        char buffer[16];
        ASSERT_EQ(static_cast<std::size_t>(numbers::writeSixteenDigitsPortable(buffer, hi, lo)), length) << digits;
        ASSERT_EQ(std::string(buffer, 16), digits);
#if defined(KELVO_X86_SSE2)
        ASSERT_EQ(static_cast<std::size_t>(numbers::writeSixteenDigitsSse2(buffer, hi, lo)), length) << digits;
        ASSERT_EQ(std::string(buffer, 16), digits);
#endif
    };
    check(0, 0);
    check(99999999, 99999999);
    for (int place = 0; place < 8; ++place) {
        const std::uint64_t power = numbers::integerPowersOfTen[place];
        for (std::uint64_t digit = 1; digit <= 9; ++digit) {
            check(digit * power, 0);
            check(0, digit * power);
            check(digit * power, digit * power);
        }
    }
    for (int i = 0; i < 100000; ++i) {
        // Digits drawn towards zeros and nines, so that runs of both occur.
        std::uint64_t half[2] = {0, 0};
        for (std::uint64_t& h : half) {
            for (int d = 0; d < 8; ++d) h = h * 10 + (random() % 3 == 0 ? random() % 10 : (random() % 2) * 9);
        }
        check(half[0], half[1]);
    }
}

// The same trees written straight over the emitter, as the module writes
// its values: empty containers at once, members by key, the rest by
// element. Its texts and failures must be those of the record's walk.
template <class Emitter>
bool walkDirectly(Emitter& e, const FakeNode& n) {
    auto view = [](const std::string& s) { return TextView{s.data(), s.size(), TextUnits::utf8}; };
    switch (n.type) {
    case JsonType::Null: return e.null();
    case JsonType::True: return e.boolean(true);
    case JsonType::False: return e.boolean(false);
    case JsonType::Int:
    case JsonType::Long: return e.integer(n.integer);
    case JsonType::UnsignedLong: return e.integer(n.unsignedInteger);
    case JsonType::Double: return e.number(n.number);
    case JsonType::Utf8: return e.string(view(n.text));
    case JsonType::Array:
        if (n.children.empty()) return e.emptyArray();
        if (!e.beginArray()) return false;
        for (const FakeNode& child : n.children) {
            if (!e.element() || !walkDirectly(e, child)) return false;
        }
        return e.endArray();
    case JsonType::Object:
        if (n.children.empty()) return e.emptyObject();
        if (!e.beginObject()) return false;
        for (std::size_t i = 0; i < n.children.size(); ++i) {
            if (!e.key(view(*n.keys[i])) || !walkDirectly(e, n.children[i])) return false;
        }
        return e.endObject();
    default: return e.nothing();
    }
}

// The text (or the message) of a direct walk in the record's form.
template <emit::Form form, bool indented>
bool encodeDirectly(const FakeNode& root, const Options& o, std::string& result) {
    emit::Settings s;
    s.maxDepth = o.maxDepth;
    s.doublePrecision = o.precision;
    s.indent = o.indent;
    s.escapeSlash = o.slash != 0;
    s.escapeHtml = o.html != 0;
    s.exactFloats = o.exact != 0;
    emit::Output out;
    out.allocator = {std::malloc, std::realloc, std::free};
    bool ok;
    {
        emit::Emitter<form, indented> e(s, out, nullptr);
        ok = e.element() && walkDirectly(e, root) && e.finish();
        if (!ok) result = e.message() ? e.message() : "";
    }
    if (ok) result.assign(out.begin, out.cursor);
    if (out.owns) std::free(out.begin);
    return ok;
}

bool encodeDirectly(const FakeNode& root, const Options& o, std::string& result) {
    const bool indented = o.indent > 0;
    if (o.ensureAscii) {
        return indented ? encodeDirectly<emit::Form::ascii, true>(root, o, result)
                        : encodeDirectly<emit::Form::ascii, false>(root, o, result);
    }
    return indented ? encodeDirectly<emit::Form::utf8, true>(root, o, result)
                    : encodeDirectly<emit::Form::utf8, false>(root, o, result);
}

// From depth 6 on only the first seven choices are open, none of which has children, so each tree
// ends there at the latest.
FakeNode randomTree(std::mt19937& random, int depth) {
    // The lengths 15, 16 and 17 and again 64 and 65 lie around powers of two, where a writer
    // working in blocks changes its path. The last one has its only quote after 40 plain
    // characters.
    static const std::vector<std::string> texts = {
        "", "a", "key", "fifteen chars..", "sixteen chars...", "seventeen chars..", std::string(64, 'x'),
        std::string(65, 'y'), "quote\"d", "back\\slash", "ctl\x01", "sl/ash", "<html&>", "caf\xc3\xa9",
        std::string(40, 'z') + "\"" + std::string(30, 'w')};
    const unsigned pick = random() % (depth > 5 ? 7 : 10);
    auto text = [&] { return texts[random() % texts.size()]; };
    switch (pick) {
    case 0: return nullNode();
    case 1: return trueNode();
    case 2: return falseNode();
    // Taking off 2^30 from a 32-bit draw gives both signs. Dividing by 64 in the next case is
    // exact, so those fractions have at most six decimals.
    case 3: return int64Node(static_cast<std::int64_t>(random()) - (1 << 30));
    case 4: return doubleNode(static_cast<double>(random() % 100000) / 64.0 - 500.0);
    case 5: return stringNode(text());
    case 6: return random() % 2 ? arrayNode({}) : objectNode({});
    case 7:
    case 8: {
        std::vector<FakeNode> children;
        for (unsigned i = random() % 6; i > 0; --i) children.push_back(randomTree(random, depth + 1));
        return arrayNode(std::move(children));
    }
    default: {
        Members members;
        for (unsigned i = random() % 6; i > 0; --i) members.emplace_back(text(), randomTree(random, depth + 1));
        return objectNode(std::move(members));
    }
    }
}

TEST(DirectWalk, SameTextAsTheRecordWalk) {
    std::mt19937 random(11);
    int failures = 0;
    for (int round = 0; round < 400; ++round) {
        FakeNode root = randomTree(random, 0);
        for (const Options& o : {Options{}, Options{2}, Options{5, 0}, Options{1, 1, 1, 1}, Options{0, 0, 0, 0, 3},
                                 Options{3, 1, 0, 0, 4}, Options{0, 0, 0, 0, 0, 10, 1}}) {
            FakeNode copy = root;
            const Outcome expected = encode(copy, o);
            std::string result;
            const bool ok = encodeDirectly(root, o, result);
            ASSERT_EQ(ok, expected.ok) << round;
            if (ok) {
                ASSERT_EQ(result, expected.text) << round << " indent " << o.indent;
            } else {
                ASSERT_EQ(result, expected.message) << round;
                ++failures;
            }
        }
    }
    // The depth limits of 3 and 4 are met, not only the texts.
    EXPECT_GT(failures, 0);
}

// Integers: every digit count, both ends of each width.
TEST(Integers, DigitCountsAndLimits) {
    char buffer[32];
    for (std::uint64_t n = 1, i = 0; i < 20; ++i, n *= 10) {
        for (std::uint64_t v : {n - 1, n, n + 1}) {
            EXPECT_EQ(std::string(buffer, numbers::writeUnsigned(buffer, v)), std::to_string(v));
        }
    }
    // Inside each digit count too, zeros at random places included.
    std::mt19937_64 random(11);
    for (int i = 0; i < 200000; ++i) {
        const int digits = 1 + static_cast<int>(random() % 19);
        std::uint64_t v = 1 + random() % 9;
        for (int d = 1; d < digits; ++d) v = v * 10 + (random() % 3 == 0 ? 0 : random() % 10);
        ASSERT_EQ(std::string(buffer, numbers::writeUnsigned(buffer, v)), std::to_string(v));
        if (v > static_cast<std::uint64_t>(INT64_MAX)) continue;
        const std::int64_t negative = -static_cast<std::int64_t>(v);
        ASSERT_EQ(std::string(buffer, numbers::writeSigned(buffer, negative)), std::to_string(negative));
    }
    EXPECT_EQ(std::string(buffer, numbers::writeUnsigned(buffer, UINT64_MAX)), "18446744073709551615");
    EXPECT_EQ(std::string(buffer, numbers::writeSigned(buffer, INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(std::string(buffer, numbers::writeSigned(buffer, -1)), "-1");
    EXPECT_EQ(std::string(buffer, numbers::writeSigned(buffer, 0)), "0");
}

// Every bit length, with digits of all kinds inside (zeros among them).
TEST(Integers, MatchToString) {
    std::mt19937_64 random(5);
    char buffer[32];
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t v = random() >> (random() % 64);
        ASSERT_EQ(std::string(buffer, numbers::writeUnsigned(buffer, v)), std::to_string(v));
        const std::int64_t s = static_cast<std::int64_t>(random()) >> (random() % 64);
        ASSERT_EQ(std::string(buffer, numbers::writeSigned(buffer, s)), std::to_string(s));
    }
    // Every number of up to five digits, the short ones from a table.
    for (std::int64_t v = 0; v < 100000; ++v) {
        ASSERT_EQ(std::string(buffer, numbers::writeUnsigned(buffer, static_cast<std::uint64_t>(v))), std::to_string(v));
        ASSERT_EQ(std::string(buffer, numbers::writeSigned(buffer, -v)), std::to_string(-v));
    }
    for (std::uint64_t v : {100000000ull, 100000001ull, 1000000000000000000ull, 10000000000000000ull,
                            10000000000000001ull, 9999999999999999ull, 10000000000000000000ull, 18446744073709551615ull}) {
        ASSERT_EQ(std::string(buffer, numbers::writeUnsigned(buffer, v)), std::to_string(v));
    }
}
