/*
 * Pins the JSON text of a player state by comparing whole strings, so a renamed, reordered or
 * reformatted field fails, and checks apart from that the key order of the value form.
 */
#include "app/player/player_state.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vorneth {
namespace {

TEST(PlayerStateJson, FreshStateMatchesTheDocumentedText) {
    EXPECT_EQ(serialize_player_state(PlayerState{}),
              R"({"songId":null,"positionMs":0.0,"durationMs":0.0,"playing":false,"speed":1.0,"source":"piano",)"
              R"("waitLeft":true,"waitRight":true,"leftIndex":0,"rightIndex":0,"waitingLeft":null,"waitingRight":null,)"
              R"("pressed":[],"struck":[]})");
}

TEST(PlayerStateJson, NumbersNullsAndSortedValueForm) {
    PlayerState s;
    s.song_id = "abc";
    s.position_ms = 1500.0;
    // JSON has no form for NaN, so this must come out as null.
    s.duration_ms = std::nan("");
    s.speed = 0.75;
    s.source = PlaybackSource::recording;
    s.waiting_left = 3;
    s.pressed = {60, 64};
    // Given unsorted on purpose: the text must keep 67 before 60.
    s.struck = {67, 60};
    EXPECT_EQ(serialize_player_state(s),
              R"({"songId":"abc","positionMs":1500.0,"durationMs":null,"playing":false,"speed":0.75,)"
              R"("source":"recording","waitLeft":true,"waitRight":true,"leftIndex":0,"rightIndex":0,)"
              R"("waitingLeft":3,"waitingRight":null,"pressed":[60,64],"struck":[67,60]})");
    // The value form sorts its keys, so "durationMs" leads here although the text starts with
    // "songId".
    EXPECT_EQ(player_state_value(s).begin().key(), "durationMs");
}

}  // namespace
}  // namespace vorneth
