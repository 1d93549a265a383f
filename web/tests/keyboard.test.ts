import { describe, expect, test } from "vitest";
import {
  HELD_COLOUR,
  LEFT_KEY_COLOUR,
  RIGHT_KEY_COLOUR,
  WHITE_REST,
  awaitedText,
  keyAt,
  keyBadges,
  keyFill,
  keyRect,
  keyboardScene,
  keyboardSignature,
  sameSignature,
  soundingMaps,
  soundingNotes,
  type KeyboardInput,
} from "../src/song/keyboard";
import type { Chord, Note } from "../src/song/types";

// 520 × 100 canvas pixels: white keys 10 wide, black keys 6 wide and 62 high.
const W = 520;
const H = 100;

function note(pitch: number, time: number, duration = 500, fields: Partial<Note> = {}): Note {
  return { time, duration, note: pitch, left: false, velocity: 80, finger: 0, fingerFixed: false, ...fields };
}

function chord(time: number, pitches: number[], duration = 500): Chord {
  return { time, notes: pitches.map((p) => note(p, time, duration)) };
}

function input(fields: Partial<KeyboardInput>): KeyboardInput {
  return {
    pressed: new Set(),
    struck: new Set(),
    currentTime: 0,
    waitLeft: false,
    waitRight: false,
    leftIndex: 0,
    rightIndex: 0,
    waitingLeft: null,
    waitingRight: null,
    leftChords: [],
    rightChords: [],
    fingering: false,
    ...fields,
  };
}

describe("key under the pointer", () => {
  // C1 (24) spans 20..30; C♯1 (25) is centred on 30 shifted left by 0.8: 26.2..32.2, 62 high.
  test.each([
    ["the middle of A0", 5, 90, 21],
    ["inside C♯1's rectangle", 29, 30, 25],
    ["C♯1's column below its height: the white key", 29, 70, 24],
    ["D1 under C♯1's right end, below it", 31, 80, 26],
    ["D1 under C♯1's right end, within it", 31, 10, 25],
    ["G♯1 sits centred on its border", 70, 10, 32],
    ["the last key", 515, 50, 108],
    ["beyond the keyboard", 521, 50, null],
  ])("%s", (_, x, y, pitch) => expect(keyAt(x, y, W, H)).toBe(pitch));

  test("black keys shift off their borders as drawn", () => {
    expect(keyRect(25, W, H).x).toBeCloseTo(30 - 0.8 - 3, 9);
    expect(keyRect(27, W, H).x).toBeCloseTo(40 + 0.8 - 3, 9);
    expect(keyRect(32, W, H)).toEqual({ x: 67, y: 0, w: 6, h: 62 });
  });
});

describe("sounding notes", () => {
  test("only notes under way at the time sound, from the 12 chords before the next one", () => {
    const chords = Array.from({ length: 20 }, (_, i) => chord(i * 100, [40 + i], 5000));
    const sounding = soundingNotes(chords, 15, 1450);
    // Chords 3..14 are the window; all of them have started by 1450 ms.
    expect([...sounding.keys()].sort()).toEqual([43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54]);
  });

  test.each([
    ["at its start", 1000, true],
    ["just before its end", 1499, true],
    ["at its end", 1500, false],
    ["before its start", 999, false],
  ])("a note sounds %s: %s", (_, now, sounds) => {
    expect(soundingNotes([chord(1000, [60])], 1, now).has(60)).toBe(sounds);
  });

  test("a later chord's note replaces an earlier one of the same pitch; an index past the list is safe", () => {
    const chords = [chord(0, [60], 3000), { time: 500, notes: [note(60, 500, 3000, { finger: 4 })] }];
    expect(soundingNotes(chords, 5, 1000).get(60)!.finger).toBe(4);
  });
});

describe("key colours", () => {
  const left = [chord(1000, [48, 52]), chord(2000, [50])];
  const right = [chord(1000, [64, 67]), chord(2000, [65, 52])];

  test("with wait on for both hands only the waited chords light", () => {
    const scene = keyboardScene(input({ currentTime: 1.2, waitLeft: true, waitRight: true, leftIndex: 1, rightIndex: 1, waitingRight: 1, leftChords: left, rightChords: right }));
    const lit = [48, 50, 52, 64, 65, 67].filter((p) => keyFill(p, scene).colour !== WHITE_REST);
    expect(lit).toEqual([52, 65]);
    expect(keyFill(65, scene)).toEqual({ colour: RIGHT_KEY_COLOUR, waitedLayer: true });
  });

  test("a waited key the learner holds shows the held colour without the layer", () => {
    const scene = keyboardScene(input({ pressed: new Set([50]), waitingLeft: 1, leftChords: left, rightChords: right }));
    expect(keyFill(50, scene)).toEqual({ colour: HELD_COLOUR, waitedLayer: false });
  });

  // One pointer plays a chord a key at a time: what it struck counts, the rest is still awaited.
  test.each([
    ["nothing played yet", {}, [true, true], "C4 E4"],
    ["C4 struck and released", { struck: new Set([60]) }, [false, true], "E4"],
    ["C4 struck, E4 held", { struck: new Set([60]), pressed: new Set([64]) }, [false, false], ""],
    ["a struck key outside the chord", { struck: new Set([62]) }, [true, true], "C4 E4"],
  ])("%s", (_, fields, layers, text) => {
    const waiting = input({ waitingRight: 0, rightChords: [chord(1000, [64, 60])], ...fields });
    const scene = keyboardScene(waiting);
    expect([60, 64].map((p) => keyFill(p, scene).waitedLayer)).toEqual(layers);
    expect(awaitedText(waiting)).toBe(text);
  });

  test("names carry their octave, sharps included", () => {
    const names = [21, 59, 60, 61, 108].map((p) => awaitedText(input({ waitingLeft: 0, leftChords: [chord(0, [p])] })));
    expect(names).toEqual(["A0", "B3", "C4", "C♯4", "C8"]);
  });

  test("a pitch waited by both hands ends up right-handed", () => {
    const scene = keyboardScene(input({ waitingLeft: 0, waitingRight: 1, leftChords: left, rightChords: right }));
    expect(keyFill(52, scene).colour).toBe(RIGHT_KEY_COLOUR);
    expect(keyFill(48, scene).colour).toBe(LEFT_KEY_COLOUR);
  });

  test("a note sounding in both hands shows the left colour", () => {
    const both = [chord(1000, [60])];
    const scene = keyboardScene(input({ currentTime: 1.1, leftIndex: 1, rightIndex: 1, leftChords: both, rightChords: both }));
    expect(keyFill(60, scene)).toEqual({ colour: LEFT_KEY_COLOUR, waitedLayer: false });
  });

  test("finger entries come from sounding notes, then the waited chords, only with fingering on", () => {
    const l = [{ time: 1000, notes: [note(48, 1000, 500, { finger: 5, fingerFixed: true })] }];
    const r = [{ time: 1000, notes: [note(48, 1000, 500, { finger: 1 })] }, { time: 2000, notes: [note(64, 2000, 500, { finger: 2 })] }];
    const base = input({ currentTime: 1.1, leftIndex: 1, rightIndex: 1, waitRight: false, leftChords: l, rightChords: r, waitingRight: 1 });
    expect(keyboardScene(base).fingers.size).toBe(0);
    const scene = keyboardScene({ ...base, fingering: true });
    expect(Object.fromEntries(scene.fingers)).toEqual({
      48: { finger: 1, fixed: false, time: 1000 },
      64: { finger: 2, fixed: false, time: 2000 },
    });
  });
});

describe("redraw signature", () => {
  test("an unchanged frame matches; a moved clock matters only when it changes what sounds", () => {
    const chords = [chord(1000, [60])];
    const struck = new Set<number>();
    const at = (fields: Partial<KeyboardInput>) => {
      const i = input({ leftChords: chords, rightChords: chords, leftIndex: 1, struck, ...fields });
      return keyboardSignature(W, H, i, soundingMaps(i));
    };
    const pressed = new Set([61]);
    expect(sameSignature(at({ currentTime: 1.1, pressed }), at({ currentTime: 1.2, pressed }))).toBe(true);
    expect(sameSignature(at({ currentTime: 1.1, pressed }), at({ currentTime: 1.6, pressed }))).toBe(false);
    expect(sameSignature(at({ pressed }), at({ pressed: new Set([61]) }))).toBe(false);
    expect(sameSignature(at({}), at({ fingering: true }))).toBe(false);
    expect(sameSignature(at({}), at({ struck: new Set([60]) }))).toBe(false);
    expect(sameSignature(null, at({}))).toBe(false);
    const i = input({});
    expect(sameSignature(keyboardSignature(W, H, i, soundingMaps(i)), keyboardSignature(W + 1, H, i, soundingMaps(i)))).toBe(false);
  });
});

describe("finger badges", () => {
  test("sit near the bottom of their keys", () => {
    const notes = [note(60, 1000, 500), note(62, 2000, 500, { finger: 3 }), note(62, 1000, 500, { finger: 3 })];
    const scene = keyboardScene(
      input({ fingering: true, waitingRight: 0, rightChords: [{ time: 1000, notes: [notes[2], note(61, 1000, 500, { finger: 2 })] }] }),
    );
    const badges = keyBadges(scene, W, H);
    // Radius min(0.34 × 10, 0.12 × 100) = 3.4.
    const white = badges.find((b) => b.pitch === 62)!;
    const black = badges.find((b) => b.pitch === 61)!;
    expect(white.r).toBeCloseTo(3.4, 9);
    expect(white.x).toBeCloseTo(keyRect(62, W, H).x + 5, 9);
    expect(white.y).toBeCloseTo(100 - 1.5 * 3.4, 9);
    expect(black.y).toBeCloseTo(62 - 1.4 * 3.4, 9);
  });
});
