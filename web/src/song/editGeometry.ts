import { fingerBadge, keyLane, pitchAtX, timeToY, yToTime, type Badge, type RollView } from "./keys";
import type { NotePreview } from "./rollInstances";
import type { EditOp } from "./edits";
import type { Note } from "./types";

// The roll in CSS pixels as the edit overlay sees it.
export interface RollGeometry extends RollView {
  width: number;
}

// A press this close above or below a note's top edge (its end) grabs the edge.
export const EDGE_BAND = 10;
// A drag starts counting once the pointer has travelled this far vertically.
export const DRAG_THRESHOLD = 5;
// A box smaller than this in both directions is a click.
export const BOX_THRESHOLD = 5;
export const ADDED_DURATION_MS = 250;
export const MIDDLE_C = 60;
// The finger picker keeps this distance from its badge, and this margin inside the window.
export const PICKER_GAP = 18;
export const PICKER_MARGIN = 8;

export interface NoteHit {
  index: number;
  edge: boolean;
}

// Later notes are drawn over earlier ones, so the walk runs from the last note back.
export function noteAt(notes: readonly Note[], x: number, y: number, roll: RollGeometry): NoteHit | null {
  for (let i = notes.length - 1; i >= 0; i--) {
    const note = notes[i];
    const lane = keyLane(note.note, roll.width);
    if (x < lane.x || x > lane.x + lane.w) continue;
    const top = timeToY(note.time + note.duration, roll);
    if (y < top - EDGE_BAND || y > timeToY(note.time, roll)) continue;
    return { index: i, edge: y < top + EDGE_BAND };
  }
  return null;
}

export function badgeAt(notes: readonly Note[], x: number, y: number, roll: RollGeometry): { index: number; badge: Badge } | null {
  for (let i = notes.length - 1; i >= 0; i--) {
    const badge = fingerBadge(notes[i], roll.width, roll);
    if (badge && Math.hypot(x - badge.x, y - badge.y) <= badge.r) return { index: i, badge };
  }
  return null;
}

export interface Box {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

export function boxSelects(box: Box): boolean {
  return Math.abs(box.x1 - box.x0) > BOX_THRESHOLD || Math.abs(box.y1 - box.y0) > BOX_THRESHOLD;
}

// Notes whose lane and whose span in time both reach into the box, in list order.
export function notesInBox(notes: readonly Note[], box: Box, roll: RollGeometry): number[] {
  const left = Math.min(box.x0, box.x1);
  const right = Math.max(box.x0, box.x1);
  const top = Math.min(box.y0, box.y1);
  const bottom = Math.max(box.y0, box.y1);
  const found: number[] = [];
  notes.forEach((note, i) => {
    const lane = keyLane(note.note, roll.width);
    if (lane.x > right || lane.x + lane.w < left) return;
    if (timeToY(note.time + note.duration, roll) > bottom || timeToY(note.time, roll) < top) return;
    found.push(i);
  });
  return found;
}

// Pixels up the roll as whole milliseconds later in the song (no negative zero in the JSON).
export function dragMs(startY: number, y: number, scrollSpeed: number): number {
  return Math.round((-(y - startY) / scrollSpeed) * 1000) + 0;
}

export interface Drag {
  startX: number;
  startY: number;
  moved: boolean;
  preview: NotePreview | null;
}

// The next state of a move drag with the pointer at (x, y): time from the vertical travel,
// pitch from the lanes under the start and the pointer (kept while either is off the keys).
export function moveDrag(drag: Drag, ids: ReadonlySet<number>, x: number, y: number, roll: RollGeometry): Drag {
  const from = pitchAtX(drag.startX, roll.width);
  const to = pitchAtX(x, roll.width);
  const deltaPitch = from !== null && to !== null ? to - from : (drag.preview?.deltaPitch ?? 0);
  const deltaMs = dragMs(drag.startY, y, roll.scrollSpeed);
  const moved = drag.moved || Math.abs(y - drag.startY) > DRAG_THRESHOLD || deltaPitch !== 0;
  return { ...drag, moved, preview: { ids, deltaMs, deltaPitch, deltaDurationMs: 0 } };
}

export function resizeDrag(drag: Drag, ids: ReadonlySet<number>, y: number, roll: RollGeometry): Drag {
  const moved = drag.moved || Math.abs(y - drag.startY) > DRAG_THRESHOLD;
  return { ...drag, moved, preview: { ids, deltaMs: 0, deltaPitch: 0, deltaDurationMs: dragMs(drag.startY, y, roll.scrollSpeed) } };
}

// The edit a finished drag sends, or null when it never really moved.
export function dragEdit(kind: "move" | "resize", drag: Drag): EditOp | null {
  if (!drag.moved || !drag.preview) return null;
  const ids = [...drag.preview.ids];
  if (kind === "move") return { kind: "move", ids, deltaMs: drag.preview.deltaMs, deltaPitch: drag.preview.deltaPitch };
  return { kind: "resize", ids, deltaMs: drag.preview.deltaDurationMs };
}

// A double click adds a quarter-second note on the hand of its side of middle C.
export function addedNote(x: number, y: number, roll: RollGeometry): Extract<EditOp, { kind: "add" }> | null {
  const note = pitchAtX(x, roll.width);
  if (note === null) return null;
  return { kind: "add", time: Math.max(0, Math.round(yToTime(y, roll))), duration: ADDED_DURATION_MS, note, left: note < MIDDLE_C };
}

// One ordinary wheel step (100) moves the song 0.1 s; rolling toward the user goes forward.
export function wheelSeconds(deltaY: number): number {
  return (deltaY / 100) * 0.1;
}

// The picker's left edge: right of the badge when it fits inside the window, else left of it.
export function pickerLeft(x: number, pickerWidth: number, windowWidth: number): number {
  const right = x + PICKER_GAP;
  if (right + pickerWidth <= windowWidth - PICKER_MARGIN) return right;
  return x - PICKER_GAP - pickerWidth;
}

// The picker's top edge: centred on the badge, moved inside the window when that would cut it.
export function pickerTop(y: number, pickerHeight: number, windowHeight: number): number {
  const centred = y - pickerHeight / 2;
  return Math.max(PICKER_MARGIN, Math.min(centred, windowHeight - PICKER_MARGIN - pickerHeight));
}
