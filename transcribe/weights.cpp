/*
 * Loads the transcription models from a folder and checks them before use. The core model is
 * opened by the ONNX runtime, or only walked field by field when the files are to be checked
 * without loading; the auxiliary weights take the same path in both cases. They are read whole,
 * parsed as safetensors, copied into float vectors and compared with the shapes the engine needs.
 * Helpers throw a plain Error, and the outer functions turn it into a model_load TranscribeError,
 * adding the file's path where the message lacks it. Runs on the opened session go through a lock
 * that refuses entry after a fault.
 */
#include "transcribe/weights.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>

#include "base/error.h"

namespace vorneth {

namespace {

using Kind = TranscribeError::Kind;

// Opening and reading are checked separately, with errno taken straight after the failure, before
// another call can change it. An empty file gives an empty vector, not an error.
std::vector<std::byte> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(os_error_text(errno));
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error(os_error_text(errno));
    std::vector<std::byte> bytes(chars.size());
    if (!chars.empty()) std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

// Reads seven bits per byte, lowest group first, until a byte has its top bit clear, and leaves
// `at` just behind it. The bytes ac 02 give 0x2c + (2 << 7) = 300. Ten bytes are the most a 64-bit
// value can take, so a longer run is rejected.
std::uint64_t read_varint(std::span<const std::byte> bytes, std::size_t& at) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (at >= bytes.size()) throw Error(fmt::format("truncated: a number runs past the end at byte {}", at));
        const auto byte = std::to_integer<std::uint64_t>(bytes[at++]);
        value |= (byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return value;
    }
    throw Error(fmt::format("not an ONNX model: a number longer than ten bytes ends at byte {}", at));
}

struct Field {
    std::uint64_t number = 0;
    std::span<const std::byte> bytes;  // the contents of a length-delimited field, else empty
    std::size_t offset = 0;            // of the contents, from the start of the file
};

// The protocol-buffer fields of `bytes` (which start at `base` in the file) follow each other to
// the last byte. A truncated file leaves its last field running past the end.
std::vector<Field> walk_fields(std::span<const std::byte> bytes, std::size_t base) {
    std::vector<Field> fields;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t start = at;
        const std::uint64_t key = read_varint(bytes, at);
        // The low three bits of the key are the wire type and the rest is the field number: 0x3a
        // is 58, so wire type 2 and field 7.
        const std::uint64_t wire = key & 7;
        std::uint64_t length = 0;
        if (wire == 0) {
            read_varint(bytes, at);
        } else if (wire == 1 || wire == 5) {
            length = wire == 1 ? 8 : 4;
        } else if (wire == 2) {
            length = read_varint(bytes, at);
        } else {
            throw Error(fmt::format("not an ONNX model: field of wire type {} at byte {}", wire, base + start));
        }
        // `at` never passes the end, so this subtraction cannot wrap, whereas `at + length` could
        // overflow with a huge length from a broken file.
        if (length > bytes.size() - at) {
            throw Error(
                fmt::format("truncated: field {} at byte {} runs past the end of the file", key >> 3, base + start));
        }
        // The offset counts from the start of the file, so a nested walk can report true
        // positions. `bytes` is a view into the caller's buffer, which must outlive the returned
        // fields.
        Field field{key >> 3, {}, base + at};
        if (wire == 2) field.bytes = bytes.subspan(at, length);
        fields.push_back(field);
        at += length;
    }
    return fields;
}

// An ONNX model is a ModelProto holding a graph (field 7). The graph's own fields must frame too:
// a cut inside the graph shows there even where the outer framing happens to hold.
void check_onnx_framing(std::span<const std::byte> bytes) {
    if (bytes.empty()) throw Error("not an ONNX model: the file is empty");
    bool graph = false;
    for (const Field& field : walk_fields(bytes, 0)) {
        if (field.number != 7 || field.bytes.empty()) continue;
        // Called for its exceptions alone; the fields it returns are not needed.
        walk_fields(field.bytes, field.offset);
        graph = true;
    }
    if (!graph) throw Error("not an ONNX model: it holds no graph");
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
    // Without this check a zero width would pass for velocity.w1, and the blame would fall on
    // velocity.w2 for not having the shape [128, 0].
    if (hidden == 0) throw Error("aux tensor velocity.w1: has no rows");
    require_layer("velocity", 1, t.velocity[0], kHeadInputs, hidden);
    require_layer("velocity", 2, t.velocity[1], hidden, kVelocityClasses);
    require_layer("of", 1, t.of[0], kHeadInputs, hidden);
    require_layer("of", 2, t.of[1], hidden, kRefineOutputs);
}

}  // namespace

// The lock is held for the whole body, so runs on one session follow each other. The flag is read
// under the same lock, so a caller that waited during a fault sees it as set.
void CoreSession::with_session(const std::function<void(const ort::Session&)>& body) {
    std::lock_guard lock(mutex_);
    if (poisoned_) throw TranscribeError(Kind::prediction, "session mutex poisoned");
    try {
        body(session_);
    } catch (const TranscribeError&) {
        // An expected failure is passed on without setting the flag. This clause must stay ahead
        // of the catch-all, which would poison the session for it too.
        throw;
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

// Returns a copy of the values that no longer depends on the file's bytes. The shape is passed on
// unchecked against the number of values; callers compare them.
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
    // Both tensors are fetched before the shape is looked at, so a missing bias is reported ahead
    // of a misshapen weight.
    AuxTensor bias = fetch_aux_tensor(file, fmt::format("{}.b{}", name, index));
    if (weight.shape.size() < 2) {
        throw Error(
            fmt::format("aux tensor {}: shape [{}] needs two dimensions", weight_name, fmt::join(weight.shape, ", ")));
    }
    const std::uint64_t rows = weight.shape[0];
    const std::uint64_t cols = weight.shape[1];
    // Dividing avoids the overflow that rows * cols could have. With 2800 values and 700 columns
    // at most 4 rows fit; 5 are refused. Zero columns are ruled out first, as the division needs.
    if (cols == 0 || rows > UINT32_MAX || cols > UINT32_MAX || rows > weight.values.size() / cols) {
        throw Error(fmt::format("aux tensor {}: shape [{}] does not fit its {} values", weight_name,
                                fmt::join(weight.shape, ", "), weight.values.size()));
    }
    return make_dense_layer(std::move(weight.values), std::move(bias.values), static_cast<std::uint32_t>(rows),
                            static_cast<std::uint32_t>(cols));
}

// Keeps the weights row by row and adds a copy ordered by column. For 2 rows and 3 columns,
// weights 1 2 3 4 5 6 give columns 1 4 2 5 3 6. `weights` must hold at least rows * cols values,
// since the loop does not check.
DenseLayer make_dense_layer(std::vector<float> weights, std::vector<float> bias, std::uint32_t rows,
                            std::uint32_t cols) {
    DenseLayer layer{std::move(weights), std::move(bias), rows, cols, std::vector<float>(std::size_t{rows} * cols)};
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t j = 0; j < cols; ++j) layer.columns[j * rows + r] = layer.weights[r * cols + j];
    }
    return layer;
}

namespace {

// The auxiliary weights into `transcriber`.
void load_aux(const std::filesystem::path& models_dir, Transcriber& transcriber) {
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
        // With the path, a broken file is found at once.
        throw TranscribeError(Kind::model_load, fmt::format("aux safetensors: {}: {}", aux_path.string(), e.what()));
    }
    try {
        AuxTensor windows = fetch_aux_tensor(file, "windows");
        AuxTensor mel = fetch_aux_tensor(file, "mel_fbank");
        require_values("windows", windows, kAnalysisWindows * kFrameLength);
        require_values("mel_fbank", mel, kFftBins * kMelBands);
        transcriber.windows = std::move(windows.values);
        transcriber.mel_fbank = std::move(mel.values);
        transcriber.velocity[0] = read_aux_tensor(file, "velocity", 1);
        transcriber.velocity[1] = read_aux_tensor(file, "velocity", 2);
        transcriber.of[0] = read_aux_tensor(file, "of", 1);
        transcriber.of[1] = read_aux_tensor(file, "of", 2);
        // Comes last because it compares the layers with each other and needs all four in place.
        require_heads(transcriber);
    } catch (const TranscribeError&) {
        // A TranscribeError is also an Error; the next clause would wrap it and repeat the `model
        // load failed` prefix.
        throw;
    } catch (const Error& e) {
        throw TranscribeError(Kind::model_load, e.what());
    }
}

}  // namespace

void require_transcriber_files(const std::filesystem::path& models_dir) {
    for (const char* name : {"transkun_core.onnx", "transkun_aux.safetensors"}) {
        const auto path = models_dir / name;
        std::error_code ignored;
        // With an error code, exists does not throw; a path that cannot be examined counts as
        // missing.
        if (std::filesystem::exists(path, ignored)) continue;
        throw TranscribeError(Kind::model_load,
                              fmt::format("{}: File at `{}` does not exist", path.string(), path.string()));
    }
    const auto core_path = models_dir / "transkun_core.onnx";
    try {
        check_onnx_framing(read_whole_file(core_path));
    } catch (const Error& e) {
        throw TranscribeError(Kind::model_load, fmt::format("{}: {}", core_path.string(), e.what()));
    }
    // A scratch object: its weights are discarded, and only the exceptions of load_aux matter.
    Transcriber aux;
    load_aux(models_dir, aux);
}

std::shared_ptr<Transcriber> load_transcriber(const std::filesystem::path& models_dir) {
    const auto core_path = models_dir / "transkun_core.onnx";
    auto transcriber = std::make_shared<Transcriber>();
    // The core model is opened first, so when both files are bad the error is about the core and
    // the auxiliary file is not read.
    transcriber->session = std::make_unique<CoreSession>(open_core(core_path));
    load_aux(models_dir, *transcriber);
    return transcriber;
}

}  // namespace vorneth
