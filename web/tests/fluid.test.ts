import { describe, expect, test } from "vitest";
import { BUDGET, FLUID_QUALITIES, FluidBudget, SOFTWARE_LEVEL, fitBudgetToGraphics } from "../src/song/fx/fluidBudget";
import { FakeShell, installShell } from "./fakeShell";
import { EMITTER_CONFIG, FluidEmitter } from "../src/song/fx/fluidEmitter";
import { gridSize, keywordHash } from "../src/song/fx/fluidSimulation";
import type { Note } from "../src/song/types";
import { seeded } from "./seeded";

const W = 1040; // white lanes 20 px wide

function note(fields: Partial<Note>): Note {
  return { time: 0, duration: 500, note: 60, left: false, velocity: 80, finger: 0, fingerFixed: false, ...fields };
}

interface Splat {
  x: number;
  y: number;
  colour: readonly number[];
  dx: number;
  dy: number;
  radius: number;
}

function recorder() {
  const splats: Splat[] = [];
  return {
    splats,
    splat: (x: number, y: number, colour: readonly [number, number, number], dx: number, dy: number, radius: number) =>
      splats.push({ x, y, colour, dx, dy, radius }),
  };
}

describe("fluid emitter", () => {
  test.each([
    ["before its start", 999, 0],
    ["at its start", 1000, 1],
    ["at its end", 1500, 1],
    ["after its end", 1501, 0],
  ])("a note sounding 1000..1500 ms pours dye %s", (_, now, count) => {
    const target = recorder();
    new FluidEmitter([note({ time: 1000 })], () => 0.5).emit(target, now, W);
    expect(target.splats.length).toBe(count);
  });

  test("a held note pours on about nine frames in ten", () => {
    const target = recorder();
    const emitter = new FluidEmitter([note({ time: 0, duration: 1e9 })], seeded(21));
    for (let frame = 0; frame < 2000; frame++) emitter.emit(target, frame * 16, W);
    expect(target.splats.length).toBeGreaterThan(1740);
    expect(target.splats.length).toBeLessThan(1860);
  });

  test("a long note still sounds among many short ones after it", () => {
    const notes = [note({ time: 0, duration: 10000, note: 40 })];
    for (let i = 1; i < 200; i++) notes.push(note({ time: i * 40, duration: 30, note: 70 }));
    const target = recorder();
    new FluidEmitter(notes, () => 0.5).emit(target, 5000, W);
    // E2 (white key 11) and the short A♯4 starting at 5000 ms (0.8 into white key 28, 12 px wide).
    expect(target.splats.map((s) => s.x * W)).toEqual([11 * 20 + 9, 28.8 * 20 + 6].map((x) => expect.closeTo(x, 6)));
  });

  test("splats start at the key's lane centre near the now line, pushing upward, in the hand's shade", () => {
    const splats: Splat[] = [];
    for (const seed of [1, 2, 3, 4, 5, 6, 7, 8]) {
      const target = recorder();
      new FluidEmitter([note({ time: 0, note: 21, left: true }), note({ time: 0, note: 108 })], seeded(seed)).emit(target, 100, W);
      splats.push(...target.splats);
    }
    expect(splats.length).toBeGreaterThan(10);
    const c = EMITTER_CONFIG;
    for (const s of splats) {
      const left = s.colour[1] > s.colour[0];
      const centre = left ? 9 / W : (51 * 20 + 9) / W;
      expect(Math.abs(s.x - centre)).toBeLessThanOrEqual(c.jitterX);
      expect(Math.abs(s.y - 0.02)).toBeLessThanOrEqual(c.jitterY);
      expect(s.dy).toBeGreaterThan(c.speedMin * Math.cos(c.angleSpread / 2) - 1e-9);
      expect(Math.abs(s.dx)).toBeLessThanOrEqual(0.4 * c.speedMax * Math.sin(c.angleSpread / 2));
      expect(s.radius).toBeGreaterThanOrEqual(c.radiusMin);
      expect(s.radius).toBeLessThanOrEqual(c.radiusMax);
      // Teal for the left hand, crimson for the right, at about a tenth of full strength.
      if (left) expect(s.colour[2]).toBeGreaterThan(s.colour[0]);
      else expect(s.colour[0]).toBeGreaterThan(4 * s.colour[1]);
      expect(Math.max(...s.colour)).toBeLessThan(0.1 * 1.2 * 0.55);
    }
  });
});

describe("fluid grids", () => {
  test.each([
    ["landscape", 128, 1280, 640, 256, 128],
    ["portrait", 128, 400, 800, 128, 256],
    ["square", 512, 300, 300, 512, 512],
    ["rounded on both sides", 196, 1000, 333, 589, 196],
  ])("a %s canvas", (_, n, width, height, w, h) => expect(gridSize(n, width, height)).toEqual({ width: w, height: h }));

  test("display variants are keyed by the sum of string hashes", () => {
    expect(keywordHash("")).toBe(0);
    expect(keywordHash("a")).toBe(97);
    expect(keywordHash("ab")).toBe(97 * 31 + 98);
    // Wraps like a 32-bit integer instead of growing without bound.
    expect(Number.isInteger(keywordHash("SUNRAYS_SUNRAYS_SUNRAYS"))).toBe(true);
    expect(Math.abs(keywordHash("SUNRAYS_SUNRAYS_SUNRAYS"))).toBeLessThan(2 ** 31);
  });
});

describe("fluid budget", () => {
  // Feeds frames of one interval until the budget moves or `limit` frames have passed.
  function framesUntilChange(budget: FluidBudget, intervalMs: number, limit = 200): number | null {
    for (let i = 1; i <= limit; i++) if (budget.frame(intervalMs)) return i;
    return null;
  }
  const lightest = FLUID_QUALITIES.length - 1;

  test.each([
    ["display rate keeps the full look", 16.7, 0],
    ["30 frames a second keep it too", 30, 0],
    ["somewhat slow frames step down level by level to the lightest", 45, lightest],
    ["pauses of seconds are not slow frames", 2500, 0],
  ])("%s", (_, intervalMs, level) => {
    const budget = new FluidBudget();
    for (let i = 0; i < 400; i++) budget.frame(intervalMs);
    expect(budget.level).toBe(level);
  });

  test("a slow stretch moves one level, a far too slow one straight to the lightest", () => {
    const slow = new FluidBudget();
    // The stretch ends by time, after the settling frames.
    expect(framesUntilChange(slow, 45)).toBe(BUDGET.settleFrames + Math.ceil(BUDGET.stretchMs / 45));
    expect(slow.level).toBe(1);
    // 178 ms a frame, the CPU renderer with the full look: judged after the fewest frames.
    const crawling = new FluidBudget();
    expect(framesUntilChange(crawling, 178)).toBe(BUDGET.settleFrames + BUDGET.minFrames);
    expect(crawling.level).toBe(lightest);
    // A stretch where most frames are fast stays, even with a few slow ones among them.
    const mixed = new FluidBudget();
    for (let i = 0; i < 5 * BUDGET.frames; i++) expect(mixed.frame(i % 4 === 0 ? 120 : 16)).toBe(false);
    expect(mixed.level).toBe(0);
  });

  test.each([
    ["no GPU starts at the CPU renderer's level", "software", SOFTWARE_LEVEL],
    ["a GPU keeps the full look", "gpu", 0],
  ])("%s", async (_, graphics, level) => {
    const shell = installShell(new FakeShell({}, { "app.graphics": () => graphics }));
    const budget = new FluidBudget();
    await fitBudgetToGraphics(budget);
    expect(shell.ops.map((op) => op.operation)).toEqual(["app.graphics"]);
    expect(budget.level).toBe(level);
  });

  test("lightening never makes the budget heavier and leaves the stretch before it unjudged", () => {
    const budget = new FluidBudget();
    for (let i = 0; i < BUDGET.settleFrames + BUDGET.frames - 1; i++) budget.frame(45);
    budget.lighten(2);
    expect(budget.level).toBe(2);
    // The slow frames before it do not count toward the next stretch.
    expect(framesUntilChange(budget, 45)).toBe(BUDGET.settleFrames + Math.ceil(BUDGET.stretchMs / 45));
    budget.lighten(1);
    expect(budget.level).toBe(3);
  });

  test("each level is lighter than the one before in every pass and pixel", () => {
    const costs = FLUID_QUALITIES.map((q) => [
      q.pixelScale / q.frameStride,
      q.simResolution * q.pressureIterations,
      q.dyeResolution,
      Number(q.bloom) + Number(q.sunrays),
      q.particleShare,
    ]);
    for (let i = 1; i < costs.length; i++) {
      costs[i].forEach((cost, k) => expect(cost, `level ${i}, measure ${k}`).toBeLessThanOrEqual(costs[i - 1][k]));
    }
  });
});
