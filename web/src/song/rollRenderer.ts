import { FLOATS_PER_INSTANCE, InstanceStore, buildInstances, type RollFrame } from "./rollInstances";
import { linkProgram } from "./glProgram";
import { ROLL_FRAGMENT, ROLL_VERTEX } from "./rollShaders";
import { ParticleRenderer } from "./fx/particleRenderer";
import type { ParticleSystem } from "./fx/particles";

const STRIDE = FLOATS_PER_INSTANCE * 4;

// Draws the roll: all rectangles of a frame in one instanced draw call.
export class RollRenderer {
  private readonly store = new InstanceStore();
  private uploadedCapacity = -1;
  private readonly born = performance.now();

  private constructor(
    private readonly gl: WebGLRenderingContext,
    private readonly instancing: ANGLE_instanced_arrays,
    private readonly program: WebGLProgram,
    private readonly quad: WebGLBuffer,
    private readonly instances: WebGLBuffer,
    private readonly uniforms: { resolution: WebGLUniformLocation | null; time: WebGLUniformLocation | null; scale: WebGLUniformLocation | null },
    private readonly attributes: { position: number; instance: number; color: number; extra: number },
    private readonly particleRenderer: ParticleRenderer | null,
  ) {}

  // Null when this browser cannot draw the roll (no WebGL, no instancing, a shader that fails).
  static create(canvas: HTMLCanvasElement): RollRenderer | null {
    // The shaders smooth every edge themselves; multisampling would only add its cost, which on a
    // CPU renderer is a large part of the frame.
    const gl = canvas.getContext("webgl", { alpha: true, antialias: false, premultipliedAlpha: true });
    if (!gl) return null;
    const instancing = gl.getExtension("ANGLE_instanced_arrays");
    if (!instancing) return null;
    const program = linkProgram(gl, ROLL_VERTEX, ROLL_FRAGMENT);
    if (!program) return null;
    const quad = gl.createBuffer();
    const instances = gl.createBuffer();
    if (!quad || !instances) {
      gl.deleteProgram(program);
      return null;
    }
    gl.bindBuffer(gl.ARRAY_BUFFER, quad);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([0, 0, 1, 0, 0, 1, 1, 1]), gl.STATIC_DRAW);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    return new RollRenderer(
      gl,
      instancing,
      program,
      quad,
      instances,
      {
        resolution: gl.getUniformLocation(program, "u_resolution"),
        time: gl.getUniformLocation(program, "u_time"),
        scale: gl.getUniformLocation(program, "u_scale"),
      },
      {
        position: gl.getAttribLocation(program, "a_position"),
        instance: gl.getAttribLocation(program, "a_instance"),
        color: gl.getAttribLocation(program, "a_color"),
        extra: gl.getAttribLocation(program, "a_extra"),
      },
      ParticleRenderer.create(gl, instancing, quad),
    );
  }

  resize(width: number, height: number): void {
    this.gl.viewport(0, 0, width, height);
  }

  draw(frame: RollFrame, particles: ParticleSystem | null = null): void {
    const { gl, instancing, store } = this;
    buildInstances(store, frame);
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.useProgram(this.program);
    gl.uniform2f(this.uniforms.resolution, frame.width, frame.height);
    gl.uniform1f(this.uniforms.time, (performance.now() - this.born) / 1000);
    gl.uniform1f(this.uniforms.scale, frame.scale);

    gl.bindBuffer(gl.ARRAY_BUFFER, this.quad);
    gl.enableVertexAttribArray(this.attributes.position);
    gl.vertexAttribPointer(this.attributes.position, 2, gl.FLOAT, false, 0, 0);
    instancing.vertexAttribDivisorANGLE(this.attributes.position, 0);

    gl.bindBuffer(gl.ARRAY_BUFFER, this.instances);
    // The card's buffer follows the store's capacity; each frame uploads only the used part.
    if (store.capacity !== this.uploadedCapacity) {
      gl.bufferData(gl.ARRAY_BUFFER, store.data.byteLength, gl.DYNAMIC_DRAW);
      this.uploadedCapacity = store.capacity;
    }
    if (store.count > 0) {
      gl.bufferSubData(gl.ARRAY_BUFFER, 0, store.data.subarray(0, store.count * FLOATS_PER_INSTANCE));
      this.instanceAttribute(this.attributes.instance, 0);
      this.instanceAttribute(this.attributes.color, 16);
      this.instanceAttribute(this.attributes.extra, 32);
      instancing.drawArraysInstancedANGLE(gl.TRIANGLE_STRIP, 0, 4, store.count);
    }
    if (!particles || !this.particleRenderer) return;
    this.particleRenderer.draw(particles, frame.width, frame.height, (performance.now() - this.born) / 1000);
    gl.useProgram(this.program);
  }

  // Four floats of each instance, advancing once per instance.
  private instanceAttribute(location: number, byteOffset: number): void {
    this.gl.enableVertexAttribArray(location);
    this.gl.vertexAttribPointer(location, 4, this.gl.FLOAT, false, STRIDE, byteOffset);
    this.instancing.vertexAttribDivisorANGLE(location, 1);
  }

  dispose(): void {
    const { gl } = this;
    this.particleRenderer?.dispose();
    gl.deleteBuffer(this.quad);
    gl.deleteBuffer(this.instances);
    gl.deleteProgram(this.program);
  }
}
