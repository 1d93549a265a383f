#pragma once
// The analytics task: counts the time spent playing from the player's changes, and sends the
// events that wait at most 30 s after the first of them arrived. It sleeps while neither
// happens, so an idle program is never woken by it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "app/telemetry/settings.h"
#include "core/player/engine.h"

namespace vorneth::telemetry {

// How long the first waiting event waits for others to join its batch.
inline constexpr std::chrono::seconds kSendDelay{30};

// Answers whether the player is playing right now.
using IsPlaying = std::function<bool()>;
// The `playing` flag of the player's state.
IsPlaying playing_flag_of(std::shared_ptr<Player> player);

using Now = std::function<std::chrono::steady_clock::time_point()>;

// Something the task waits for.
class Wakes {
public:
    virtual ~Wakes() = default;
    virtual boost::asio::awaitable<void> next() = 0;
};

// Rung from any thread. Rings while nobody waits count as one, so a burst of changes wakes the
// task once.
class Bell : public Wakes {
public:
    Bell();
    void ring();
    boost::asio::awaitable<void> next() override;

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> rung_;
};

// The same sleep at every `next`.
class Delay : public Wakes {
public:
    explicit Delay(std::chrono::steady_clock::duration length) : length_(length) {}
    boost::asio::awaitable<void> next() override;

private:
    std::chrono::steady_clock::duration length_;
};

// Looks at the player once at the start and after every change; runs for ever.
boost::asio::awaitable<void> count_played_time(std::shared_ptr<TelemetryState> state, IsPlaying is_playing,
                                               std::shared_ptr<Wakes> player_changed, Now now);

// Waits for an event to arrive in the empty queue, then for `send_due`, then sends everything
// waiting; runs for ever.
boost::asio::awaitable<void> send_waiting_events(std::shared_ptr<TelemetryState> state,
                                                 std::shared_ptr<Wakes> events_queued, std::shared_ptr<Wakes> send_due);

// Starts both on the process runtime for the published state; nothing without one.
void start_telemetry_task(std::shared_ptr<Player> player);
// Wake the started task; nothing happens before the start.
void note_player_changed();
void note_events_queued();

}  // namespace vorneth::telemetry
