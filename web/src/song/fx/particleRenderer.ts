// Draws the particles over the roll on the roll's own context: one quad per particle, one
// instanced draw per frame.
import { linkProgram } from "../glProgram";
import { FLOATS_PER_PARTICLE, PARTICLE_CAPACITY, type ParticleSystem } from "./particles";

const STRIDE = FLOATS_PER_PARTICLE * 4;
// The twinkle runs at 9 radians per second; the clock wraps after a whole number of periods so
// that it keeps its precision in a long session.
export const TWINKLE_WRAP_S = (2 * Math.PI * 1000) / 9;

// A CPU renderer shades every covered pixel of thousands of small quads: what is the same over a
// particle (its twinkle) is worked out per corner, and the falloffs use a rational stand-in for
// exp(-x), which such a renderer calls out to its maths library for.
const VERTEX = `
attribute vec2 a_position;
attribute vec4 a_particle;
attribute vec4 a_tint;
attribute vec4 a_shape;
uniform vec2 u_resolution;
uniform float u_time;
varying vec2 v_uv;
varying vec3 v_tint;
varying float v_gain;
varying float v_soft;

void main() {
  vec2 corner = a_position * 2.0 - 1.0;
  vec2 position = a_particle.xy + corner * 3.0 * a_particle.z;
  gl_Position = vec4(position / u_resolution * 2.0 - 1.0, 0.0, 1.0);
  v_uv = corner;
  v_tint = a_tint.rgb;
  v_soft = a_shape.x;
  float twinkle = mix(0.7 + 0.3 * sin(9.0 * u_time + 40.0 * a_tint.a), 1.0, a_shape.x);
  v_gain = a_particle.w * twinkle;
}
`;

const FRAGMENT = `
precision mediump float;
varying vec2 v_uv;
varying vec3 v_tint;
varying float v_gain;
varying float v_soft;

// exp(-x) for x >= 0 within a few hundredths, from the reciprocal of its first five terms.
float fade(float x) {
  return 1.0 / (1.0 + x * (1.0 + x * (0.5 + x * (0.16666667 + x * 0.041666667))));
}

void main() {
  float q = dot(v_uv, v_uv);
  float s = v_soft;
  float window = max(0.0, 1.0 - q);
  window *= window;
  float core = fade(24.0 * q) * 1.3 * (1.0 - s);
  float halo = fade(q * mix(5.0, 2.4, s)) * mix(0.4, 1.0, s) * window;
  vec3 colour = (v_tint * halo + mix(v_tint, vec3(1.0), 0.5) * core) * v_gain;
  gl_FragColor = vec4(colour, clamp(max(colour.r, max(colour.g, colour.b)), 0.0, 1.0));
}
`;

export class ParticleRenderer {
  private constructor(
    private readonly gl: WebGLRenderingContext,
    private readonly instancing: ANGLE_instanced_arrays,
    private readonly program: WebGLProgram,
    private readonly quad: WebGLBuffer,
    private readonly buffer: WebGLBuffer,
    private readonly uniforms: { resolution: WebGLUniformLocation | null; time: WebGLUniformLocation | null },
    private readonly attributes: { position: number; particle: number; tint: number; shape: number },
  ) {}

  // Null when the particle program cannot be built; the roll then draws without particles.
  static create(gl: WebGLRenderingContext, instancing: ANGLE_instanced_arrays, quad: WebGLBuffer): ParticleRenderer | null {
    const program = linkProgram(gl, VERTEX, FRAGMENT);
    if (!program) return null;
    const buffer = gl.createBuffer();
    if (!buffer) {
      gl.deleteProgram(program);
      return null;
    }
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.bufferData(gl.ARRAY_BUFFER, PARTICLE_CAPACITY * STRIDE, gl.DYNAMIC_DRAW);
    return new ParticleRenderer(
      gl,
      instancing,
      program,
      quad,
      buffer,
      { resolution: gl.getUniformLocation(program, "u_resolution"), time: gl.getUniformLocation(program, "u_time") },
      {
        position: gl.getAttribLocation(program, "a_position"),
        particle: gl.getAttribLocation(program, "a_particle"),
        tint: gl.getAttribLocation(program, "a_tint"),
        shape: gl.getAttribLocation(program, "a_shape"),
      },
    );
  }

  // `time` is the roll's clock in seconds. Blending is the roll's.
  draw(system: ParticleSystem, width: number, height: number, time: number): void {
    if (system.count === 0) return;
    const { gl, instancing, attributes } = this;
    gl.useProgram(this.program);
    gl.uniform2f(this.uniforms.resolution, width, height);
    gl.uniform1f(this.uniforms.time, time % TWINKLE_WRAP_S);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.quad);
    gl.enableVertexAttribArray(attributes.position);
    gl.vertexAttribPointer(attributes.position, 2, gl.FLOAT, false, 0, 0);
    instancing.vertexAttribDivisorANGLE(attributes.position, 0);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer);
    gl.bufferSubData(gl.ARRAY_BUFFER, 0, system.data.subarray(0, system.count * FLOATS_PER_PARTICLE));
    const perParticle = [attributes.particle, attributes.tint, attributes.shape];
    perParticle.forEach((location, i) => {
      gl.enableVertexAttribArray(location);
      gl.vertexAttribPointer(location, 4, gl.FLOAT, false, STRIDE, i * 16);
      instancing.vertexAttribDivisorANGLE(location, 1);
    });
    instancing.drawArraysInstancedANGLE(gl.TRIANGLE_STRIP, 0, 4, system.count);
    // The roll sets up its own attributes each frame; leave none of ours enabled behind it.
    for (const location of perParticle) {
      instancing.vertexAttribDivisorANGLE(location, 0);
      gl.disableVertexAttribArray(location);
    }
  }

  dispose(): void {
    this.gl.deleteBuffer(this.buffer);
    this.gl.deleteProgram(this.program);
  }
}
