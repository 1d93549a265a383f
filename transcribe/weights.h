#pragma once
// The offline models: the core model's session and the auxiliary weights the engine applies
// itself (analysis windows, mel filter bank, velocity and refinement heads), loaded once from the
// "models" resource folder into a read-only `Transcriber` shared by every import.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transcribe/ort.h"
#include "transcribe/safetensors.h"
#include "transcribe/transcribe_error.h"

namespace vorneth {

// The sizes the engine reads from the auxiliary weights.
inline constexpr std::size_t kAnalysisWindows = 6;
inline constexpr std::size_t kFrameLength = 4096;
inline constexpr std::size_t kFftBins = 2049;
inline constexpr std::size_t kMelBands = 229;
inline constexpr std::size_t kHeadInputs = 768;
inline constexpr std::size_t kVelocityClasses = 128;
inline constexpr std::size_t kRefineOutputs = 4;

struct DenseLayer {
    std::vector<float> weights;  // rows x cols, row-major
    std::vector<float> bias;
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    // The same weights column by column, so that one input updates every row at once.
    std::vector<float> columns;
};

// A layer from row-major weights of at least rows x cols values.
DenseLayer make_dense_layer(std::vector<float> weights, std::vector<float> bias, std::uint32_t rows,
                            std::uint32_t cols);

// The core model's session: one run at a time. A holder that leaves by an unexpected exception
// poisons it, and every later run fails.
class CoreSession {
public:
    explicit CoreSession(ort::Session session) : session_(std::move(session)) {}

    // Runs `body` on the session under its lock. TranscribeErrors pass through; any other
    // exception poisons the session. A poisoned session throws "session mutex poisoned".
    void with_session(const std::function<void(const ort::Session&)>& body);

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    ort::Session session_;
};

struct Transcriber {
    std::vector<float> windows;    // 6 x 4096
    std::vector<float> mel_fbank;  // 2049 x 229, bin-major
    DenseLayer velocity[2];
    DenseLayer of[2];
    std::unique_ptr<CoreSession> session;
};

// Loads "transkun_core.onnx" and "transkun_aux.safetensors" from `models_dir`. Every failure is a
// TranscribeError of kind model_load.
std::shared_ptr<Transcriber> load_transcriber(const std::filesystem::path& models_dir);

// Fails as load_transcriber does when either file is missing, and with the file's path when the
// core model is truncated or not an ONNX model or the auxiliary weights do not load, without
// creating the session: a start that loads the models in the background still reports a broken
// model at once.
void require_transcriber_files(const std::filesystem::path& models_dir);

struct AuxTensor {
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
};

// One F32 tensor of the auxiliary file; throws Error "aux tensor {name}: {fault}".
AuxTensor fetch_aux_tensor(const Safetensors& file, const std::string& name);
// The layer "{name}.w{index}" / "{name}.b{index}" with its shape checked against its values.
DenseLayer read_aux_tensor(const Safetensors& file, const std::string& name, std::uint8_t index);

}  // namespace vorneth
