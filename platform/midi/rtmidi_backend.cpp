#include <alsa/asoundlib.h>
#include <rtmidi/RtMidi.h>

#include <mutex>

#include "base/error.h"
#include "base/log.h"
#include "platform/audio/alsa.h"
#include "platform/midi/midi.h"

namespace vorneth::platform::midi {
namespace {

constexpr std::string_view kTarget = "vorneth_platform::midi";
constexpr const char* kClientName = "vorneth";

// RtMidi would print to stderr and, without a callback, throw from its constructor; every
// error is kept here instead and turned into our own exception by the caller.
struct ErrorSink {
    std::string text;
    static void callback(RtMidiError::Type, const std::string& text, void* self) {
        static_cast<ErrorSink*>(self)->text = text;
    }
};

// RtMidi's ALSA client needs the sequencer; probing it first keeps machines without one silent.
bool sequencer_available() {
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) return false;
    snd_seq_close(seq);
    return true;
}

class RtMidiConnection : public InputConnection {
public:
    RtMidiConnection(std::unique_ptr<RtMidiIn> input, std::unique_ptr<ErrorSink> errors, MessageCallback callback)
        : input_(std::move(input)), errors_(std::move(errors)), callback_(std::move(callback)) {
        input_->setCallback(&RtMidiConnection::deliver, this);
    }
    ~RtMidiConnection() override {
        input_->cancelCallback();
        input_->closePort();
    }

private:
    static void deliver(double timestamp, std::vector<unsigned char>* message, void* self) {
        if (!message) return;
        static_cast<RtMidiConnection*>(self)->callback_(timestamp, std::span<const std::uint8_t>(*message));
    }

    std::unique_ptr<RtMidiIn> input_;
    std::unique_ptr<ErrorSink> errors_;
    MessageCallback callback_;
};

class RtMidiBackend : public MidiBackend {
public:
    std::vector<std::optional<std::string>> port_names() override {
        auto* scanner = ensure_scanner();
        std::vector<std::optional<std::string>> names;
        if (!scanner) return names;
        const unsigned count = scanner->getPortCount();
        for (unsigned i = 0; i < count; ++i) {
            scanner_errors_.text.clear();
            std::string name = scanner->getPortName(i);
            if (name.empty() || !scanner_errors_.text.empty())
                names.emplace_back(std::nullopt);
            else
                names.emplace_back(std::move(name));
        }
        return names;
    }

    std::unique_ptr<InputConnection> open(const std::string& name, MessageCallback callback) override {
        if (!ensure_scanner()) throw Error("invalid port");
        auto errors = std::make_unique<ErrorSink>();
        auto input = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, kClientName);
        input->setErrorCallback(&ErrorSink::callback, errors.get());
        const unsigned count = input->getPortCount();
        unsigned index = count;
        for (unsigned i = 0; i < count && index == count; ++i)
            if (input->getPortName(i) == name) index = i;
        if (index == count) throw Error("invalid port");
        input->ignoreTypes(true, true, true);
        input->openPort(index, kClientName);
        if (!input->isPortOpen()) throw Error(errors->text.empty() ? "could not open MIDI input port" : errors->text);
        return std::make_unique<RtMidiConnection>(std::move(input), std::move(errors), std::move(callback));
    }

private:
    RtMidiIn* ensure_scanner() {
        if (scanner_) return scanner_.get();
        if (!sequencer_available()) {
            if (!said_no_sequencer_) log::debug(kTarget, "midi: no ALSA sequencer; no MIDI inputs");
            said_no_sequencer_ = true;
            return nullptr;
        }
        scanner_ = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, kClientName);
        scanner_->setErrorCallback(&ErrorSink::callback, &scanner_errors_);
        return scanner_.get();
    }

    ErrorSink scanner_errors_;
    std::unique_ptr<RtMidiIn> scanner_;
    bool said_no_sequencer_ = false;
};

}  // namespace

std::unique_ptr<MidiBackend> rtmidi_backend() {
    audio::silence_alsa_library_messages();
    return std::make_unique<RtMidiBackend>();
}

}  // namespace vorneth::platform::midi
