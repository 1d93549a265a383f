import type { RollFrame } from "./rollInstances";
import { RollRenderer } from "./rollRenderer";
import { ParticleSystem } from "./fx/particles";
import type { Note } from "./types";

// The roll's canvas and renderer outlive a song view. A CPU renderer compiles each shader for the
// pipeline state of its first draw, which took longer than the rest of opening a song together;
// so the library prepares one while it shows, draws every kind of rectangle and a particle once
// where nobody sees it, and each song view borrows that canvas and gives it back on leaving.

export interface RollCanvas {
  readonly canvas: HTMLCanvasElement;
  renderer: RollRenderer | null;
}

let spare: RollCanvas | null = null;

// A note sounding at the now line, a selected one and the octave lines: every kind of rectangle.
const WARM_NOTES: Note[] = [
  { time: 0, duration: 400, note: 60, left: false, velocity: 80, finger: 1, fingerFixed: false },
  { time: 100, duration: 400, note: 48, left: true, velocity: 80, finger: 1, fingerFixed: false },
];

function warm(renderer: RollRenderer, size: number): void {
  const particles = new ParticleSystem(() => 0.5);
  particles.press(60, size, 1);
  const frame: RollFrame = {
    notes: WARM_NOTES,
    time: 0.05,
    speed: size,
    width: size,
    height: size,
    scale: 1,
    selected: new Set([1]),
    hoverPitch: 60,
    hoverAlpha: 1,
    preview: null,
  };
  renderer.resize(size, size);
  renderer.draw(frame, particles);
  renderer.finish();
}

function build(): RollCanvas {
  const canvas = document.createElement("canvas");
  canvas.width = 64;
  canvas.height = 64;
  const renderer = RollRenderer.create(canvas);
  if (renderer) warm(renderer, canvas.width);
  return { canvas, renderer };
}

// Builds and warms the spare canvas unless one is waiting already.
export function prepareRollCanvas(): void {
  spare ??= build();
}

// The prepared canvas, or a new one (a lost context's, or when none was prepared).
export function takeRollCanvas(): RollCanvas {
  const taken = spare ?? build();
  spare = null;
  return taken;
}

// Kept for the next song view with a tiny buffer while it waits, or let go with its renderer when
// one is waiting already or its context is gone.
export function returnRollCanvas(roll: RollCanvas): void {
  roll.canvas.remove();
  if (spare || !roll.renderer || roll.renderer.lost) {
    roll.renderer?.dispose();
    return;
  }
  roll.canvas.width = 1;
  roll.canvas.height = 1;
  roll.renderer.resize(1, 1);
  spare = roll;
}
