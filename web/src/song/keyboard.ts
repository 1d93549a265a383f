import { HIGHEST_KEY, LOWEST_KEY, WHITE_KEYS, isWhiteKey, whiteKeyIndex } from "./keys";
import type { Chord, Hand, Note } from "./types";

// What the on-screen keyboard shows, and where its keys are. Geometry is in canvas (device)
// pixels; the keyboard's black keys sit centred on the border of their white keys, shifted a
// little, unlike the roll's lanes.

export const HELD_COLOUR = "rgb(250, 204, 21)";
export const LEFT_KEY_COLOUR = "rgb(20, 184, 166)";
export const RIGHT_KEY_COLOUR = "rgb(219, 39, 119)";
export const WHITE_REST = "#e8e6ef";
export const WHITE_OUTLINE = "#8a8894";
export const BLACK_REST = "#1a1922";
export const BLACK_OUTLINE = "#000";
export const WAITED_LAYER = "rgba(255,255,255,0.35)";
export const BADGE_DISC = "rgba(255,255,255,0.92)";
export const BADGE_DIGIT = "#1a1922";

export const BLACK_HEIGHT = 0.62;
const BLACK_WIDTH = 0.6;
// Shift of a black key off its border, in white-key widths, by pitch class.
const BLACK_SHIFT: Record<number, number> = { 1: -0.08, 3: 0.08, 6: -0.08, 8: 0, 10: 0.08 };

export interface KeyRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export function keyRect(pitch: number, width: number, height: number): KeyRect {
  const w = width / WHITE_KEYS;
  const index = whiteKeyIndex(pitch);
  if (isWhiteKey(pitch)) return { x: index * w, y: 0, w, h: height };
  return { x: index * w + BLACK_SHIFT[pitch % 12] * w - (BLACK_WIDTH / 2) * w, y: 0, w: BLACK_WIDTH * w, h: BLACK_HEIGHT * height };
}

function holds(rect: KeyRect, x: number, y: number): boolean {
  return x >= rect.x && x < rect.x + rect.w && y >= rect.y && y < rect.y + rect.h;
}

// The key under a canvas point: a black key that holds it wins over the white key beneath.
export function keyAt(x: number, y: number, width: number, height: number): number | null {
  let white: number | null = null;
  for (let pitch = LOWEST_KEY; pitch <= HIGHEST_KEY && white === null; pitch++) {
    if (isWhiteKey(pitch) && holds(keyRect(pitch, width, height), x, y)) white = pitch;
  }
  for (let pitch = LOWEST_KEY; pitch <= HIGHEST_KEY; pitch++) {
    if (!isWhiteKey(pitch) && holds(keyRect(pitch, width, height), x, y)) return pitch;
  }
  return white;
}

// The notes of one hand sounding at song time `nowMs`, by pitch, from the up to 12 chords before
// the hand's next one; a later chord's note replaces an earlier one of the same pitch.
export function soundingNotes(chords: readonly Chord[], index: number, nowMs: number): Map<number, Note> {
  const sounding = new Map<number, Note>();
  for (let c = Math.max(0, index - 12); c < Math.min(index, chords.length); c++) {
    for (const note of chords[c].notes) {
      if (note.time <= nowMs && nowMs < note.time + note.duration) sounding.set(note.note, note);
    }
  }
  return sounding;
}

export interface KeyboardInput {
  pressed: ReadonlySet<number>;
  struck: ReadonlySet<number>;
  currentTime: number; // seconds
  waitLeft: boolean;
  waitRight: boolean;
  leftIndex: number;
  rightIndex: number;
  waitingLeft: number | null;
  waitingRight: number | null;
  leftChords: Chord[];
  rightChords: Chord[];
  fingering: boolean;
}

export interface FingerEntry {
  finger: number;
  fixed: boolean;
  time: number;
}

export interface KeyboardScene {
  held: ReadonlySet<number>;
  struck: ReadonlySet<number>;
  waited: Map<number, Hand>;
  soundingLeft: Map<number, Note>;
  soundingRight: Map<number, Note>;
  fingers: Map<number, FingerEntry>;
}

const NONE = new Map<number, Note>();

// A hand in wait mode sounds nothing on the keyboard: only its waited chord lights.
export function soundingMaps(input: KeyboardInput): { left: Map<number, Note>; right: Map<number, Note> } {
  const now = input.currentTime * 1000;
  return {
    left: input.waitLeft ? NONE : soundingNotes(input.leftChords, input.leftIndex, now),
    right: input.waitRight ? NONE : soundingNotes(input.rightChords, input.rightIndex, now),
  };
}

function waitedChord(chords: readonly Chord[], index: number | null): Chord | undefined {
  return index === null ? undefined : chords[index];
}

type WaitedInput = Pick<KeyboardInput, "leftChords" | "rightChords" | "waitingLeft" | "waitingRight">;

// The keys of the chords the song waits at, by hand (a pitch both hands wait for is right's).
function waitedKeys(input: WaitedInput): Map<number, Hand> {
  const waited = new Map<number, Hand>();
  for (const note of waitedChord(input.leftChords, input.waitingLeft)?.notes ?? []) waited.set(note.note, "left");
  for (const note of waitedChord(input.rightChords, input.waitingRight)?.notes ?? []) waited.set(note.note, "right");
  return waited;
}

// The waited keys that are neither held nor struck within the onset window, low to high.
export function awaitedKeys(input: WaitedInput & Pick<KeyboardInput, "pressed" | "struck">): number[] {
  return [...waitedKeys(input).keys()].filter((pitch) => !input.pressed.has(pitch) && !input.struck.has(pitch)).sort((a, b) => a - b);
}

export function keyboardScene(input: KeyboardInput, sounding = soundingMaps(input)): KeyboardScene {
  const waited = waitedKeys(input);
  const left = waitedChord(input.leftChords, input.waitingLeft);
  const right = waitedChord(input.rightChords, input.waitingRight);
  const fingers = new Map<number, FingerEntry>();
  if (input.fingering) {
    const give = (note: Note) => fingers.set(note.note, { finger: note.finger, fixed: note.fingerFixed, time: note.time });
    sounding.left.forEach(give);
    sounding.right.forEach(give);
    left?.notes.forEach(give);
    right?.notes.forEach(give);
  }
  return { held: input.pressed, struck: input.struck, waited, soundingLeft: sounding.left, soundingRight: sounding.right, fingers };
}

// A key's fill and whether the white "still to play" layer goes over it. A chord may be played
// one key at a time: a waited key struck a moment ago counts and loses the layer.
export function keyFill(pitch: number, scene: KeyboardScene): { colour: string; waitedLayer: boolean } {
  if (scene.held.has(pitch)) return { colour: HELD_COLOUR, waitedLayer: false };
  const hand = scene.waited.get(pitch);
  if (hand) return { colour: hand === "left" ? LEFT_KEY_COLOUR : RIGHT_KEY_COLOUR, waitedLayer: !scene.struck.has(pitch) };
  if (scene.soundingLeft.has(pitch)) return { colour: LEFT_KEY_COLOUR, waitedLayer: false };
  if (scene.soundingRight.has(pitch)) return { colour: RIGHT_KEY_COLOUR, waitedLayer: false };
  return { colour: isWhiteKey(pitch) ? WHITE_REST : BLACK_REST, waitedLayer: false };
}

const PITCH_CLASS = ["C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B"];

// Scientific pitch notation: 60 is C4.
export function pitchName(pitch: number): string {
  return `${PITCH_CLASS[pitch % 12]}${Math.floor(pitch / 12) - 1}`;
}

// The awaited keys by name, for the hint beside the wait buttons; empty while nothing waits.
export function awaitedText(input: WaitedInput & Pick<KeyboardInput, "pressed" | "struck">): string {
  return awaitedKeys(input).map(pitchName).join(" ");
}

function sortedPitches(map: Map<number, Note>): string {
  return [...map.keys()].sort((a, b) => a - b).join(",");
}

// Everything a redraw depends on; the keyboard draws only when an element differs from the last
// frame's.
export function keyboardSignature(
  width: number,
  height: number,
  input: KeyboardInput,
  sounding: { left: Map<number, Note>; right: Map<number, Note> },
): unknown[] {
  return [
    width,
    height,
    input.pressed,
    input.struck,
    sortedPitches(sounding.left),
    sortedPitches(sounding.right),
    input.waitingLeft,
    input.waitingRight,
    input.leftChords,
    input.rightChords,
    input.fingering,
  ];
}

export function sameSignature(a: readonly unknown[] | null, b: readonly unknown[]): boolean {
  return a !== null && a.length === b.length && a.every((value, i) => value === b[i]);
}

export interface KeyBadge {
  pitch: number;
  x: number;
  y: number;
  r: number;
}

// Finger badges near the bottom of their keys.
export function keyBadges(scene: KeyboardScene, width: number, height: number): (KeyBadge & FingerEntry)[] {
  const w = width / WHITE_KEYS;
  const r = Math.min(0.34 * w, 0.12 * height);
  const badges: (KeyBadge & FingerEntry)[] = [];
  for (const [pitch, entry] of scene.fingers) {
    if (entry.finger < 1 || pitch < LOWEST_KEY || pitch > HIGHEST_KEY) continue;
    const rect = keyRect(pitch, width, height);
    const y = rect.h - (isWhiteKey(pitch) ? 1.5 : 1.4) * r;
    badges.push({ pitch, ...entry, x: rect.x + rect.w / 2, y, r });
  }
  return badges;
}
