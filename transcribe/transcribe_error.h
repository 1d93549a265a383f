#pragma once
// The transcription engine's one error type: a kind and the bare text; what() shows the text in
// the kind's format ("model load failed: {}", "prediction failed: {}", "bad input: {}").
#include <string>

#include "base/error.h"

namespace vorneth {

class TranscribeError : public Error {
public:
    enum class Kind { model_load, prediction, invalid_input };

    TranscribeError(Kind kind, std::string text);

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

private:
    Kind kind_;
    std::string text_;
};

}  // namespace vorneth
