// Coloured smoke behind the roll: the stable-fluids method on the graphics card (semi-Lagrangian
// advection, vorticity confinement, Jacobi pressure projection) with relief shading, bloom and
// light shafts. Every pass draws a full-screen quad into half-float targets on a context of its
// own. Positions given to `splat` are texture coordinates 0..1, y = 0 at the now line. The grids,
// the passes and the drawing buffer's size follow what the frame budget allows (fluidBudget.ts).
import { FluidBudget, type FluidQuality } from "./fluidBudget";
import { reportCaught } from "../../errors";
import * as shaders from "./fluidShaders";

// The grids, the pressure iterations and whether bloom and light shafts run at all come from the
// budget's level (FLUID_QUALITIES, the first one the full look).
export const FLUID_CONFIG = {
  DENSITY_DISSIPATION: 3.2,
  VELOCITY_DISSIPATION: 0.8,
  PRESSURE: 0.2,
  CURL: 20,
  SPLAT_RADIUS: 0.06,
  SHADING: true,
  BLOOM: true,
  BLOOM_ITERATIONS: 8,
  BLOOM_RESOLUTION: 256,
  BLOOM_INTENSITY: 0.5,
  BLOOM_THRESHOLD: 0.35,
  BLOOM_SOFT_KNEE: 0.7,
  SUNRAYS: true,
  SUNRAYS_RESOLUTION: 196,
  SUNRAYS_WEIGHT: 0.7,
} as const;

type GL = WebGLRenderingContext | WebGL2RenderingContext;
type Uniforms = Record<string, WebGLUniformLocation | null>;

interface Format {
  internal: number;
  format: number;
}

interface Target {
  texture: WebGLTexture;
  fbo: WebGLFramebuffer;
  width: number;
  height: number;
  texel: [number, number];
}

// Read from one, write the other, swap.
interface Pair {
  read: Target;
  write: Target;
}

const swap = (pair: Pair) => ([pair.read, pair.write] = [pair.write, pair.read]);

interface Splat {
  x: number;
  y: number;
  colour: readonly [number, number, number];
  dx: number;
  dy: number;
  radius: number;
}

// Splats waiting for the next step; a backlog beyond this is dropped (a step was skipped).
const MAX_PENDING_SPLATS = 512;

// The 31-multiplier string hash; a display variant is cached under the sum of its keywords'.
export function keywordHash(text: string): number {
  let hash = 0;
  for (let i = 0; i < text.length; i++) hash = (Math.imul(hash, 31) + text.charCodeAt(i)) | 0;
  return hash;
}

// For a resolution n: round(n) cells on the drawing buffer's short side, round(n × aspect) on the long one.
export function gridSize(n: number, width: number, height: number): { width: number; height: number } {
  const aspect = width > height ? width / height : height / width;
  const short = Math.round(n);
  const long = Math.round(n * aspect);
  return width > height ? { width: long, height: short } : { width: short, height: long };
}

const CONTEXT_OPTIONS: WebGLContextAttributes = {
  alpha: true,
  depth: false,
  stencil: false,
  antialias: false,
  preserveDrawingBuffer: false,
};

interface Device {
  gl: GL;
  halfFloat: number;
  linear: boolean;
  rgba: Format;
  rg: Format;
  r: Format;
}

function renderable(gl: GL, format: Format, type: number): boolean {
  const texture = gl.createTexture();
  const fbo = gl.createFramebuffer();
  if (!texture || !fbo) throw new Error("WebGL context lost");
  gl.bindTexture(gl.TEXTURE_2D, texture);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
  gl.texImage2D(gl.TEXTURE_2D, 0, format.internal, 4, 4, 0, format.format, type, null);
  gl.bindFramebuffer(gl.FRAMEBUFFER, fbo);
  gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, texture, 0);
  const complete = gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE;
  gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  gl.deleteFramebuffer(fbo);
  gl.deleteTexture(texture);
  return complete;
}

function firstRenderable(gl: GL, candidates: Format[], type: number): Format {
  const found = candidates.find((format) => renderable(gl, format, type));
  if (!found) throw new Error("no renderable float texture format");
  return found;
}

// WebGL 2 with float targets, else WebGL 1 with half floats (or bytes).
function openDevice(canvas: HTMLCanvasElement): Device {
  const gl2 = canvas.getContext("webgl2", CONTEXT_OPTIONS);
  const gl: GL | null = gl2 ?? canvas.getContext("webgl", CONTEXT_OPTIONS);
  if (!gl) throw new Error("WebGL not supported");
  gl.clearColor(0, 0, 0, 1);
  if (gl2) {
    gl2.getExtension("EXT_color_buffer_float");
    const linear = !!gl2.getExtension("OES_texture_float_linear");
    const type = gl2.HALF_FLOAT;
    const rgba = { internal: gl2.RGBA16F, format: gl2.RGBA };
    const rg = { internal: gl2.RG16F, format: gl2.RG };
    const r = { internal: gl2.R16F, format: gl2.RED };
    return {
      gl,
      halfFloat: type,
      linear,
      rgba: firstRenderable(gl, [rgba], type),
      rg: firstRenderable(gl, [rg, rgba], type),
      r: firstRenderable(gl, [r, rg, rgba], type),
    };
  }
  const half = gl.getExtension("OES_texture_half_float");
  const type = half ? half.HALF_FLOAT_OES : gl.UNSIGNED_BYTE;
  const linear = !!gl.getExtension("OES_texture_half_float_linear");
  const rgba = firstRenderable(gl, [{ internal: gl.RGBA, format: gl.RGBA }], type);
  return { gl, halfFloat: type, linear, rgba, rg: rgba, r: rgba };
}

function compileShader(gl: GL, type: number, source: string): WebGLShader {
  const shader = gl.createShader(type);
  if (!shader) throw new Error("WebGL context lost");
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) reportCaught("fluid shader:", gl.getShaderInfoLog(shader));
  return shader;
}

function uniformsOf(gl: GL, program: WebGLProgram): Uniforms {
  const uniforms: Uniforms = {};
  const count = gl.getProgramParameter(program, gl.ACTIVE_UNIFORMS) as number;
  for (let i = 0; i < count; i++) {
    const name = gl.getActiveUniform(program, i)?.name;
    if (name) uniforms[name] = gl.getUniformLocation(program, name);
  }
  return uniforms;
}

function linkProgram(gl: GL, vertex: WebGLShader, fragment: WebGLShader, noProgram: string, linkError: string): WebGLProgram {
  const program = gl.createProgram();
  if (!program) throw new Error(noProgram);
  gl.attachShader(program, vertex);
  gl.attachShader(program, fragment);
  gl.bindAttribLocation(program, 0, "aPosition");
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) reportCaught(linkError, gl.getProgramInfoLog(program));
  return program;
}

class Program {
  readonly program: WebGLProgram;
  readonly uniforms: Uniforms;

  constructor(
    private readonly gl: GL,
    vertex: WebGLShader,
    fragmentSource: string,
  ) {
    const fragment = compileShader(gl, gl.FRAGMENT_SHADER, fragmentSource);
    this.program = linkProgram(gl, vertex, fragment, "Failed to create program - WebGL context may be lost", "Program link error:");
    gl.deleteShader(fragment);
    this.uniforms = uniformsOf(gl, this.program);
  }

  bind(): Uniforms {
    this.gl.useProgram(this.program);
    return this.uniforms;
  }
}

// A fragment source compiled once per set of keywords, each prepended as a define.
class Material {
  private readonly variants = new Map<number, WebGLProgram>();
  private active: WebGLProgram | null = null;
  private uniforms: Uniforms = {};

  constructor(
    private readonly gl: GL,
    private readonly vertex: WebGLShader,
    private readonly source: string,
  ) {}

  setKeywords(keywords: readonly string[]): void {
    const { gl } = this;
    const hash = keywords.reduce((sum, keyword) => (sum + keywordHash(keyword)) | 0, 0);
    let program = this.variants.get(hash);
    if (program === undefined) {
      const fragment = gl.createShader(gl.FRAGMENT_SHADER);
      if (!fragment) throw new Error("Failed to create shader in Material - WebGL context may be lost");
      gl.shaderSource(fragment, keywords.map((keyword) => `#define ${keyword}\n`).join("") + this.source);
      gl.compileShader(fragment);
      if (!gl.getShaderParameter(fragment, gl.COMPILE_STATUS)) reportCaught("Material shader compilation error:", gl.getShaderInfoLog(fragment));
      program = linkProgram(gl, this.vertex, fragment, "Failed to create program in Material - WebGL context may be lost", "Material program link error:");
      gl.deleteShader(fragment);
      this.variants.set(hash, program);
    }
    if (program === this.active) return;
    this.active = program;
    this.uniforms = uniformsOf(gl, program);
  }

  bind(): Uniforms {
    this.gl.useProgram(this.active);
    return this.uniforms;
  }

  destroy(): void {
    for (const program of this.variants.values()) this.gl.deleteProgram(program);
    this.variants.clear();
  }
}

export interface FluidOptions {
  // Errors of the simulation's own frame loop; the loop has stopped when this is called.
  onError?: (error: unknown) => void;
  // Shared with the roll's particles; one of its own by default.
  budget?: FluidBudget;
}

export class FluidSimulation {
  private readonly gl: GL;
  private readonly device: Device;
  private readonly shading: boolean;
  private readonly budget: FluidBudget;
  private bloomOn = false;
  private sunraysOn = false;
  private readonly vertex: WebGLShader;
  private readonly quad: WebGLBuffer;
  private readonly indices: WebGLBuffer;
  private readonly programs: Program[] = [];
  private readonly copyProgram: Program;
  private readonly clearProgram: Program;
  private readonly splatProgram: Program;
  private readonly advection: Program;
  private readonly divergenceProgram: Program;
  private readonly curlProgram: Program;
  private readonly vorticity: Program;
  private readonly pressureProgram: Program;
  private readonly gradientSubtract: Program;
  private readonly bloomPrefilter: Program;
  private readonly bloomBlur: Program;
  private readonly bloomFinal: Program;
  private readonly sunraysMask: Program;
  private readonly sunraysProgram: Program;
  private readonly display: Material;
  private targets: Target[] = [];
  private dye!: Pair;
  private velocity!: Pair;
  private divergence!: Target;
  private curl!: Target;
  private pressure!: Pair;
  private bloom!: Target;
  private bloomLevels: Target[] = [];
  private mask!: Target;
  private sunrays!: Target;
  private size = { width: 0, height: 0 };
  private css = { width: 0, height: 0 };
  private frame = 0;
  private last = 0;
  private lastStep = 0;
  private frameCount = 0;
  private isRunning = false;
  private pending: Splat[] = [];

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private readonly options: FluidOptions = {},
  ) {
    this.device = openDevice(canvas);
    const gl = (this.gl = this.device.gl);
    // Without linear filtering of half floats the glow passes would only add blockiness.
    this.shading = FLUID_CONFIG.SHADING && this.device.linear;
    this.budget = options.budget ?? new FluidBudget();
    this.vertex = compileShader(gl, gl.VERTEX_SHADER, shaders.BASE_VERTEX);
    const program = (source: string) => {
      const built = new Program(gl, this.vertex, source);
      this.programs.push(built);
      return built;
    };
    this.copyProgram = program(shaders.COPY);
    this.clearProgram = program(shaders.CLEAR);
    this.splatProgram = program(shaders.SPLAT);
    this.advection = program((this.device.linear ? "" : "#define MANUAL_FILTERING\n") + shaders.ADVECTION);
    this.divergenceProgram = program(shaders.DIVERGENCE);
    this.curlProgram = program(shaders.CURL);
    this.vorticity = program(shaders.VORTICITY);
    this.pressureProgram = program(shaders.PRESSURE);
    this.gradientSubtract = program(shaders.GRADIENT_SUBTRACT);
    this.bloomPrefilter = program(shaders.BLOOM_PREFILTER);
    this.bloomBlur = program(shaders.BLOOM_BLUR);
    this.bloomFinal = program(shaders.BLOOM_FINAL);
    this.sunraysMask = program(shaders.SUNRAYS_MASK);
    this.sunraysProgram = program(shaders.SUNRAYS);
    this.display = new Material(gl, this.vertex, shaders.DISPLAY);
    this.choosePasses();

    const quad = gl.createBuffer();
    const indices = gl.createBuffer();
    if (!quad || !indices) throw new Error("WebGL context lost");
    this.quad = quad;
    this.indices = indices;
    gl.bindBuffer(gl.ARRAY_BUFFER, quad);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, -1, 1, 1, 1, 1, -1]), gl.STATIC_DRAW);
    gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, indices);
    gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, new Uint16Array([0, 1, 2, 0, 2, 3]), gl.STATIC_DRAW);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    gl.enableVertexAttribArray(0);
    this.initFramebuffers();
  }

  get running(): boolean {
    return this.isRunning;
  }

  get quality(): FluidQuality {
    return this.budget.quality;
  }

  // Sizes the drawing buffer for a layer of this many CSS pixels, as the current level says.
  fitCanvas(cssWidth: number, cssHeight: number): void {
    this.css = { width: cssWidth, height: cssHeight };
    const { pixelScale } = this.budget.quality;
    this.canvas.width = Math.max(1, Math.round(cssWidth * pixelScale));
    this.canvas.height = Math.max(1, Math.round(cssHeight * pixelScale));
    if (this.canvas.width !== this.size.width || this.canvas.height !== this.size.height) this.initFramebuffers();
  }

  start(): void {
    if (this.isRunning) return;
    this.isRunning = true;
    this.last = this.lastStep = performance.now();
    this.frameCount = 0;
    this.frame = requestAnimationFrame(this.loop);
  }

  stop(): void {
    this.isRunning = false;
    this.pending = [];
    cancelAnimationFrame(this.frame);
  }

  // Leaves the canvas transparent, so that the roll's background shows.
  clearCanvas(): void {
    const { gl } = this;
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.viewport(0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight);
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT);
  }

  private readonly loop = (t: number) => {
    if (!this.isRunning) return;
    this.frame = requestAnimationFrame(this.loop);
    try {
      const interval = t - this.last;
      this.last = t;
      if (this.budget.frame(interval)) this.applyQuality();
      const { frameStride } = this.budget.quality;
      if (this.frameCount++ % frameStride !== 0) return;
      // One step covers the frames skipped since the last, up to a 60th of a second each.
      const dt = Math.max(0, Math.min((t - this.lastStep) / 1000, frameStride / 60));
      this.lastStep = t;
      if (this.canvas.width !== this.size.width || this.canvas.height !== this.size.height) this.initFramebuffers();
      this.applySplats();
      this.step(dt);
      this.render();
    } catch (error) {
      this.stop();
      if (!this.options.onError) throw error;
      this.options.onError(error);
    }
  };

  // The display variant and the glow passes of the current level.
  private choosePasses(): void {
    const quality = this.budget.quality;
    this.bloomOn = FLUID_CONFIG.BLOOM && this.device.linear && quality.bloom;
    this.sunraysOn = FLUID_CONFIG.SUNRAYS && quality.sunrays;
    const keywords = [this.shading && "SHADING", this.bloomOn && "BLOOM", this.sunraysOn && "SUNRAYS"].filter((k): k is string => !!k);
    this.display.setKeywords(keywords);
  }

  private applyQuality(): void {
    this.choosePasses();
    this.size = { width: 0, height: 0 };  // the grids change even where the buffer keeps its size
    this.fitCanvas(this.css.width || this.canvas.width, this.css.height || this.canvas.height);
  }

  // Sizes every target for the canvas: dye and velocity keep their contents, stretched; the
  // others start empty.
  initFramebuffers(): void {
    const { gl, device } = this;
    const quality = this.budget.quality;
    this.size = { width: this.canvas.width, height: this.canvas.height };
    const sim = this.grid(quality.simResolution);
    const dye = this.grid(quality.dyeResolution);
    const filter = device.linear ? gl.LINEAR : gl.NEAREST;
    gl.disable(gl.BLEND);
    this.dye = this.resizedPair(this.dye, dye, device.rgba, filter);
    this.velocity = this.resizedPair(this.velocity, sim, device.rg, filter);
    this.replace([this.divergence, this.curl, this.pressure?.read, this.pressure?.write, this.bloom, ...this.bloomLevels, this.mask, this.sunrays]);
    this.divergence = this.createTarget(sim, device.r, gl.NEAREST);
    this.curl = this.createTarget(sim, device.r, gl.NEAREST);
    this.pressure = { read: this.createTarget(sim, device.r, gl.NEAREST), write: this.createTarget(sim, device.r, gl.NEAREST) };
    const bloom = this.grid(FLUID_CONFIG.BLOOM_RESOLUTION);
    this.bloom = this.createTarget(bloom, device.rgba, filter);
    this.bloomLevels = [];
    for (let level = 0; level < FLUID_CONFIG.BLOOM_ITERATIONS; level++) {
      const size = { width: bloom.width >> (level + 1), height: bloom.height >> (level + 1) };
      if (size.width < 2 || size.height < 2) break;
      this.bloomLevels.push(this.createTarget(size, device.rgba, filter));
    }
    const rays = this.grid(FLUID_CONFIG.SUNRAYS_RESOLUTION);
    this.mask = this.createTarget(rays, device.r, filter);
    this.sunrays = this.createTarget(rays, device.r, filter);
  }

  private grid(resolution: number) {
    return gridSize(resolution, this.gl.drawingBufferWidth, this.gl.drawingBufferHeight);
  }

  private createTarget(size: { width: number; height: number }, format: Format, filter: number): Target {
    const { gl } = this;
    gl.activeTexture(gl.TEXTURE0);
    const texture = gl.createTexture();
    const fbo = gl.createFramebuffer();
    if (!texture || !fbo) throw new Error("WebGL context lost");
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, filter);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, filter);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.texImage2D(gl.TEXTURE_2D, 0, format.internal, size.width, size.height, 0, format.format, this.device.halfFloat, null);
    gl.bindFramebuffer(gl.FRAMEBUFFER, fbo);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, texture, 0);
    gl.viewport(0, 0, size.width, size.height);
    gl.clearColor(0, 0, 0, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
    const target = { texture, fbo, width: size.width, height: size.height, texel: [1 / size.width, 1 / size.height] as [number, number] };
    this.targets.push(target);
    return target;
  }

  private resizedPair(pair: Pair | undefined, size: { width: number; height: number }, format: Format, filter: number): Pair {
    if (!pair) return { read: this.createTarget(size, format, filter), write: this.createTarget(size, format, filter) };
    if (pair.read.width === size.width && pair.read.height === size.height) return pair;
    const read = this.createTarget(size, format, filter);
    this.copy(pair.read, read);
    this.replace([pair.read, pair.write]);
    return { read, write: this.createTarget(size, format, filter) };
  }

  private replace(old: (Target | undefined)[]): void {
    for (const target of old) {
      if (!target) continue;
      this.gl.deleteTexture(target.texture);
      this.gl.deleteFramebuffer(target.fbo);
      this.targets = this.targets.filter((t) => t !== target);
    }
  }

  private attach(target: Target, unit: number): number {
    const { gl } = this;
    gl.activeTexture(gl.TEXTURE0 + unit);
    gl.bindTexture(gl.TEXTURE_2D, target.texture);
    return unit;
  }

  // Draws the bound program into the target, or onto the canvas for null.
  blit(target: Target | null, clear = false): void {
    const { gl } = this;
    if (target) {
      gl.viewport(0, 0, target.width, target.height);
      gl.bindFramebuffer(gl.FRAMEBUFFER, target.fbo);
    } else {
      gl.viewport(0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight);
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    }
    if (clear) {
      gl.clearColor(0, 0, 0, target ? 1 : 0);
      gl.clear(gl.COLOR_BUFFER_BIT);
    }
    gl.drawElements(gl.TRIANGLES, 6, gl.UNSIGNED_SHORT, 0);
  }

  copy(source: Target, target: Target): void {
    const u = this.copyProgram.bind();
    this.gl.uniform1i(u.uTexture, this.attach(source, 0));
    this.blit(target);
  }

  // Queues a blob for the next step. Splats are drawn in two batches, all velocities then all
  // dyes: a CPU renderer finishes its drawing whenever the target changes, and a dense chord
  // sounding one splat per note made two target changes each.
  splat(x: number, y: number, colour: readonly [number, number, number], dx: number, dy: number, radius: number): void {
    if (this.pending.length >= MAX_PENDING_SPLATS) return;
    this.pending.push({ x, y, colour, dx, dy, radius });
  }

  // Adds the queued blobs onto the velocity and the dye where they weigh anything: beyond four
  // times the square root of its radius a blob's weight is below e^-16, so only that box is drawn.
  private applySplats(): void {
    const { gl, canvas } = this;
    if (this.pending.length === 0) return;
    const aspect = canvas.width / canvas.height;
    const u = this.splatProgram.bind();
    gl.uniform1f(u.aspectRatio, aspect);
    gl.blendFunc(gl.ONE, gl.ONE);
    gl.enable(gl.BLEND);
    gl.enable(gl.SCISSOR_TEST);
    const addAll = (target: Target, colourOf: (splat: Splat) => readonly [number, number, number]) => {
      gl.viewport(0, 0, target.width, target.height);
      gl.bindFramebuffer(gl.FRAMEBUFFER, target.fbo);
      for (const splat of this.pending) {
        const spread = (splat.radius / 100) * Math.max(aspect, 1);
        const reach = 4 * Math.sqrt(spread);
        const left = Math.max(0, Math.floor((splat.x - reach / aspect) * target.width));
        const bottom = Math.max(0, Math.floor((splat.y - reach) * target.height));
        const right = Math.min(target.width, Math.ceil((splat.x + reach / aspect) * target.width));
        const top = Math.min(target.height, Math.ceil((splat.y + reach) * target.height));
        if (right <= left || top <= bottom) continue;
        const [r, g, b] = colourOf(splat);
        gl.uniform2f(u.point, splat.x, splat.y);
        gl.uniform1f(u.radius, spread);
        gl.uniform3f(u.color, r, g, b);
        gl.scissor(left, bottom, right - left, top - bottom);
        gl.drawElements(gl.TRIANGLES, 6, gl.UNSIGNED_SHORT, 0);
      }
    };
    addAll(this.velocity.read, (splat) => [splat.dx, splat.dy, 0]);
    addAll(this.dye.read, (splat) => splat.colour);
    gl.disable(gl.SCISSOR_TEST);
    gl.disable(gl.BLEND);
    this.pending = [];
  }

  // Velocities are in velocity-grid cells per second.
  step(dt: number): void {
    const { gl, velocity, pressure } = this;
    const texel = velocity.read.texel;
    gl.disable(gl.BLEND);

    let u = this.curlProgram.bind();
    gl.uniform2f(u.texelSize, texel[0], texel[1]);
    gl.uniform1i(u.uVelocity, this.attach(velocity.read, 0));
    this.blit(this.curl);

    u = this.vorticity.bind();
    gl.uniform2f(u.texelSize, texel[0], texel[1]);
    gl.uniform1i(u.uVelocity, this.attach(velocity.read, 0));
    gl.uniform1i(u.uCurl, this.attach(this.curl, 1));
    gl.uniform1f(u.curl, FLUID_CONFIG.CURL);
    gl.uniform1f(u.dt, dt);
    this.blit(velocity.write);
    swap(velocity);

    u = this.divergenceProgram.bind();
    gl.uniform2f(u.texelSize, texel[0], texel[1]);
    gl.uniform1i(u.uVelocity, this.attach(velocity.read, 0));
    this.blit(this.divergence);

    u = this.clearProgram.bind();
    gl.uniform1i(u.uTexture, this.attach(pressure.read, 0));
    gl.uniform1f(u.value, FLUID_CONFIG.PRESSURE);
    this.blit(pressure.write);
    swap(pressure);

    u = this.pressureProgram.bind();
    gl.uniform2f(u.texelSize, texel[0], texel[1]);
    gl.uniform1i(u.uDivergence, this.attach(this.divergence, 0));
    for (let i = 0; i < this.budget.quality.pressureIterations; i++) {
      gl.uniform1i(u.uPressure, this.attach(pressure.read, 1));
      this.blit(pressure.write);
      swap(pressure);
    }

    u = this.gradientSubtract.bind();
    gl.uniform2f(u.texelSize, texel[0], texel[1]);
    gl.uniform1i(u.uPressure, this.attach(pressure.read, 0));
    gl.uniform1i(u.uVelocity, this.attach(velocity.read, 1));
    this.blit(velocity.write);
    swap(velocity);

    u = this.advection.bind();
    gl.uniform2f(u.texelSize, texel[0], texel[1]);
    gl.uniform2f(u.dyeTexelSize, texel[0], texel[1]);
    gl.uniform1i(u.uVelocity, this.attach(velocity.read, 0));
    gl.uniform1i(u.uSource, 0);
    gl.uniform1f(u.dt, dt);
    gl.uniform1f(u.dissipation, FLUID_CONFIG.VELOCITY_DISSIPATION);
    this.blit(velocity.write);
    swap(velocity);

    const dyeTexel = this.dye.read.texel;
    gl.uniform2f(u.dyeTexelSize, dyeTexel[0], dyeTexel[1]);
    gl.uniform1i(u.uVelocity, this.attach(velocity.read, 0));
    gl.uniform1i(u.uSource, this.attach(this.dye.read, 1));
    gl.uniform1f(u.dissipation, FLUID_CONFIG.DENSITY_DISSIPATION);
    this.blit(this.dye.write);
    swap(this.dye);
  }

  render(): void {
    const { gl } = this;
    if (this.bloomOn) this.applyBloom(this.dye.read, this.bloom);
    if (this.sunraysOn) this.applySunrays(this.dye.read, this.mask, this.sunrays);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    gl.enable(gl.BLEND);
    const u = this.display.bind();
    gl.uniform2f(u.texelSize, 1 / gl.drawingBufferWidth, 1 / gl.drawingBufferHeight);
    gl.uniform1i(u.uTexture, this.attach(this.dye.read, 0));
    if (this.bloomOn) gl.uniform1i(u.uBloom, this.attach(this.bloom, 1));
    if (this.sunraysOn) gl.uniform1i(u.uSunrays, this.attach(this.sunrays, 2));
    this.blit(null, true);
  }

  applyBloom(source: Target, destination: Target): void {
    const { gl } = this;
    const levels = this.bloomLevels;
    if (levels.length < 2) return;
    gl.disable(gl.BLEND);
    const threshold = FLUID_CONFIG.BLOOM_THRESHOLD;
    const knee = threshold * FLUID_CONFIG.BLOOM_SOFT_KNEE + 0.0001;
    let u = this.bloomPrefilter.bind();
    gl.uniform3f(u.curve, threshold - knee, knee * 2, 0.25 / knee);
    gl.uniform1f(u.threshold, threshold);
    gl.uniform1i(u.uTexture, this.attach(source, 0));
    this.blit(destination);

    u = this.bloomBlur.bind();
    let last = destination;
    const blurInto = (target: Target) => {
      gl.uniform2f(u.texelSize, last.texel[0], last.texel[1]);
      gl.uniform1i(u.uTexture, this.attach(last, 0));
      this.blit(target);
      last = target;
    };
    for (const level of levels) blurInto(level);
    gl.blendFunc(gl.ONE, gl.ONE);
    gl.enable(gl.BLEND);
    for (let i = levels.length - 2; i >= 0; i--) blurInto(levels[i]);
    gl.disable(gl.BLEND);

    u = this.bloomFinal.bind();
    gl.uniform2f(u.texelSize, last.texel[0], last.texel[1]);
    gl.uniform1i(u.uTexture, this.attach(last, 0));
    gl.uniform1f(u.intensity, FLUID_CONFIG.BLOOM_INTENSITY);
    this.blit(destination);
  }

  applySunrays(source: Target, mask: Target, destination: Target): void {
    const { gl } = this;
    gl.disable(gl.BLEND);
    let u = this.sunraysMask.bind();
    gl.uniform1i(u.uTexture, this.attach(source, 0));
    this.blit(mask);
    u = this.sunraysProgram.bind();
    gl.uniform1f(u.weight, FLUID_CONFIG.SUNRAYS_WEIGHT);
    gl.uniform1i(u.uTexture, this.attach(mask, 0));
    this.blit(destination);
  }

  // Stops and frees everything the simulation made on its context.
  destroy(): void {
    const { gl } = this;
    this.stop();
    this.replace([...this.targets]);
    for (const program of this.programs) gl.deleteProgram(program.program);
    this.display.destroy();
    gl.deleteShader(this.vertex);
    gl.deleteBuffer(this.quad);
    gl.deleteBuffer(this.indices);
  }
}
