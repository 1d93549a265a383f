#pragma once
// A small face over ONNX Runtime's C API, shared by every model of the program.
//
//   auto session = ort::Session::open(models / "hands.onnx");          // CPU, optimisation level 3
//   std::int64_t shape[] = {1, n};
//   auto pitch = ort::Value::tensor<std::int64_t>(pitches, shape);      // copies into the runtime
//   ort::Input inputs[] = {{"pitch", &pitch}, {"feat", &feat}};
//   ort::Outputs out = session.run(inputs);
//   if (const ort::Value* logits = out.find("logits")) use(logits->read<float>());
//
// The runtime's process-wide environment and its one shared thread pool are made on first use;
// its log lines go to our logger at "vorneth_transcribe::ort". Every failure throws
// vorneth::Error carrying the runtime's own text.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct OrtValue;
struct OrtSession;

namespace vorneth::ort {

// The element types tensors are made of and read as.
template <typename T>
concept Element =
    std::same_as<T, float> || std::same_as<T, std::int64_t> || std::same_as<T, std::int32_t> || std::same_as<T, bool>;

// One runtime value (owned); moves without copying, so outputs can become the next run's inputs.
class Value {
public:
    Value() = default;
    explicit Value(OrtValue* owned) : value_(owned) {}
    Value(Value&& other) noexcept;
    Value& operator=(Value&& other) noexcept;
    ~Value();

    // A runtime-owned tensor of `shape` holding a copy of `data`; the counts must agree.
    template <Element T>
    static Value tensor(std::span<const T> data, std::span<const std::int64_t> shape);
    template <Element T>
    static Value zeros(std::span<const std::int64_t> shape);
    // A tensor over `data` itself, which must outlive the value: the runtime reads it as an input
    // and writes a run's output into it, without copying. The counts must agree.
    template <Element T>
    static Value over(std::span<T> data, std::span<const std::int64_t> shape);

    // The tensor's elements. Throws when the value is not a tensor of T.
    template <Element T>
    std::span<const T> read() const;
    std::vector<std::int64_t> shape() const;
    std::size_t element_count() const;

    OrtValue* get() const { return value_; }
    explicit operator bool() const { return value_ != nullptr; }

private:
    OrtValue* value_ = nullptr;
};

struct SessionConfig {
    // Threads inside one operator of a session with its own pool; 0 runs the session on the
    // process's one shared pool (at most four threads).
    int intra_op_threads = 0;
};

struct Input {
    std::string_view name;
    const Value* value;
};

// An output to fetch: written into the tensor `value` holds (of the shape the run gives), or, when
// `value` is empty, into one the runtime allocates and `value` then owns.
struct Output {
    std::string_view name;
    Value* value;
};

// What the runtime's memory arena does once a run has ended: keep what it grew to for the next
// run, or hand back every block the run no longer uses (outputs the runtime allocated stay).
enum class ArenaAfterRun { keep, release };

// Every output of one run, found by name.
class Outputs {
public:
    Outputs(std::vector<std::string> names, std::vector<Value> values);
    // nullptr when the model gave no output of that name.
    const Value* find(std::string_view name) const;
    // Moves the named output out (an empty Value when there is none).
    Value take(std::string_view name);

private:
    std::vector<std::string> names_;
    std::vector<Value> values_;
};

class Session {
public:
    // Opens `model` on the CPU provider at graph optimisation level 3 (layout). A missing file
    // throws "File at `{path}` does not exist"; other failures throw the runtime's text.
    static Session open(const std::filesystem::path& model, const SessionConfig& config = {});
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    ~Session();

    const std::vector<std::string>& input_names() const { return inputs_; }
    const std::vector<std::string>& output_names() const { return outputs_; }

    // The declared shape of output `name` when it is a tensor of T with every dimension fixed.
    template <Element T>
    std::optional<std::vector<std::int64_t>> fixed_output_shape(std::string_view name) const;

    // Runs the model and fetches all of its outputs. One session may run on several threads.
    Outputs run(std::span<const Input> inputs) const;
    // Runs the model and fetches only `outputs` (the runtime still computes them all).
    void run(std::span<const Input> inputs, std::span<const Output> outputs, ArenaAfterRun arena) const;

private:
    explicit Session(OrtSession* session);
    OrtSession* session_ = nullptr;
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
};

}  // namespace vorneth::ort
