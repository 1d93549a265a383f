#include "transcribe/weights.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/error.h"

namespace vorneth {

namespace {

using Kind = TranscribeError::Kind;

std::vector<std::byte> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(os_error_text(errno));
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error(os_error_text(errno));
    std::vector<std::byte> bytes(chars.size());
    if (!chars.empty()) std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

ort::Session open_core(const std::filesystem::path& path) {
    try {
        return ort::Session::open(path);
    } catch (const Error& e) {
        throw TranscribeError(Kind::model_load, fmt::format("{}: {}", path.string(), e.what()));
    }
}

void require_values(const std::string& name, const AuxTensor& tensor, std::size_t needed) {
    if (tensor.values.size() < needed) {
        throw Error(fmt::format("aux tensor {}: has {} values, needs at least {}", name, tensor.values.size(), needed));
    }
}

// A layer must take `inputs` values and answer `outputs` (its bias included).
void require_layer(const std::string& name, std::uint8_t index, const DenseLayer& layer, std::size_t inputs,
                   std::size_t outputs) {
    if (layer.cols != inputs || layer.rows != outputs) {
        throw Error(fmt::format("aux tensor {}.w{}: shape [{}, {}], expected [{}, {}]", name, index, layer.rows,
                                layer.cols, outputs, inputs));
    }
    if (layer.bias.size() != outputs) {
        throw Error(
            fmt::format("aux tensor {}.b{}: has {} values, expected {}", name, index, layer.bias.size(), outputs));
    }
}

// Both heads read the 768 head inputs through the same hidden width H, the rows of velocity.w1.
void require_heads(const Transcriber& t) {
    const std::size_t hidden = t.velocity[0].rows;
    if (hidden == 0) throw Error("aux tensor velocity.w1: has no rows");
    require_layer("velocity", 1, t.velocity[0], kHeadInputs, hidden);
    require_layer("velocity", 2, t.velocity[1], hidden, kVelocityClasses);
    require_layer("of", 1, t.of[0], kHeadInputs, hidden);
    require_layer("of", 2, t.of[1], hidden, kRefineOutputs);
}

}  // namespace

void CoreSession::with_session(const std::function<void(const ort::Session&)>& body) {
    std::lock_guard lock(mutex_);
    if (poisoned_) throw TranscribeError(Kind::prediction, "session mutex poisoned");
    try {
        body(session_);
    } catch (const TranscribeError&) {
        throw;
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

AuxTensor fetch_aux_tensor(const Safetensors& file, const std::string& name) {
    const SafetensorsEntry* entry = file.find(name);
    if (entry == nullptr) throw Error(fmt::format("aux tensor {}: not found in the file", name));
    // Reading other dtypes as float bit patterns would give silent garbage weights.
    if (entry->dtype != "F32") throw Error(fmt::format("aux tensor {}: dtype {} is not F32", name, entry->dtype));
    AuxTensor tensor;
    tensor.shape = entry->shape;
    tensor.values.resize(entry->data.size() / sizeof(float));
    if (!tensor.values.empty())
        std::memcpy(tensor.values.data(), entry->data.data(), tensor.values.size() * sizeof(float));
    return tensor;
}

DenseLayer read_aux_tensor(const Safetensors& file, const std::string& name, std::uint8_t index) {
    const std::string weight_name = fmt::format("{}.w{}", name, index);
    AuxTensor weight = fetch_aux_tensor(file, weight_name);
    AuxTensor bias = fetch_aux_tensor(file, fmt::format("{}.b{}", name, index));
    if (weight.shape.size() < 2) {
        throw Error(
            fmt::format("aux tensor {}: shape [{}] needs two dimensions", weight_name, fmt::join(weight.shape, ", ")));
    }
    const std::uint64_t rows = weight.shape[0];
    const std::uint64_t cols = weight.shape[1];
    if (cols == 0 || rows > UINT32_MAX || cols > UINT32_MAX || rows > weight.values.size() / cols) {
        throw Error(fmt::format("aux tensor {}: shape [{}] does not fit its {} values", weight_name,
                                fmt::join(weight.shape, ", "), weight.values.size()));
    }
    return make_dense_layer(std::move(weight.values), std::move(bias.values), static_cast<std::uint32_t>(rows),
                            static_cast<std::uint32_t>(cols));
}

DenseLayer make_dense_layer(std::vector<float> weights, std::vector<float> bias, std::uint32_t rows,
                            std::uint32_t cols) {
    DenseLayer layer{std::move(weights), std::move(bias), rows, cols, std::vector<float>(std::size_t{rows} * cols)};
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t j = 0; j < cols; ++j) layer.columns[j * rows + r] = layer.weights[r * cols + j];
    }
    return layer;
}

void require_transcriber_files(const std::filesystem::path& models_dir) {
    for (const char* name : {"transkun_core.onnx", "transkun_aux.safetensors"}) {
        const auto path = models_dir / name;
        std::error_code ignored;
        if (std::filesystem::exists(path, ignored)) continue;
        throw TranscribeError(Kind::model_load,
                              fmt::format("{}: File at `{}` does not exist", path.string(), path.string()));
    }
}

std::shared_ptr<Transcriber> load_transcriber(const std::filesystem::path& models_dir) {
    const auto core_path = models_dir / "transkun_core.onnx";
    auto transcriber = std::make_shared<Transcriber>();
    transcriber->session = std::make_unique<CoreSession>(open_core(core_path));

    const auto aux_path = models_dir / "transkun_aux.safetensors";
    std::vector<std::byte> bytes;
    try {
        bytes = read_whole_file(aux_path);
    } catch (const Error& e) {
        throw TranscribeError(Kind::model_load, fmt::format("{}: {}", aux_path.string(), e.what()));
    }
    Safetensors file;
    try {
        file = Safetensors::parse(bytes);
    } catch (const Error& e) {
        throw TranscribeError(Kind::model_load, fmt::format("aux safetensors: {}", e.what()));
    }
    try {
        AuxTensor windows = fetch_aux_tensor(file, "windows");
        AuxTensor mel = fetch_aux_tensor(file, "mel_fbank");
        require_values("windows", windows, kAnalysisWindows * kFrameLength);
        require_values("mel_fbank", mel, kFftBins * kMelBands);
        transcriber->windows = std::move(windows.values);
        transcriber->mel_fbank = std::move(mel.values);
        transcriber->velocity[0] = read_aux_tensor(file, "velocity", 1);
        transcriber->velocity[1] = read_aux_tensor(file, "velocity", 2);
        transcriber->of[0] = read_aux_tensor(file, "of", 1);
        transcriber->of[1] = read_aux_tensor(file, "of", 2);
        require_heads(*transcriber);
    } catch (const TranscribeError&) {
        throw;
    } catch (const Error& e) {
        throw TranscribeError(Kind::model_load, e.what());
    }
    return transcriber;
}

}  // namespace vorneth
