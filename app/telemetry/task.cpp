#include "app/telemetry/task.h"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/runtime/runtime.h"
#include "app/telemetry/send.h"

namespace vorneth::telemetry {
namespace {

struct TaskBells {
    std::shared_ptr<Bell> player_changed = std::make_shared<Bell>();
    std::shared_ptr<Bell> events_queued = std::make_shared<Bell>();
};

// The started task's; read by the player's change callback on every published change.
std::atomic<std::shared_ptr<const TaskBells>> started_bells;

}  // namespace

IsPlaying playing_flag_of(std::shared_ptr<Player> player) {
    return [player = std::move(player)] { return player->state().playing; };
}

Bell::Bell() : rung_(runtime().io(), 1) {}

void Bell::ring() {
    // A full channel already holds a ring the task has yet to take.
    rung_.try_send(boost::system::error_code{});
}

boost::asio::awaitable<void> Bell::next() { co_await rung_.async_receive(boost::asio::use_awaitable); }

boost::asio::awaitable<void> Delay::next() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, length_);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> count_played_time(std::shared_ptr<TelemetryState> state, IsPlaying is_playing,
                                               std::shared_ptr<Wakes> player_changed, Now now) {
    // The player is read here rather than taken from the change's snapshot: snapshots published
    // on two threads may arrive out of order, the player's record never does.
    for (;;) {
        state->note_playing(is_playing(), now());
        co_await player_changed->next();
    }
}

boost::asio::awaitable<void> send_waiting_events(std::shared_ptr<TelemetryState> state,
                                                 std::shared_ptr<Wakes> events_queued,
                                                 std::shared_ptr<Wakes> send_due) {
    for (;;) {
        // Events captured before the start rang no bell.
        if (!state->has_waiting()) co_await events_queued->next();
        co_await send_due->next();
        co_await send_telemetry_batch(state);
    }
}

void start_telemetry_task(std::shared_ptr<Player> player) {
    auto state = telemetry_state();
    if (!state) return;
    auto bells = std::make_shared<const TaskBells>();
    runtime().spawn(count_played_time(state, playing_flag_of(std::move(player)), bells->player_changed,
                                      [] { return std::chrono::steady_clock::now(); }));
    runtime().spawn(send_waiting_events(state, bells->events_queued, std::make_shared<Delay>(kSendDelay)));
    started_bells.store(std::move(bells));
}

void note_player_changed() {
    if (auto bells = started_bells.load()) bells->player_changed->ring();
}

void note_events_queued() {
    if (auto bells = started_bells.load()) bells->events_queued->ring();
}

}  // namespace vorneth::telemetry
