// A pointer move during a note drag on a 5,000-note roll, all notes on screen, without a window:
// the move's work (hit test for the cursor or the drag's preview) and the next frame's instance
// build with the preview, at a 1280 × 640 roll. Run with `npx vitest bench --run`.
import { bench, describe } from "vitest";
import { moveDrag, noteAt, type Drag, type RollGeometry } from "../src/song/editGeometry";
import { InstanceStore, buildInstances } from "../src/song/rollInstances";
import type { Note } from "../src/song/types";

const NOTES = 5000;
const notes: Note[] = [];
for (let i = 0; i < NOTES; i++) {
  const note = 21 + ((i * 7) % 88);
  notes.push({ time: Math.floor((i * 2400) / NOTES), duration: 100 + (i % 4) * 100, note, left: note < 60, velocity: 70, finger: 0, fingerFixed: false });
}
notes.sort((a, b) => a.time - b.time || a.note - b.note);

const roll: RollGeometry = { width: 1280, height: 640, now: 0, scrollSpeed: 200 };
const store = new InstanceStore();
const one = new Set([2500]);
const all = new Set(notes.map((_, i) => i));
let y = 0;

function dragFrame(ids: ReadonlySet<number>) {
  y = (y + 1) % 300;
  const drag: Drag = { startX: 640, startY: 500, moved: true, preview: null };
  // The press looks up the note under the pointer; every move then shifts the preview.
  noteAt(notes, 640, 500 - y, roll);
  const { preview } = moveDrag(drag, ids, 640 + (y % 40), 500 - y, roll);
  buildInstances(store, { notes, time: 0, speed: 200, width: 1280, height: 640, scale: 1, selected: ids, hoverPitch: 60, hoverAlpha: 1, preview });
}

describe("pointer move during a drag, 5,000 notes on screen", () => {
  bench("one note dragged: hit test, preview and instance build", () => dragFrame(one));
  bench("all 5,000 dragged: hit test, preview and instance build", () => dragFrame(all));
});
