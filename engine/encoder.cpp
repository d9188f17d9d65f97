// Encoder engine: the walk of a value tree through the JsonEncoder's record
// of adapter callbacks, over the emitter. No interpreter header is included
// here.

#include "encoder.h"

#include <cstdlib>
#include <cstring>

#include "emitter.h"

namespace {

// The walk's steps that hold the emitter's inlined calls. Without
// optimisation every inlined call keeps stack slots of its own in the frame
// it is inlined into, so the steps stay out of the recursion's frames there;
// optimised, the compiler shares the slots, and the steps are inlined.
#if defined(__OPTIMIZE__)
#define KELVO_WALK_STEP [[gnu::always_inline]] inline
#else
#define KELVO_WALK_STEP [[gnu::noinline]]
#endif

// One walk per emitter: every value through classify, its getter or its
// children, and finishValue (unless it is Invalid); the walk ends at the
// first failure, but every container opened still ends its children and
// every classified value is still finished.
template <class Emitter>
class RecordWalk {
public:
    RecordWalk(JsonEncoder* encoder, Emitter& emitter) : encoder_(encoder), emitter_(emitter) {}

    // Writes a value that element() or key() has announced. Only this and
    // container() recur, one frame of each per level; the emitter's calls
    // are in the steps below (KELVO_WALK_STEP).
    bool value(JsonValue value) {
        ValueContext context{JsonType::Invalid, nullptr, encoder_->userData};
        encoder_->depth = emitter_.depth();
        encoder_->classify(value, &context, encoder_);
        bool ok;
        switch (context.type) {
        case JsonType::Array:
            ok = container(value, context, false);
            break;
        case JsonType::Object:
            ok = container(value, context, true);
            break;
        case JsonType::Invalid:
            // Not an error for the engine: an empty place, and the adapter
            // has nothing to finish.
            return nothing();
        default:
            ok = scalar(value, context);
            break;
        }
        if (!ok) blame(value);
        encoder_->finishValue(value, &context);
        return ok;
    }

    void blame(JsonValue value) {
        if (!blamed_) {
            blamed_ = true;
            // By the text: the messages are constants whose literal may
            // have one address per use (so it has under ASan).
            const char* message = emitter_.message();
            encoder_->errorValue = message && std::strcmp(message, emit::msgNoMemory) == 0 ? nullptr : value;
        }
    }

private:
    KELVO_WALK_STEP bool scalar(JsonValue value, ValueContext& context) {
        switch (context.type) {
        case JsonType::Null: return emitter_.null();
        case JsonType::True: return emitter_.boolean(true);
        case JsonType::False: return emitter_.boolean(false);
        case JsonType::Int: return emitter_.integer(static_cast<std::int64_t>(encoder_->int32Of(value, &context)));
        case JsonType::Long: return emitter_.integer(encoder_->int64Of(value, &context));
        case JsonType::UnsignedLong: return emitter_.integer(encoder_->uint64Of(value, &context));
        case JsonType::Double: return emitter_.number(encoder_->doubleOf(value, &context));
        case JsonType::Utf8: {
            std::uint64_t length = 0;
            const char* bytes = encoder_->stringOf(value, &context, &length);
            if (!bytes) return emitter_.fail(emit::msgNoUtf8);
            return emitter_.string(TextView{bytes, length, TextUnits::utf8});
        }
        default:
            // A code outside JsonType: an empty place, but the adapter's
            // state is still released.
            return emitter_.nothing();
        }
    }

    KELVO_WALK_STEP bool nothing() { return emitter_.nothing(); }
    KELVO_WALK_STEP bool open(bool object) { return object ? emitter_.beginObject() : emitter_.beginArray(); }
    KELVO_WALK_STEP bool close(bool object) { return object ? emitter_.endObject() : emitter_.endArray(); }
    // A member without a name is written as an element would be.
    KELVO_WALK_STEP bool announce(const char* name, std::uint64_t length) {
        return name ? emitter_.key(TextView{name, length, TextUnits::utf8}) : emitter_.element();
    }

    bool container(JsonValue value, ValueContext& context, bool object) {
        bool ok = open(object);
        while (ok && encoder_->nextChild(value, &context)) {
            const JsonValue child = encoder_->childValue(value, &context);
            std::uint64_t length = 0;
            const char* name = object ? encoder_->childName(value, &context, &length) : nullptr;
            ok = announce(name, length);
            if (!ok) {
                blame(child);
                break;
            }
            ok = this->value(child);
        }
        encoder_->endChildren(value, &context);
        if (ok) ok = close(object);
        return ok;
    }

    JsonEncoder* encoder_;
    Emitter& emitter_;
    bool blamed_ = false;
};

template <emit::Form form, bool indented>
bool writeRoot(JsonValue root, JsonEncoder* encoder, emit::Output& output) {
    emit::Settings settings;
    settings.maxDepth = encoder->maxDepth;
    settings.doublePrecision = encoder->doublePrecision;
    settings.indent = encoder->indent;
    settings.exactFloats = encoder->exactFloats != 0;
    settings.escapeSlash = encoder->escapeForwardSlashes != 0;
    settings.escapeHtml = encoder->encodeHtmlChars != 0;
    emit::Emitter<form, indented> emitter(settings, output, nullptr);
    RecordWalk<emit::Emitter<form, indented>> walk(encoder, emitter);
    if (!emitter.element()) {
        walk.blame(root);
    } else {
        walk.value(root);
    }
    encoder->errorMessage = emitter.message();
    return emitter.finish();
}

}  // namespace

char* encodeToBuffer(JsonValue root, JsonEncoder* encoder, char* buffer, std::size_t length) {
    if (!encoder->allocBlock) encoder->allocBlock = std::malloc;
    if (!encoder->freeBlock) encoder->freeBlock = std::free;
    if (!encoder->reallocBlock) encoder->reallocBlock = std::realloc;
    encoder->errorMessage = nullptr;
    encoder->errorValue = nullptr;
    encoder->depth = 0;
    if (encoder->maxDepth < 1) encoder->maxDepth = 1024;
    if (static_cast<std::uint32_t>(encoder->doublePrecision) > 15) encoder->doublePrecision = 15;

    emit::Output output;
    output.allocator = {encoder->allocBlock, encoder->reallocBlock, encoder->freeBlock};
    output.sizeHint = encoder->sizeHint;
    if (buffer && length != 0) {
        output.begin = buffer;
        output.end = buffer + length;
    } else {
        output.begin = static_cast<char*>(encoder->allocBlock(emit::firstBlockSize));
        if (!output.begin) {
            encoder->bufferBegin = encoder->cursor = encoder->bufferEnd = nullptr;
            encoder->ownsBuffer = 0;
            encoder->errorMessage = emit::msgNoMemory;
            encoder->errorValue = root;
            return nullptr;
        }
        output.owns = true;
        output.end = output.begin + emit::firstBlockSize;
    }
    output.cursor = output.begin;

    bool ok;
    const bool indented = encoder->indent > 0;
    if (encoder->ensureAscii) {
        ok = indented ? writeRoot<emit::Form::ascii, true>(root, encoder, output)
                      : writeRoot<emit::Form::ascii, false>(root, encoder, output);
    } else {
        ok = indented ? writeRoot<emit::Form::utf8, true>(root, encoder, output)
                      : writeRoot<emit::Form::utf8, false>(root, encoder, output);
    }
    encoder->bufferBegin = output.begin;
    encoder->bufferEnd = output.end;
    encoder->ownsBuffer = output.owns;
    // The cursor goes past the NUL that finish wrote in the separator's place.
    encoder->cursor = ok ? output.cursor + 1 : output.cursor;
    return ok ? output.begin : nullptr;
}

// ------------------------------------------------------------------ Pieces

namespace {

template <bool ascii>
int escapeWhole(JsonValue value, JsonEncoder* encoder, const char* begin, const char* end) {
    const escape::Set set = escape::setFor(encoder->escapeForwardSlashes != 0, encoder->encodeHtmlChars != 0);
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    const char* message = nullptr;
    const unsigned char* r = set.extras ? escape::escapeUtf8<ascii, true>(set, p, e, e, encoder->cursor, &message)
                                        : escape::escapeUtf8<ascii, false>(set, p, e, e, encoder->cursor, &message);
    if (r) return 1;
    encoder->errorMessage = message;
    encoder->errorValue = value;
    return 0;
}

}  // namespace

int escapeVerbatim(JsonEncoder* encoder, const char* begin, const char* end) {
    return escapeWhole<false>(nullptr, encoder, begin, end);
}

int escapeAscii(JsonValue value, JsonEncoder* encoder, const char* begin, const char* end) {
    return escapeWhole<true>(value, encoder, begin, end);
}

int writeDouble(JsonValue value, JsonEncoder* encoder, double number) {
    const int precision = static_cast<std::uint32_t>(encoder->doublePrecision) > 15 ? 15 : encoder->doublePrecision;
    const char* message = nullptr;
    char* out;
    if (encoder->exactFloats) {
        out = numbers::writeExactNumber(encoder->cursor, number, &message);
    } else {
        out = numbers::fixedForm(number) ? numbers::writeFixedDouble(encoder->cursor, number, precision)
                                         : numbers::writeUnusualDouble(encoder->cursor, number, precision, &message);
    }
    if (!out) {
        encoder->errorMessage = message;
        encoder->errorValue = value;
        return 0;
    }
    encoder->cursor = out;
    return 1;
}
