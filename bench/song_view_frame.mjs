// Per-frame cost of the song view while a 5,000-note song plays, in the real window under Xvfb:
// the page's JavaScript work per animation frame (every frame callback of the frame summed: the
// store's clock update, the roll's instance build and draw call, the keyboard and the seek bar)
// and the interval between frames, against the idle page's interval before the song opens and
// against the interval of the same page repainting one small bar every frame (what this window
// can do at best when anything changes). Prints the medians and 95th percentiles, and how long
// the first opening of the song took from the press on its card to the roll's first draw of its
// notes (the page's first song view: its chunk, the renderers and the notes all start cold).
// The fluid effect (smoke layer and particles) runs as the page's switch says, on by default;
// --fluid=off turns it off through the More menu first.
// Usage: xvfb-run -a -s "-screen 0 1600x1000x24" node bench/song_view_frame.mjs [path/to/vorneth] [--fluid=off]
import { execFileSync } from "node:child_process";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const args = process.argv.slice(2);
const fluid = args.includes("--fluid=off") ? "Off" : "On";
const programArg = args.find((arg) => !arg.startsWith("--"));
process.env.VORNETH_PROGRAM = path.resolve(programArg ?? path.join(root, "build/release/app/vorneth"));
process.env.VORNETH_E2E_ARTIFACTS ??= path.join(root, "build/bench-artifacts");
const { Session, pacedAudioOutput, startWindowManager, stopWindowManager, waitFor } = await import("../tests/e2e/harness.mjs");

const NOTES = 5000;
const SAMPLE_MS = 10000;

// Chords of one to three notes every 60 ms in both hands, as dense as a fast piece.
function denseSong() {
  const notes = [];
  for (let i = 0; notes.length < NOTES; i++) {
    const time = 2000 + i * 60;
    const left = i % 2 === 0;
    const base = left ? 36 + (i % 19) : 60 + (i % 24);
    for (let k = 0; k < 1 + (i % 3) && notes.length < NOTES; k++) {
      notes.push({ time, duration: 120 + (i % 5) * 90, note: base + 4 * k, left, velocity: 70 });
    }
  }
  notes.sort((a, b) => a.time - b.time || a.note - b.note);
  return { notes, pedals: [], offsetMs: 0 };
}

// Wraps the page's animation-frame callbacks to sum their work per frame and keep frame stamps.
const INSTRUMENT = `
  window.__frames = new Map();
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => raf((t) => {
    const start = performance.now();
    callback(t);
    window.__frames.set(t, (window.__frames.get(t) ?? 0) + performance.now() - start);
  });
  window.__idle = [];
  const tick = (t) => { window.__idle.push(t); if (window.__idle.length < 120) raf(tick); };
  raf(tick);`;

// The floor of this window's frame interval when anything at all repaints every frame: a 2-pixel
// bar on the library page whose width changes each frame.
const REPAINT_FLOOR = `
  window.__repaint = [];
  const bar = document.createElement("div");
  bar.style.cssText = "position:fixed;left:0;top:0;height:2px;width:0;background:red";
  document.body.appendChild(bar);
  const step = (t) => {
    window.__repaint.push(t);
    bar.style.width = (window.__repaint.length % 100) + "px";
    if (window.__repaint.length < 120) requestAnimationFrame(step);
    else bar.remove();
  };
  requestAnimationFrame(step);`;

// Stamps the press on a card and the roll's first instanced draw with more than the empty roll's
// instances (its octave lines, the haze and a hovered lane).
const OPEN_PROBE = `
  window.__open = { pressed: null, shown: null };
  addEventListener("pointerdown", () => { window.__open.pressed ??= performance.now(); }, { capture: true });
  const getExtension = WebGLRenderingContext.prototype.getExtension;
  WebGLRenderingContext.prototype.getExtension = function (name) {
    const extension = getExtension.call(this, name);
    if (name !== "ANGLE_instanced_arrays" || !extension || extension.__probed) return extension;
    const draw = extension.drawArraysInstancedANGLE.bind(extension);
    extension.drawArraysInstancedANGLE = (mode, first, count, instances) => {
      const open = window.__open;
      if (instances > 10 && open.pressed !== null && open.shown === null) open.shown = performance.now();
      draw(mode, first, count, instances);
    };
    extension.__probed = true;
    return extension;
  };`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const p95 = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length * 0.95)];
const intervals = (stamps) => stamps.slice(1).map((t, i) => t - stamps[i]);

pacedAudioOutput();
startWindowManager();
const s = await Session.start("song-view-frame");
try {
  const json = JSON.stringify(denseSong());
  execFileSync("sqlite3", [path.join(s.dataDir, "vorneth.sqlite")], {
    input: `INSERT INTO songs (id, title, source_kind, source, audio_path, duration_ms, status, error, created_at)
       VALUES ('bench-5000', 'Five thousand notes', 'midi', 'bench.mid', NULL, 200000, 'ready', NULL, '2030-01-01T00:00:00+00:00');
     INSERT INTO song_notes (song_id, notes) VALUES ('bench-5000', '${json}');`,
  });
  await s.emit("db:invalidated", { domains: ["songs"] });
  await s.execute(INSTRUMENT);
  await waitFor("the idle frames", () => s.execute("return window.__idle.length >= 120"), 120000, 1000);
  const idle = median(intervals(await s.execute("return window.__idle")));
  await s.execute(REPAINT_FLOOR);
  await waitFor("the repainting frames", () => s.execute("return window.__repaint.length >= 120"), 120000, 1000);
  const repaint = median(intervals(await s.execute("return window.__repaint")));

  await waitFor("the song's card", () => s.execute(`return !!document.querySelector('[data-song-card="bench-5000"] button')`));
  await s.execute(OPEN_PROBE);
  await s.click(`[data-song-card="bench-5000"] button`);
  await waitFor("the roll drawn", () => s.execute("return window.__open.shown !== null"), 20000, 50);
  const open = await s.execute("return window.__open");
  await waitFor("the song loaded", async () => (await s.invoke("player_state")).value.songId === "bench-5000", 20000);
  await s.click("[data-header-button=more]");
  await waitFor("the More menu", () => s.execute(`return !!document.querySelector('[data-menu-row="Fluid effect"]')`));
  if (!(await s.execute(`return document.querySelector('[data-menu-row="Fluid effect"]').textContent.endsWith(arguments[0])`, fluid))) {
    await s.click("[data-menu-row='Fluid effect']");
  }
  await s.click("[data-header-button=more]");
  await s.invoke("player_set_wait", { hand: "left", on: false });
  await s.invoke("player_set_wait", { hand: "right", on: false });
  await s.invoke("player_toggle");
  await waitFor("playing", async () => (await s.invoke("player_state")).value.playing);
  await sleep(1000);
  await s.execute("window.__frames.clear()");
  await sleep(SAMPLE_MS);
  const frames = await s.execute("return [...window.__frames.entries()]");
  const state = (await s.invoke("player_state")).value;
  await s.screenshot("playing");

  const work = frames.map(([, ms]) => ms);
  const playing = intervals(frames.map(([t]) => t));
  const report = {
    notes: NOTES,
    fluid,
    openMs: +(open.shown - open.pressed).toFixed(1),
    frames: frames.length,
    stillPlaying: state.playing,
    workMs: { median: +median(work).toFixed(3), p95: +p95(work).toFixed(3) },
    frameIntervalMs: {
      median: +median(playing).toFixed(2),
      p95: +p95(playing).toFixed(2),
      idleMedian: +idle.toFixed(2),
      repaintFloorMedian: +repaint.toFixed(2),
    },
    intervalVsIdle: `${(((median(playing) - idle) / idle) * 100).toFixed(1)} %`,
    intervalVsRepaintFloor: `${(((median(playing) - repaint) / repaint) * 100).toFixed(1)} %`,
  };
  console.log(JSON.stringify(report, null, 2));
} finally {
  await s.close();
  stopWindowManager();
}
