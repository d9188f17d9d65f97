// Placeholder until the encoder lands.
#include "encoder.h"

char* encodeToBuffer(JsonValue, JsonEncoder* encoder, char*, std::size_t) {
    encoder->errorMessage = "Could not reserve memory block";
    return nullptr;
}
