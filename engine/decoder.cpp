// Placeholder until the decoder lands.
#include "decoder.h"

JsonValue decodeDocument(JsonDecoder* decoder, const char*, std::uint64_t) {
    decoder->errorMessage = "Expected object or value";
    return nullptr;
}
