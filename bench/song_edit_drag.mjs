// Cost of a note drag on a 5,000-note roll, in the real window under Xvfb: every note is on
// screen, the pointer is pressed on a note and moved in small steps, once with that one note
// selected and once with all 5,000 selected. For each pointer move it measures the page's work for
// the move (the gesture's handler: hit test and preview) and the work of the next animation frame
// (every frame callback summed: the roll's instance update with the preview and its draw call),
// and the time from the move's dispatch to the end of that frame. Prints medians and 95th
// percentiles.
// Usage: xvfb-run -a -s "-screen 0 1600x1000x24" node bench/song_edit_drag.mjs [path/to/vorneth]
import { execFileSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
process.env.VORNETH_PROGRAM = path.resolve(process.argv[2] ?? path.join(root, "build/release/app/vorneth"));
process.env.VORNETH_E2E_ARTIFACTS ??= path.join(root, "build/bench-artifacts");
const { Session, pacedAudioOutput, startWindowManager, stopWindowManager, waitFor } = await import("../tests/e2e/harness.mjs");

const NOTES = 5000;
const MOVES = 60;

// 5,000 notes within the first 2.8 s, spread over the 88 keys, so that all of them are on screen
// at the start of the song and the top of the roll stays empty.
function denseSong() {
  const notes = [];
  for (let i = 0; i < NOTES; i++) {
    const note = 21 + ((i * 7) % 88);
    notes.push({ time: Math.floor((i * 2400) / NOTES), duration: 100 + (i % 4) * 100, note, left: note < 60, velocity: 70 });
  }
  notes.sort((a, b) => a.time - b.time || a.note - b.note);
  return { notes, pedals: [], offsetMs: 0 };
}

// Move handler time (a capturing listener on the window runs before the overlay's, a bubbling one
// after it), and for each animation frame the summed work of its callbacks and when it ended.
const INSTRUMENT = `
  window.__moves = [];
  window.__frames = new Map();
  let started = 0;
  window.addEventListener("pointermove", () => { started = performance.now(); }, true);
  window.addEventListener("pointermove", () => { window.__moves.push([started, performance.now()]); });
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => raf((t) => {
    const start = performance.now();
    callback(t);
    const end = performance.now();
    const frame = window.__frames.get(t) ?? { work: 0, end: 0 };
    frame.work += end - start;
    frame.end = Math.max(frame.end, end);
    window.__frames.set(t, frame);
  });`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const p95 = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length * 0.95)];
const figures = (values) => ({ median: +median(values).toFixed(3), p95: +p95(values).toFixed(3) });

const move = (x, y) => ({ type: "pointerMove", duration: 0, origin: "viewport", x: Math.round(x), y: Math.round(y) });
const pause = (duration) => ({ type: "pause", duration });

async function measureDrag(s, from) {
  await s.execute("window.__moves.length = 0; window.__frames.clear()");
  const actions = [move(from.x, from.y), { type: "pointerDown", button: 0 }];
  for (let i = 1; i <= MOVES; i++) actions.push(pause(20), move(from.x + (i % 7), from.y - i));
  actions.push({ type: "pointerUp", button: 0 });
  // Under software rendering a frame of 5,000 glowing notes takes long: the driver waits for each.
  await s.command("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }] }, 600000);
  const { moves, frames } = await s.execute("return { moves: window.__moves, frames: [...window.__frames.entries()] }");
  frames.sort((a, b) => a[0] - b[0]);
  const handler = [];
  const frameWork = [];
  const latency = [];
  for (const [start, end] of moves) {
    // The first frame that starts after the move has been handled draws its preview.
    const next = frames.find(([t]) => t >= end);
    if (!next) continue;
    handler.push(end - start);
    frameWork.push(next[1].work);
    latency.push(next[1].end - start);
  }
  return { moves: handler.length, moveHandlerMs: figures(handler), nextFrameWorkMs: figures(frameWork), moveToFrameEndMs: figures(latency) };
}

pacedAudioOutput();
startWindowManager();
const s = await Session.start("song-edit-drag");
try {
  const json = JSON.stringify(denseSong());
  execFileSync("sqlite3", [path.join(s.dataDir, "vorneth.sqlite")], {
    input: `INSERT INTO songs (id, title, source_kind, source, audio_path, duration_ms, status, error, created_at)
       VALUES ('bench-drag', 'Five thousand notes', 'midi', 'bench.mid', NULL, 10000, 'ready', NULL, '2030-01-01T00:00:00+00:00');
     INSERT INTO song_notes (song_id, notes) VALUES ('bench-drag', '${json}');`,
  });
  await s.emit("db:invalidated", { domains: ["songs"] });
  await waitFor("the song's card", () => s.execute(`return !!document.querySelector('[data-song-card="bench-drag"] button')`));
  await s.click(`[data-song-card="bench-drag"] button`);
  await waitFor("the song loaded", async () => (await s.invoke("player_state")).value.songId === "bench-drag", 20000);
  await s.execute(INSTRUMENT);
  const roll = await s.execute(`const r = document.querySelector('[data-roll]').getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };`);

  // The same roll without a drag, for comparison.
  await s.execute("window.__frames.clear()");
  await waitFor("idle frames", () => s.execute("return window.__frames.size >= 120"), 600000, 500);
  const idle = figures((await s.execute("return [...window.__frames.values()].map((f) => f.work)")));
  console.log(JSON.stringify({ notes: NOTES, idleFrameWorkMs: idle }));

  // A press low on the roll, where the notes stand thickest: the overlay's cursor says it is on one.
  const on = { x: roll.left + roll.width / 2, y: roll.top + roll.height - 60 };
  await waitFor("a note under the pointer", async () => {
    await s.pointer(move(on.x, on.y + 1), move(on.x, on.y));
    return (await s.execute("return document.querySelector('[data-edit-overlay]').style.cursor")) === "grab";
  }, 30000, 200);
  const one = await measureDrag(s, on);
  console.log(JSON.stringify({ notes: NOTES, oneSelected: one }, null, 2));
  // A click on the empty top of the roll clears the selection.
  await s.pointer(move(roll.left + roll.width / 2, roll.top + 10), { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 });

  // A Shift box from the empty top of the roll over everything selects all 5,000.
  await s.command("POST", "/actions", {
    actions: [
      { type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "\uE008" }, pause(0), pause(0), pause(0), pause(0), { type: "keyUp", value: "\uE008" }] },
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [pause(0), move(roll.left + 2, roll.top + 10), { type: "pointerDown", button: 0 }, move(roll.left + roll.width - 2, roll.top + roll.height - 2), { type: "pointerUp", button: 0 }, pause(0)],
      },
    ],
  });
  await waitFor("all notes selected", () => s.execute(`return document.querySelector('[data-selection-count]').textContent === '${NOTES}'`));
  await s.pointer(move(on.x, on.y));
  const all = await measureDrag(s, on);
  await s.screenshot("dragging-all");
  console.log(JSON.stringify({ notes: NOTES, allSelected: all }, null, 2));
} finally {
  await s.close();
  stopWindowManager();
}
