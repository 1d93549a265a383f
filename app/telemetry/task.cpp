#include "app/telemetry/task.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "app/runtime/runtime.h"
#include "app/telemetry/send.h"

namespace vorneth::telemetry {

IsPlaying playing_flag_of(std::shared_ptr<Player> player) {
    return [player = std::move(player)] { return player->state().playing; };
}

boost::asio::awaitable<void> SleepTicks::next_tick() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> telemetry_task(std::shared_ptr<TelemetryState> state, IsPlaying is_playing,
                                            std::shared_ptr<TickSource> ticks) {
    int count = 0;
    for (;;) {
        co_await ticks->next_tick();
        if (state && is_playing()) state->add_played_ms(kMillisecondsPerTick);
        if (++count < kTicksPerSend) continue;
        count = 0;
        if (!state) continue;
        auto sending = send_telemetry_batch(state);
        co_await std::move(sending);
    }
}

void start_telemetry_task(std::shared_ptr<Player> player) {
    runtime().spawn(
        telemetry_task(telemetry_state(), playing_flag_of(std::move(player)), std::make_shared<SleepTicks>()));
}

}  // namespace vorneth::telemetry
