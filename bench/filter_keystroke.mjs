// Latency of one keystroke in the library's filter with 2,000 songs, in the real window under Xvfb:
// from the key's keydown to the first animation frame after the grid changed (and to the end of
// that frame's rendering). Half of the songs have a cover picture of their own, as link imports do.
// The 50 keystrokes are a seeded walk of typing and backspacing in which every keystroke changes
// the songs shown, so each one has a changed frame to wait for; the grid's count is checked after
// each against the titles filtered here. Prints the median and the slowest of the 50.
// Usage: xvfb-run -a -s "-screen 0 1600x1000x24" node bench/filter_keystroke.mjs [path/to/vorneth]
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
process.env.VORNETH_PROGRAM = path.resolve(process.argv[2] ?? path.join(root, "build/release/app/vorneth"));
process.env.VORNETH_E2E_ARTIFACTS ??= path.join(root, "build/bench-artifacts");
const { Session, startWindowManager, stopWindowManager, waitFor } = await import("../tests/e2e/harness.mjs");

const SONGS = 2000;
const KEYSTROKES = 50;
const BACKSPACE = "\uE003";
const FORMS = ["Study", "Nocturne", "Prelude", "Waltz", "Etude", "Sonata", "Invention", "Mazurka", "Ballade", "Impromptu"];
const KEYS = ["C major", "A minor", "G major", "E minor", "D major", "B minor", "F major", "D minor"];

function seedSql(coverDir) {
  const forms = FORMS.map((form, i) => `WHEN ${i} THEN '${form}'`).join(" ");
  const keys = KEYS.map((key, i) => `WHEN ${i} THEN '${key}'`).join(" ");
  return `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${SONGS})
    INSERT INTO songs (id, title, source_kind, source, audio_path, duration_ms, status, error, created_at, thumbnail_path)
    SELECT printf('bench-%04d', i),
           printf('%s no. %d in %s', CASE i % ${FORMS.length} ${forms} END, i, CASE (i / 7) % ${KEYS.length} ${keys} END),
           'url', printf('https://example.com/watch?v=%d', i), NULL, 60000 + i * 997, 'ready', NULL,
           printf('2025-01-01T00:%02d:%02d.000+00:00', i / 60, i % 60),
           CASE i % 2 WHEN 0 THEN printf('${coverDir}/cover-%04d.jpg', i / 2) ELSE NULL END
    FROM n;`;
}

// One distinct picture per covered song, the size of a video site's thumbnail.
function makeCovers(dir) {
  mkdirSync(dir, { recursive: true });
  execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=480x270:rate=25",
    "-frames:v", String(SONGS / 2), "-q:v", "5", "-start_number", "1", path.join(dir, "cover-%04d.jpg")]);
}

function mulberry32(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The program's own rule: the trimmed filter, lower-cased, anywhere in the lower-cased title.
const shown = (titles, filter) => {
  const needle = filter.trim().toLowerCase();
  return titles.filter((title) => title.toLowerCase().includes(needle));
};

// A walk of typing and backspacing in which every step changes the songs shown and leaves at least
// one. Backspacing all the way back to every song happens along the way, as when a user gives up a
// search.
function plan(titles) {
  const random = mulberry32(15);
  const alphabet = [...new Set(titles.join("").toLowerCase())];
  const steps = [];
  let filter = "";
  let current = titles.length;
  while (steps.length < KEYSTROKES) {
    const candidates = alphabet.map((c) => ({ key: c, next: filter + c }));
    if (filter) candidates.push(...Array(Math.ceil(alphabet.length / 2)).fill({ key: BACKSPACE, next: filter.slice(0, -1) }));
    for (let i = candidates.length - 1; i > 0; i--) {
      const j = Math.floor(random() * (i + 1));
      [candidates[i], candidates[j]] = [candidates[j], candidates[i]];
    }
    const step = candidates.find(({ next }) => {
      const count = shown(titles, next).length;
      return count > 0 && count !== current;
    });
    if (!step) throw new Error(`no keystroke changes the songs shown for "${filter}"`);
    filter = step.next;
    current = shown(titles, filter).length;
    steps.push({ key: step.key, filter, count: current });
  }
  return steps;
}

// Timestamps each filter keystroke and the first frame after the song grid's next change.
const PROBE = `
  window.__keystrokes = [];
  let pending = null;
  window.addEventListener('keydown', (event) => {
    if (!event.target.matches('[data-filter]')) return;
    const now = performance.now();
    // The event's own stamp also counts the time before it reached the page, when it is usable.
    const start = event.timeStamp > now - 1000 && event.timeStamp <= now ? event.timeStamp : now;
    pending = { key: event.key, start };
  }, true);
  new MutationObserver(() => {
    const keystroke = pending;
    if (!keystroke) return;
    pending = null;
    keystroke.changed = performance.now();
    requestAnimationFrame(() => {
      keystroke.frame = performance.now();
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        keystroke.rendered = performance.now();
        window.__keystrokes.push(keystroke);
        window.__keystrokeWaiter?.();
      };
      channel.port2.postMessage(null);
    });
  }).observe(document.querySelector('main[data-screen=library]'),
    { subtree: true, childList: true, attributes: true, characterData: true });`;

const AWAIT_KEYSTROKE = `
  const done = arguments[arguments.length - 1];
  const wanted = arguments[0];
  const check = () => {
    if (window.__keystrokes.length < wanted) return false;
    window.__keystrokeWaiter = null;
    done(window.__keystrokes[wanted - 1]);
    return true;
  };
  if (!check()) window.__keystrokeWaiter = check;`;

// Time so far that every thread of the program and of its web processes ran on a CPU and waited
// for one, summed by process and thread name (from the scheduler's own counts): the time run barely
// moves with the machine's other load, the time waited is what that load adds.
function threadTimes(pid) {
  const times = new Map();
  const visit = (process) => {
    const tasks = `/proc/${process}/task`;
    if (!existsSync(tasks)) return;
    const program = readFileSync(`/proc/${process}/comm`, "utf8").trim();
    for (const tid of readdirSync(tasks)) {
      try {
        const thread = tid === String(process) ? "main" : readFileSync(`${tasks}/${tid}/comm`, "utf8").trim();
        const [run, wait] = readFileSync(`${tasks}/${tid}/schedstat`, "utf8").split(" ").map(Number);
        const name = `${program} ${thread}`;
        const sum = times.get(name) ?? { run: 0, wait: 0 };
        times.set(name, { run: sum.run + run / 1e6, wait: sum.wait + wait / 1e6 });
        const children = `${tasks}/${tid}/children`;
        if (existsSync(children)) for (const child of readFileSync(children, "utf8").trim().split(/\s+/).filter(Boolean)) visit(child);
      } catch {
        // The thread ended between the listing and the read.
      }
    }
  };
  visit(pid);
  return times;
}

const sorted = (values) => [...values].sort((a, b) => a - b);
const median = (values) => sorted(values)[Math.floor(values.length / 2)];
const round = (ms) => +ms.toFixed(1);

startWindowManager();
const s = await Session.start("filter-keystroke");
try {
  const coverDir = path.join(s.mediaDir, "bench-covers");
  makeCovers(coverDir);
  execFileSync("sqlite3", [path.join(s.dataDir, "vorneth.sqlite")], { input: seedSql(coverDir) });
  await s.emit("db:invalidated", { domains: ["songs"] });
  const count = () => s.execute("return Number(document.querySelector('[data-song-grid]')?.dataset.count)");
  const titles = (await s.invoke("list_songs", { filter: "" })).value.map((song) => song.title);
  if (titles.length < SONGS) throw new Error(`the library lists ${titles.length} songs`);
  await waitFor("every song in the grid", async () => (await count()) === titles.length, 30000);
  // A fresh data folder decodes the piano in the background after the window shows; typing
  // starts once it is done, so that its CPU time stays out of the keystrokes measured.
  const tasks = `/proc/${s.programPid()}/task`;
  const piano = () => readdirSync(tasks).some((tid) => {
    try {
      return readFileSync(`${tasks}/${tid}/comm`, "utf8").trim() === "soundfont";
    } catch {
      return false; // the thread ended between the listing and the read
    }
  });
  await waitFor("the piano to load", () => !piano(), 120000);
  await waitFor("the first covers", () => s.execute("return [...document.querySelectorAll('img[data-cover]')].some((img) => img.complete && img.naturalWidth > 0)"), 30000);

  const steps = plan(titles);
  await s.execute(PROBE);
  await s.click("[data-filter]");
  const load = os.loadavg();
  const timesBefore = threadTimes(s.programPid());
  const measured = [];
  for (const [i, step] of steps.entries()) {
    await s.keys(step.key);
    const keystroke = await s.executeAsync(AWAIT_KEYSTROKE, i + 1);
    const listed = await count();
    if (listed !== step.count) throw new Error(`after "${step.filter}" the grid lists ${listed} songs, not ${step.count}`);
    measured.push({ ...step, toFrame: keystroke.frame - keystroke.start, toRendered: keystroke.rendered - keystroke.start });
  }
  const timesAfter = threadTimes(s.programPid());
  await s.screenshot("filtered");
  // Per keystroke, the threads that ran at least half a millisecond.
  const threads = Object.fromEntries(
    [...timesAfter]
      .map(([name, { run, wait }]) => {
        const before = timesBefore.get(name) ?? { run: 0, wait: 0 };
        return [name, { run: (run - before.run) / steps.length, wait: (wait - before.wait) / steps.length }];
      })
      .filter(([, { run }]) => run >= 0.5)
      .sort((a, b) => b[1].run - a[1].run)
      .map(([name, { run, wait }]) => [name, `ran ${round(run)}, waited ${round(wait)}`]),
  );

  const toFrame = measured.map((m) => m.toFrame);
  const toRendered = measured.map((m) => m.toRendered);
  const slowest = measured.reduce((a, b) => (b.toRendered > a.toRendered ? b : a));
  const report = {
    songs: titles.length,
    keystrokes: measured.length,
    loadAverage: load.map((l) => +l.toFixed(1)),
    cpus: os.cpus().length,
    keyToChangedFrameMs: { median: round(median(toFrame)), slowest: round(Math.max(...toFrame)) },
    keyToFrameRenderedMs: { median: round(median(toRendered)), slowest: round(Math.max(...toRendered)) },
    slowestKeystroke: { filter: slowest.filter, songsShown: slowest.count, ms: round(slowest.toRendered) },
    threadMsPerKeystroke: threads,
    keystrokesMs: measured.map((m) => `${JSON.stringify(m.filter)}:${m.count} ${Math.round(m.toRendered)}`),
  };
  console.log(JSON.stringify(report, null, 2));
} finally {
  await s.close();
  stopWindowManager();
}
