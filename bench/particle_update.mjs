// Cost of one particle frame step with the system full (12,000 particles), measured in the real
// window's page under Xvfb: the page's own particle module is bundled with the page's toolchain,
// loaded into the running page, and `update` is timed frame after frame (swirl field and
// integration; refills between frames are not timed). Prints the median and 95th percentile,
// and the field's share timed on its own.
// Usage: xvfb-run -a -s "-screen 0 1600x1000x24" node bench/particle_update.mjs [path/to/vorneth]
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
process.env.VORNETH_PROGRAM = path.resolve(process.argv[2] ?? path.join(root, "build/release/app/vorneth"));
process.env.VORNETH_E2E_ARTIFACTS ??= path.join(root, "build/bench-artifacts");
const { Session, startWindowManager, stopWindowManager } = await import("../tests/e2e/harness.mjs");
const { build } = await import(pathToFileURL(path.join(root, "web/node_modules/vite/dist/node/index.js")));

const RUN_FRAMES = 5;
const FIELD_FRAMES = 50;
const WARMUP_RUNS = 40;
const RUNS = 200;
// A roll of 1280 × 640 device pixels at a ratio of 1, as in a 1280 × 800 window.
const WIDTH = 1280;
const HEIGHT = 640;

async function bundledParticles() {
  const output = await build({
    root: path.join(root, "web"),
    configFile: false,
    logLevel: "warn",
    build: {
      write: false,
      minify: true,
      lib: { entry: path.join(root, "web/src/song/fx/particles.ts"), name: "Particles", formats: ["iife"], fileName: "particles" },
    },
  });
  return (Array.isArray(output) ? output[0] : output).output[0].code;
}

// The page's clock ticks in whole milliseconds, so each sample times a run of frames between
// refills (no particle dies within one: the shortest life is 0.7 s). The first runs warm the
// script engine up and are reported apart.
const MEASURE = `
  const { ParticleSystem, PARTICLE_CAPACITY } = window.Particles;
  const system = new ParticleSystem();
  const fill = () => {
    for (let pitch = 21; system.count < PARTICLE_CAPACITY; pitch = pitch === 108 ? 21 : pitch + 1) {
      system.burst(pitch, [0.98, 0.8, 0.08], 1.6, ${WIDTH}, 1);
    }
  };
  const samples = [];
  let frame = 0;
  for (let run = 0; run < ${WARMUP_RUNS + RUNS}; run++) {
    fill();
    const count = system.count;
    const start = performance.now();
    for (let i = 0; i < ${RUN_FRAMES}; i++, frame++) system.update([], frame * 16, false, 1 / 60, ${WIDTH}, ${HEIGHT}, 1);
    const between = performance.now();
    for (let i = 0; i < ${FIELD_FRAMES}; i++) system.field.update(${WIDTH}, ${HEIGHT}, 1, (frame + i) / 60);
    const fieldMs = (performance.now() - between) / ${FIELD_FRAMES};
    samples.push({ ms: (between - start) / ${RUN_FRAMES}, fieldMs, count, left: system.count });
  }
  return samples;`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const p95 = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length * 0.95)];

const code = await bundledParticles();
startWindowManager();
const s = await Session.start("particle-update");
try {
  // The bundle declares its namespace as a variable of the script it runs in.
  await s.execute(`${code}\nwindow.Particles = Particles;`);
  const samples = await s.execute(MEASURE);
  const warm = samples.slice(WARMUP_RUNS);
  const times = warm.map((sample) => sample.ms);
  console.log(
    JSON.stringify(
      {
        particles: `${Math.min(...warm.map((sample) => sample.left))}..${Math.max(...warm.map((sample) => sample.count))}`,
        frames: warm.length * RUN_FRAMES,
        updateMsPerFrame: { median: +median(times).toFixed(3), p95: +p95(times).toFixed(3), max: +Math.max(...times).toFixed(3) },
        // The swirl field's share of each update, timed on its own.
        fieldMsPerFrame: +median(warm.map((sample) => sample.fieldMs)).toFixed(3),
        warmUpMsPerFrame: +(samples.slice(0, WARMUP_RUNS).reduce((sum, sample) => sum + sample.ms, 0) / WARMUP_RUNS).toFixed(3),
        budgetMs: 2,
      },
      null,
      2,
    ),
  );
} finally {
  await s.close();
  stopWindowManager();
}
