// libFuzzer target: encodeToBuffer over a fake adapter whose tree comes from
// the input bytes.
//
// Header (six bytes): flags (ensureAscii, encodeHtmlChars,
// escapeForwardSlashes, caller area kind, negative nextChild results,
// exactFloats),
// indent, doublePrecision, maxDepth, failing allocation, area size. Then up
// to 64 node records: a kind byte and its payload (integers, doubles,
// strings, child lists with keys, deep chains of arrays, a type code outside
// JsonType). Children name only later nodes, so the tree is finite; its
// expanded size is capped.
//
// Checks: every classify that is not Invalid meets exactly one finishValue
// as the last callback for that value; getters match the type; a walk asks
// for every child it announced; the allocator's blocks are all accounted
// for. A plain reference walks the same tree the way the record walk must
// (tests/fuzz/reference_writer.h writes its text): the callbacks, in order,
// must be its callbacks, the text (returned, or left behind by a failure)
// its text, the message and errorValue its first failure. When an
// allocation was made to fail, the callbacks up to it must be the
// reference's, after it only the open walks end and their values are
// finished, and the message is the growth's.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "encoder.h"
#include "reference_escape.h"
#include "reference_writer.h"

namespace {

#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #cond); \
            __builtin_trap();                                                  \
        }                                                                      \
    } while (0)

enum class Kind : std::uint8_t { Null, True, False, Int, Long, ULong, Double, Str, Array, Object, Invalid, NullHandle, BadStr, Deep, Odd };
constexpr int kindCount = 15;

struct Child {
    int node;
    bool hasKey;
    std::string key;
};

struct Node {
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    double number = 0;
    std::string text;
    std::vector<Child> children;
    int levels = 0;  // Deep: arrays around children[0]
};

// A value handle: a node, and for Deep nodes the levels still to open.
struct Handle {
    int node;
    int level;
};

class Reader {
public:
    Reader(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    std::uint64_t bytes(int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | byte();
        return v;
    }
    bool done() const { return pos >= size; }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
};

struct State {
    std::uint32_t magic;
    Handle* handle;
    JsonType type;
    std::size_t nextIndex;
    bool ready;       // a child was announced by nextChild
    bool gotValue;
    bool gotName;
    bool walkDone;    // nextChild returned zero
    bool ended;       // endChildren called
    char* stringCopy;
    char* nameCopy;
};
constexpr std::uint32_t stateMagic = 0x57525354u;

// One callback as the trace records it: what, and for which value (its node
// and level; -1 for a null handle).
enum class Event : std::uint8_t { classify, finish, string, int64, uint64, int32, number, next, value, name, end };
struct Step {
    Event event;
    int node;
    int level;
    bool operator==(const Step& o) const { return event == o.event && node == o.node && level == o.level; }
};

struct World {
    std::vector<Node> nodes;
    std::vector<Step> trace;
    // The length of the trace when an allocation was refused.
    std::size_t traceAtFailure = 0;
    std::vector<std::unique_ptr<Handle>> handles;
    std::unordered_set<void*> handleSet;
    std::unordered_set<State*> states;
    std::unordered_set<void*> blocks;
    int classified = 0;
    int finished = 0;
    bool negativeSteps = false;
    int failAllocAt = 0;
    int allocCalls = 0;
    bool allocFailed = false;
    void* userData = nullptr;
    const JsonEncoder* encoder = nullptr;
};

World* world = nullptr;

void note(Event event, const void* value) {
    const Handle* h = static_cast<const Handle*>(value);
    world->trace.push_back(Step{event, h ? h->node : -1, h ? h->level : 0});
}

Handle* newHandle(int node, int level) {
    world->handles.push_back(std::make_unique<Handle>(Handle{node, level}));
    Handle* h = world->handles.back().get();
    world->handleSet.insert(h);
    return h;
}

// What the adapter reports for a handle; a Deep handle is an array of one.
Kind kindOf(const Handle* h) {
    if (h == nullptr) return Kind::NullHandle;
    const Kind k = world->nodes[h->node].kind;
    return k == Kind::Deep ? Kind::Array : k;
}

const Node& contentOf(const Handle* h) { return world->nodes[h->node]; }

// The handle of child `i` of a container handle (fresh for every call, as an
// adapter's child values may be); null for a NullHandle node.
Handle childHandle(const Handle* h, std::size_t i, const Child** key) {
    const Node& n = world->nodes[h->node];
    *key = nullptr;
    int target;
    if (n.kind == Kind::Deep) {
        if (h->level > 1) return Handle{h->node, h->level - 1};
        target = n.children[0].node;
    } else {
        *key = &n.children[i];
        target = n.children[i].node;
    }
    const Node& t = world->nodes[target];
    if (t.kind == Kind::NullHandle) return Handle{-1, 0};
    return Handle{target, t.kind == Kind::Deep ? t.levels : 0};
}

State* stateOf(JsonValue value, ValueContext* context) {
    State* s = static_cast<State*>(context->state);
    CHECK(s != nullptr && world->states.count(s) == 1 && s->magic == stateMagic);
    CHECK(s->handle == value);
    CHECK(context->type == s->type);
    return s;
}

void classify(JsonValue value, ValueContext* context, JsonEncoder* encoder) {
    CHECK(context->userData == world->userData && encoder->userData == world->userData);
    Handle* h = static_cast<Handle*>(value);
    CHECK(h == nullptr || world->handleSet.count(h) == 1);
    note(Event::classify, h);
    ++world->classified;
    Kind k = kindOf(h);
    if (k == Kind::Invalid || k == Kind::NullHandle) {
        context->type = JsonType::Invalid;
        context->state = nullptr;
        return;
    }
    State* s = static_cast<State*>(std::calloc(1, sizeof(State)));
    s->magic = stateMagic;
    s->handle = h;
    switch (k) {
        case Kind::Null: s->type = JsonType::Null; break;
        case Kind::True: s->type = JsonType::True; break;
        case Kind::False: s->type = JsonType::False; break;
        case Kind::Int: s->type = JsonType::Int; break;
        case Kind::Long: s->type = JsonType::Long; break;
        case Kind::ULong: s->type = JsonType::UnsignedLong; break;
        case Kind::Double: s->type = JsonType::Double; break;
        case Kind::Str: case Kind::BadStr: s->type = JsonType::Utf8; break;
        case Kind::Array: case Kind::Deep: s->type = JsonType::Array; break;
        case Kind::Object: s->type = JsonType::Object; break;
        case Kind::Odd: s->type = static_cast<JsonType>(42); break;
        default: __builtin_trap();
    }
    world->states.insert(s);
    context->type = s->type;
    context->state = s;
}

void finishValue(JsonValue value, ValueContext* context) {
    State* s = stateOf(value, context);
    note(Event::finish, value);
    if (s->type == JsonType::Array || s->type == JsonType::Object) CHECK(s->ended);
    std::free(s->stringCopy);
    std::free(s->nameCopy);
    s->magic = 0;
    world->states.erase(s);
    std::free(s);
    context->state = nullptr;
    ++world->finished;
}

const char* stringOf(JsonValue value, ValueContext* context, std::uint64_t* outLength) {
    State* s = stateOf(value, context);
    note(Event::string, value);
    CHECK(s->type == JsonType::Utf8 && s->stringCopy == nullptr);
    const Node& n = contentOf(s->handle);
    if (n.kind == Kind::BadStr) return nullptr;
    // A private copy, freed by finishValue: a read after it shows in ASan.
    s->stringCopy = static_cast<char*>(std::malloc(n.text.size() + 1));
    std::memcpy(s->stringCopy, n.text.data(), n.text.size());
    *outLength = n.text.size();
    return s->stringCopy;
}

std::int64_t int64Of(JsonValue value, ValueContext* context) {
    State* s = stateOf(value, context);
    note(Event::int64, value);
    CHECK(s->type == JsonType::Long);
    return contentOf(s->handle).integer;
}

std::uint64_t uint64Of(JsonValue value, ValueContext* context) {
    State* s = stateOf(value, context);
    note(Event::uint64, value);
    CHECK(s->type == JsonType::UnsignedLong);
    return static_cast<std::uint64_t>(contentOf(s->handle).integer);
}

std::int32_t int32Of(JsonValue value, ValueContext* context) {
    State* s = stateOf(value, context);
    note(Event::int32, value);
    CHECK(s->type == JsonType::Int);
    return static_cast<std::int32_t>(contentOf(s->handle).integer);
}

double doubleOf(JsonValue value, ValueContext* context) {
    State* s = stateOf(value, context);
    note(Event::number, value);
    CHECK(s->type == JsonType::Double);
    return contentOf(s->handle).number;
}

std::size_t childCount(const Handle* h) {
    const Node& n = world->nodes[h->node];
    if (n.kind == Kind::Deep) return 1;
    return n.children.size();
}

int nextChild(JsonValue value, ValueContext* context) {
    State* s = stateOf(value, context);
    note(Event::next, value);
    CHECK(s->type == JsonType::Array || s->type == JsonType::Object);
    CHECK(!s->walkDone && !s->ended);
    // Every announced child is fetched, also when it then fails.
    if (s->ready) CHECK(s->gotValue && (s->type == JsonType::Array || s->gotName));
    std::free(s->nameCopy);
    s->nameCopy = nullptr;
    s->ready = s->gotValue = s->gotName = false;
    if (s->nextIndex >= childCount(s->handle)) {
        s->walkDone = true;
        return 0;
    }
    ++s->nextIndex;
    s->ready = true;
    return world->negativeSteps ? -static_cast<int>(s->nextIndex) : 1;
}

void endChildren(JsonValue value, ValueContext* context) {
    State* s = stateOf(value, context);
    note(Event::end, value);
    CHECK(!s->ended);
    s->ended = true;
}

JsonValue childValue(JsonValue value, ValueContext* context) {
    State* s = stateOf(value, context);
    note(Event::value, value);
    CHECK(s->ready && !s->gotValue);
    s->gotValue = true;
    const Child* key;
    const Handle c = childHandle(s->handle, s->nextIndex - 1, &key);
    return c.node < 0 ? nullptr : newHandle(c.node, c.level);
}

const char* childName(JsonValue value, ValueContext* context, std::uint64_t* outLength) {
    State* s = stateOf(value, context);
    note(Event::name, value);
    CHECK(s->type == JsonType::Object && s->gotValue && !s->gotName);
    s->gotName = true;
    const Child& c = contentOf(s->handle).children[s->nextIndex - 1];
    if (!c.hasKey) return nullptr;
    // Valid until the next step of this walk.
    s->nameCopy = static_cast<char*>(std::malloc(c.key.size() + 1));
    std::memcpy(s->nameCopy, c.key.data(), c.key.size());
    *outLength = c.key.size();
    return s->nameCopy;
}

bool allocFails() {
    ++world->allocCalls;
    if (world->failAllocAt != 0 && world->allocCalls == world->failAllocAt) {
        world->allocFailed = true;
        world->traceAtFailure = world->trace.size();
        return true;
    }
    return false;
}

void* allocBlock(std::size_t size) {
    CHECK(size > 0);
    if (allocFails()) return nullptr;
    void* p = std::malloc(size);
    world->blocks.insert(p);
    return p;
}

void* reallocBlock(void* block, std::size_t size) {
    CHECK(world->blocks.count(block) == 1);
    if (allocFails()) return nullptr;
    void* p = std::realloc(block, size);
    world->blocks.erase(block);
    world->blocks.insert(p);
    return p;
}

void freeBlock(void* block) {
    CHECK(world->blocks.count(block) == 1);
    world->blocks.erase(block);
    std::free(block);
}

// The reference of the record walk: the callbacks it must make, in order,
// and the text through the plain reference writer; the walk ends at the
// first failure, after which each open value is finished and each open
// walk ended.
struct Reference {
    reference::Writer out;
    int precision;
    std::vector<Step> trace;
    bool blamed = false;
    Step blame{Event::classify, -1, 0};  // the value whose call failed first

    void note(Event event, const Handle* h) { trace.push_back(Step{event, h ? h->node : -1, h ? h->level : 0}); }
    void fault(const Handle* h) {
        if (!blamed) blame = Step{Event::classify, h ? h->node : -1, h ? h->level : 0};
        blamed = true;
    }

    static reference::Text textOf(const std::string& s) { return reference::utf8Text(s); }

    bool root(const Handle* h) {
        if (!out.element()) {
            fault(h);
            return false;
        }
        return value(h);
    }

    bool value(const Handle* h) {
        note(Event::classify, h);
        const Kind k = kindOf(h);
        if (k == Kind::NullHandle || k == Kind::Invalid) return out.nothing();
        const Node& n = contentOf(h);
        bool ok = true;
        switch (k) {
            case Kind::Null: ok = out.null(); break;
            case Kind::True: ok = out.boolean(true); break;
            case Kind::False: ok = out.boolean(false); break;
            case Kind::Int:
                note(Event::int32, h);
                ok = out.integer(static_cast<std::int64_t>(static_cast<std::int32_t>(n.integer)));
                break;
            case Kind::Long:
                note(Event::int64, h);
                ok = out.integer(n.integer);
                break;
            case Kind::ULong:
                note(Event::uint64, h);
                ok = out.integer(static_cast<std::uint64_t>(n.integer));
                break;
            case Kind::Double:
                note(Event::number, h);
                ok = out.number(n.number);
                break;
            case Kind::BadStr:
                note(Event::string, h);
                ok = out.fail(reference::msgNoUtf8);
                break;
            case Kind::Str:
                note(Event::string, h);
                ok = out.string(textOf(n.text));
                break;
            case Kind::Odd: ok = out.nothing(); break;
            default: ok = container(h, k == Kind::Object); break;
        }
        if (!ok) fault(h);
        note(Event::finish, h);
        return ok;
    }

    bool container(const Handle* h, bool object) {
        bool ok = object ? out.beginObject() : out.beginArray();
        const std::size_t count = childCount(h);
        std::size_t i = 0;
        for (; ok && i < count; ++i) {
            note(Event::next, h);
            note(Event::value, h);
            const Child* key;
            const Handle child = childHandle(h, i, &key);
            const Handle* c = child.node < 0 ? nullptr : &child;
            if (object) note(Event::name, h);
            ok = object && key && key->hasKey ? out.key(textOf(key->key)) : out.element();
            if (!ok) {
                fault(c);
                break;
            }
            ok = value(c);
        }
        if (ok) note(Event::next, h);  // the last, which gives zero
        note(Event::end, h);
        if (ok) ok = object ? out.endObject() : out.endArray();
        return ok;
    }
};

// Expanded size of a node (values written, string bytes), capped so that a
// shared subtree cannot blow up the run, and a bound on its nesting depth.
std::vector<std::uint64_t> expanded;
std::vector<std::uint64_t> deepest;

void buildTree(Reader& r) {
    const int count = 1 + r.byte() % 64;
    world->nodes.resize(count);
    for (int i = count - 1; i >= 0; --i) {
        Node& n = world->nodes[i];
        n.kind = static_cast<Kind>(r.byte() % kindCount);
        switch (n.kind) {
            case Kind::Int: n.integer = static_cast<std::int32_t>(r.bytes(4)); break;
            case Kind::Long: case Kind::ULong: n.integer = static_cast<std::int64_t>(r.bytes(8)); break;
            case Kind::Double: {
                const std::uint8_t how = r.byte();
                if (how < 128) {
                    // Short decimals: the rounding ties and carries live there.
                    n.number = static_cast<std::int16_t>(r.bytes(2)) / std::pow(10.0, how % 8);
                } else {
                    const std::uint64_t bits = r.bytes(8);
                    std::memcpy(&n.number, &bits, 8);
                }
                break;
            }
            case Kind::Str: case Kind::BadStr: {
                const std::uint8_t len = r.byte();
                if (len >= 0xF0) {
                    // A long run around the 65536-byte area.
                    n.text.assign((len - 0xEF) * 8191u, static_cast<char>(r.byte()));
                } else {
                    for (int j = 0; j < len % 24; ++j) n.text += static_cast<char>(r.byte());
                }
                break;
            }
            case Kind::Deep: n.levels = 1 + (r.byte() % 129) * 8 + r.byte() % 8; [[fallthrough]];
            case Kind::Array: case Kind::Object: {
                const int children = n.kind == Kind::Deep ? 1 : r.byte() % 7;
                for (int j = 0; j < children && i + 1 < count; ++j) {
                    Child c;
                    c.node = i + 1 + r.byte() % (count - i - 1);
                    const std::uint8_t kl = r.byte();
                    c.hasKey = kl != 0xFF;
                    for (int q = 0; c.hasKey && q < kl % 12; ++q) c.key += static_cast<char>(r.byte());
                    n.children.push_back(std::move(c));
                }
                if (n.kind == Kind::Deep && n.children.empty()) {
                    n.kind = Kind::Array;
                    n.levels = 0;
                }
                break;
            }
            default: break;
        }
    }
    // Cap the expanded size: drop children of nodes that grow too big.
    expanded.assign(count, 0);
    deepest.assign(count, 0);
    for (int i = count - 1; i >= 0; --i) {
        Node& n = world->nodes[i];
        std::uint64_t size = 1 + n.text.size() + n.levels;
        std::uint64_t below = 0;
        std::size_t keep = 0;
        for (; keep < n.children.size(); ++keep) {
            const Child& c = n.children[keep];
            const std::uint64_t more = expanded[c.node] + c.key.size() + 1;
            if (size + more > 400000) break;
            size += more;
            if (deepest[c.node] > below) below = deepest[c.node];
        }
        n.children.resize(keep);
        if (n.kind == Kind::Deep && n.children.empty()) {
            n.kind = Kind::Array;
            size -= n.levels;
            n.levels = 0;
        }
        expanded[i] = size;
        deepest[i] = 1 + n.levels + below;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader r(data, size);
    World w;
    world = &w;
    int userDataMarker = 0;
    w.userData = &userDataMarker;

    const std::uint8_t flags = r.byte();
    const int indent = static_cast<int>(r.byte() % 11) - 2;
    const int precision = static_cast<std::int8_t>(r.byte());
    const int depthChoice[8] = {-1, 0, 1, 2, 3, 5, -5, 1024};
    const int maxDepth = depthChoice[r.byte() % 8];
    const std::uint8_t failByte = r.byte();
    const std::uint8_t areaByte = r.byte();
    w.failAllocAt = failByte >= 128 ? (failByte & 15) + 1 : 0;
    w.negativeSteps = flags & 32;
    buildTree(r);
    // The cap counts values, not the blanks before them: indented, each
    // line holds up to depth * indent of them, and a tree near the cap
    // nested a thousand deep is gigabytes of text, which tests only the
    // allocator (and outgrows the fuzzer's memory limit).
    const std::uint64_t lineDepth = deepest[0] < 1025 ? deepest[0] : 1025;
    if (indent > 0 && expanded[0] * (lineDepth * static_cast<std::uint64_t>(indent) + 1) > (std::uint64_t{1} << 28)) {
        return 0;
    }

    JsonEncoder e{};
    e.classify = classify;
    e.finishValue = finishValue;
    e.stringOf = stringOf;
    e.int64Of = int64Of;
    e.uint64Of = uint64Of;
    e.int32Of = int32Of;
    e.doubleOf = doubleOf;
    e.nextChild = nextChild;
    e.endChildren = endChildren;
    e.childValue = childValue;
    e.childName = childName;
    e.allocBlock = allocBlock;
    e.reallocBlock = reallocBlock;
    e.freeBlock = freeBlock;
    e.maxDepth = maxDepth;
    e.doublePrecision = precision;
    e.ensureAscii = flags & 1;
    e.encodeHtmlChars = (flags >> 1) & 1;
    e.escapeForwardSlashes = (flags >> 2) & 1;
    e.sortKeys = 1;  // not the engine's business
    e.indent = indent;
    e.exactFloats = (flags >> 6) & 1;
    e.userData = w.userData;
    e.errorMessage = "stale";
    w.encoder = &e;

    // The caller's area, on the heap with its exact size.
    std::size_t areaSize = 0;
    switch ((flags >> 3) & 3) {
        case 0: areaSize = 0; break;
        case 1: areaSize = 1 + areaByte; break;
        case 2: areaSize = 65536; break;
        case 3: areaSize = 1 + areaByte * 16u; break;
    }
    char* area = areaSize ? static_cast<char*>(std::malloc(areaSize)) : nullptr;

    const Node& first = w.nodes[0];
    Handle* root = first.kind == Kind::NullHandle ? nullptr : newHandle(0, first.kind == Kind::Deep ? first.levels : 0);
    char* text = encodeToBuffer(root, &e, area, areaSize);

    // Pairing: every classified value other than Invalid was finished, and
    // nothing is left open.
    CHECK(w.states.empty());
    CHECK(e.maxDepth == (maxDepth < 1 ? 1024 : maxDepth));
    CHECK(e.doublePrecision == (precision < 0 || precision > 15 ? 15 : precision));
    CHECK(e.cursor >= e.bufferBegin && e.cursor <= e.bufferEnd);

    Reference ref{reference::Writer(e.ensureAscii != 0, indent, e.escapeForwardSlashes != 0,
                                    e.encodeHtmlChars != 0, e.maxDepth, e.doublePrecision, e.exactFloats != 0),
                  e.doublePrecision, {}};
    const bool refOk = ref.root(root) && ref.out.finish();
    // The text returned (its NUL aside), or the text a failure left.
    const std::string written =
        e.bufferBegin ? std::string(e.bufferBegin, text ? e.cursor - 1 : e.cursor) : std::string();

    if (!w.allocFailed) {
        CHECK(w.trace == ref.trace);
        CHECK((text != nullptr) == refOk);
        CHECK(written == ref.out.text);
        if (text != nullptr) {
            CHECK(e.errorMessage == nullptr);
            CHECK(text == e.bufferBegin && text[written.size()] == '\0' && std::strlen(text) == written.size());
        } else {
            CHECK(e.errorMessage != nullptr && ref.out.message != nullptr);
            CHECK(std::strcmp(e.errorMessage, ref.out.message) == 0);
            const Handle* blamed = static_cast<const Handle*>(e.errorValue);
            CHECK(blamed == nullptr || w.handleSet.count(e.errorValue) == 1);
            CHECK((blamed ? blamed->node : -1) == ref.blame.node && (blamed ? blamed->level : 0) == ref.blame.level);
        }
    } else {
        CHECK(text == nullptr);
        CHECK(e.errorMessage != nullptr && std::strcmp(e.errorMessage, "Could not reserve memory block") == 0);
        // Only the first block of all names a value: the root.
        const bool firstBlock = areaSize == 0 && w.failAllocAt == 1;
        CHECK(e.errorValue == (firstBlock ? static_cast<JsonValue>(root) : nullptr));
        // Up to the refused allocation the walk was the reference's; after
        // it the open walks only end and their values are finished.
        CHECK(w.traceAtFailure <= ref.trace.size());
        CHECK(std::equal(w.trace.begin(), w.trace.begin() + w.traceAtFailure, ref.trace.begin()));
        for (std::size_t i = w.traceAtFailure; i < w.trace.size(); ++i) {
            CHECK(w.trace[i].event == Event::end || w.trace[i].event == Event::finish);
        }
        // The text so far starts the reference's, but for the separator
        // of the last value written.
        const std::string& full = ref.out.text;
        const std::string separator = indent > 0 ? ",\n" : ",";
        bool prefix = full.compare(0, written.size(), written) == 0;
        if (!prefix && written.size() >= separator.size() &&
            written.compare(written.size() - separator.size(), separator.size(), separator) == 0) {
            prefix = full.compare(0, written.size() - separator.size(), written, 0,
                                  written.size() - separator.size()) == 0;
        }
        CHECK(prefix);
    }

    // The buffer: the caller's area, or a block of ours to release.
    if (e.ownsBuffer) {
        CHECK(e.bufferBegin != area);
        freeBlock(e.bufferBegin);
    } else if (area != nullptr) {
        CHECK(e.bufferBegin == area);
    } else {
        CHECK(e.bufferBegin == nullptr && w.allocFailed);
    }
    CHECK(w.blocks.empty());
    std::free(area);
    world = nullptr;
    return 0;
}
