// Shaders of the fluid layer (GLSL ES 1.00, so that one source serves WebGL 2 and WebGL 1). Every
// pass draws a full-screen quad; the vertex stage hands each fragment its texel and the four
// neighbours one texel away.

export const BASE_VERTEX = `
precision highp float;
attribute vec2 aPosition;
uniform vec2 texelSize;
varying vec2 vUv;
varying vec2 vL;
varying vec2 vR;
varying vec2 vT;
varying vec2 vB;

void main() {
  vUv = aPosition * 0.5 + 0.5;
  vL = vUv - vec2(texelSize.x, 0.0);
  vR = vUv + vec2(texelSize.x, 0.0);
  vT = vUv + vec2(0.0, texelSize.y);
  vB = vUv - vec2(0.0, texelSize.y);
  gl_Position = vec4(aPosition, 0.0, 1.0);
}
`;

const HEAD = `
precision highp float;
precision highp sampler2D;
varying vec2 vUv;
varying vec2 vL;
varying vec2 vR;
varying vec2 vT;
varying vec2 vB;
`;

export const COPY = `${HEAD}
uniform sampler2D uTexture;
void main() {
  gl_FragColor = texture2D(uTexture, vUv);
}
`;

export const CLEAR = `${HEAD}
uniform sampler2D uTexture;
uniform float value;
void main() {
  gl_FragColor = value * texture2D(uTexture, vUv);
}
`;

// A Gaussian blob at `point`, round on screen whatever the target's aspect; added onto the
// target by blending.
export const SPLAT = `${HEAD}
uniform float aspectRatio;
uniform vec3 color;
uniform vec2 point;
uniform float radius;
void main() {
  vec2 p = vUv - point;
  p.x *= aspectRatio;
  gl_FragColor = vec4(exp(-dot(p, p) / radius) * color, 0.0);
}
`;

// Semi-Lagrangian transport: each texel takes what the flow brings from upstream. Without linear
// filtering of half floats the texture is sampled bilinearly by hand.
export const ADVECTION = `${HEAD}
uniform sampler2D uVelocity;
uniform sampler2D uSource;
uniform vec2 texelSize;
uniform vec2 dyeTexelSize;
uniform float dt;
uniform float dissipation;

vec4 bilerp(sampler2D sam, vec2 uv, vec2 size) {
  vec2 st = uv / size - 0.5;
  vec2 base = floor(st);
  vec2 f = fract(st);
  vec4 a = texture2D(sam, (base + vec2(0.5, 0.5)) * size);
  vec4 b = texture2D(sam, (base + vec2(1.5, 0.5)) * size);
  vec4 c = texture2D(sam, (base + vec2(0.5, 1.5)) * size);
  vec4 d = texture2D(sam, (base + vec2(1.5, 1.5)) * size);
  return mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
}

void main() {
#ifdef MANUAL_FILTERING
  vec2 from = vUv - dt * bilerp(uVelocity, vUv, texelSize).xy * texelSize;
  vec4 result = bilerp(uSource, from, dyeTexelSize);
#else
  vec2 from = vUv - dt * texture2D(uVelocity, vUv).xy * texelSize;
  vec4 result = texture2D(uSource, from);
#endif
  gl_FragColor = result / (1.0 + dissipation * dt);
}
`;

// Closed walls: a neighbour outside the grid mirrors the centre's flow.
export const DIVERGENCE = `${HEAD}
uniform sampler2D uVelocity;
void main() {
  float L = texture2D(uVelocity, vL).x;
  float R = texture2D(uVelocity, vR).x;
  float T = texture2D(uVelocity, vT).y;
  float B = texture2D(uVelocity, vB).y;
  vec2 C = texture2D(uVelocity, vUv).xy;
  if (vL.x < 0.0) L = -C.x;
  if (vR.x > 1.0) R = -C.x;
  if (vT.y > 1.0) T = -C.y;
  if (vB.y < 0.0) B = -C.y;
  gl_FragColor = vec4(0.5 * (R - L + T - B), 0.0, 0.0, 1.0);
}
`;

export const CURL = `${HEAD}
uniform sampler2D uVelocity;
void main() {
  float L = texture2D(uVelocity, vL).y;
  float R = texture2D(uVelocity, vR).y;
  float T = texture2D(uVelocity, vT).x;
  float B = texture2D(uVelocity, vB).x;
  gl_FragColor = vec4(0.5 * ((R - L) - (T - B)), 0.0, 0.0, 1.0);
}
`;

// Vorticity confinement: pushes along the curl's gradient to keep small eddies alive.
export const VORTICITY = `${HEAD}
uniform sampler2D uVelocity;
uniform sampler2D uCurl;
uniform float curl;
uniform float dt;
void main() {
  float L = texture2D(uCurl, vL).x;
  float R = texture2D(uCurl, vR).x;
  float T = texture2D(uCurl, vT).x;
  float B = texture2D(uCurl, vB).x;
  float C = texture2D(uCurl, vUv).x;
  vec2 force = 0.5 * vec2(abs(T) - abs(B), abs(R) - abs(L));
  force /= length(force) + 0.0001;
  force *= curl * C;
  force.y = -force.y;
  vec2 velocity = texture2D(uVelocity, vUv).xy + force * dt;
  gl_FragColor = vec4(clamp(velocity, -1000.0, 1000.0), 0.0, 1.0);
}
`;

export const PRESSURE = `${HEAD}
uniform sampler2D uPressure;
uniform sampler2D uDivergence;
void main() {
  float L = texture2D(uPressure, vL).x;
  float R = texture2D(uPressure, vR).x;
  float T = texture2D(uPressure, vT).x;
  float B = texture2D(uPressure, vB).x;
  float divergence = texture2D(uDivergence, vUv).x;
  gl_FragColor = vec4((L + R + B + T - divergence) * 0.25, 0.0, 0.0, 1.0);
}
`;

export const GRADIENT_SUBTRACT = `${HEAD}
uniform sampler2D uPressure;
uniform sampler2D uVelocity;
void main() {
  float L = texture2D(uPressure, vL).x;
  float R = texture2D(uPressure, vR).x;
  float T = texture2D(uPressure, vT).x;
  float B = texture2D(uPressure, vB).x;
  vec2 velocity = texture2D(uVelocity, vUv).xy - vec2(R - L, T - B);
  gl_FragColor = vec4(velocity, 0.0, 1.0);
}
`;

// Keeps what is brighter than the threshold, with a soft knee below it.
export const BLOOM_PREFILTER = `${HEAD}
uniform sampler2D uTexture;
uniform vec3 curve;
uniform float threshold;
void main() {
  vec3 c = texture2D(uTexture, vUv).rgb;
  float brightness = max(c.r, max(c.g, c.b));
  float soft = clamp(brightness - curve.x, 0.0, curve.y);
  soft = curve.z * soft * soft;
  c *= max(soft, brightness - threshold) / max(brightness, 0.0001);
  gl_FragColor = vec4(c, 0.0);
}
`;

export const BLOOM_BLUR = `${HEAD}
uniform sampler2D uTexture;
void main() {
  vec4 sum = texture2D(uTexture, vL) + texture2D(uTexture, vR) + texture2D(uTexture, vT) + texture2D(uTexture, vB);
  gl_FragColor = sum * 0.25;
}
`;

export const BLOOM_FINAL = `${HEAD}
uniform sampler2D uTexture;
uniform float intensity;
void main() {
  vec4 sum = texture2D(uTexture, vL) + texture2D(uTexture, vR) + texture2D(uTexture, vT) + texture2D(uTexture, vB);
  gl_FragColor = sum * 0.25 * intensity;
}
`;

// The light-shaft mask: dark where the dye is bright. It lives in the first channel, the one
// every target format has (a one-channel target reads its missing alpha as 1).
export const SUNRAYS_MASK = `${HEAD}
uniform sampler2D uTexture;
void main() {
  vec3 c = texture2D(uTexture, vUv).rgb;
  float brightness = max(c.r, max(c.g, c.b));
  float mask = 1.0 - min(max(brightness * 20.0, 0.0), 0.8);
  gl_FragColor = vec4(mask, mask, mask, mask);
}
`;

// Marches 16 steps toward the centre, gathering the mask with a decay.
export const SUNRAYS = `${HEAD}
uniform sampler2D uTexture;
uniform float weight;
void main() {
  vec2 march = (vUv - 0.5) / 16.0 * 0.3;
  vec2 coord = vUv;
  float light = texture2D(uTexture, vUv).r;
  float decay = 1.0;
  for (int i = 0; i < 16; i++) {
    coord -= march;
    light += texture2D(uTexture, coord).r * decay * weight;
    decay *= 0.95;
  }
  gl_FragColor = vec4(light * 0.7, 0.0, 0.0, 1.0);
}
`;

// The picture: dye with relief shading, bloom and light shafts as enabled; alpha is the
// brightest channel, so empty fluid shows the roll's background.
export const DISPLAY = `${HEAD}
uniform sampler2D uTexture;
uniform sampler2D uBloom;
uniform sampler2D uSunrays;
uniform vec2 texelSize;
void main() {
  vec3 c = texture2D(uTexture, vUv).rgb;
#ifdef SHADING
  float L = length(texture2D(uTexture, vL).rgb);
  float R = length(texture2D(uTexture, vR).rgb);
  float T = length(texture2D(uTexture, vT).rgb);
  float B = length(texture2D(uTexture, vB).rgb);
  vec3 n = normalize(vec3(R - L, T - B, length(texelSize)));
  c *= clamp(dot(n, vec3(0.0, 0.0, 1.0)) + 0.7, 0.7, 1.0);
#endif
#ifdef BLOOM
  vec3 bloom = max(texture2D(uBloom, vUv).rgb, 0.0);
  c += max(1.055 * pow(bloom, vec3(0.416666667)) - 0.055, vec3(0.0));
#endif
#ifdef SUNRAYS
  c *= texture2D(uSunrays, vUv).r;
#endif
  gl_FragColor = vec4(c, max(c.r, max(c.g, c.b)));
}
`;
