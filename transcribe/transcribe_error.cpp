/*
 * Builds the transcription error, deriving the text of what() from the kind and the bare text.
 */
#include "transcribe/transcribe_error.h"

#include <fmt/format.h>

#include <utility>

namespace vorneth {

namespace {

std::string shown(TranscribeError::Kind kind, const std::string& text) {
    switch (kind) {
        case TranscribeError::Kind::model_load:
            return fmt::format("model load failed: {}", text);
        case TranscribeError::Kind::prediction:
            return fmt::format("prediction failed: {}", text);
        case TranscribeError::Kind::invalid_input:
            return fmt::format("bad input: {}", text);
    }
    return text;
}

}  // namespace

// The base class is initialized before the members, so the text is formatted before it is moved
// into text_.
TranscribeError::TranscribeError(Kind kind, std::string text)
    : Error(shown(kind, text)), kind_(kind), text_(std::move(text)) {}

}  // namespace vorneth
