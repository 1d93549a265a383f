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

// One z-plane of the noise: the four lattice values around (x0, y0) blended by sx, sy.
function plane(x0: number, y0: number, z: number, sx: number, sy: number): number {
  const a00 = lattice(x0, y0, z);
  const a10 = lattice(x0 + 1, y0, z);
  const a01 = lattice(x0, y0 + 1, z);
  const a11 = lattice(x0 + 1, y0 + 1, z);
  const a = a00 + (a10 - a00) * sx;
  const b = a01 + (a11 - a01) * sx;
  return a + (b - a) * sy;
}

export function valueNoise3(x: number, y: number, z: number): number {
  const x0 = Math.floor(x);
  const y0 = Math.floor(y);
  const z0 = Math.floor(z);
  const sx = smooth(x - x0);
  const sy = smooth(y - y0);
  const near = plane(x0, y0, z0, sx, sy);
  return near + (plane(x0, y0, z0 + 1, sx, sy) - near) * smooth(z - z0);
}

// One noise term sampled at every node of a grid: N(X / scale + ox, Y / scale + oy, z) for the
// node positions X = (i − 1) c, Y = (j − 1) c. Many nodes share a lattice cell, so the lattice
// values are hashed once per frame and the two z-planes blended first; each node then only
// blends its four corners. The result equals `valueNoise3` at every node.
class NoiseSheet {
  private cellX = new Int32Array(0);
  private weightX = new Float64Array(0);
  private cellY = new Int32Array(0);
  private weightY = new Float64Array(0);
  private lattice = new Float64Array(0);

  constructor(
    private readonly scale: number,
    private readonly ox: number,
    private readonly oy: number,
  ) {}

  addTo(psi: Float32Array, columns: number, rows: number, c: number, r: number, z: number, amplitude: number): void {
    if (this.cellX.length !== columns) [this.cellX, this.weightX] = [new Int32Array(columns), new Float64Array(columns)];
    if (this.cellY.length !== rows) [this.cellY, this.weightY] = [new Int32Array(rows), new Float64Array(rows)];
    const scale = this.scale * r;
    const axis = (cells: Int32Array, weights: Float64Array, offset: number) => {
      for (let i = 0; i < cells.length; i++) {
        const g = ((i - 1) * c) / scale + offset;
        cells[i] = Math.floor(g);
        weights[i] = smooth(g - cells[i]);
      }
    };
    axis(this.cellX, this.weightX, this.ox);
    axis(this.cellY, this.weightY, this.oy);
    const x0 = this.cellX[0];
    const y0 = this.cellY[0];
    const width = this.cellX[columns - 1] - x0 + 2;
    const height = this.cellY[rows - 1] - y0 + 2;
    if (this.lattice.length < width * height) this.lattice = new Float64Array(width * height);
    const z0 = Math.floor(z);
    const sz = smooth(z - z0);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const near = lattice(x0 + x, y0 + y, z0);
        this.lattice[y * width + x] = near + (lattice(x0 + x, y0 + y, z0 + 1) - near) * sz;
      }
    }
    const l = this.lattice;
    for (let j = 0; j < rows; j++) {
      const row = (this.cellY[j] - y0) * width;
      const sy = this.weightY[j];
      for (let i = 0; i < columns; i++) {
        const o = row + this.cellX[i] - x0;
        const sx = this.weightX[i];
        const a = l[o] + (l[o + 1] - l[o]) * sx;
        const b = l[o + width] + (l[o + width + 1] - l[o + width]) * sx;
        psi[j * columns + i] += (a + (b - a) * sy - 0.5) * amplitude;
      }
    }
  }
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
  private readonly large = new NoiseSheet(160, 0, 0);
  private readonly small = new NoiseSheet(34, 31, 17);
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
    this.psi.fill(0);
    this.large.addTo(this.psi, columns, rows, c, r, 0.3 * clock, 9000 * r);
    this.small.addTo(this.psi, columns, rows, c, r, 0.9 * clock, 1600 * r);
  }

  // The stream function at the node in column i, row j.
  psiAt(i: number, j: number): number {
    return this.psi[j * this.columns + i];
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
