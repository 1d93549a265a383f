import { describe, expect, test } from "vitest";
import { fingerBadge, keyLane, pitchAtX, timeToY, whiteKeyIndex, yToTime } from "../src/song/keys";
import {
  FLOATS_PER_INSTANCE,
  InstanceStore,
  KIND_FILL,
  KIND_FLARE,
  KIND_HAZE,
  KIND_NOTE,
  buildInstances,
  flareAlpha,
  hoverAlpha,
  type RollFrame,
} from "../src/song/rollInstances";
import type { Note } from "../src/song/types";

// 520 units wide: every white key is 10 units, its lane 8 (a 2-unit gap on the right).
const W = 520;

describe("key geometry", () => {
  test.each([
    [21, 0],
    [22, 1],
    [23, 1],
    [24, 2],
    [60, 23],
    [61, 24],
    [107, 50],
    [108, 51],
  ])("whiteKeyIndex(%i) = %i", (pitch, index) => expect(whiteKeyIndex(pitch)).toBe(index));

  test.each([
    ["A0, the first white lane", 21, 0, 8],
    ["A♯0 starts 0.8 into A0", 22, 8, 6],
    ["C♯1 starts 0.6 into C1", 25, 26, 6],
    ["F♯1 starts 0.65 into F1", 30, 56.5, 6],
    ["G♯1 starts 0.68 into G1", 32, 66.8, 6],
    ["C8, the last white lane", 108, 510, 8],
  ])("%s", (_, pitch, x, w) => {
    const lane = keyLane(pitch, W);
    expect(lane.x).toBeCloseTo(x, 9);
    expect(lane.w).toBeCloseTo(w, 9);
  });

  test.each([
    ["left of the roll", -0.1, null],
    ["right of the roll", 520.1, null],
    ["the left edge", 0, 21],
    ["inside A0", 4, 21],
    ["a black lane over the gap and the next white key", 9, 22],
    ["inside B0", 15, 23],
    ["the gap after B0, nearer B0", 18.5, 23],
    ["the gap after B0, equally near both: the first", 19, 23],
    ["the gap after B0, nearer C1", 19.5, 24],
    ["inside C♯1's lane", 27, 25],
    ["the right edge, in C8's gap", 520, 108],
  ])("pitchAtX at %s", (_, x, pitch) => expect(pitchAtX(x, W)).toBe(pitch));

  test("time and height convert both ways around the now line", () => {
    const view = { height: 600, now: 2, scrollSpeed: 200 };
    expect(timeToY(2000, view)).toBe(600);
    expect(timeToY(3000, view)).toBe(400);
    expect(timeToY(1000, view)).toBe(800);
    expect(yToTime(400, view)).toBe(3000);
    for (const ms of [0, 1234.5, 5000]) expect(yToTime(timeToY(ms, view), view)).toBeCloseTo(ms, 9);
  });

  test("finger badges sit inside the note above its start, none without a finger", () => {
    const view = { height: 600, now: 2, scrollSpeed: 200 };
    expect(fingerBadge({ time: 3000, note: 21, finger: 0 }, W, view)).toBeNull();
    expect(fingerBadge({ time: 3000, note: 21, finger: 2 }, W, view)).toEqual({ x: 4, y: 400 - 3 - 3, r: 3 });
    expect(fingerBadge({ time: 3000, note: 21, finger: 2 }, 52 * 100, view)!.r).toBe(11);
  });
});

function note(fields: Partial<Note>): Note {
  return { time: 0, duration: 500, note: 60, left: false, velocity: 80, finger: 0, fingerFixed: false, ...fields };
}

function frame(fields: Partial<RollFrame>): RollFrame {
  return {
    notes: [],
    time: 0,
    speed: 200,
    width: W,
    height: 400,
    scale: 1,
    selected: new Set(),
    hoverPitch: null,
    hoverAlpha: 0,
    preview: null,
    ...fields,
  };
}

interface Instance {
  x: number;
  y: number;
  w: number;
  h: number;
  rgba: number[];
  kind: number;
  seed: number;
  energy: number;
  pad: number;
}

function instances(f: RollFrame): Instance[] {
  const store = new InstanceStore();
  buildInstances(store, f);
  const out: Instance[] = [];
  for (let i = 0; i < store.count; i++) {
    const d = [...store.data.subarray(i * FLOATS_PER_INSTANCE, (i + 1) * FLOATS_PER_INSTANCE)];
    out.push({ x: d[0], y: d[1], w: d[2], h: d[3], rgba: d.slice(4, 8), kind: d[8], seed: d[9], energy: d[10], pad: d[11] });
  }
  return out;
}

const notesOf = (list: Instance[]) => list.filter((i) => i.kind === KIND_NOTE);
const flaresOf = (list: Instance[]) => list.filter((i) => i.kind === KIND_FLARE);

describe("roll instances", () => {
  test("an empty song draws the octave lines, then the haze, in that order", () => {
    const list = instances(frame({}));
    expect(list.map((i) => i.kind)).toEqual([...Array(8).fill(KIND_FILL), KIND_HAZE]);
    expect(list.slice(0, 8).map((i) => i.x)).toEqual([24, 36, 48, 60, 72, 84, 96, 108].map((c) => whiteKeyIndex(c) * 10));
    expect(list[8]).toMatchObject({ x: 0, y: 0, w: W, h: 80 });
  });

  test("a note becomes a tube at its lane, from its start up by its length", () => {
    // 1 s ahead at 200 px/s: 200 px above the now line, 100 px tall.
    const [tube] = notesOf(instances(frame({ notes: [note({ time: 1000, duration: 500, note: 21, left: true })] })));
    expect(tube).toMatchObject({ x: 0, y: 200, w: 8, h: 100, kind: KIND_NOTE });
    expect(tube.rgba.map((v) => +v.toFixed(3))).toEqual([0.078, 0.722, 0.651, 1]);
    expect(tube.seed).toBe(0);
  });

  test("a 10 ms note is drawn as tall as a 50 ms one", () => {
    const list = notesOf(instances(frame({ notes: [note({ time: 100, duration: 10 }), note({ time: 100, duration: 50, note: 62 })] })));
    expect(list[0].h).toBe(10);
    expect(list[1].h).toBe(10);
  });

  test("a note starting at the now line sounds with a flare; one ending there does not", () => {
    const list = instances(frame({ time: 2, notes: [note({ time: 2000, duration: 500 }), note({ time: 1500, duration: 500, note: 62 })] }));
    const tubes = notesOf(list);
    expect(tubes.map((t) => t.energy)).toEqual([1, expect.any(Number)]);
    expect(tubes[1].energy).toBeLessThan(1);
    expect(flaresOf(list)).toHaveLength(1);
    expect(flaresOf(list)[0]).toMatchObject({ x: whiteKeyIndex(60) * 10 - 8, y: 0, w: 24, h: 120, rgba: [expect.any(Number), expect.any(Number), expect.any(Number), 0] });
  });

  test.each([
    ["0.35 of the height above the line", 700, 0],
    ["halfway there", 350, 0.25],
    ["far above", 2000, 0],
  ])("a note %s has energy %d", (_, time, energy) => {
    // height 400: 0.35 × 400 = 140 px = 700 ms at 200 px/s.
    const [tube] = notesOf(instances(frame({ notes: [note({ time })] })));
    expect(tube.energy).toBeCloseTo(energy, 9);
    expect(tube.pad).toBeCloseTo(18 + 8 * energy, 5);
  });

  test("the flare rises over 60 ms and settles toward half strength", () => {
    expect(flareAlpha(0)).toBe(0);
    expect(flareAlpha(30)).toBeCloseTo(0.5 * (0.5 + 0.5 * Math.exp(-30 / 700)), 12);
    expect(flareAlpha(60)).toBeGreaterThan(flareAlpha(30));
    expect(flareAlpha(60)).toBeGreaterThan(flareAlpha(200));
    expect(flareAlpha(10000)).toBeCloseTo(0.5, 3);
    const [flare] = flaresOf(instances(frame({ time: 2.03, notes: [note({ time: 2000 })] })));
    expect(flare.rgba[3]).toBeCloseTo(flareAlpha(30), 5);
  });

  test("notes wholly outside the roll make no instances", () => {
    const list = notesOf(instances(frame({ time: 10, notes: [note({ time: 1000 }), note({ time: 12001 }), note({ time: 11000 })] })));
    expect(list).toHaveLength(1);
  });

  test("at a device pixel ratio of 2 octave lines are 2 pixels wide and notes fall 400 pixels a second", () => {
    const list = instances(frame({ scale: 2, speed: 400, width: 1040, height: 800, notes: [note({ time: 1000 })] }));
    expect(list[0].w).toBe(2);
    expect(notesOf(list)[0]).toMatchObject({ y: 400, h: 200 });
  });

  test("a selected note gets an outline under it", () => {
    const list = instances(frame({ scale: 2, selected: new Set([1]), notes: [note({ time: 100 }), note({ time: 100, note: 21 })] }));
    const outline = list.findIndex((i) => i.kind === KIND_FILL && i.rgba[0] === 1);
    expect(list[outline]).toMatchObject({ x: -4, y: 16, w: 16, h: 108 });
    expect(list[outline + 1]).toMatchObject({ kind: KIND_NOTE, x: 0 });
  });

  test("a previewed drag draws its notes shifted, clamped to the keyboard, without a flare", () => {
    const preview = { ids: new Set([0, 1]), deltaMs: 500, deltaPitch: -10, deltaDurationMs: 100 };
    const list = instances(frame({ time: 2.5, preview, notes: [note({ time: 2000, note: 25 }), note({ time: 2000, note: 60 }), note({ time: 2500, note: 64 })] }));
    const tubes = notesOf(list);
    expect(tubes.map((t) => t.x)).toEqual([0, whiteKeyIndex(50) * 10, whiteKeyIndex(64) * 10]);
    expect(tubes[0]).toMatchObject({ y: 0, h: 120, energy: 1 });
    expect(flaresOf(list)).toHaveLength(1);
  });

  test("the hover column covers its lane with the fading alpha", () => {
    const list = instances(frame({ hoverPitch: 22, hoverAlpha: 0.5 }));
    expect(list[8]).toMatchObject({ kind: KIND_FILL, x: 8, w: 6, h: 400 });
    expect(list[8].rgba[3]).toBe(0.5);
    expect(instances(frame({ hoverPitch: 22, hoverAlpha: 0 }))).toHaveLength(9);
  });

  test.each([
    [0, 1],
    [700, 1],
    [900, 0.5],
    [1100, 0],
    [5000, 0],
  ])("the hover column %i ms after the last move has alpha %d", (since, alpha) => {
    expect(hoverAlpha(10000 + since, 10000)).toBeCloseTo(alpha, 12);
  });

  test("the store grows by half when full, keeps what it held, and is reused", () => {
    const store = new InstanceStore();
    const notes = Array.from({ length: 100 }, (_, i) => note({ time: 10 + i * 10, note: 21 + (i % 88) }));
    buildInstances(store, frame({ notes }));
    expect(store.count).toBe(109);
    expect(store.capacity).toBeGreaterThanOrEqual(109);
    expect(store.capacity).toBeLessThanOrEqual(Math.ceil(109 * 1.5));
    const data = store.data;
    const capacity = store.capacity;
    buildInstances(store, frame({ notes: notes.slice(0, 50) }));
    expect(store.data).toBe(data);
    expect(store.capacity).toBe(capacity);
    expect(store.data[9 * FLOATS_PER_INSTANCE + 8]).toBe(KIND_NOTE);
  });
});
