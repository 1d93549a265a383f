// Sparks over the roll: bursts where notes start and keys are pressed, soft motes over sounding
// notes. Coordinates are device pixels of the roll canvas, y up from the now line. All state
// lives in arrays allocated once for the capacity; live particles are packed at the front.
import { laneWidth, laneX } from "../keys";
import type { Note } from "../types";
import { FlowField } from "./flowField";

export const PARTICLE_CAPACITY = 12000;
// x, y, size, alpha; red, green, blue, phase; soft, depth, 0, base alpha.
export const FLOATS_PER_PARTICLE = 12;

type Rgb = readonly [number, number, number];
export const LEFT_SPARK: Rgb = [0.078, 0.722, 0.651];
export const RIGHT_SPARK: Rgb = [0.859, 0.153, 0.467];
export const PRESS_SPARK: Rgb = [0.98, 0.8, 0.08];

// Distances in CSS pixels, speeds per second, life in seconds.
export interface SpawnProfile {
  count: number;
  radius: number;
  expandMin: number;
  expandMax: number;
  riseMin: number;
  riseMax: number;
  drift: number;
  lifeMin: number;
  lifeMax: number;
  sizeMin: number;
  sizeMax: number;
  alpha: number;
  soft: number;
  ride: number;
  drag: number;
}

export const BURST: SpawnProfile = {
  count: 320,
  radius: 6,
  expandMin: 60,
  expandMax: 100,
  riseMin: 110,
  riseMax: 200,
  drift: 40,
  lifeMin: 1.2,
  lifeMax: 2.4,
  sizeMin: 0.9,
  sizeMax: 1.9,
  alpha: 1,
  soft: 0.3,
  ride: 1,
  drag: 1.3,
};

export const SPARK: SpawnProfile = {
  count: 14,
  radius: 4,
  expandMin: 120,
  expandMax: 420,
  riseMin: 80,
  riseMax: 200,
  drift: 60,
  lifeMin: 0.7,
  lifeMax: 1.8,
  sizeMin: 1.4,
  sizeMax: 3,
  alpha: 1,
  soft: 0,
  ride: 0.5,
  drag: 1.6,
};

export const MOTE: SpawnProfile = {
  count: 40,
  radius: 4,
  expandMin: 25,
  expandMax: 45,
  riseMin: 40,
  riseMax: 90,
  drift: 40,
  lifeMin: 0.9,
  lifeMax: 1.8,
  sizeMin: 0.9,
  sizeMax: 1.9,
  alpha: 0.6,
  soft: 0.3,
  ride: 1,
  drag: 1.3,
};

export const PRESS_INTENSITY = 0.8;
// A step of the song longer than this is a seek: nothing is emitted for the skipped notes.
export const MAX_EMIT_STEP_MS = 400;
// Sounding notes looked back on for motes.
const MOTE_LOOKBACK = 63;
const MOTE_RATE = 3;
// Steady rise of every particle, CSS pixels per second.
const LIFT = 18;
// How far below the now line a particle may fall before it goes.
const FLOOR = 20;

const byTime = (a: Note, b: Note) => a.time - b.time;

export class ParticleSystem {
  readonly data = new Float32Array(PARTICLE_CAPACITY * FLOATS_PER_PARTICLE);
  private readonly vx = new Float32Array(PARTICLE_CAPACITY);
  private readonly vy = new Float32Array(PARTICLE_CAPACITY);
  private readonly life = new Float32Array(PARTICLE_CAPACITY);
  private readonly maxLife = new Float32Array(PARTICLE_CAPACITY);
  private readonly ride = new Float32Array(PARTICLE_CAPACITY);
  private readonly drag = new Float32Array(PARTICLE_CAPACITY);
  count = 0;
  // The share of each burst and mote that is spawned (the frame budget's).
  share = 1;
  lastTimeMs: number | null = null;
  clock = 0;
  readonly field = new FlowField();
  private notesGiven: readonly Note[] | null = null;
  private sorted: Note[] = [];

  constructor(private readonly random: () => number = Math.random) {}

  update(notes: readonly Note[], nowMs: number, playing: boolean, dt: number, width: number, height: number, r: number): void {
    this.useNotes(notes);
    const previous = this.lastTimeMs;
    this.lastTimeMs = nowMs;
    this.clock += dt;
    if (playing && previous !== null && nowMs - previous > 0 && nowMs - previous < MAX_EMIT_STEP_MS) {
      this.emit(previous, nowMs, dt, width, r);
    }
    if (this.count === 0) return;
    this.field.update(width, height, r, this.clock);
    this.integrate(dt, r);
  }

  press(pitch: number, width: number, r: number): void {
    this.burst(pitch, PRESS_SPARK, PRESS_INTENSITY, width, r);
  }

  // The burst and its sparks share one drift and one rise, so they fly off as one puff.
  burst(pitch: number, colour: Rgb, intensity: number, width: number, r: number): void {
    const vx0 = this.uniform(-BURST.drift, BURST.drift) * r;
    const vy0 = this.uniform(BURST.riseMin, BURST.riseMax) * r;
    this.spawn(pitch, colour, BURST, intensity, vx0, vy0, width, r);
    this.spawn(pitch, colour, SPARK, intensity, vx0, vy0, width, r);
  }

  // Adds round(count × intensity × share) particles at the key, as many as fit.
  spawn(pitch: number, colour: Rgb, profile: SpawnProfile, intensity: number, vx0: number, vy0: number, width: number, r: number): void {
    const wanted = Math.round(profile.count * intensity * this.share);
    const end = Math.min(PARTICLE_CAPACITY, this.count + wanted);
    const x0 = laneX(pitch, width) + laneWidth(pitch, width) / 2;
    for (let i = this.count; i < end; i++) this.spawnOne(i, x0, 8 * r, colour, profile, vx0, vy0, r);
    this.count = end;
  }

  private spawnOne(i: number, x0: number, y0: number, colour: Rgb, profile: SpawnProfile, vx0: number, vy0: number, r: number): void {
    const random = this.random;
    // A point on a sphere seen from the front: depth 1 is nearest.
    const z = this.uniform(-1, 1);
    const angle = random() * 2 * Math.PI;
    const across = Math.sqrt(1 - z * z);
    const dx = Math.cos(angle) * across;
    const dy = Math.sin(angle) * across;
    const depth = (z + 1) / 2;
    const rho = profile.radius * (0.85 + 0.3 * random()) * r;
    const whiten = profile.soft > 0.5 ? this.uniform(0, 0.25) : this.uniform(0.2, 0.7);
    const o = i * FLOATS_PER_PARTICLE;
    const d = this.data;
    d[o] = x0 + dx * rho;
    d[o + 1] = y0 + dy * rho;
    d[o + 2] = this.uniform(profile.sizeMin, profile.sizeMax) * r * (0.6 + 0.8 * depth);
    d[o + 3] = 0;
    d[o + 4] = colour[0] + (1 - colour[0]) * whiten;
    d[o + 5] = colour[1] + (1 - colour[1]) * whiten;
    d[o + 6] = colour[2] + (1 - colour[2]) * whiten;
    d[o + 7] = random();
    d[o + 8] = profile.soft;
    d[o + 9] = depth;
    d[o + 10] = 0;
    d[o + 11] = profile.alpha * (0.45 + 0.55 * depth);
    const e = this.uniform(profile.expandMin, profile.expandMax) * r;
    this.vx[i] = vx0 + dx * e;
    this.vy[i] = vy0 + dy * e;
    this.life[i] = this.maxLife[i] = this.uniform(profile.lifeMin, profile.lifeMax);
    this.ride[i] = profile.ride;
    this.drag[i] = profile.drag;
  }

  private uniform(low: number, high: number): number {
    return low + this.random() * (high - low);
  }

  private useNotes(notes: readonly Note[]): void {
    if (notes === this.notesGiven) return;
    this.notesGiven = notes;
    this.sorted = [...notes].sort(byTime);
  }

  // Bursts for the notes that started in (from, to]; motes over those still sounding.
  private emit(from: number, to: number, dt: number, width: number, r: number): void {
    const notes = this.sorted;
    let low = 0;
    let high = notes.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (notes[mid].time > from) high = mid;
      else low = mid + 1;
    }
    for (let i = low; i < notes.length && notes[i].time <= to; i++) {
      const note = notes[i];
      this.burst(note.note, note.left ? LEFT_SPARK : RIGHT_SPARK, 0.6 + note.velocity / 127, width, r);
    }
    for (let i = low - 1; i >= Math.max(0, low - MOTE_LOOKBACK); i--) {
      const note = notes[i];
      if (note.time + note.duration < to || this.random() >= MOTE_RATE * dt) continue;
      const vx0 = this.uniform(-MOTE.drift, MOTE.drift) * r;
      const vy0 = this.uniform(MOTE.riseMin, MOTE.riseMax) * r;
      this.spawn(note.note, note.left ? LEFT_SPARK : RIGHT_SPARK, MOTE, 1, vx0, vy0, width, r);
    }
  }

  private integrate(dt: number, r: number): void {
    const { data: d, vx, vy, life, maxLife, ride, drag, field } = this;
    const floor = -FLOOR * r;
    const lift = LIFT * r;
    let i = 0;
    while (i < this.count) {
      const o = i * FLOATS_PER_PARTICLE;
      life[i] -= dt;
      if (life[i] <= 0 || d[o + 1] < floor) {
        this.removeAt(i);
        continue;
      }
      const slow = Math.max(0, 1 - drag[i] * dt);
      vx[i] *= slow;
      vy[i] *= slow;
      const swirl = field.velocity(d[o], d[o + 1], d[o + 9]);
      d[o] += (vx[i] + swirl.x * ride[i]) * dt;
      d[o + 1] += (vy[i] + swirl.y * ride[i] + lift) * dt;
      const f = life[i] / maxLife[i];
      d[o + 3] = Math.min(1, 3 * f) * (0.35 + 0.65 * f) * d[o + 11];
      i++;
    }
  }

  // The last live particle takes the slot, which is then processed next.
  private removeAt(i: number): void {
    const last = this.count - 1;
    if (i !== last) {
      this.data.copyWithin(i * FLOATS_PER_PARTICLE, last * FLOATS_PER_PARTICLE, (last + 1) * FLOATS_PER_PARTICLE);
      this.vx[i] = this.vx[last];
      this.vy[i] = this.vy[last];
      this.life[i] = this.life[last];
      this.maxLife[i] = this.maxLife[last];
      this.ride[i] = this.ride[last];
      this.drag[i] = this.drag[last];
    }
    this.count = last;
  }
}
