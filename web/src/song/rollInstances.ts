import { HIGHEST_KEY, WHITE_KEYS, clampPitch, laneWidth, laneX, whiteKeyIndex } from "./keys";
import type { Note } from "./types";

// One drawn rectangle: x, y, width, height (device pixels, y up from the now line); red, green,
// blue, alpha; kind, seed, energy, pad.
export const FLOATS_PER_INSTANCE = 12;

export const KIND_FILL = 0;
export const KIND_NOTE = 1;
export const KIND_HAZE = 2;
export const KIND_FLARE = 3;

type Rgb = readonly [number, number, number];
export const LEFT_COLOUR: Rgb = [0.078, 0.722, 0.651];
export const RIGHT_COLOUR: Rgb = [0.859, 0.153, 0.467];
export const SELECTION_COLOUR: Rgb = [1, 0.85, 0.2];
export const OCTAVE_COLOUR: Rgb = [0.34, 0.34, 0.42];
export const HOVER_COLOUR: Rgb = [0.3, 0.3, 0.38];
export const HAZE_COLOUR: Rgb = [0.6, 0.74, 0.82];

// Notes shorter than this are drawn this long, so that they stay visible.
export const MIN_DRAWN_MS = 50;

// A drag in progress: these notes are drawn shifted.
export interface NotePreview {
  ids: ReadonlySet<number>;
  deltaMs: number;
  deltaPitch: number;
  deltaDurationMs: number;
}

export interface RollFrame {
  notes: readonly Note[];
  time: number; // seconds
  speed: number; // device pixels per second
  width: number; // device pixels
  height: number;
  scale: number; // device pixel ratio
  selected: ReadonlySet<number>;
  hoverPitch: number | null;
  hoverAlpha: number;
  preview: NotePreview | null;
}

// One growing array of floats, reused from frame to frame; it grows by half when full.
export class InstanceStore {
  data = new Float32Array(0);
  count = 0;

  get capacity(): number {
    return this.data.length / FLOATS_PER_INSTANCE;
  }

  clear(): void {
    this.count = 0;
  }

  push(x: number, y: number, w: number, h: number, rgb: Rgb, alpha: number, kind: number, seed = 0, energy = 0, pad = 0): void {
    if (this.count === this.capacity) {
      const grown = new Float32Array(Math.ceil((this.count + 1) * 1.5) * FLOATS_PER_INSTANCE);
      grown.set(this.data);
      this.data = grown;
    }
    const d = this.data;
    const o = this.count * FLOATS_PER_INSTANCE;
    d[o] = x;
    d[o + 1] = y;
    d[o + 2] = w;
    d[o + 3] = h;
    d[o + 4] = rgb[0];
    d[o + 5] = rgb[1];
    d[o + 6] = rgb[2];
    d[o + 7] = alpha;
    d[o + 8] = kind;
    d[o + 9] = seed;
    d[o + 10] = energy;
    d[o + 11] = pad;
    this.count++;
  }
}

// The flare under a sounding note rises over 60 ms and settles at half strength.
export function flareAlpha(sinceStartMs: number): number {
  return Math.min(1, sinceStartMs / 60) * (0.5 + 0.5 * Math.exp(-sinceStartMs / 700));
}

// The hover column stays 700 ms after the last pointer move, then fades over 400 ms.
export function hoverAlpha(now: number, hoverAt: number): number {
  return 1 - Math.max(0, Math.min(1, (now - hoverAt - 700) / 400));
}

// Notes light up as they near the now line and burn fully while sounding.
export function noteEnergy(y: number, h: number, height: number): number {
  if (y <= 0 && 0 < y + h) return 1;
  return 0.5 * Math.max(0, 1 - y / (0.35 * height));
}

export function noteSeed(index: number): number {
  return ((index * 7919) % 1009) / 1009;
}

// Fills the store with the frame's rectangles, later ones covering earlier ones.
export function buildInstances(store: InstanceStore, frame: RollFrame): void {
  const { width, height, scale, preview } = frame;
  const k = width / WHITE_KEYS;
  const p = frame.speed / 1000;
  const now = frame.time * 1000;
  store.clear();

  for (let c = 24; c <= HIGHEST_KEY; c += 12) store.push(whiteKeyIndex(c) * k, 0, scale, height, OCTAVE_COLOUR, 0.7, KIND_FILL);
  if (frame.hoverPitch !== null && frame.hoverAlpha > 0) {
    store.push(laneX(frame.hoverPitch, width), 0, laneWidth(frame.hoverPitch, width), height, HOVER_COLOUR, frame.hoverAlpha, KIND_FILL);
  }
  store.push(0, 0, width, 0.2 * height, HAZE_COLOUR, 1, KIND_HAZE);

  const notes = frame.notes;
  for (let i = 0; i < notes.length; i++) {
    const note = notes[i];
    const shifted = preview !== null && preview.ids.has(i);
    const start = shifted ? note.time + preview.deltaMs : note.time;
    const length = shifted ? note.duration + preview.deltaDurationMs : note.duration;
    const pitch = shifted ? clampPitch(note.note + preview.deltaPitch) : note.note;
    const y = (start - now) * p;
    const h = Math.max(MIN_DRAWN_MS, length) * p;
    if (y + h < 0 || y > height) continue;
    const x = laneX(pitch, width);
    const w = laneWidth(pitch, width);
    const colour = note.left ? LEFT_COLOUR : RIGHT_COLOUR;
    const sounding = y <= 0 && 0 < y + h;
    const energy = noteEnergy(y, h, height);
    if (frame.selected.has(i)) store.push(x - 2 * scale, y - 2 * scale, w + 4 * scale, h + 4 * scale, SELECTION_COLOUR, 1, KIND_FILL);
    store.push(x, y, w, h, colour, 1, KIND_NOTE, noteSeed(i), energy, (18 + 8 * energy) * scale);
    if (sounding && !shifted) store.push(x - w, 0, 3 * w, 0.3 * height, colour, flareAlpha(now - start), KIND_FLARE);
  }
}
