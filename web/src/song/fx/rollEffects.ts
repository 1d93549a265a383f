// The particle step of the roll's frame loop: yellow bursts for newly pressed keys, then the
// system's own update. While the fluid effect is off the particles stay frozen and unseen.
import type { PlayerFields } from "../playerStore";
import type { Note } from "../types";
import { ParticleSystem } from "./particles";

export type EffectFields = Pick<PlayerFields, "pressed" | "fluid" | "currentTime" | "isPlaying">;

export class RollEffects {
  readonly particles: ParticleSystem;
  // Tracked while the effect is off too, so keys pressed meanwhile make no burst later.
  private pressed: ReadonlySet<number>;

  constructor(pressed: ReadonlySet<number>, random: () => number = Math.random) {
    this.pressed = pressed;
    this.particles = new ParticleSystem(random);
  }

  // The system to draw this frame, or null while the effect is off.
  step(fields: EffectFields, notes: readonly Note[], dt: number, width: number, height: number, r: number): ParticleSystem | null {
    const previous = this.pressed;
    this.pressed = fields.pressed;
    if (!fields.fluid) return null;
    if (fields.pressed !== previous) {
      for (const key of fields.pressed) if (!previous.has(key)) this.particles.press(key, width, r);
    }
    this.particles.update(notes, fields.currentTime * 1000, fields.isPlaying, dt, width, height, r);
    return this.particles;
  }
}
