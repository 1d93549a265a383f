import { describe, expect, test } from "vitest";
import { FlowField, valueNoise3 } from "../src/song/fx/flowField";
import { FLOATS_PER_PARTICLE, PARTICLE_CAPACITY, ParticleSystem, type SpawnProfile } from "../src/song/fx/particles";
import { RollEffects, type EffectFields } from "../src/song/fx/rollEffects";
import type { Note } from "../src/song/types";
import { seeded } from "./seeded";

const W = 1040;
const H = 600;

function note(fields: Partial<Note>): Note {
  return { time: 0, duration: 500, note: 60, left: false, velocity: 80, finger: 0, fingerFixed: false, ...fields };
}

// A system whose song clock stands at `from` ms, then steps to `to` ms while playing.
function stepped(notes: Note[], from: number, to: number, { playing = true, r = 1, share = 1 } = {}): ParticleSystem {
  const system = new ParticleSystem(seeded(7));
  system.share = share;
  system.update(notes, from, playing, 0.016, W, H, r);
  system.update(notes, to, playing, 0.016, W, H, r);
  return system;
}

describe("note bursts", () => {
  test.each([
    ["velocity 127: 320 and 14 scaled by 1.6", 127, 512 + 22],
    ["velocity 0: scaled by 0.6", 0, 192 + 8],
    ["velocity 64: scaled by 0.6 + 64/127", 64, 353 + 15],
  ])("a note starting between two frames 30 ms apart, %s", (_, velocity, count) => {
    expect(stepped([note({ time: 1015, velocity })], 1000, 1030).count).toBe(count);
  });

  test("a lighter frame budget spawns its share of each burst", () => {
    expect(stepped([note({ time: 1015, velocity: 127 })], 1000, 1030, { share: 0.25 }).count).toBe(128 + 6);
  });

  test.each([
    ["a note at the previous frame's time belongs to that frame", 1000, 1030, 0],
    ["a note at this frame's time bursts now", 1030, 1030, 1],
    ["a seek of 500 ms forward skips the notes passed", 1200, 1500, 0],
    ["a step of 399 ms still bursts", 1200, 1399, 1],
    ["a step backwards bursts nothing", 900, 800, 0],
  ])("%s", (_, noteTime, to, bursts) => {
    const system = stepped([note({ time: noteTime, velocity: 127, duration: 10 })], 1000, to);
    expect(system.count).toBe(bursts * 534);
  });

  test("nothing bursts while paused or on the first frame", () => {
    expect(stepped([note({ time: 1015 })], 1000, 1030, { playing: false }).count).toBe(0);
    const first = new ParticleSystem(seeded(1));
    first.update([note({ time: 1015 })], 1030, true, 0.016, W, H, 1);
    expect(first.count).toBe(0);
  });

  test("bursts start in the key's lane just above the now line, in the hand's colour whitened", () => {
    const r = 2;
    const system = stepped([note({ time: 1015, note: 21, left: true })], 1000, 1030, { r });
    // A0's lane is 0..(W/52 − 2): centre 9; spawned within 1.15 × 6 r of (9, 8 r), then moved one step.
    for (let i = 0; i < system.count; i++) {
      const o = i * FLOATS_PER_PARTICLE;
      expect(Math.abs(system.data[o] - 9)).toBeLessThan(6 * 1.15 * r + 20);
      expect(system.data[o + 5]).toBeGreaterThanOrEqual(0.722);
      expect(system.data[o + 4]).toBeLessThan(system.data[o + 5]);
    }
  });

  test("a sounding note sheds motes at about 3 per second of frames", () => {
    const system = new ParticleSystem(seeded(3));
    const held = [note({ time: 0, duration: 100000 })];
    let puffs = 0;
    for (let t = 1000; t < 21000; t += 20) {
      const before = system.count;
      system.update(held, t, true, 0.02, W, H, 1);
      if (system.count > before) puffs++;
      system.count = 0;
    }
    // 1000 frames at a chance of 0.06 each.
    expect(puffs).toBeGreaterThan(40);
    expect(puffs).toBeLessThan(85);
  });
});

function effectFields(fields: Partial<EffectFields>): EffectFields {
  return { pressed: new Set(), fluid: true, currentTime: 0, isPlaying: false, ...fields };
}

describe("key presses", () => {
  const PRESS_BURST = 256 + 11; // 320 and 14 at intensity 0.8

  test("one yellow burst per newly pressed key, none while held", () => {
    const effects = new RollEffects(new Set(), seeded(5));
    const chord = new Set([60, 64, 67]);
    const counts = [chord, chord, new Set([60, 64, 67, 72]), new Set([72])].map((pressed) => {
      effects.step(effectFields({ pressed }), [], 0.001, W, H, 1);
      return effects.particles.count;
    });
    expect(counts).toEqual([3 * PRESS_BURST, 3 * PRESS_BURST, 4 * PRESS_BURST, 4 * PRESS_BURST]);
    const tint = [...effects.particles.data.subarray(4, 7)];
    expect(tint.every((c, i) => c >= [0.98, 0.8, 0.08][i])).toBe(true);
  });

  test("keys pressed while the effect is off burst neither then nor later, and particles stay frozen", () => {
    const effects = new RollEffects(new Set(), seeded(6));
    effects.step(effectFields({ pressed: new Set([60]) }), [], 0.016, W, H, 1);
    const frozen = effects.particles.data.slice(0, effects.particles.count * FLOATS_PER_PARTICLE);
    const held = new Set([60, 62]);
    expect(effects.step(effectFields({ pressed: held, fluid: false }), [], 0.016, W, H, 1)).toBeNull();
    expect(effects.particles.data.slice(0, frozen.length)).toEqual(frozen);
    effects.step(effectFields({ pressed: held }), [], 0.016, W, H, 1);
    expect(effects.particles.count).toBe(PRESS_BURST);
  });
});

const STILL: SpawnProfile = {
  count: 10,
  radius: 0,
  expandMin: 0,
  expandMax: 0,
  riseMin: 0,
  riseMax: 0,
  drift: 0,
  lifeMin: 1,
  lifeMax: 1,
  sizeMin: 1,
  sizeMax: 1,
  alpha: 1,
  soft: 0,
  ride: 0,
  drag: 0,
};

describe("life and capacity", () => {
  // Plays a chord every 60 ms for four seconds of song at the given frame rate.
  function crowdAt(framesPerSecond: number): number {
    const notes = Array.from({ length: 80 }, (_, i) => note({ time: 100 + 60 * i, duration: 120, note: 40 + (i % 40) }));
    const effects = new RollEffects(new Set(), seeded(9));
    const frameMs = 1000 / framesPerSecond;
    for (let t = 0; t <= 4000; t += frameMs) effects.step(effectFields({ currentTime: t / 1000, isPlaying: true }), notes, frameMs / 1000, W, H, 1);
    return effects.particles.count;
  }

  test("slow frames age particles by the time they take, so a song keeps no bigger crowd alive", () => {
    const smooth = crowdAt(60);
    expect(smooth).toBeGreaterThan(1000);
    for (const rate of [20, 5]) expect(Math.abs(crowdAt(rate) - smooth) / smooth, `${rate} frames a second`).toBeLessThan(0.2);
  });

  test("the capacity of 12,000 holds; new bursts add nothing until particles die", () => {
    const system = new ParticleSystem(seeded(9));
    for (let i = 0; i < 30; i++) system.burst(60, [1, 1, 1], 1.6, W, 1);
    expect(system.count).toBe(PARTICLE_CAPACITY);
    system.burst(60, [1, 1, 1], 1.6, W, 1);
    expect(system.count).toBe(PARTICLE_CAPACITY);
    system.update([], 0, false, 2.5, W, H, 1);
    expect(system.count).toBe(0);
    system.burst(60, [1, 1, 1], 1.6, W, 1);
    expect(system.count).toBe(534);
  });

  test("particles whose life ends are removed and the survivors stay packed at the front", () => {
    const system = new ParticleSystem(seeded(10));
    system.spawn(60, [1, 0, 0], STILL, 1, 0, 0, W, 1);
    system.spawn(60, [0, 0, 1], { ...STILL, count: 5, lifeMin: 3, lifeMax: 3 }, 1, 0, 0, W, 1);
    system.update([], 0, false, 0.5, W, H, 1);
    expect(system.count).toBe(15);
    system.update([], 0, false, 0.5, W, H, 1);
    expect(system.count).toBe(5);
    for (let i = 0; i < 5; i++) expect(system.data[i * FLOATS_PER_PARTICLE + 6]).toBe(1);
  });

  test.each([
    ["21 px below the now line goes at once", 1, -21, 0],
    ["21 px at ratio 2 is within the 40 device pixels allowed", 2, -21, 1],
    ["19 px below stays", 1, -19, 1],
  ])("a particle %s", (_, r, y, left) => {
    const system = new ParticleSystem(seeded(11));
    system.spawn(60, [1, 1, 1], { ...STILL, count: 1 }, 1, 0, 0, W, r);
    system.data[1] = y;
    system.update([], 0, false, 0.001, W, H, r);
    expect(system.count).toBe(left);
  });

  test("alpha fades in over the first third of the life and out toward the end", () => {
    const system = new ParticleSystem(seeded(12));
    system.spawn(60, [1, 1, 1], { ...STILL, count: 1, lifeMin: 3, lifeMax: 3 }, 1, 0, 0, W, 1);
    const alphas = [0.5, 1.5, 0.9].map((dt) => {
      system.update([], 0, false, dt, W, H, 1);
      return system.data[3] / system.data[11];
    });
    // Life left 2.5, 1.0, 0.1 of 3.
    expect(alphas[0]).toBeCloseTo(1 * (0.35 + 0.65 * (2.5 / 3)), 5);
    expect(alphas[1]).toBeCloseTo(1 * (0.35 + 0.65 * (1 / 3)), 5);
    expect(alphas[2]).toBeCloseTo(0.1 * (0.35 + 0.65 * (0.1 / 3)), 5);
  });
});

describe("swirl field", () => {
  const field = new FlowField();
  field.update(W, H, 1, 12.5);
  const speed = (x: number, y: number, depth = 0) => {
    const v = field.velocity(x, y, depth);
    return Math.hypot(v.x, v.y);
  };

  test.each([
    ["at the left edge", 0, 300],
    ["at the right edge", W, 300],
    ["left of the canvas", -5, 300],
    ["above the top", 500, H + 1],
    ["far above the top", 500, 10 * H],
  ])("is still %s", (_, x, y) => expect(speed(x, y)).toBe(0));

  test("moves inside, fades toward the side edges and changes with the clock", () => {
    const inside = [100, 300, 500, 700, 900].map((x) => speed(x, 300));
    expect(Math.min(...inside)).toBeGreaterThan(0);
    // One cell in, the edge factor is one half; half a cell in, a quarter.
    const nearX = field.velocity(10, 300, 0).x;
    const quarter = field.velocity(5, 300, 0).x;
    expect(Math.abs(nearX)).toBeGreaterThan(0);
    expect(Math.abs(quarter)).toBeLessThan(Math.abs(nearX));
    expect(speed(500, H - 1)).toBeGreaterThan(0);
    const later = new FlowField();
    later.update(W, H, 1, 13.5);
    expect(later.velocity(500, 300, 0).x).not.toBeCloseTo(field.velocity(500, 300, 0).x, 3);
  });

  test.each([
    ["at ratio 1", 1, 12.5],
    ["at ratio 2, later", 2, 1234.56],
  ])("holds a large slow swirl and a small faster one at every node, %s", (_, r, clock) => {
    const grid = new FlowField();
    grid.update(300 * r, 200 * r, r, clock);
    const c = 10 * r;
    for (const [i, j] of [
      [0, 0],
      [1, 1],
      [17, 5],
      [grid.columns - 1, grid.rows - 1],
    ]) {
      const [x, y] = [(i - 1) * c, (j - 1) * c];
      const psi =
        (valueNoise3(x / (160 * r), y / (160 * r), 0.3 * clock) - 0.5) * 9000 * r +
        (valueNoise3(x / (34 * r) + 31, y / (34 * r) + 17, 0.9 * clock) - 0.5) * 1600 * r;
      expect(grid.psiAt(i, j)).toBeCloseTo(psi, 1);
    }
  });

  test("its grid reaches a cell past every edge and follows the canvas size and ratio", () => {
    expect([field.columns, field.rows]).toEqual([Math.ceil(W / 10) + 3, Math.ceil(H / 10) + 3]);
    const sharp = new FlowField();
    sharp.update(2 * W, 2 * H, 2, 0);
    expect([sharp.columns, sharp.rows]).toEqual([field.columns, field.rows]);
  });

  test("the noise is continuous across lattice planes and stays in 0..1", () => {
    for (const [x, y, z] of [
      [1, 0.3, 0.7],
      [-2, 5.5, 0.1],
      [0.25, 3, 9.5],
    ]) {
      expect(valueNoise3(x - 1e-7, y, z)).toBeCloseTo(valueNoise3(x + 1e-7, y, z), 5);
    }
    const random = seeded(13);
    for (let i = 0; i < 1000; i++) {
      const v = valueNoise3(random() * 100 - 50, random() * 100 - 50, random() * 100);
      expect(v).toBeGreaterThanOrEqual(0);
      expect(v).toBeLessThan(1);
    }
  });
});
