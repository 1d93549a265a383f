/*
 * Wraps ONNX Runtime's C handles in owning C++ objects and turns failed statuses into exceptions.
 * Session::open creates the process-wide environment on first use, loads a model and records its
 * input and output names; Session::run then passes tensors held by Value to the runtime and takes
 * ownership of the outputs it allocates. C calls that return a status go through check, and
 * temporary handles sit in unique_ptrs so that a throw still releases them. The API table, the
 * environment and the CPU memory description are function-local statics, made once and kept until
 * the process ends.
 */
#include "transcribe/ort.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnxruntime_c_api.h>
#include <onnxruntime_run_options_config_keys.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace vorneth::ort {

namespace {

constexpr std::string_view kLogTarget = "vorneth_transcribe::ort";
constexpr unsigned kMaxPoolThreads = 4;

const OrtApi& api() {
    // Initialisation of a local static is thread-safe, and if it throws, the next call tries
    // again.
    static const OrtApi* const table = [] {
        const OrtApi* found = OrtGetApiBase()->GetApi(ORT_API_VERSION);
        if (found == nullptr) {
            throw Error(fmt::format("onnx runtime {} does not offer API version {}",
                                    OrtGetApiBase()->GetVersionString(), ORT_API_VERSION));
        }
        return found;
    }();
    return *table;
}

// Turns a failed status into an Error with the runtime's text.
void check(OrtStatus* status) {
    if (status == nullptr) return;
    // The text belongs to the status, so it is copied before the status is released.
    std::string message = api().GetErrorMessage(status);
    api().ReleaseStatus(status);
    throw Error(std::move(message));
}

// Callback for the runtime's log lines. The context pointer and the log id are ignored, null
// strings become empty ones, and an unlisted severity is logged as trace.
void log_from_runtime(void*, OrtLoggingLevel severity, const char* category, const char*, const char* where,
                      const char* message) {
    log::Level level = log::Level::trace;
    switch (severity) {
        case ORT_LOGGING_LEVEL_VERBOSE:
            level = log::Level::trace;
            break;
        case ORT_LOGGING_LEVEL_INFO:
            level = log::Level::debug;
            break;
        case ORT_LOGGING_LEVEL_WARNING:
            level = log::Level::warn;
            break;
        case ORT_LOGGING_LEVEL_ERROR:
        case ORT_LOGGING_LEVEL_FATAL:
            level = log::Level::error;
            break;
    }
    log::at(level, kLogTarget, "[{}] {} ({})", category ? category : "", message ? message : "", where ? where : "");
}

// Threads of the pool every session shares: each session with its own pool of one thread per
// core left dozens of idle threads and their stacks behind.
int shared_pool_threads() {
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown, which becomes 1; 2 cores give 2
    // threads and 16 give 4.
    return static_cast<int>(std::clamp(cores, 1u, kMaxPoolThreads));
}

// The runtime's process-wide environment with its one bounded thread pool; one per process,
// shared by every session.
OrtEnv* environment() {
    static OrtEnv* const env = [] {
        OrtThreadingOptions* raw = nullptr;
        check(api().CreateThreadingOptions(&raw));
        std::unique_ptr<OrtThreadingOptions, void (*)(OrtThreadingOptions*)> threading(
            raw, [](OrtThreadingOptions* p) { api().ReleaseThreadingOptions(p); });
        check(api().SetGlobalIntraOpNumThreads(threading.get(), shared_pool_threads()));
        // Operators run one after another: no pool is needed between them.
        check(api().SetGlobalInterOpNumThreads(threading.get(), 1));
        OrtEnv* made = nullptr;
        // The pool made here serves only the sessions that turn off their own threads, as
        // Session::open does when intra_op_threads is 0.
        check(api().CreateEnvWithCustomLoggerAndGlobalThreadPools(log_from_runtime, nullptr, ORT_LOGGING_LEVEL_WARNING,
                                                                  "vorneth", threading.get(), &made));
        return made;
    }();
    return env;
}

// The runtime owns this allocator; callers must not release it.
OrtAllocator* default_allocator() {
    OrtAllocator* allocator = nullptr;
    check(api().GetAllocatorWithDefaultOptions(&allocator));
    return allocator;
}

// Element admits exactly these four types, so each instantiation reaches a return. A type added to
// the concept needs a branch here and a VORNETH_ORT_ELEMENT line at the end.
template <Element T>
constexpr ONNXTensorElementDataType element_type() {
    if constexpr (std::same_as<T, float>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    if constexpr (std::same_as<T, std::int64_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    if constexpr (std::same_as<T, std::int32_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    if constexpr (std::same_as<T, bool>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
}

std::string element_type_name(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
            return "float";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
            return "double";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
            return "int64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
            return "int32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
            return "bool";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
            return "float16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
            return "uint8";
        default:
            return fmt::format("element type {}", static_cast<int>(type));
    }
}

struct TensorInfo {
    ONNXTensorElementDataType type;
    std::vector<std::int64_t> shape;
    std::size_t count;
};

// Element type and dimensions (the count is left 0); a dimension the model leaves open reads as -1.
TensorInfo describe(const OrtTensorTypeAndShapeInfo* info) {
    TensorInfo out{};
    check(api().GetTensorElementType(info, &out.type));
    std::size_t dims = 0;
    check(api().GetDimensionsCount(info, &dims));
    // The runtime fills a buffer supplied by the caller, so the number of dimensions is asked for
    // first.
    out.shape.resize(dims);
    check(api().GetDimensions(info, out.shape.data(), dims));
    return out;
}

TensorInfo tensor_info(const OrtValue* value) {
    // A default-constructed or moved-from Value holds null and is turned away before the runtime
    // sees it.
    if (value == nullptr) throw Error("empty value");
    int is_tensor = 0;
    check(api().IsTensor(value, &is_tensor));
    if (!is_tensor) throw Error("value is not a tensor");
    OrtTensorTypeAndShapeInfo* raw = nullptr;
    check(api().GetTensorTypeAndShape(value, &raw));
    std::unique_ptr<OrtTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo*)> info(
        raw, [](OrtTensorTypeAndShapeInfo* p) { api().ReleaseTensorTypeAndShapeInfo(p); });
    TensorInfo out = describe(info.get());
    check(api().GetTensorShapeElementCount(info.get(), &out.count));
    return out;
}

// Multiplies the dimensions: {2, 1, 512} gives 1024, an empty shape gives 1 (a scalar), and a 0
// anywhere gives 0. Negative dimensions are refused because the cast to size_t would turn them
// into huge counts.
std::size_t shape_count(std::span<const std::int64_t> shape) {
    std::size_t count = 1;
    for (std::int64_t dim : shape) {
        if (dim < 0) throw Error(fmt::format("negative dimension {} in tensor shape", dim));
        count *= static_cast<std::size_t>(dim);
    }
    return count;
}

// Tells the runtime that a caller's buffer lies in ordinary CPU memory; Value::over needs it for
// tensors that the runtime did not allocate.
const OrtMemoryInfo* cpu_memory() {
    static const OrtMemoryInfo* const info = [] {
        OrtMemoryInfo* made = nullptr;
        check(api().CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &made));
        return made;
    }();
    return info;
}

// Creates a tensor in runtime memory and hands back a pointer to its elements, whose contents are
// unspecified until the caller fills them. The pointer lasts as long as the returned tensor.
template <Element T>
Value allocate(std::span<const std::int64_t> shape, T** data) {
    OrtValue* raw = nullptr;
    check(api().CreateTensorAsOrtValue(default_allocator(), shape.data(), shape.size(), element_type<T>(), &raw));
    // Ownership passes to value before the next call, so a throw there still releases the tensor.
    Value value(raw);
    void* bytes = nullptr;
    check(api().GetTensorMutableData(raw, &bytes));
    *data = static_cast<T*>(bytes);
    return value;
}

using RunOptions = std::unique_ptr<OrtRunOptions, void (*)(OrtRunOptions*)>;

// Returns a null pointer for keep, which Run accepts as default options. For release it asks the
// runtime to shrink the memory arena of CPU device 0 when the run ends.
RunOptions run_options(ArenaAfterRun arena) {
    RunOptions options(nullptr, [](OrtRunOptions* p) { api().ReleaseRunOptions(p); });
    if (arena == ArenaAfterRun::keep) return options;
    OrtRunOptions* raw = nullptr;
    check(api().CreateRunOptions(&raw));
    // options takes the handle before the entry is added, so a failure there still frees it.
    options.reset(raw);
    check(api().AddRunConfigEntry(raw, kOrtRunOptionsConfigEnableMemoryArenaShrinkage, "cpu:0"));
    return options;
}

enum class Side { inputs, outputs };

// Lists names in the model's own order. fixed_output_shape relies on this, using a name's position
// as the runtime's output index.
std::vector<std::string> session_names(OrtSession* session, Side side) {
    const bool outputs = side == Side::outputs;
    std::size_t count = 0;
    check(outputs ? api().SessionGetOutputCount(session, &count) : api().SessionGetInputCount(session, &count));
    OrtAllocator* allocator = default_allocator();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        check(outputs ? api().SessionGetOutputName(session, i, allocator, &name)
                      : api().SessionGetInputName(session, i, allocator, &name));
        // The runtime allocated the C string with this allocator, so it is copied and then given
        // back to the same one.
        names.emplace_back(name);
        check(api().AllocatorFree(allocator, name));
    }
    return names;
}

}  // namespace

// The source is left null, so exactly one of the two objects releases the handle.
Value::Value(Value&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}

Value& Value::operator=(Value&& other) noexcept {
    // Without this test a self-move would release the very value it is meant to keep.
    if (this != &other) {
        if (value_) api().ReleaseValue(value_);
        value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
}

Value::~Value() {
    if (value_) api().ReleaseValue(value_);
}

template <Element T>
Value Value::tensor(std::span<const T> data, std::span<const std::int64_t> shape) {
    const std::size_t count = shape_count(shape);
    // The sizes must match exactly, since the copy below reads and writes count elements.
    if (count != data.size()) {
        throw Error(fmt::format("tensor of {} values does not fit shape [{}] ({} values)", data.size(),
                                fmt::join(shape, ", "), count));
    }
    T* target = nullptr;
    Value value = allocate<T>(shape, &target);
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (count > 0) std::memcpy(target, data.data(), count * sizeof(T));
    return value;
}

template <Element T>
Value Value::zeros(std::span<const std::int64_t> shape) {
    const std::size_t count = shape_count(shape);
    T* target = nullptr;
    Value value = allocate<T>(shape, &target);
    // allocate leaves the contents unspecified, so the zeros are written explicitly.
    std::fill_n(target, count, T{});
    return value;
}

template <Element T>
Value Value::over(std::span<T> data, std::span<const std::int64_t> shape) {
    const std::size_t count = shape_count(shape);
    if (count != data.size()) {
        throw Error(fmt::format("tensor of {} values does not fit shape [{}] ({} values)", data.size(),
                                fmt::join(shape, ", "), count));
    }
    OrtValue* raw = nullptr;
    // The runtime records the address and the length in bytes, so 1024 floats are passed as 4096.
    // Releasing the Value later frees only the runtime's handle, not the caller's data.
    check(api().CreateTensorWithDataAsOrtValue(cpu_memory(), data.data(), data.size_bytes(), shape.data(), shape.size(),
                                               element_type<T>(), &raw));
    return Value(raw);
}

// Returns a view into the tensor's own memory, not a copy, so it is valid only while that tensor
// exists. Moving the Value keeps the view valid, because only the handle changes hands. The type
// must match exactly: an int32 tensor is not converted for a reader of int64.
template <Element T>
std::span<const T> Value::read() const {
    const TensorInfo info = tensor_info(value_);
    if (info.type != element_type<T>()) {
        throw Error(fmt::format("expected a tensor of {}, got {}", element_type_name(element_type<T>()),
                                element_type_name(info.type)));
    }
    if (info.count == 0) return {};
    void* bytes = nullptr;
    check(api().GetTensorMutableData(value_, &bytes));
    return {static_cast<const T*>(bytes), info.count};
}

std::vector<std::int64_t> Value::shape() const { return tensor_info(value_).shape; }

// Like shape(), this goes through tensor_info and so throws on an empty Value or one that is not a
// tensor.
std::size_t Value::element_count() const { return tensor_info(value_).count; }

// names and values are parallel lists: find and take look up a position in the first and use it in
// the second, so both must have the same length.
Outputs::Outputs(std::vector<std::string> names, std::vector<Value> values)
    : names_(std::move(names)), values_(std::move(values)) {}

const Value* Outputs::find(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        // An output already moved out by take is empty and counts as not found.
        if (names_[i] == name && values_[i]) return &values_[i];
    }
    return nullptr;
}

Value Outputs::take(std::string_view name) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        // The slot stays in place but empty, so taking the same name twice gives an empty Value
        // the second time.
        if (names_[i] == name) return std::move(values_[i]);
    }
    return Value();
}

// Takes ownership of the handle only if construction completes. When reading the names throws, the
// destructor does not run and open must release the session.
Session::Session(OrtSession* session)
    : session_(session),
      inputs_(session_names(session, Side::inputs)),
      outputs_(session_names(session, Side::outputs)) {}

// The source keeps a null session, so its destructor does nothing; it must not be run again unless
// a new session is assigned to it.
Session::Session(Session&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)) {}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        if (session_) api().ReleaseSession(session_);
        session_ = std::exchange(other.session_, nullptr);
        inputs_ = std::move(other.inputs_);
        outputs_ = std::move(other.outputs_);
    }
    return *this;
}

Session::~Session() {
    if (session_) api().ReleaseSession(session_);
}

Session Session::open(const std::filesystem::path& model, const SessionConfig& config) {
    OrtEnv* env = environment();
    OrtSessionOptions* raw_options = nullptr;
    check(api().CreateSessionOptions(&raw_options));
    std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> options(
        raw_options, [](OrtSessionOptions* p) { api().ReleaseSessionOptions(p); });
    // Level 3 of the C API's numbering (layout), deliberately not 99 (all).
    check(api().SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_LAYOUT));
    // A positive count gives the session a pool of its own. Otherwise it is put on the
    // environment's shared pool, which works only because environment() creates global thread
    // pools.
    if (config.intra_op_threads > 0) {
        check(api().SetIntraOpNumThreads(options.get(), config.intra_op_threads));
    } else {
        check(api().DisablePerSessionThreads(options.get()));
    }

    // With an error code, exists reports false instead of throwing filesystem_error, so a path
    // that cannot be examined gets the same message as a missing file.
    std::error_code ignored;
    if (!std::filesystem::exists(model, ignored)) {
        throw Error(fmt::format("File at `{}` does not exist", model.string()));
    }
    OrtSession* session = nullptr;
    check(api().CreateSession(env, model.c_str(), options.get(), &session));
    try {
        return Session(session);
    } catch (...) {
        api().ReleaseSession(session);
        throw;
    }
}

// Gives nullopt for an unknown name, a non-tensor output, another element type or an open
// dimension. A declared float shape {1, 88} is returned for T = float, while {1, -1, 88} is not.
template <Element T>
std::optional<std::vector<std::int64_t>> Session::fixed_output_shape(std::string_view name) const {
    const auto found = std::find(outputs_.begin(), outputs_.end(), name);
    if (found == outputs_.end()) return std::nullopt;
    OrtTypeInfo* raw = nullptr;
    check(api().SessionGetOutputTypeInfo(session_, static_cast<std::size_t>(found - outputs_.begin()), &raw));
    std::unique_ptr<OrtTypeInfo, void (*)(OrtTypeInfo*)> type(raw, [](OrtTypeInfo* p) { api().ReleaseTypeInfo(p); });
    // This pointer refers to data inside type, so it is not released separately and must not
    // outlive it.
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    check(api().CastTypeInfoToTensorInfo(type.get(), &tensor));
    if (tensor == nullptr) return std::nullopt;
    TensorInfo info = describe(tensor);
    if (info.type != element_type<T>()) return std::nullopt;
    if (std::ranges::any_of(info.shape, [](std::int64_t dim) { return dim < 0; })) return std::nullopt;
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return.
    return std::move(info.shape);
}

Outputs Session::run(std::span<const Input> inputs) const {
    std::vector<Value> values(outputs_.size());
    std::vector<Output> wanted;
    // Each output points at an empty Value, which makes the runtime allocate it. values already
    // has its full size, so these pointers hold until the run is over.
    for (std::size_t i = 0; i < outputs_.size(); ++i) wanted.push_back({outputs_[i], &values[i]});
    run(inputs, wanted, ArenaAfterRun::keep);
    return Outputs(outputs_, std::move(values));
}

// Outputs whose Value is already filled are written in place; empty ones receive what the runtime
// allocates, even when the run fails and this throws.
void Session::run(std::span<const Input> inputs, std::span<const Output> outputs, ArenaAfterRun arena) const {
    // The runtime takes C strings: the inputs' names, then the outputs'.
    std::vector<std::string> names;
    std::vector<const OrtValue*> input_values;
    for (const Input& input : inputs) {
        names.emplace_back(input.name);
        input_values.push_back(input.value ? input.value->get() : nullptr);
    }
    std::vector<OrtValue*> output_values;
    for (const Output& output : outputs) {
        names.emplace_back(output.name);
        output_values.push_back(output.value->get());
    }
    std::vector<const char*> name_pointers;
    // The pointers are gathered only once names is complete: growing the vector moves its strings,
    // and a short string keeps its characters inside the object, so earlier pointers would dangle.
    for (const std::string& name : names) name_pointers.push_back(name.c_str());

    const RunOptions options = run_options(arena);
    // Both name lists share one array: with 2 inputs and 3 outputs, entries 0 and 1 name the
    // inputs and 2 to 4 the outputs.
    OrtStatus* status = api().Run(session_, options.get(), name_pointers.data(), input_values.data(), inputs.size(),
                                  name_pointers.data() + inputs.size(), outputs.size(), output_values.data());
    // What the runtime allocated is ours to release, whether the run failed or not.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // Only an empty Value adopts the result. A filled one already owns the tensor that was
        // written, and adopting it again would release it twice.
        if (!*outputs[i].value && output_values[i] != nullptr) *outputs[i].value = Value(output_values[i]);
    }
    // Checked last, because a throw before the loop would leak outputs the runtime had already
    // allocated.
    check(status);
}

// The template bodies live in this source file, so other files can link only against the element
// types instantiated here.
#define VORNETH_ORT_ELEMENT(T)                                                                                \
    template Value Value::tensor<T>(std::span<const T>, std::span<const std::int64_t>);                       \
    template Value Value::zeros<T>(std::span<const std::int64_t>);                                            \
    template Value Value::over<T>(std::span<T>, std::span<const std::int64_t>);                               \
    template std::optional<std::vector<std::int64_t>> Session::fixed_output_shape<T>(std::string_view) const; \
    template std::span<const T> Value::read<T>() const;
VORNETH_ORT_ELEMENT(float)
VORNETH_ORT_ELEMENT(std::int64_t)
VORNETH_ORT_ELEMENT(std::int32_t)
VORNETH_ORT_ELEMENT(bool)
#undef VORNETH_ORT_ELEMENT

}  // namespace vorneth::ort
