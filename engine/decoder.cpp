// decodeDocument: the parser instantiated over the callback record of the
// JsonDecoder, one indirect call per value and per member.
#include "decoder.h"

#include "decoder_impl.h"

namespace {

// The builder concept in terms of the record's callbacks, in the order the
// record promises: a container is made when it opens and each element or
// member is handed to it the moment it is complete.
class RecordBuilder {
public:
    using Container = JsonValue;

    explicit RecordBuilder(const JsonDecoder* decoder)
        : decoder_(decoder), userData_(decoder->userData) {}

    JsonValue makeString(const std::uint32_t* begin, const std::uint32_t* end) {
        return decoder_->makeString(userData_, begin, end);
    }
    bool takesAscii() const { return decoder_->makeAsciiString != nullptr; }
    JsonValue makeAsciiString(const char* begin, std::size_t length) {
        return decoder_->makeAsciiString(userData_, begin, length);
    }
    bool takes16() const { return decoder_->makeString16 != nullptr; }
    JsonValue makeString16(const std::uint16_t* begin, const std::uint16_t* end) {
        return decoder_->makeString16(userData_, begin, end);
    }
    JsonValue makeTrue() { return decoder_->makeTrue(userData_); }
    JsonValue makeFalse() { return decoder_->makeFalse(userData_); }
    JsonValue makeNull() { return decoder_->makeNull(userData_); }
    JsonValue makeInt32(std::int32_t value) { return decoder_->makeInt32(userData_, value); }
    JsonValue makeInt64(std::int64_t value) { return decoder_->makeInt64(userData_, value); }
    JsonValue makeUInt64(std::uint64_t value) { return decoder_->makeUInt64(userData_, value); }
    JsonValue makeDouble(double value) { return decoder_->makeDouble(userData_, value); }
    void releaseValue(JsonValue value) { decoder_->releaseValue(userData_, value); }

    Container openArray() { return decoder_->makeArray(userData_); }
    static bool isOpen(Container container) { return container != nullptr; }
    // The record's insertions report nothing; a failure shows in the next
    // value callback.
    bool arrayItem(Container array, JsonValue value) {
        decoder_->appendArrayItem(userData_, array, value);
        return true;
    }
    JsonValue closeArray(Container array) { return array; }
    void dropArray(Container array) { decoder_->releaseValue(userData_, array); }

    Container openObject() { return decoder_->makeObject(userData_); }
    bool objectEntry(Container object, JsonValue key, JsonValue value) {
        decoder_->addObjectEntry(userData_, object, key, value);
        return true;
    }
    JsonValue closeObject(Container object) { return object; }
    void dropObject(Container object) { decoder_->releaseValue(userData_, object); }

private:
    const JsonDecoder* decoder_;
    void* userData_;
};

}  // namespace

JsonValue decodeDocument(JsonDecoder* decoder, const char* text, std::uint64_t length) {
    RecordBuilder builder(decoder);
    DecodeSetup setup = {decoder->allocBlock, decoder->freeBlock, decoder->reallocBlock,
                         nullptr, nullptr, decoder->preciseFloat, 0};
    JsonValue root = decodeDocumentWith(builder, &setup, text, length);
    decoder->errorMessage = setup.errorMessage;
    decoder->errorPosition = setup.errorPosition;
    return root;
}
