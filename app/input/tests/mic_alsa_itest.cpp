#include <gtest/gtest.h>

#include <cstdlib>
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

// Counts the frames the real capture stream delivers, on their way to the microphone's callback.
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
            [counted = frames_, data](std::span<const float> interleaved, std::size_t frames) {
                data(interleaved, frames);
                counted->fetch_add(frames);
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
    std::atomic<std::size_t> model_samples{0};
    MicEnvironment environment{std::make_shared<CountingHost>(frames)};
    auto real = real_streaming_model();
    environment.model.step = [&, real](StreamingState& state, std::span<const float> block) {
        model_samples += block.size();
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
    for (int i = 0; i < 1000 && !hub.snapshot().on && !hub.snapshot().error; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(hub.snapshot().on) << mic_status_json(hub.snapshot()).dump();
    for (int i = 0; i < 3000 && frames->load() < 480000; ++i) std::this_thread::sleep_for(10ms);

    // 10 s of audio in: the model has had every frame but the last block at the model's rate.
    const double expected = frames->load() * 16000.0 / 48000.0;
    ASSERT_GT(expected, 150000.0);
    for (int i = 0; i < 500 && model_samples.load() < expected * 0.995; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NEAR(static_cast<double>(model_samples.load()), expected, expected * 0.01);
    hub.set_on(false);
    for (int i = 0; i < 1000 && hub.snapshot().on; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(hub.snapshot().on);

    ASSERT_TRUE(log::flush(5s));
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(logs.path())) text += testing::read_file(entry.path());
    EXPECT_NE(text.find("mic: listening to "), std::string::npos) << text;
}

}  // namespace
}  // namespace vorneth::mic
