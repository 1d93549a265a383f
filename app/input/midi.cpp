#include "app/input/midi.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "app/library/invalidate.h"
#include "app/telemetry/capture.h"
#include "base/error.h"
#include "base/log.h"
#include "base/thread.h"

namespace vorneth::midi {
namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::midi";
constexpr std::chrono::seconds kAnswerLimit{1};

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{:02x}", i ? ", " : "", bytes[i]);
    return out + "]";
}

// The connections of the "midi" thread, which alone owns them.
class Connections {
public:
    Connections(platform::AppHandle& app, std::shared_ptr<Player> player, platform::midi::MidiBackend& backend)
        : app_(app), player_(std::move(player)), backend_(backend) {}

    void scan() {
        std::vector<std::string> present;
        for (auto& name : backend_.port_names())
            if (name) present.push_back(std::move(*name));
        const auto before = names();

        for (auto it = open_.begin(); it != open_.end();) {
            if (std::find(present.begin(), present.end(), it->first) != present.end()) {
                ++it;
                continue;
            }
            log::info(kTarget, "midi: {} unplugged", it->first);
            it = open_.erase(it);
        }
        for (const auto& name : present)
            if (!open_.contains(name)) open_port(name);

        // The set of names, not only their count: an unplug and a plug between two scans still
        // refresh the page.
        if (names() != before) emit_invalidated(app_, {InvalidationDomain::midi_inputs});
    }

    // Byte order: std::string's comparison is byte-wise, shorter first on a common prefix.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, connection] : open_) out.push_back(name);
        return out;
    }

private:
    void open_port(const std::string& name) {
        // A port that went away since the listing is skipped quietly; the next scan sees it again.
        auto again = backend_.port_names();
        if (std::find(again.begin(), again.end(), std::optional(name)) == again.end()) return;
        try {
            auto player = player_;
            auto connection = backend_.open(name, [name, player](double, std::span<const std::uint8_t> bytes) {
                midi_input_callback(name, *player, bytes);
            });
            log::info(kTarget, "midi: listening to {}", name);
            telemetry::capture_event("midi_connected", {{"name", name}});
            open_.emplace(name, std::move(connection));
        } catch (const std::exception& error) {
            log::warn(kTarget, "midi: could not open {}: {}", name, error_text(error));
        }
    }

    platform::AppHandle& app_;
    std::shared_ptr<Player> player_;
    platform::midi::MidiBackend& backend_;
    std::map<std::string, std::unique_ptr<platform::midi::InputConnection>> open_;
};

}  // namespace

std::vector<std::string> MidiHub::list_connected() const {
    auto [reply, answer] = make_channel<std::vector<std::string>>();
    auto requests = requests_;
    if (!requests.send(MidiRequest{std::move(reply)})) return {};
    return answer.recv_for(kAnswerLimit).value_or(std::vector<std::string>{});
}

void midi_thread_main(platform::AppHandle& app, Receiver<MidiRequest> requests, std::shared_ptr<Player> player,
                      std::unique_ptr<platform::midi::MidiBackend> backend, MidiThreadOptions options) {
    Connections connections(app, std::move(player), *backend);
    // The watch is the thread's own: it must not keep the channel open once the hub is gone.
    auto announce = [wake = requests.weak_sender()]() mutable { wake.send(MidiRequest{}); };
    while (true) {
        connections.scan();
        // Tried again before every wait, so a sequencer that appears later is watched too.
        const bool announced = backend->watch_ports(announce);
        auto request = announced ? requests.recv() : requests.recv_for(options.scan_period);
        if (request) {
            request->reply.send(connections.names());
            continue;
        }
        if (requests.senders_gone()) return;
    }
}

void midi_input_callback(const std::string& name, Player& player, std::span<const std::uint8_t> bytes) {
    if (log::enabled(log::Level::trace, kTarget)) log::trace(kTarget, "midi {}: {}", name, hex_bytes(bytes));
    if (bytes.size() < 3) return;
    const std::uint8_t status = bytes[0] & 0xf0;
    const std::uint8_t key = bytes[1];
    const std::uint8_t velocity = bytes[2];
    // Data bytes are 7-bit; a key of 128 or more is no key and never indexes the player's tables.
    if (key > 127) return;
    if (status == 0x80 || (status == 0x90 && velocity == 0))
        player.release(key);
    else if (status == 0x90)
        player.press(key, KeySound::silent);
}

std::shared_ptr<MidiHub> start_midi(platform::AppHandle& app, std::shared_ptr<Player> player) {
    auto [requests, receiver] = make_channel<MidiRequest>();
    try {
        spawn_thread("midi", [&app, receiver = std::make_shared<Receiver<MidiRequest>>(std::move(receiver)),
                              player = std::move(player)]() mutable {
            midi_thread_main(app, std::move(*receiver), std::move(player), platform::midi::rtmidi_backend());
        });
    } catch (const std::exception&) {
        fatal("spawn midi thread");
    }
    return std::make_shared<MidiHub>(std::move(requests));
}

}  // namespace vorneth::midi
