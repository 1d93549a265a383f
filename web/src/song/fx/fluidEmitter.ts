// Turns the sounding notes into splats: each pours dye and an upward push at its key.
import { laneWidth, laneX } from "../keys";
import type { Note } from "../types";

export const EMITTER_CONFIG = {
  baseColor: 0.1,
  gapChance: 0.1,
  speedMin: 15,
  speedMax: 50,
  radiusMin: 0.012,
  radiusMax: 0.03,
  angleSpread: 1.4,
  jitterX: 0.015,
  jitterY: 0.035,
} as const;

export interface SplatTarget {
  splat(x: number, y: number, colour: readonly [number, number, number], dx: number, dy: number, radius: number): void;
}

export class FluidEmitter {
  private readonly notes: Note[];
  // Per note, in time order: drawn once so that a held note keeps its shade.
  private readonly hue: Float32Array;
  private readonly intensity: Float32Array;
  private readonly longest: number;

  constructor(
    notes: readonly Note[],
    private readonly random: () => number = Math.random,
  ) {
    this.notes = [...notes].sort((a, b) => a.time - b.time);
    this.hue = Float32Array.from(this.notes, () => this.uniform(-0.06, 0.06));
    this.intensity = Float32Array.from(this.notes, () => this.uniform(0.8, 1.2));
    this.longest = this.notes.reduce((longest, note) => Math.max(longest, note.duration), 0);
  }

  // One splat per note sounding at `nowMs`, but about one in ten frames skipped for each.
  emit(target: SplatTarget, nowMs: number, width: number): void {
    const c = EMITTER_CONFIG;
    const notes = this.notes;
    let low = 0;
    let high = notes.length;
    const from = nowMs - this.longest;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (notes[mid].time >= from) high = mid;
      else low = mid + 1;
    }
    for (let i = low; i < notes.length && notes[i].time <= nowMs; i++) {
      const note = notes[i];
      if (nowMs > note.time + note.duration || this.random() < c.gapChance) continue;
      const x = (laneX(note.note, width) + laneWidth(note.note, width) / 2) / width;
      const h = this.hue[i];
      const g = c.baseColor * this.intensity[i];
      const colour: [number, number, number] = note.left
        ? [Math.max(0, 0.5 * h) * g, (0.32 + h) * g, (0.38 - 0.5 * h) * g]
        : [(0.48 + h) * g, 0.08 * g, (0.32 - 0.5 * h) * g];
      const angle = this.uniform(-c.angleSpread / 2, c.angleSpread / 2);
      const speed = this.uniform(c.speedMin, c.speedMax);
      target.splat(
        x + this.uniform(-c.jitterX, c.jitterX),
        0.02 + this.uniform(-c.jitterY, c.jitterY),
        colour,
        0.4 * speed * Math.sin(angle),
        speed * Math.cos(angle),
        this.uniform(c.radiusMin, c.radiusMax),
      );
    }
  }

  private uniform(low: number, high: number): number {
    return low + this.random() * (high - low);
  }
}
