// Key geometry of the roll: 88 keys from A0 (21) to C8 (108), 52 of them white. Lanes are given
// in the units of the width passed in (CSS or device pixels).

export const LOWEST_KEY = 21;
export const HIGHEST_KEY = 108;
export const WHITE_KEYS = 52;

// White-key steps from A within one octave: A, A♯, B, C, C♯, D, D♯, E, F, F♯, G, G♯.
const WHITE_STEP = [0, 1, 1, 2, 3, 3, 4, 4, 5, 6, 6, 7];
// Where a black lane starts, in white-key widths after the white key on its left, by pitch class.
const BLACK_LANE_START: Record<number, number> = { 1: 0.6, 3: 0.8, 6: 0.65, 8: 0.68, 10: 0.8 };

const WHITE_CLASS = [true, false, true, false, true, true, false, true, false, true, false, true];

export function isWhiteKey(pitch: number): boolean {
  return WHITE_CLASS[((pitch % 12) + 12) % 12];
}

// A black key gets the index of the white key to its right.
export function whiteKeyIndex(pitch: number): number {
  const n = pitch - LOWEST_KEY;
  return Math.floor(n / 12) * 7 + WHITE_STEP[((n % 12) + 12) % 12];
}

export interface Lane {
  x: number;
  w: number;
}

// The two halves of `keyLane`, for loops that must not allocate.
export function laneX(pitch: number, width: number): number {
  const k = width / WHITE_KEYS;
  const index = whiteKeyIndex(pitch);
  return isWhiteKey(pitch) ? index * k : (index - 1 + BLACK_LANE_START[pitch % 12]) * k;
}

export function laneWidth(pitch: number, width: number): number {
  const k = width / WHITE_KEYS;
  return isWhiteKey(pitch) ? k - 2 : 0.6 * k;
}

// A white lane leaves a gap of 2 units on its right.
export function keyLane(pitch: number, width: number): Lane {
  return { x: laneX(pitch, width), w: laneWidth(pitch, width) };
}

// The key whose lane holds x: black lanes win; in a gap the nearest white lane (the lower one on
// ties).
export function pitchAtX(x: number, width: number): number | null {
  if (x < 0 || x > width) return null;
  for (let pitch = LOWEST_KEY; pitch <= HIGHEST_KEY; pitch++) {
    if (isWhiteKey(pitch)) continue;
    const lane = keyLane(pitch, width);
    if (x >= lane.x && x <= lane.x + lane.w) return pitch;
  }
  let nearest = LOWEST_KEY;
  let best = Infinity;
  for (let pitch = LOWEST_KEY; pitch <= HIGHEST_KEY; pitch++) {
    if (!isWhiteKey(pitch)) continue;
    const lane = keyLane(pitch, width);
    const distance = x < lane.x ? lane.x - x : x > lane.x + lane.w ? x - lane.x - lane.w : 0;
    if (distance === 0) return pitch;
    if (distance < best) {
      best = distance;
      nearest = pitch;
    }
  }
  return nearest;
}

// Roll coordinates: y down from the top of a roll of height `height`; the bottom edge is now.
export interface RollView {
  height: number;
  now: number; // seconds
  scrollSpeed: number; // pixels per second
}

export function timeToY(ms: number, view: RollView): number {
  return view.height - (ms / 1000 - view.now) * view.scrollSpeed;
}

export function yToTime(y: number, view: RollView): number {
  return (view.now + (view.height - y) / view.scrollSpeed) * 1000;
}

export interface Badge {
  x: number;
  y: number;
  r: number;
}

// The finger digit's circle, inside the note just above its start.
export function fingerBadge(note: { time: number; note: number; finger: number }, width: number, view: RollView): Badge | null {
  if (note.finger < 1) return null;
  const r = Math.min((width / WHITE_KEYS) * 0.3, 11);
  const lane = keyLane(note.note, width);
  return { x: lane.x + lane.w / 2, y: timeToY(note.time, view) - r - 3, r };
}

export function clampPitch(pitch: number): number {
  return Math.max(LOWEST_KEY, Math.min(HIGHEST_KEY, pitch));
}
