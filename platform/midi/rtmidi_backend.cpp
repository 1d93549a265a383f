#include <alsa/asoundlib.h>
#include <poll.h>
#include <rtmidi/RtMidi.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "platform/audio/alsa.h"
#include "platform/midi/descriptor_watch.h"
#include "platform/midi/midi.h"

namespace vorneth::platform::midi {
namespace {

constexpr std::string_view kTarget = "vorneth_platform::midi";
constexpr const char* kClientName = "vorneth";
constexpr const char* kWatchClientName = "vorneth port watch";
constexpr const char* kSequencerFolder = "/dev/snd";
constexpr const char* kSequencerNode = "seq";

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

bool announces_port_change(const snd_seq_event_t& event) {
    switch (event.type) {
        case SND_SEQ_EVENT_CLIENT_START:
        case SND_SEQ_EVENT_CLIENT_EXIT:
        case SND_SEQ_EVENT_CLIENT_CHANGE:
        case SND_SEQ_EVENT_PORT_START:
        case SND_SEQ_EVENT_PORT_EXIT:
        case SND_SEQ_EVENT_PORT_CHANGE:
            return true;
        default:
            return false;
    }
}

void warn_unwatched(std::string_view what, int err) {
    log::warn(kTarget, "midi: could not {} on the sequencer: {}; ports are listed every few seconds", what,
              snd_strerror(err));
}

// A sequencer client of our own subscribed to the system's announce port, read on a thread that
// sleeps until the sequencer announces something, so finding a new keyboard costs nothing while
// none comes.
class PortWatch {
public:
    // Null when the sequencer or the subscription cannot be had.
    static std::unique_ptr<PortWatch> start(std::function<void()> changed) {
        snd_seq_t* seq = nullptr;
        if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) return nullptr;
        std::unique_ptr<PortWatch> watch(new PortWatch(seq, changed));
        snd_seq_set_client_name(seq, kWatchClientName);
        const int port = snd_seq_create_simple_port(
            seq, "announcements", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT, SND_SEQ_PORT_TYPE_APPLICATION);
        if (port < 0) return failed("create a port", port);
        if (int err = snd_seq_connect_from(seq, port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE); err < 0)
            return failed("subscribe to announcements", err);
        std::vector<pollfd> fds(snd_seq_poll_descriptors_count(seq, POLLIN));
        snd_seq_poll_descriptors(seq, fds.data(), fds.size(), POLLIN);
        try {
            // Its end (a failed read) asks for one more listing, after which ports are polled.
            watch->watch_ = std::make_unique<DescriptorWatch>(
                std::move(fds), [self = watch.get()] { return self->on_events(); }, std::move(changed));
        } catch (const std::exception& error) {
            log::warn(kTarget, "midi: port watch not started: {}; ports are listed every few seconds",
                      error_text(error));
            return nullptr;
        }
        return watch;
    }

    ~PortWatch() {
        watch_.reset();
        snd_seq_close(seq_);
    }
    PortWatch(const PortWatch&) = delete;
    PortWatch& operator=(const PortWatch&) = delete;

    bool running() const { return watch_->running(); }

private:
    PortWatch(snd_seq_t* seq, std::function<void()> changed) : seq_(seq), changed_(std::move(changed)) {}

    static std::unique_ptr<PortWatch> failed(std::string_view what, int err) {
        warn_unwatched(what, err);
        return nullptr;
    }

    DescriptorWatch::Next on_events() {
        bool changed = false;
        snd_seq_event_t* event = nullptr;
        int left;
        while ((left = snd_seq_event_input(seq_, &event)) >= 0)
            if (event && announces_port_change(*event)) changed = true;
        // An overrun lost announcements: list the ports anyway.
        if (left == -ENOSPC) {
            changed = true;
        } else if (left != -EAGAIN) {
            warn_unwatched("read announcements", left);
            return DescriptorWatch::Next::end;
        }
        if (changed) changed_();
        return DescriptorWatch::Next::wait;
    }

    snd_seq_t* seq_;
    std::function<void()> changed_;
    std::unique_ptr<DescriptorWatch> watch_;  // last: stopped before the client closes
};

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

    bool watch_ports(std::function<void()> changed) override {
        // Without a sequencer there is no scanner (listing the ports looks for one each time):
        // its device node is waited for instead of looking again every few seconds.
        if (!scanner_) {
            if (device_watch_ && device_watch_->running()) return true;
            // A node that appeared but gives no sequencer (no access, say) leaves polling.
            if (device_watch_) return false;
            device_watch_ = FileWatch::start(kSequencerFolder, kSequencerNode, std::move(changed));
            return device_watch_ != nullptr;
        }
        device_watch_.reset();
        if (port_watch_ && port_watch_->running()) return true;
        // A watch that failed once is not tried again (it warned).
        if (port_watch_ || port_watch_failed_) {
            port_watch_.reset();
            port_watch_failed_ = true;
            return false;
        }
        port_watch_ = PortWatch::start(std::move(changed));
        port_watch_failed_ = port_watch_ == nullptr;
        return !port_watch_failed_;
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
    std::unique_ptr<FileWatch> device_watch_;
    bool port_watch_failed_ = false;
    std::unique_ptr<PortWatch> port_watch_;  // last: stopped before the scanner goes
};

}  // namespace

std::unique_ptr<MidiBackend> rtmidi_backend() {
    audio::silence_alsa_library_messages();
    return std::make_unique<RtMidiBackend>();
}

}  // namespace vorneth::platform::midi
