// Engine-only decode speed: each corpus file decoded repeatedly with a
// builder that makes nothing, so the figure is the parser's own cost.
// Usage: decode_bench FILE... (prints MB/s per file, best of several rounds).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoder.h"

namespace {

// Times decodeDocument on each file named on the command line and prints the best throughput. main
// reads a file into memory, has makeDecoder wire the counting callbacks to a fresh Sink, then
// decodes the text over and over; the callbacks reach that Sink through userData. Values are only
// counted, so the Sink must outlive the decoder and its total covers all passes.
struct Sink {
    std::uint64_t codePoints = 0;
    std::uint64_t values = 0;
};

char token;  // every value is this one address; nothing is ever freed

// Must return non-null, because the decoder takes null from a value callback as a failure and
// stops.
JsonValue count(void* u) {
    ++static_cast<Sink*>(u)->values;
    return &token;
}
JsonValue makeString(void* u, const std::uint32_t* b, const std::uint32_t* e) {
    static_cast<Sink*>(u)->codePoints += static_cast<std::uint64_t>(e - b);
    return count(u);
}
JsonValue makeString16(void* u, const std::uint16_t* b, const std::uint16_t* e) {
    static_cast<Sink*>(u)->codePoints += static_cast<std::uint64_t>(e - b);
    return count(u);
}
JsonValue makeAsciiString(void* u, const char*, std::size_t length) {
    static_cast<Sink*>(u)->codePoints += length;
    return count(u);
}
void addObjectEntry(void*, JsonValue, JsonValue, JsonValue) {}
void appendArrayItem(void*, JsonValue, JsonValue) {}
JsonValue makeInt32(void* u, std::int32_t) { return count(u); }
JsonValue makeInt64(void* u, std::int64_t) { return count(u); }
JsonValue makeUInt64(void* u, std::uint64_t) { return count(u); }
JsonValue makeDouble(void* u, double) { return count(u); }
void releaseValue(void*, JsonValue) {}

JsonDecoder makeDecoder(Sink* sink, bool precise) {
    // Value-initialisation nulls the fields not set below, such as errorMessage.
    JsonDecoder d{};
    d.makeString = makeString;
    // Setting this optional callback and makeString16 turns on the decoder's shortcuts: plain
    // ASCII strings then skip the scratch array.
    d.makeAsciiString = makeAsciiString;
    d.makeString16 = makeString16;
    d.addObjectEntry = addObjectEntry;
    d.appendArrayItem = appendArrayItem;
    d.makeTrue = count;
    d.makeFalse = count;
    d.makeNull = count;
    d.makeObject = count;
    d.makeArray = count;
    d.makeInt32 = makeInt32;
    d.makeInt64 = makeInt64;
    d.makeUInt64 = makeUInt64;
    d.makeDouble = makeDouble;
    d.releaseValue = releaseValue;
    // Called only when a string outgrows the decoder's stack scratch array.
    d.allocBlock = std::malloc;
    d.freeBlock = std::free;
    d.reallocBlock = std::realloc;
    d.preciseFloat = precise ? 1 : 0;
    d.userData = sink;
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    bool precise = false;
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Applies to the files after it, so one run can time the same file both ways.
        if (arg == "--precise") {
            precise = true;
            continue;
        }
        std::ifstream in(arg, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A failed open sets failbit but not eofbit; the run goes on with the next file and exits
        // with 1.
        if (!in && !in.eof()) {
            std::fprintf(stderr, "cannot read %s\n", arg.c_str());
            status = 1;
            continue;
        }
        Sink sink;
        JsonDecoder decoder = makeDecoder(&sink, precise);
        // Enough rounds for about half a second at a few hundred MB/s.
        int rounds = static_cast<int>(200000000 / (text.size() + 1)) + 1;
        double best = 1e300;
        for (int pass = 0; pass < 5; ++pass) {
            auto start = std::chrono::steady_clock::now();
            for (int r = 0; r < rounds; ++r) {
                // c_str() supplies the NUL that the decoder reads at text[length].
                if (decodeDocument(&decoder, text.c_str(), text.size()) == nullptr) {
                    std::fprintf(stderr, "%s: %s\n", arg.c_str(),
                                 decoder.errorMessage ? decoder.errorMessage : "callback failed");
                    return 1;
                }
            }
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            // The fastest pass is the one least disturbed by other load.
            if (took.count() < best) best = took.count();
        }
        // 1,000,000 bytes give 200 rounds; a best pass of 0.5 s is then 400 MB/s.
        double mbPerSecond = static_cast<double>(text.size()) * rounds / best / 1e6;
        // The 5 must match the pass count above. Keys count as values: {"a":1} gives 3.
        std::printf("%-40s %8.1f MB/s  (%s, %llu values per pass)\n", arg.c_str(), mbPerSecond,
                    precise ? "precise" : "fast",
                    static_cast<unsigned long long>(sink.values / (5ull * rounds)));
    }
    return status;
}
