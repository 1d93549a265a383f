// The roll's shaders: one unit quad per instance, enlarged by the instance's pad (the glow around
// notes), shaded by kind: 0 fill, 1 note, 2 haze, 3 flare.

const PRECISION = `
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif`;

function ramp(): string {
  return `
// GLSL leaves smoothstep undefined for a falling edge; this one allows it.
float ramp(float e0, float e1, float x) {
  float t = clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}`;
}

// Value noise whose lattice repeats every `period` units (a power of two), and so do its octaves.
function noise(period: number): string {
  return `
float hash(vec2 p) {
  p = mod(p, ${period.toFixed(1)});
  return fract(sin(dot(p, vec2(127.1, 311.7))) * 43758.5453);
}

float noise(vec2 p) {
  vec2 i = floor(p);
  vec2 f = fract(p);
  vec2 u = f * f * (3.0 - 2.0 * f);
  float a = hash(i);
  float b = hash(i + vec2(1.0, 0.0));
  float c = hash(i + vec2(0.0, 1.0));
  float d = hash(i + vec2(1.0, 1.0));
  return mix(mix(a, b, u.x), mix(c, d, u.x), u.y);
}

float fbm(vec2 p) {
  return (0.5 * noise(p) + 0.25 * noise(2.0 * p + 17.1) + 0.125 * noise(4.0 * p + 3.7)) / 0.875;
}`;
}

// The swirl inside the notes, a noise warped by another, is the dearest sum of the roll: a CPU
// renderer spent more on it than on everything else together. It is worked out once into a
// texture that repeats every SWIRL_PERIOD noise units, which the notes then read.
export const SWIRL_PERIOD = 32;
export const SWIRL_TEXELS = 512;

export const SWIRL_VERTEX = `
attribute vec2 a_position;
varying vec2 v_uv;

void main() {
  v_uv = a_position;
  gl_Position = vec4(a_position * 2.0 - 1.0, 0.0, 1.0);
}
`;

export const SWIRL_FRAGMENT = `
${PRECISION}
varying vec2 v_uv;

${ramp()}
${noise(SWIRL_PERIOD)}

void main() {
  vec2 np = v_uv * ${SWIRL_PERIOD.toFixed(1)};
  float swirl = ramp(0.15, 0.95, fbm(np + 0.6 * vec2(fbm(np + 31.0), 0.0)));
  gl_FragColor = vec4(swirl, swirl, swirl, 1.0);
}
`;

export const ROLL_VERTEX = `
attribute vec2 a_position;
attribute vec4 a_instance;
attribute vec4 a_color;
attribute vec4 a_extra;
uniform vec2 u_resolution;
varying vec4 v_color;
varying vec2 v_local;
varying vec2 v_size;
varying vec4 v_extra;

void main() {
  float pad = a_extra.w;
  vec2 size = a_instance.zw;
  vec2 local = a_position * (size + 2.0 * pad) - pad;
  vec2 position = a_instance.xy + local;
  gl_Position = vec4(position / u_resolution * 2.0 - 1.0, 0.0, 1.0);
  v_color = a_color;
  v_local = local;
  v_size = size;
  v_extra = a_extra;
}
`;

export const ROLL_FRAGMENT = `
${PRECISION}
uniform float u_time;
uniform float u_scale;
uniform sampler2D u_swirl;
varying vec4 v_color;
varying vec2 v_local;
varying vec2 v_size;
varying vec4 v_extra;

${ramp()}
// Signed distance to a box at (0,0) of the given size with rounded corners, negative inside.
float roundBox(vec2 p, vec2 size, float radius) {
  vec2 half_size = size * 0.5;
  vec2 q = abs(p - half_size) - (half_size - radius);
  return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - radius;
}

${noise(256)}
vec4 premul(vec3 c, float a) {
  return vec4(c, clamp(max(a, max(c.r, max(c.g, c.b))), 0.0, 1.0));
}

void main() {
  float kind = v_extra.x;
  float seed = v_extra.y;
  float energy = v_extra.z;
  float pad = v_extra.w;
  vec3 colour = v_color.rgb;
  float alpha = v_color.a;
  vec2 size = v_size;
  vec2 local = v_local;
  vec3 white = vec3(1.0);

  if (kind < 0.5) {
    float d = roundBox(local, size, min(3.0 * u_scale, size.x * 0.5));
    float a = ramp(0.7, -0.7, d) * alpha;
    gl_FragColor = vec4(colour * a, a);
  } else if (kind < 1.5) {
    float d = roundBox(local, size, min(min(0.42 * size.x, 0.5 * size.y), 14.0 * u_scale));
    // Most of the quad is glow, and past the glow nothing: the body's noise, the dearest part of
    // the roll on a CPU renderer, is worked out only where the body shows.
    if (d >= pad) {
      gl_FragColor = vec4(0.0);
      return;
    }
    float inside = ramp(0.8, -0.8, d);
    vec3 tint = mix(colour, white, 0.3 * energy);
    float q = clamp(max(d, 0.0) / max(pad, 0.001), 0.0, 1.0);
    vec3 glow = tint * pow(1.0 - q, 2.4) * (1.0 - inside) * (0.3 + 0.5 * energy);
    if (inside <= 0.0) {
      gl_FragColor = premul(glow, 0.0);
      return;
    }
    vec2 np = vec2(local.x / (size.x + 1.0) * 2.2 + 13.0 * seed,
                   local.y / (18.0 * u_scale) - mod(0.35 * u_time, 256.0) + 7.0 * seed);
    float swirl = texture2D(u_swirl, np / ${SWIRL_PERIOD.toFixed(1)}).r;
    float cx = clamp(local.x / max(size.x, 1.0), 0.0, 1.0);
    float dome = sqrt(max(0.0, 1.0 - (2.0 * cx - 1.0) * (2.0 * cx - 1.0)));
    float streak = exp(-pow((cx - 0.32) / 0.14, 2.0));
    float rim = ramp(-3.2 * u_scale, -0.3 * u_scale, d);
    vec3 body = colour * (0.22 + 0.5 * swirl) * (0.45 + 0.55 * dome)
              + tint * streak * (0.28 + 0.25 * energy)
              + mix(colour, white, 0.55) * rim * (0.75 + 0.5 * energy);
    body = mix(body, tint, 0.15 * energy) * (1.0 + 0.35 * energy);
    float body_alpha = 0.96 * inside;
    gl_FragColor = premul(body * body_alpha + glow, body_alpha);
  } else if (kind < 2.5) {
    float t = clamp(local.y / size.y, 0.0, 1.0);
    float x = local.x / size.x;
    float mist = fbm(vec2(9.0 * x + mod(0.08 * u_time, 256.0), 3.5 * t - mod(0.12 * u_time, 256.0)));
    vec3 c = colour * (1.8 * exp(-700.0 * t * t) + 0.6 * exp(-14.0 * t) + 0.45 * exp(-4.0 * t) * (0.3 + 0.7 * mist)) * alpha;
    gl_FragColor = premul(c, 0.0);
  } else {
    float t = clamp(local.y / size.y, 0.0, 1.0);
    float c = local.x / size.x - 0.5;
    float beam = exp(-(c / 0.16) * (c / 0.16)) * exp(-4.5 * t);
    float hot = exp(-(60.0 * c * c + 90.0 * t * t));
    gl_FragColor = premul((mix(colour, white, 0.45) * beam * 0.5 + white * hot * 0.7) * alpha, 0.0);
  }
}
`;
