// The roll's per-frame JavaScript without a window: the clock step and the instance build of a
// 5,000-note song at a 1280 × 640 roll. Run with `npx vitest bench --run`.
import { bench, describe } from "vitest";
import { advanceClock, applyPlayerState } from "../src/song/playerStore";
import { InstanceStore, buildInstances } from "../src/song/rollInstances";
import type { Note } from "../src/song/types";

const notes: Note[] = [];
for (let i = 0; notes.length < 5000; i++) {
  const left = i % 2 === 0;
  for (let k = 0; k < 1 + (i % 3) && notes.length < 5000; k++) {
    notes.push({ time: 2000 + i * 60, duration: 120 + (i % 5) * 90, note: (left ? 36 + (i % 19) : 60 + (i % 24)) + 4 * k, left, velocity: 70, finger: 0, fingerFixed: false });
  }
}
const store = new InstanceStore();
const none = new Set<number>();
applyPlayerState(
  { songId: "b", positionMs: 60000, durationMs: 200000, playing: true, speed: 1, source: "piano", waitLeft: false, waitRight: false, leftIndex: 0, rightIndex: 0, waitingLeft: null, waitingRight: null, pressed: [], struck: [] },
  0,
);
let t = 0;

describe("song view frame", () => {
  bench("clock step and instance build, 5,000 notes", () => {
    t += 16.7;
    advanceClock(t);
    buildInstances(store, { notes, time: 60 + t / 1000, speed: 200, width: 1280, height: 640, scale: 1, selected: none, hoverPitch: null, hoverAlpha: 0, preview: null });
  });
});
