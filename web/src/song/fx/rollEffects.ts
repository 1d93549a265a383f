// The particle step of the roll's frame loop: yellow bursts for newly pressed keys, then the
// system's own update. While the fluid effect is off the particles stay frozen and unseen.
import type { PlayerFields } from "../playerStore";
import type { Note } from "../types";
import { ParticleSystem } from "./particles";

// A longer gap between frames is a pause (a hidden window), not time the particles lived through.
// Shorter ones count in full: were slow frames aged less than they last, each particle would stay
// alive for more of the song's bursts, and the crowd would slow the frames further.
export const MAX_STEP_S = 0.25;

export type EffectFields = Pick<PlayerFields, "pressed" | "fluid" | "currentTime" | "isPlaying">;

export class RollEffects {
  readonly particles: ParticleSystem;
  // Tracked while the effect is off too, so keys pressed meanwhile make no burst later.
  private pressed: ReadonlySet<number>;

  constructor(pressed: ReadonlySet<number>, random: () => number = Math.random) {
    this.pressed = pressed;
    this.particles = new ParticleSystem(random);
  }

  // The system to draw this frame, or null while the effect is off; `dt` is the time since the
  // previous frame in seconds.
  step(fields: EffectFields, notes: readonly Note[], dt: number, width: number, height: number, r: number): ParticleSystem | null {
    const previous = this.pressed;
    this.pressed = fields.pressed;
    if (!fields.fluid) return null;
    if (fields.pressed !== previous) {
      for (const key of fields.pressed) if (!previous.has(key)) this.particles.press(key, width, r);
    }
    this.particles.update(notes, fields.currentTime * 1000, fields.isPlaying, Math.min(dt, MAX_STEP_S), width, height, r);
    return this.particles;
  }
}
