import { afterEach, beforeEach, describe, expect, test } from "vitest";
import {
  advanceClock,
  applyPlayerState,
  leaveSong,
  nextClockOffset,
  readSwitch,
  seekTo,
  setChords,
  setFingering,
  setFluid,
  usePlayerStore,
} from "../src/song/playerStore";
import type { PlayerState } from "../src/song/types";
import { FakeShell, installShell } from "./fakeShell";

function state(fields: Partial<PlayerState> = {}): PlayerState {
  return {
    songId: "s1",
    positionMs: 0,
    durationMs: 60000,
    playing: false,
    speed: 1,
    source: "piano",
    waitLeft: true,
    waitRight: true,
    leftIndex: 0,
    rightIndex: 0,
    waitingLeft: null,
    waitingRight: null,
    pressed: [],
    struck: [],
    ...fields,
  };
}

const initial = usePlayerStore.getState();
let shell: FakeShell;
beforeEach(() => {
  usePlayerStore.setState(initial, true);
  shell = installShell(
    new FakeShell({ player_seek: () => null, player_unload: () => null, player_load: () => null }),
  );
});
afterEach(() => localStorage.clear());

describe("smoothed clock", () => {
  // Reported offset c = positionMs - now * speed; the current offset d is 1000.
  test.each([
    ["a stopped player has no offset", { clockOffset: 1000, speed: 1 }, state({ playing: false, positionMs: 5000 }), 0, null],
    ["the first report while playing snaps", { clockOffset: null, speed: 1 }, state({ playing: true, positionMs: 5000 }), 4000, 1000],
    ["a 60 ms error moves the offset by 2.4 ms", { clockOffset: 1000, speed: 1 }, state({ playing: true, positionMs: 5060 }), 4000, 1002.4],
    ["an error of -60 ms moves it back", { clockOffset: 1000, speed: 1 }, state({ playing: true, positionMs: 4940 }), 4000, 997.6],
    ["an error of 99 ms is still nudged", { clockOffset: 1000, speed: 1 }, state({ playing: true, positionMs: 5099 }), 4000, 1003.96],
    ["an error of 100 ms snaps", { clockOffset: 1000, speed: 1 }, state({ playing: true, positionMs: 5100 }), 4000, 1100],
    ["a new speed snaps even when close", { clockOffset: 1000, speed: 1 }, state({ playing: true, positionMs: 3010, speed: 0.5 }), 4000, 1010],
  ])("%s", (_, current, report, now, expected) => {
    const offset = nextClockOffset(current, report, now);
    if (expected === null) expect(offset).toBeNull();
    else expect(offset).toBeCloseTo(expected, 9);
  });

  test("a stopped report shows its position at once and frames leave it alone", () => {
    usePlayerStore.setState({ isPlaying: true, clockOffset: 0, currentTime: 9 });
    applyPlayerState(state({ playing: false, positionMs: 4500 }), 1000);
    expect(usePlayerStore.getState()).toMatchObject({ currentTime: 4.5, clockOffset: null, isPlaying: false });
    advanceClock(5000);
    expect(usePlayerStore.getState().currentTime).toBe(4.5);
  });

  test("while playing, reports leave the time to the frames, which follow the wall clock times the speed", () => {
    usePlayerStore.setState({ currentTime: 1.234 });
    applyPlayerState(state({ playing: true, positionMs: 2000, speed: 0.5 }), 1000);
    expect(usePlayerStore.getState().currentTime).toBe(1.234);
    advanceClock(1000);
    expect(usePlayerStore.getState().currentTime).toBeCloseTo(2, 9);
    advanceClock(3000);
    expect(usePlayerStore.getState().currentTime).toBeCloseTo(3, 9);
  });

  test("the displayed time stops at the duration", () => {
    applyPlayerState(state({ playing: true, positionMs: 59000, durationMs: 60000 }), 0);
    advanceClock(5000);
    expect(usePlayerStore.getState().currentTime).toBe(60);
  });

  test("the store takes every reported field", () => {
    applyPlayerState(
      state({ songId: "x", durationMs: 1500, speed: 0.75, source: "recording", waitLeft: false, leftIndex: 3, rightIndex: 4, waitingRight: 4 }),
      0,
    );
    expect(usePlayerStore.getState()).toMatchObject({
      songId: "x",
      duration: 1.5,
      speed: 0.75,
      source: "recording",
      waitLeft: false,
      waitRight: true,
      leftIndex: 3,
      rightIndex: 4,
      waitingLeft: null,
      waitingRight: 4,
    });
  });
});

describe("pressed and struck keys", () => {
  test.each(
    (["pressed", "struck"] as const).flatMap((field) =>
      [
        [[60, 64], [64, 60], true],
        [[60, 64], [60, 64], true],
        [[60, 64], [60], false],
        [[60], [61], false],
        [[], [], true],
      ].map(([first, second, same]) => [field, first, second, same] as const),
    ),
  )("%s: %j then %j keeps the same set: %s", (field, first, second, same) => {
    applyPlayerState(state({ [field]: first }), 0);
    const before = usePlayerStore.getState()[field];
    applyPlayerState(state({ [field]: second }), 0);
    const after = usePlayerStore.getState()[field];
    expect(after === before).toBe(same);
    expect([...after].sort()).toEqual([...(second as number[])].sort());
  });
});

describe("seeking", () => {
  test.each([
    [-5, 0],
    [12.5, 12.5],
    [999, 60],
  ])("seekTo(%d) shows and sends %d s", (target, seconds) => {
    usePlayerStore.setState({ duration: 60 });
    seekTo(target, 0);
    expect(usePlayerStore.getState().currentTime).toBe(seconds);
    expect(shell.calls).toEqual([{ command: "player_seek", args: { ms: seconds * 1000 } }]);
  });

  test("a seek while playing moves the running clock, which frames then follow", () => {
    usePlayerStore.setState({ duration: 60, isPlaying: true, speed: 2, clockOffset: 0 });
    seekTo(10, 1000);
    advanceClock(1500);
    expect(usePlayerStore.getState().currentTime).toBeCloseTo(11, 9);
  });
});

describe("display switches", () => {
  test.each([
    ["vorneth.fluid", "off", true, false],
    ["vorneth.fluid", "no", true, false],
    ["vorneth.fluid", "on", true, true],
    ["vorneth.fluid", null, true, true],
    ["vorneth.fingering", null, false, false],
    ["vorneth.fingering", "on", false, true],
  ])("%s holding %s reads with default %s as %s", (key, value, fallback, expected) => {
    if (value !== null) localStorage.setItem(key, value);
    expect(readSwitch(key, fallback)).toBe(expected);
  });

  test("a storage that throws gives the defaults, and switches still apply", () => {
    const broken = () => {
      throw new Error("denied");
    };
    expect(readSwitch("vorneth.fluid", true, broken)).toBe(true);
    expect(readSwitch("vorneth.fingering", false, broken)).toBe(false);
  });

  test("switching writes on and off", () => {
    setFluid(false);
    setFingering(true);
    expect(localStorage.getItem("vorneth.fluid")).toBe("off");
    expect(localStorage.getItem("vorneth.fingering")).toBe("on");
    expect(usePlayerStore.getState()).toMatchObject({ fluid: false, fingering: true });
  });
});

describe("leaving a song", () => {
  test("unloads the player, forgets the song and keeps the learner's choices", () => {
    applyPlayerState(
      state({ songId: "s1", speed: 0.5, source: "recording", waitLeft: false, leftIndex: 2, waitingRight: 1, pressed: [60], struck: [62], positionMs: 3000 }),
      0,
    );
    setChords({ left: [{ time: 2000, notes: [] }], right: [] });
    setFingering(true);
    leaveSong();
    expect(shell.calls.map((c) => c.command)).toEqual(["player_unload"]);
    expect(usePlayerStore.getState()).toMatchObject({
      songId: null,
      currentTime: 0,
      duration: 0,
      isPlaying: false,
      leftChords: [],
      rightChords: [],
      leftIndex: 0,
      waitingRight: null,
      speed: 0.5,
      source: "recording",
      waitLeft: false,
      waitRight: true,
      fingering: true,
    });
    expect(usePlayerStore.getState().pressed.size).toBe(0);
    expect(usePlayerStore.getState().struck.size).toBe(0);
  });
});
