import { describe, expect, test } from "vitest";
import { addedNote, boxSelects, dragEdit, moveDrag, noteAt, notesInBox, pickerLeft, pickerTop, resizeDrag, type Drag, type RollGeometry } from "../src/song/editGeometry";
import { shortcutFor, type KeyPress } from "../src/song/editShortcuts";
import type { Note } from "../src/song/types";

// A 520 px roll (10 px per white key), 400 px high, at song time 0: 200 px per second, so a note's
// bottom edge sits at 400 − time / 5 and middle C's lane spans x 230..238, C♯'s 236..242.
const roll: RollGeometry = { width: 520, height: 400, now: 0, scrollSpeed: 200 };
const note = (time: number, duration: number, pitch: number, fields: Partial<Note> = {}): Note => ({
  time,
  duration,
  note: pitch,
  left: false,
  velocity: 80,
  finger: 0,
  fingerFixed: false,
  ...fields,
});

describe("note under the pointer", () => {
  // 0: middle C from y 200 (start) up to y 100 (end); 1: middle C from y 120 up to y 0;
  // 2: C♯ sharing 0's onset, its lane overlapping middle C's at x 236..238.
  const notes = [note(1000, 500, 60), note(1400, 600, 60), note(1000, 500, 61)];

  test.each([
    ["the body of the only note there", 232, 150, { index: 0, edge: false }],
    ["the start edge, inclusive", 232, 200, { index: 0, edge: false }],
    ["just below the start", 232, 201, null],
    ["where two notes overlap, the later one", 232, 115, { index: 1, edge: false }],
    ["the band above the later note's top edge", 232, -9, { index: 1, edge: true }],
    ["past the band above the top edge", 232, -11, null],
    ["where two lanes overlap, the later note", 237, 150, { index: 2, edge: false }],
    ["the gap left of middle C's lane", 229, 150, null],
  ])("%s", (_, x, y, expected) => {
    expect(noteAt(notes, x, y, roll)).toEqual(expected);
  });

  test("the top band reaches 10 px on each side of the end", () => {
    const alone = [note(1000, 500, 60)];
    expect([89, 90, 99, 109, 110].map((y) => noteAt(alone, 232, y, roll)?.edge ?? null)).toEqual([null, true, true, true, false]);
  });

  test("the same point follows the song: later in the song the note lies lower", () => {
    const alone = [note(1000, 500, 60)];
    expect(noteAt(alone, 232, 300, roll)).toBeNull();
    expect(noteAt(alone, 232, 300, { ...roll, now: 0.5 })).toEqual({ index: 0, edge: false });
  });
});

describe("drags", () => {
  const ids = new Set([3, 1]);
  const start = (x = 234, y = 150): Drag => ({ startX: x, startY: y, moved: false, preview: null });
  const moveTo = (drag: Drag, ...points: [number, number][]) => points.reduce((d, [x, y]) => moveDrag(d, ids, x, y, roll), drag);

  test.each([
    ["up 100 px: half a second later", [[234, 50]], { kind: "move", ids: [3, 1], deltaMs: 500, deltaPitch: 0 }],
    ["down 100 px: half a second earlier", [[234, 250]], { kind: "move", ids: [3, 1], deltaMs: -500, deltaPitch: 0 }],
    ["one semitone sideways without vertical travel", [[240, 150]], { kind: "move", ids: [3, 1], deltaMs: 0, deltaPitch: 1 }],
    ["5 px is still a click", [[234, 145]], null],
    ["6 px is a drag", [[234, 144]], { kind: "move", ids: [3, 1], deltaMs: 30, deltaPitch: 0 }],
    ["a drag that came back still counts", [[234, 140], [234, 150]], { kind: "move", ids: [3, 1], deltaMs: 0, deltaPitch: 0 }],
    ["off the keys the pitch keeps its last value", [[244, 150], [-5, 100]], { kind: "move", ids: [3, 1], deltaMs: 250, deltaPitch: 2 }],
  ])("move %s", (_, points, expected) => {
    expect(dragEdit("move", moveTo(start(), ...(points as [number, number][])))).toEqual(expected);
  });

  test.each([
    ["up 40 px lengthens by 200 ms", 110, { kind: "resize", ids: [3, 1], deltaMs: 200 }],
    ["down 20 px shortens by 100 ms", 170, { kind: "resize", ids: [3, 1], deltaMs: -100 }],
    ["4 px is a click", 146, null],
  ])("resize %s", (_, y, expected) => {
    expect(dragEdit("resize", resizeDrag(start(234, 150), ids, y, roll))).toEqual(expected);
  });

  test("the preview carries what the roll draws shifted", () => {
    expect(moveTo(start(), [240, 130]).preview).toEqual({ ids, deltaMs: 100, deltaPitch: 1, deltaDurationMs: 0 });
    expect(resizeDrag(start(), ids, 130, roll).preview).toEqual({ ids, deltaMs: 0, deltaPitch: 0, deltaDurationMs: 100 });
  });
});

describe("selection box", () => {
  test.each([
    [4, 4, false],
    [5, 5, false],
    [6, 0, true],
    [0, -6, true],
  ])("%i × %i px selects: %s", (w, h, expected) => {
    expect(boxSelects({ x0: 100, y0: 100, x1: 100 + w, y1: 100 + h })).toBe(expected);
  });

  test("takes every note whose lane and span reach into it, in list order", () => {
    const notes = [note(1000, 500, 60), note(1000, 500, 62), note(1800, 200, 60), note(1000, 500, 64)];
    // Drawn from bottom right to top left over middle C and D, between y 90 and 150.
    expect(notesInBox(notes, { x0: 245, y0: 150, x1: 233, y1: 90 }, roll)).toEqual([0, 1]);
  });
});

describe("double click", () => {
  test.each([
    ["left of middle C: the left hand", 225, 200, { kind: "add", time: 1000, duration: 250, note: 59, left: true }],
    ["middle C: the right hand", 232, 200, { kind: "add", time: 1000, duration: 250, note: 60, left: false }],
    ["below the now line: time 0", 232, 420, { kind: "add", time: 0, duration: 250, note: 60, left: false }],
    ["beside the keys: nothing", 530, 200, null],
  ])("%s", (_, x, y, expected) => {
    expect(addedNote(x, y, roll)).toEqual(expected);
  });
});

test.each([
  ["room on the right: 18 px right of the badge", 500, 518],
  ["no room on the right: ends 18 px left of it", 900, 900 - 18 - 200],
])("the finger picker opens with %s", (_, x, left) => {
  expect(pickerLeft(x, 200, 1000)).toBe(left);
});

// A 36 px high picker in a 600 px high window.
test.each([
  ["room above and below: centred on the badge", 300, 282],
  ["a badge near the bottom edge: kept 8 px above it", 590, 600 - 8 - 36],
  ["a badge near the top edge: kept 8 px below it", 4, 8],
])("the finger picker sits with %s", (_, y, top) => {
  expect(pickerTop(y, 36, 600)).toBe(top);
});

describe("shortcuts", () => {
  const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({ key, ctrlKey: false, metaKey: false, shiftKey: false, ...mods });
  test.each([
    ["Ctrl+Z undoes with nothing selected", press("z", { ctrlKey: true }), 0, { action: { kind: "undo" }, preventDefault: true, stop: false }],
    ["Meta+Z undoes", press("z", { metaKey: true }), 1, { action: { kind: "undo" }, preventDefault: true, stop: false }],
    ["Ctrl+Shift+Z redoes", press("Z", { ctrlKey: true, shiftKey: true }), 0, { action: { kind: "redo" }, preventDefault: true, stop: false }],
    ["Z alone does nothing", press("z"), 2, null],
    ["Escape empties the selection", press("Escape"), 0, { action: { kind: "clear" }, preventDefault: false, stop: false }],
    ["Delete deletes", press("Delete"), 1, { action: { kind: "delete" }, preventDefault: true, stop: false }],
    ["Backspace deletes", press("Backspace"), 1, { action: { kind: "delete" }, preventDefault: true, stop: false }],
    ["Delete with nothing selected is left alone", press("Delete"), 0, null],
    ["L: the left hand", press("L", { shiftKey: true }), 1, { action: { kind: "hand", left: true }, preventDefault: false, stop: false }],
    ["R: the right hand, and no restart", press("r"), 1, { action: { kind: "hand", left: false }, preventDefault: false, stop: true }],
    ["R with nothing selected is left to the restart", press("r"), 0, null],
    ["A with two notes aligns", press("a"), 2, { action: { kind: "align" }, preventDefault: false, stop: false }],
    ["A with one note does nothing", press("A"), 1, null],
    ["a digit sets that finger", press("3"), 1, { action: { kind: "finger", finger: 3 }, preventDefault: false, stop: false }],
    ["0 clears the finger", press("0"), 1, { action: { kind: "finger", finger: 0 }, preventDefault: false, stop: false }],
    ["6 is no finger", press("6"), 1, null],
    ["a digit with Ctrl is left alone", press("1", { ctrlKey: true }), 1, null],
    ["ArrowUp: 10 ms later", press("ArrowUp"), 1, { action: { kind: "move", deltaMs: 10, deltaPitch: 0 }, preventDefault: true, stop: false }],
    ["Shift+ArrowUp: 100 ms later", press("ArrowUp", { shiftKey: true }), 1, { action: { kind: "move", deltaMs: 100, deltaPitch: 0 }, preventDefault: true, stop: false }],
    ["ArrowDown: 10 ms earlier", press("ArrowDown"), 1, { action: { kind: "move", deltaMs: -10, deltaPitch: 0 }, preventDefault: true, stop: false }],
    ["Shift+ArrowRight: 10 semitones up", press("ArrowRight", { shiftKey: true }), 1, { action: { kind: "move", deltaMs: 0, deltaPitch: 10 }, preventDefault: true, stop: false }],
    ["ArrowLeft: a semitone down", press("ArrowLeft"), 1, { action: { kind: "move", deltaMs: 0, deltaPitch: -1 }, preventDefault: true, stop: false }],
    ["an arrow with nothing selected scrolls as usual", press("ArrowUp"), 0, null],
  ])("%s", (_, key, count, expected) => {
    expect(shortcutFor(key, count)).toEqual(expected);
  });
});
