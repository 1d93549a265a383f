// How much smoke this machine can afford. A graphics card runs the full look at display rate;
// WebGL on the CPU (Mesa's llvmpipe and its kin, as on many Linux desktops and virtual machines)
// took 178 ms a frame with it. WebKit names every renderer alike, so the frames themselves tell:
// whenever they come slower than the budget the layer steps to a lighter level, straight to the
// lightest when they are far too slow, so the roll keeps 30 frames a second or better. It only
// ever steps down: a level that was too slow once would be again. Where the shell says there is
// no GPU, the session starts at the level a CPU renderer affords instead of finding it through
// seconds of slow frames in the first song.
import { graphics } from "../../bridge";
import { reportCaught } from "../../errors";

export interface FluidQuality {
  // Drawing-buffer pixels per CSS pixel of the layer: the smoke is soft, so the compositor's
  // upscaling hides a smaller buffer while the display pass and the compositing cost far less.
  readonly pixelScale: number;
  readonly simResolution: number;
  readonly dyeResolution: number;
  readonly pressureIterations: number;
  readonly bloom: boolean;
  readonly sunrays: boolean;
  // The simulation advances and draws on one frame in this many (the smoke moves as fast).
  readonly frameStride: number;
  // The share of each spark burst and mote that is spawned: up to 12,000 live particles, each a
  // blended quad, are most of the effect's cost on a CPU renderer.
  readonly particleShare: number;
}

// Heaviest first; the first one is the effect's full look. A CPU renderer finishes its drawing at
// every change of target, so the passes (pressure iterations, bloom, light shafts, skipped frames)
// weigh more there than the pixels.
export const FLUID_QUALITIES: readonly FluidQuality[] = [
  { pixelScale: 1, simResolution: 128, dyeResolution: 512, pressureIterations: 20, bloom: true, sunrays: true, frameStride: 1, particleShare: 1 },
  { pixelScale: 0.5, simResolution: 128, dyeResolution: 256, pressureIterations: 20, bloom: true, sunrays: true, frameStride: 1, particleShare: 0.6 },
  { pixelScale: 0.5, simResolution: 64, dyeResolution: 256, pressureIterations: 12, bloom: true, sunrays: false, frameStride: 1, particleShare: 0.35 },
  { pixelScale: 0.25, simResolution: 64, dyeResolution: 128, pressureIterations: 8, bloom: false, sunrays: false, frameStride: 1, particleShare: 0.2 },
  { pixelScale: 0.25, simResolution: 48, dyeResolution: 128, pressureIterations: 4, bloom: false, sunrays: false, frameStride: 2, particleShare: 0.1 },
];

export const BUDGET = {
  // Slower than this in the middle of a judged stretch of frames means a lighter level; slower
  // than `farTooSlow` times it, the lightest.
  frameMs: 30,
  farTooSlow: 2.5,
  // A stretch is judged after this many frames or this long, whichever comes first.
  frames: 24,
  stretchMs: 600,
  minFrames: 4,
  // Frames right after a change of level pay for the new targets: not judged.
  settleFrames: 2,
  // Longer gaps are pauses (a hidden window), not slow frames.
  gapMs: 2000,
} as const;

// Where a CPU renderer starts: the lightest that still steps the smoke on every frame.
export const SOFTWARE_LEVEL = FLUID_QUALITIES.length - 2;

export class FluidBudget {
  private intervals: number[] = [];
  private elapsed = 0;
  private settling: number = BUDGET.settleFrames;

  private current = 0;

  get level(): number {
    return this.current;
  }

  get quality(): FluidQuality {
    return FLUID_QUALITIES[this.current];
  }

  // Moves to `level` if that is lighter; the frames of the current stretch are not judged.
  lighten(level: number): void {
    if (level <= this.current) return;
    this.current = Math.min(level, FLUID_QUALITIES.length - 1);
    this.intervals = [];
    this.elapsed = 0;
    this.settling = BUDGET.settleFrames;
  }

  // Takes the time since the previous frame; true when the level has just changed.
  frame(intervalMs: number): boolean {
    if (this.settling > 0) {
      this.settling--;
      return false;
    }
    if (!(intervalMs >= 0) || intervalMs > BUDGET.gapMs) return false;
    this.intervals.push(intervalMs);
    this.elapsed += intervalMs;
    const judged = this.intervals.length >= BUDGET.frames || (this.elapsed >= BUDGET.stretchMs && this.intervals.length >= BUDGET.minFrames);
    if (!judged) return false;
    const sorted = [...this.intervals].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    this.intervals = [];
    this.elapsed = 0;
    const lightest = FLUID_QUALITIES.length - 1;
    if (median <= BUDGET.frameMs || this.current === lightest) return false;
    this.current = median > BUDGET.farTooSlow * BUDGET.frameMs ? lightest : this.current + 1;
    this.settling = BUDGET.settleFrames;
    return true;
  }
}

// One for the session: a level too slow in one song would be in the next.
export const sessionBudget = new FluidBudget();

// Starts the session's budget at the CPU renderer's level where the shell says there is no GPU.
export async function fitBudgetToGraphics(budget: FluidBudget = sessionBudget): Promise<void> {
  try {
    if ((await graphics()) === "software") budget.lighten(SOFTWARE_LEVEL);
  } catch (error) {
    reportCaught("graphics unknown:", error);
  }
}
