// How much smoke this machine can afford. A graphics card runs the full look at display rate;
// WebGL on the CPU (Mesa's llvmpipe and its kin, as on many Linux desktops and virtual machines)
// took 178 ms a frame with it. The layer starts from a level that suits the renderer and steps to
// a lighter one whenever frames come slower than the budget, so the roll stays at 30 frames a
// second or better. It only ever steps down: a level that was too slow once would be again.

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
}

// Heaviest first; the first one is the effect's full look.
export const FLUID_QUALITIES: readonly FluidQuality[] = [
  { pixelScale: 1, simResolution: 128, dyeResolution: 512, pressureIterations: 20, bloom: true, sunrays: true, frameStride: 1 },
  { pixelScale: 0.5, simResolution: 128, dyeResolution: 256, pressureIterations: 20, bloom: true, sunrays: true, frameStride: 1 },
  { pixelScale: 0.5, simResolution: 64, dyeResolution: 256, pressureIterations: 12, bloom: true, sunrays: false, frameStride: 1 },
  { pixelScale: 0.25, simResolution: 64, dyeResolution: 128, pressureIterations: 8, bloom: false, sunrays: false, frameStride: 1 },
  { pixelScale: 0.25, simResolution: 48, dyeResolution: 128, pressureIterations: 6, bloom: false, sunrays: false, frameStride: 2 },
];

// Where a CPU renderer starts: light enough to keep 30 frames a second beside the roll there.
export const SOFTWARE_START_LEVEL = 3;

const SOFTWARE_RENDERERS = /llvmpipe|softpipe|lavapipe|swiftshader|swrast|software/i;

// Whether the context draws on the CPU. WebKit masks RENDERER unless the debug extension is
// there; a masked name counts as a graphics card.
export function isSoftwareRenderer(gl: WebGLRenderingContext | WebGL2RenderingContext): boolean {
  const info = gl.getExtension("WEBGL_debug_renderer_info");
  const name = info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
  return SOFTWARE_RENDERERS.test(String(name ?? ""));
}

export const BUDGET = {
  // Slower than this in the middle of a judged stretch of frames means a lighter level.
  frameMs: 30,
  // A stretch is judged after this many frames or this long, whichever comes first.
  frames: 24,
  stretchMs: 600,
  minFrames: 4,
  // Frames right after a change of level pay for the new targets: not judged.
  settleFrames: 3,
  // Longer gaps are pauses (a hidden window, a stopped song), not slow frames.
  gapMs: 500,
} as const;

export class FluidBudget {
  private intervals: number[] = [];
  private elapsed = 0;
  private settling: number = BUDGET.settleFrames;

  constructor(private current: number = 0) {
    this.current = Math.max(0, Math.min(current, FLUID_QUALITIES.length - 1));
  }

  get level(): number {
    return this.current;
  }

  get quality(): FluidQuality {
    return FLUID_QUALITIES[this.current];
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
    if (median <= BUDGET.frameMs || this.current === FLUID_QUALITIES.length - 1) return false;
    this.current++;
    this.settling = BUDGET.settleFrames;
    return true;
  }
}
