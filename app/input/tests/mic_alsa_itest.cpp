#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/input/mic.h"
#include "base/log.h"
#include "core/tests/support/audio.h"
#include "platform/audio/alsa.h"
#include "transcribe/tests/model_files.h"

namespace vorneth::mic {
namespace {

using namespace std::chrono_literals;
namespace audio = platform::audio;

// Counts the frames the real capture stream delivers, on their way to the microphone's callback,
// and paces them like a sound card's clock (ALSA's null device delivers as fast as it is read).
class CountingInput : public audio::InputDevice {
public:
    CountingInput(std::unique_ptr<audio::InputDevice> inner, std::shared_ptr<std::atomic<std::size_t>> frames)
        : inner_(std::move(inner)), frames_(std::move(frames)) {}
    std::string name() const override { return inner_->name(); }
    audio::StreamConfig default_input_config() override { return inner_->default_input_config(); }
    std::unique_ptr<audio::Stream> build_input_stream(const audio::StreamConfig& config, audio::InputCallback data,
                                                      audio::ErrorCallback error) override {
        return inner_->build_input_stream(
            config,
            [counted = frames_, data, rate = config.sample_rate, start = std::chrono::steady_clock::now()](
                std::span<const float> interleaved, std::size_t frames) {
                const std::size_t total = counted->fetch_add(frames) + frames;
                std::this_thread::sleep_until(start + std::chrono::microseconds(total * 1000000 / rate));
                data(interleaved, frames);
            },
            std::move(error));
    }

private:
    std::unique_ptr<audio::InputDevice> inner_;
    std::shared_ptr<std::atomic<std::size_t>> frames_;
};

class CountingHost : public audio::Host {
public:
    explicit CountingHost(std::shared_ptr<std::atomic<std::size_t>> frames) : frames_(std::move(frames)) {}
    std::unique_ptr<audio::OutputDevice> default_output_device() override { return inner_->default_output_device(); }
    std::unique_ptr<audio::InputDevice> default_input_device() override {
        auto device = inner_->default_input_device();
        if (!device) return nullptr;
        return std::make_unique<CountingInput>(std::move(device), frames_);
    }

private:
    std::shared_ptr<audio::Host> inner_ = audio::alsa_host();
    std::shared_ptr<std::atomic<std::size_t>> frames_;
};

// ALSA's default capture device reads a recording made here (the file plugin's input file), so
// the microphone runs its real path: device lookup, the capture thread, mixing, resampling and the
// streaming model.
TEST(MicOverAlsa, ListensToTheDefaultCaptureDeviceAtTheModelRate) {
    testing::TempDir dir;
    const auto raw = dir.path() / "phrase.raw";
    testing::ffmpeg(
        {"-f", "lavfi", "-i", "sine=frequency=261.63:sample_rate=48000:duration=20", "-ac", "2", "-f", "f32le"}, raw);
    testing::write_file(dir.path() / "asoundrc", "pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \"" +
                                                     (dir.path() / "ignored.raw").string() + "\"\n  infile \"" +
                                                     raw.string() + "\"\n  format \"raw\"\n}\n");
    setenv("ALSA_CONFIG_PATH", (dir.path() / "asoundrc").c_str(), 1);
    testing::make_model({"streaming", (dir.path() / "online_amt_streaming.onnx").string(), "--variant", "ok"});
    testing::TempDir logs;
    log::init(log::Config{*log::parse_filter("info"), logs.path()});

    auto frames = std::make_shared<std::atomic<std::size_t>>(0);
    // At each step: the samples the model has had in all, and the frames captured by then.
    std::mutex mutex;
    std::size_t model_samples = 0;
    std::size_t frames_then = 0;
    MicEnvironment environment{std::make_shared<CountingHost>(frames)};
    auto real = real_streaming_model();
    environment.model.step = [&, real](StreamingState& state, std::span<const float> block) {
        {
            std::lock_guard lock(mutex);
            model_samples += block.size();
            frames_then = frames->load();
        }
        return real.step(state, block);
    };
    platform::HeadlessAppHandle app;
    auto status = std::make_shared<MicStatusCell>();
    auto [sender, receiver] = make_channel<MicMessage>();
    MicHub hub{sender, status};
    std::thread([&app, receiver = std::move(receiver), sender, &dir, status, environment]() mutable {
        mic_thread_main(app, std::move(receiver), std::move(sender), dir.path(),
                        std::make_shared<Player>(nullptr, std::make_shared<SoundfontCell>()), status,
                        std::move(environment));
    }).detach();

    hub.set_on(true);
    // The thread lives on after the test: the microphone is off before anything here goes away.
    struct Off {
        MicHub& hub;
        ~Off() {
            hub.set_on(false);
            for (int i = 0; i < 1000 && hub.snapshot().on; ++i) std::this_thread::sleep_for(10ms);
        }
    } off{hub};
    for (int i = 0; i < 1000 && !hub.snapshot().on && !hub.snapshot().error; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(hub.snapshot().on) << mic_status_json(hub.snapshot()).dump();
    for (int i = 0; i < 3000 && frames->load() < 240000; ++i) std::this_thread::sleep_for(10ms);

    // After 5 s of audio the model has had every captured frame at a third of the rate, but for
    // the block still pending and what the converter holds back.
    std::lock_guard lock(mutex);
    const double expected = frames_then * 16000.0 / 48000.0;
    ASSERT_GT(expected, 75000.0);
    EXPECT_NEAR(static_cast<double>(model_samples), expected, expected * 0.01);

    ASSERT_TRUE(log::flush(5s));
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(logs.path())) text += testing::read_file(entry.path());
    EXPECT_NE(text.find("mic: listening to "), std::string::npos) << text;
}

}  // namespace
}  // namespace vorneth::mic
