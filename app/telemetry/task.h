#pragma once
// The analytics task: ticks once a second, counts the time spent playing and sends the queue
// every 30 ticks.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "app/telemetry/settings.h"
#include "core/player/engine.h"

namespace vorneth::telemetry {

inline constexpr int kTicksPerSend = 30;
inline constexpr std::uint64_t kMillisecondsPerTick = 1000;

// Answers whether the player is playing right now.
using IsPlaying = std::function<bool()>;
// The `playing` flag of the player's state.
IsPlaying playing_flag_of(std::shared_ptr<Player> player);

// What the task waits on between ticks.
class TickSource {
public:
    virtual ~TickSource() = default;
    virtual boost::asio::awaitable<void> next_tick() = 0;
};

// One-second sleeps on the task's executor, each started after the previous tick's work.
class SleepTicks : public TickSource {
public:
    boost::asio::awaitable<void> next_tick() override;
};

// Runs for ever; `state` may be null (then time is not counted and nothing is sent).
boost::asio::awaitable<void> telemetry_task(std::shared_ptr<TelemetryState> state, IsPlaying is_playing,
                                            std::shared_ptr<TickSource> ticks);

// Starts the task with one-second ticks on the process runtime, for the published state.
void start_telemetry_task(std::shared_ptr<Player> player);

}  // namespace vorneth::telemetry
