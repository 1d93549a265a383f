// The swirl that carries the particles: a stream function on a coarse grid, whose curl is a
// velocity without divergence, so the sparks curl around instead of bunching up or thinning out.

// 3-D value noise in 0..1 from a wrapping 32-bit lattice hash, blended with smoothstep weights.
function lattice(x: number, y: number, z: number): number {
  let h = (Math.imul(x, 374761393) + Math.imul(y, 668265263) + Math.imul(z, 2246822519)) | 0;
  h = Math.imul(h ^ (h >>> 13), 1274126177);
  h ^= h >>> 16;
  return (h >>> 0) / 4294967296;
}

const smooth = (t: number) => t * t * (3 - 2 * t);

export function valueNoise3(x: number, y: number, z: number): number {
  const x0 = Math.floor(x);
  const y0 = Math.floor(y);
  const z0 = Math.floor(z);
  const sx = smooth(x - x0);
  const sy = smooth(y - y0);
  const sz = smooth(z - z0);
  const plane = (zi: number) => {
    const a = lattice(x0, y0, zi) + (lattice(x0 + 1, y0, zi) - lattice(x0, y0, zi)) * sx;
    const b = lattice(x0, y0 + 1, zi) + (lattice(x0 + 1, y0 + 1, zi) - lattice(x0, y0 + 1, zi)) * sx;
    return a + (b - a) * sy;
  };
  const near = plane(z0);
  return near + (plane(z0 + 1) - near) * sz;
}

// The grid cell, in CSS pixels.
export const FLOW_CELL = 10;

export class FlowField {
  columns = 0;
  rows = 0;
  private cell = FLOW_CELL;
  private width = 0;
  private height = 0;
  private psi = new Float32Array(0);
  // Written by `velocity`, so that the particle loop allocates nothing.
  readonly out = { x: 0, y: 0 };

  // Fills the grid for a canvas of width × height device pixels at `clock` seconds: a large slow
  // swirl and a small faster one. The grid reaches at least one cell past every edge.
  update(width: number, height: number, r: number, clock: number): void {
    const c = FLOW_CELL * r;
    const columns = Math.ceil(width / c) + 3;
    const rows = Math.ceil(height / c) + 3;
    if (columns !== this.columns || rows !== this.rows) {
      this.columns = columns;
      this.rows = rows;
      this.psi = new Float32Array(columns * rows);
    }
    this.cell = c;
    this.width = width;
    this.height = height;
    const large = 160 * r;
    const small = 34 * r;
    for (let j = 0; j < rows; j++) {
      const y = (j - 1) * c;
      for (let i = 0; i < columns; i++) {
        const x = (i - 1) * c;
        this.psi[j * columns + i] =
          (valueNoise3(x / large, y / large, 0.3 * clock) - 0.5) * 9000 * r +
          (valueNoise3(x / small + 31, y / small + 17, 0.9 * clock) - 0.5) * 1600 * r;
      }
    }
  }

  // The velocity at (x, y) for a particle of the given depth, into `out`. Nearer particles read
  // the field shifted, so layers of depth move apart; the flow dies at the side edges and above
  // the top.
  velocity(x: number, y: number, depth: number): { x: number; y: number } {
    const out = this.out;
    const { cell: c, columns, psi } = this;
    if (y > this.height || columns === 0) {
      out.x = 0;
      out.y = 0;
      return out;
    }
    const gx = x / c + 1 + 2.5 * depth;
    const gy = y / c + 1 + 1.75 * depth;
    const i = Math.max(1, Math.min(columns - 3, Math.floor(gx)));
    const j = Math.max(1, Math.min(this.rows - 3, Math.floor(gy)));
    const a = Math.max(0, Math.min(1, gx - i));
    const b = Math.max(0, Math.min(1, gy - j));
    const p00 = psi[j * columns + i];
    const p10 = psi[j * columns + i + 1];
    const p01 = psi[(j + 1) * columns + i];
    const p11 = psi[(j + 1) * columns + i + 1];
    const dPsiDx = (p10 - p00) * (1 - b) + (p11 - p01) * b;
    const dPsiDy = (p01 - p00) * (1 - a) + (p11 - p10) * a;
    const edge = Math.max(0, Math.min(1, Math.min(x, this.width - x) / (2 * c)));
    out.x = (dPsiDy / c) * edge;
    out.y = (-dPsiDx / c) * edge;
    return out;
  }
}
