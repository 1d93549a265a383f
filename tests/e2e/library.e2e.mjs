// The library screen and importing from the page, driven end to end on the real program.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import {
  dragFilesOntoWindow,
  importThroughDialog,
  startWindowManager,
  stopWindowManager,
  waitFor,
  withSession,
} from "./harness.mjs";

before(startWindowManager);
after(stopWindowManager);

const EMPTY_TEXT = "Nothing here yet. Paste a link or drop a recording to get started.";
const PALETTE = [15, 45, 95, 145, 195, 240, 285, 330];

// What the grid shows, card by card.
function cards(s) {
  return s.execute(`return [...document.querySelectorAll('[data-song-card]')].map((card) => {
    const cover = card.querySelector('[data-cover]');
    const overlay = card.querySelector('[data-overlay]');
    const failure = card.querySelector('[data-failure-text]');
    return {
      id: card.dataset.songCard,
      title: card.querySelector('p').textContent,
      status: card.dataset.status,
      cover: cover && cover.dataset.cover,
      loaded: cover && cover.tagName === 'IMG' ? cover.complete && cover.naturalWidth > 0 : null,
      colour: cover && cover.tagName !== 'IMG' ? cover.style.background : null,
      overlay: failure ? failure.textContent : overlay ? overlay.innerText.trim() : null,
      duration: (card.querySelector('.tabular-nums') || {}).textContent || null,
    };
  })`);
}

async function type(s, css, text) {
  await s.command("POST", `/element/${await s.element(css)}/value`, { text });
}

// Clears a field the way a user does: select all, then delete.
async function clearField(s, css) {
  await type(s, css, "\uE009a\uE009\uE003");
}

async function resize(s, width, height) {
  await s.command("POST", "/window/rect", { width, height });
  await sleep(400);
}

// A placeholder cover's colour is the dark tone of one palette hue (which hue an id gets is worked
// through in the page's unit tests).
function assertPlaceholderColour(card) {
  const match = /^oklch\(0\.34 0\.07 (\d+)\)$/.exec(card.colour);
  assert.ok(match && PALETTE.includes(Number(match[1])), JSON.stringify(card));
}

// The page records every import overlay text it shows, however briefly.
function recordOverlays(s) {
  return s.execute(`window.__overlays = [];
    new MutationObserver(() => {
      for (const overlay of document.querySelectorAll('[data-overlay]')) {
        const title = overlay.closest('[data-song-card]').querySelector('p').textContent;
        const text = overlay.dataset.overlay + ':' + overlay.innerText.trim();
        const last = window.__overlays.filter((o) => o.title === title).at(-1);
        if (!last || last.text !== text) window.__overlays.push({ title, text });
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true });`);
}

async function overlaysOf(s, title) {
  return (await s.execute("return window.__overlays")).filter((o) => o.title === title).map((o) => o.text);
}

// Follows the card of `title` until it leaves "importing"; returns the overlay texts seen and the
// final card.
async function followImport(s, title, { screenshot, timeoutMs = 90000 } = {}) {
  const seen = [];
  let shot = false;
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const card = (await cards(s)).find((c) => c.title === title);
    if (card?.status === "importing") {
      if (card.overlay !== null && seen.at(-1) !== card.overlay) seen.push(card.overlay);
      if (screenshot && !shot) {
        await s.screenshot(screenshot);
        shot = true;
      }
    } else if (card) {
      return { seen, card };
    }
    await sleep(40);
  }
  throw new Error(`the import of ${title} did not end (seen ${JSON.stringify(seen)})`);
}

function tone(file, seconds = 3) {
  execFileSync("sox", ["-n", "-r", "44100", "-c", "1", file, "synth", String(seconds), "sine", "440", "sine", "660"]);
}

// One C4 of one beat.
function midiFile(file) {
  const header = Buffer.from("4d546864000000060000000101e0", "hex");
  const body = Buffer.from("00903c40836080 3c4000ff2f00".replace(/ /g, ""), "hex");
  const track = Buffer.concat([Buffer.from("4d54726b", "hex"), Buffer.alloc(4), body]);
  track.writeUInt32BE(body.length, 4);
  writeFileSync(file, Buffer.concat([header, track]));
}

describe("library", () => {
  test("a fresh library shows the demo pieces newest first with their covers; delete empties it", () =>
    withSession("library-fresh", async (s) => {
      const demo = await waitFor("the demo pieces", async () => {
        const found = await cards(s);
        return found.length === 3 && found.every((c) => c.loaded !== false) && found;
      });
      const listed = await s.invoke("list_songs", { filter: "" });
      assert.deepEqual(demo.map((c) => c.title), listed.value.map((song) => song.title));
      const created = listed.value.map((song) => song.createdAt);
      assert.deepEqual(created, [...created].sort().reverse(), "newest first");
      for (const card of demo) {
        if (card.cover === "picture") assert.equal(card.loaded, true, card.title);
        else assertPlaceholderColour(card);
        assert.equal(card.status, "ready");
        const row = listed.value.find((song) => song.id === card.id);
        if (row.durationMs !== null) assert.match(card.duration, /^\d+:\d\d$/);
      }
      await s.docsScreenshot("library");
      await resize(s, 900, 600);
      await s.screenshot("with-songs-900x600");
      await resize(s, 1280, 800);

      const confirmText = "Delete this song and its audio? This can't be undone.";
      const panelShown = () => s.execute("return !!document.querySelector('[data-confirm-delete]')");
      const first = demo[0];
      const openPanel = () => s.execute(`document.querySelector('[data-song-card="${first.id}"] [aria-label=Delete]').click()`);
      await openPanel();
      assert.equal(await s.execute("return document.querySelector('[data-confirm-delete]').innerText.includes(arguments[0])", confirmText), true);
      // The panel holds the focus, and the page behind it is out of reach until it closes.
      await s.keys("\uE00C");
      assert.equal(await panelShown(), false, "Escape closes the panel");
      await openPanel();
      const filter = await s.execute("const r = document.querySelector('[data-filter]').getBoundingClientRect(); return { x: Math.round(r.left + 20), y: Math.round(r.top + r.height / 2) };");
      await s.pointer({ type: "pointerMove", duration: 0, origin: "viewport", ...filter }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 });
      await waitFor("a press outside to close the panel", async () => !(await panelShown()));

      for (const card of demo) {
        await s.execute(`document.querySelector('[data-song-card="${card.id}"] [aria-label=Delete]').click()`);
        await s.execute(`[...document.querySelectorAll('[data-confirm-delete] button')].find((b) => b.textContent === 'Delete').click()`);
        await waitFor(`${card.title} to go`, async () => !(await cards(s)).some((c) => c.id === card.id));
        assert.deepEqual(
          readdirSync(s.mediaDir).filter((f) => f.startsWith(`${card.id}.`)),
          [],
          "the song's files are removed",
        );
      }
      await waitFor("the empty-library line", () => s.execute("return document.querySelector('[data-empty-library]')?.textContent"));
      assert.equal(await s.execute("return document.querySelector('[data-empty-library]').textContent"), EMPTY_TEXT);
      await s.screenshot("empty-1280x800");
      await resize(s, 900, 600);
      await s.screenshot("empty-900x600");
    }));

  test("a long title without spaces wraps within its two lines and is cut there, not at the card's edge", () =>
    withSession("library-long-title", async (s) => {
      await waitFor("the demo pieces", async () => (await cards(s)).length === 3);
      const title = "Rachmaninoff_Prelude_in_C-sharp_minor_Op3_No2_arranged_for_beginners_with_fingering_and_pedalling";
      const file = path.join(s.run, `${title}.mid`);
      midiFile(file);
      await importThroughDialog(s, file);
      const { card } = await followImport(s, title);
      assert.equal(card.status, "ready", JSON.stringify(card));
      for (const [width, height] of [[1280, 800], [900, 600]]) {
        await resize(s, width, height);
        const box = await s.execute(
          `const title = document.querySelector('[data-song-card="' + arguments[0] + '"] [data-song-title]');
           const style = getComputedStyle(title);
           return { scrollWidth: title.scrollWidth, clientWidth: title.clientWidth, scrollHeight: title.scrollHeight,
                    clientHeight: title.clientHeight, lineHeight: parseFloat(style.lineHeight), clamp: style.webkitLineClamp };`,
          card.id,
        );
        const report = JSON.stringify({ width, ...box });
        assert.ok(box.scrollWidth <= box.clientWidth, `nothing runs past the card's edge: ${report}`);
        assert.equal(Math.round(box.clientHeight / box.lineHeight), 2, report);
        assert.ok(box.scrollHeight > box.clientHeight, `the rest is cut at the second line, where the ellipsis goes: ${report}`);
        assert.equal(box.clamp, "2", report);
        await s.screenshot(`long-title-${width}x${height}`);
      }
    }));

  test("the filter narrows the grid by a case-insensitive Unicode match and clearing it brings every song back", () =>
    withSession("library-filter", async (s) => {
      await waitFor("the demo pieces", async () => (await cards(s)).length === 3);
      await type(s, "[data-filter]", "  GYMNOPÉDIE");
      await waitFor("the narrowed grid", async () => {
        const titles = (await cards(s)).map((c) => c.title);
        return titles.length === 1 && titles[0].endsWith("Gymnopédie No. 1");
      });
      await type(s, "[data-filter]", "zzz");
      await waitFor("an empty grid", async () => (await cards(s)).length === 0);
      assert.match(await s.execute("return document.querySelector('[data-no-match]')?.textContent"), /^No songs match “.*zzz”\.$/);
      assert.equal(await s.execute("return !!document.querySelector('[data-empty-library]')"), false);
      await clearField(s, "[data-filter]");
      await waitFor("every song back", async () => (await cards(s)).length === 3);
    }));
});

describe("import", () => {
  test("audio, MIDI and a broken file through the Import dialog and the real open dialog", () =>
    withSession("import-files", async (s) => {
      await waitFor("the demo pieces", async () => (await cards(s)).length === 3);
      await recordOverlays(s);
      const audio = path.join(s.run, "Evening tone.wav");
      tone(audio);
      await importThroughDialog(s, audio);
      const { card } = await followImport(s, "Evening tone", { screenshot: "importing-1280x800" });
      const seen = await overlaysOf(s, "Evening tone");
      assert.equal(card.status, "ready", JSON.stringify(card));
      assert.match(card.duration, /^0:0[23]$/);
      assert.ok(seen.length > 0 && seen.every((text) => /^importing:(Starting|Decoding|Transcribing \d+%)?$/.test(text)), JSON.stringify(seen));

      const midi = path.join(s.run, "One note.mid");
      midiFile(midi);
      await importThroughDialog(s, midi);
      const imported = await followImport(s, "One note");
      assert.equal(imported.card.status, "ready", JSON.stringify(imported.card));
      const midiSeen = await overlaysOf(s, "One note");
      assert.ok(!midiSeen.some((text) => /Decoding|Transcribing/.test(text)), JSON.stringify(midiSeen));
      assert.equal(imported.card.cover, "placeholder");
      assertPlaceholderColour(imported.card);
      // The same id keeps its colour when its card is drawn anew.
      await type(s, "[data-filter]", "One note");
      await waitFor("only the new card", async () => (await cards(s)).length === 1);
      assert.equal((await cards(s))[0].colour, imported.card.colour);
      await clearField(s, "[data-filter]");
      await waitFor("every card back", async () => (await cards(s)).some((c) => c.title === "Evening tone"));

      const broken = path.join(s.run, "Broken.mp3");
      writeFileSync(broken, "this is not audio at all".repeat(50));
      await importThroughDialog(s, broken);
      const failed = await followImport(s, "Broken");
      assert.equal(failed.card.status, "failed");
      assert.ok(failed.card.overlay && failed.card.overlay.length > 0, JSON.stringify(failed.card));
      const row = (await s.invoke("list_songs", {})).value.find((song) => song.title === "Broken");
      assert.equal(failed.card.overlay, row.error);
      assert.deepEqual(readdirSync(s.mediaDir).filter((f) => f.startsWith(row.id)), [], "a failed import keeps no copy");
      await s.screenshot("failed-1280x800");
      await resize(s, 900, 600);
      await s.screenshot("failed-900x600");
      await resize(s, 1280, 800);

      // The whole text can be read however long it is, and the import tried again once the file is fixed.
      await s.execute(`document.querySelector('[data-song-card="${row.id}"] [data-error-details]').click()`);
      assert.equal(await s.execute(`return document.querySelector('[data-song-card="${row.id}"] [data-failure-details] p').textContent`), row.error);
      await s.screenshot("failed-details");
      await type(s, "[data-filter]", "\uE00C");
      execFileSync("ffmpeg", ["-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", broken]);
      await s.execute(`document.querySelector('[data-song-card="${row.id}"] [data-retry]').click()`);
      await waitFor("the failed card gone", async () => !(await cards(s)).some((c) => c.id === row.id), 30000);
      const retried = await followImport(s, "Broken");
      assert.equal(retried.card.status, "ready", JSON.stringify(retried.card));
    }));

  test("a link from a loopback page imports with its title and cover; a bad link keeps the dialog and its text", async () => {
    const media = path.join(process.env.VORNETH_E2E_ARTIFACTS ?? "/tmp", "link-media");
    execFileSync("mkdir", ["-p", media]);
    execFileSync("ffmpeg", ["-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "aac", path.join(media, "tone.m4a")]);
    execFileSync("ffmpeg", ["-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0x3355aa:s=320x180", "-frames:v", "1", path.join(media, "cover.png")]);
    const page = '<html><head><title>T</title></head><body><audio poster="/cover.png" src="/tone.m4a"></audio></body></html>';
    const server = createServer((request, response) => {
      const files = { "/tone.m4a": "audio/mp4", "/cover.png": "image/png" };
      if (request.url === "/" || request.url === "/page") {
        response.writeHead(200, { "content-type": "text/html" }).end(page);
      } else if (files[request.url]) {
        response.writeHead(200, { "content-type": files[request.url] }).end(readFileSync(path.join(media, request.url)));
      } else {
        response.writeHead(404).end();
      }
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const base = `http://127.0.0.1:${server.address().port}`;
    process.env.VORNETH_YTDLP_RELEASE_BASE = `${base}/no-release`;
    try {
      await withSession("import-link", async (s) => {
        await waitFor("the demo pieces", async () => (await cards(s)).length === 3);
        await s.click("[data-import-button]");
        await type(s, "[data-link-input]", "not a link");
        await s.click("button[type=submit]");
        const error = await waitFor("the dialog's error", () => s.execute("return document.querySelector('[data-import-error]')?.textContent"));
        assert.equal(error, "That is not a link");
        assert.equal(await s.execute("return document.querySelector('[data-link-input]').value"), "not a link");
        await s.screenshot("dialog-error");

        await clearField(s, "[data-link-input]");
        await type(s, "[data-link-input]", ` ${base}/page `);
        await s.click("button[type=submit]");
        await waitFor("the dialog to close", () => s.execute("return !document.querySelector('[role=dialog]')"));
        const linked = await waitFor("the linked song", async () => (await cards(s)).find((c) => c.title === "T (1)" || c.title === "T"), 60000);
        const { card } = await followImport(s, linked.title);
        assert.equal(card.title, "T (1)");
        assert.equal(card.status, "ready", JSON.stringify(card));
        await waitFor("its cover", async () => (await cards(s)).find((c) => c.id === card.id)?.loaded === true);
      });
    } finally {
      delete process.env.VORNETH_YTDLP_RELEASE_BASE;
      server.close();
    }
  });

  test("dropping files on the window imports each in order and the view stays on its page", () =>
    withSession("import-drop", async (s) => {
      await waitFor("the demo pieces", async () => (await cards(s)).length === 3);
      const files = [path.join(s.run, "Dropped first.mid"), path.join(s.run, "Dropped second.mid")];
      for (const file of files) midiFile(file);
      await dragFilesOntoWindow(files, async () => {
        await waitFor("both dropped songs ready", async () => {
          const found = (await cards(s)).filter((c) => c.title.startsWith("Dropped"));
          return found.length === 2 && found.every((c) => c.status === "ready");
        }, 30000);
        const songs = (await s.invoke("list_songs", {})).value.filter((song) => song.title.startsWith("Dropped"));
        const byCreation = [...songs].sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0));
        assert.equal(byCreation[0].title, "Dropped first");
        assert.equal(await s.execute("return location.href"), "vorneth://localhost/index.html");
        assert.equal(await s.execute("return !!document.querySelector('[role=dialog]')"), false);
      });
    }));

  test("a dropped folder is refused before any song is made", () =>
    withSession("import-drop-folder", async (s) => {
      await waitFor("the demo pieces", async () => (await cards(s)).length === 3);
      const folder = path.join(s.run, "Some folder");
      mkdirSync(folder, { recursive: true });
      midiFile(path.join(folder, "inside.mid"));
      await dragFilesOntoWindow([folder], async () => {
        const error = await waitFor("the dialog's error", () => s.execute("return document.querySelector('[data-import-error]')?.textContent"));
        assert.match(error, /folder/i);
      });
      assert.equal((await cards(s)).length, 3, "no song for the folder");
      assert.equal((await s.invoke("list_songs", {})).value.length, 3);
    }));
});

describe("a large library", () => {
  test("2,000 songs filter without visible lag", async () => {
    let seeded;
    await withSession("large-seed", async (s) => {
      await waitFor("the demo pieces", async () => (await cards(s)).length === 3);
      seeded = s.dataDir;
    });
    const rows = `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
      INSERT INTO songs (id, title, source_kind, source, audio_path, duration_ms, status, error, created_at)
      SELECT printf('bulk-%04d', i), printf('Study no. %d in %s', i, CASE i % 4 WHEN 0 THEN 'C major' WHEN 1 THEN 'A minor' WHEN 2 THEN 'G major' ELSE 'E minor' END),
             'file', '/music/x.wav', NULL, 60000 + i * 1000, 'ready', NULL, printf('2025-01-01T00:00:%02d.%03d+00:00', i / 1000, i % 1000)
      FROM n;`;
    await withSession(
      "large-library",
      async (s) => {
        const listed = () => s.execute("return Number(document.querySelector('[data-song-grid]')?.dataset.count)");
        await waitFor("2,003 songs", async () => (await listed()) === 2003, 30000);
        await s.screenshot("large-library");
        const scrolled = await s.execute(`const main = document.querySelector('main');
          const start = performance.now(); main.scrollTop = main.scrollHeight; main.getBoundingClientRect();
          return { top: main.scrollTop, ms: performance.now() - start };`);
        assert.ok(scrolled.top > 0);
        await s.execute("document.querySelector('main').scrollTop = 0");
        // Each keystroke's time from its keydown to the first frame after the grid changed; a
        // keystroke that leaves the same songs changes nothing and is not counted.
        await s.execute(`window.__latencies = [];
          const input = document.querySelector('[data-filter]');
          input.addEventListener('keydown', (event) => {
            window.__observer?.disconnect();
            const start = performance.now();
            const grid = document.querySelector('[data-song-grid]');
            const observer = new MutationObserver(() => {
              observer.disconnect();
              requestAnimationFrame(() => window.__latencies.push({ key: event.key, ms: performance.now() - start }));
            });
            window.__observer = observer;
            // The grid refills the cards it has, so a change may touch only their text and attributes.
            observer.observe(grid, { childList: true, subtree: true, attributes: true, characterData: true });
          });`);
        // Narrowing to "minor", then widening back to every song. What the grid must show after each
        // keystroke is asked of the backend first, so the measured keystrokes run alone.
        const typed = ["m", "mi", "min", "mino", "minor", "mino", "min", "mi", "m", ""];
        const expected = [];
        for (const filter of typed) expected.push((await s.invoke("list_songs", { filter })).value.length);
        assert.equal(expected[4], 1000, "'minor' keeps the A minor and E minor studies");
        let shown = 2003;
        let timed = 0;
        for (const [n, filter] of typed.entries()) {
          const before = await s.execute("return window.__latencies.length");
          await type(s, "[data-filter]", n < 5 ? filter.at(-1) : "\uE003");
          await waitFor(`${expected[n]} songs for "${filter}"`, async () => (await listed()) === expected[n], 10000, 20);
          // A keystroke that leaves the same songs changes nothing, and so is not timed.
          if (expected[n] !== shown) {
            await waitFor(`the frame after "${filter}"`, async () => (await s.execute("return window.__latencies.length")) > before, 10000, 20);
            timed++;
          }
          shown = expected[n];
        }
        const latencies = await s.execute("return window.__latencies");
        const report = {
          latenciesMs: latencies.map(({ key, ms }) => `${key} ${Math.round(ms)}`),
          maxMs: Math.round(Math.max(...latencies.map(({ ms }) => ms))),
        };
        assert.equal(latencies.length, timed, JSON.stringify(report));
        writeFileSync(path.join(s.run, "filter-latency.json"), JSON.stringify(report, null, 2));
        console.log(`filter latency with 2,003 songs: ${JSON.stringify(report)}`);
        await clearField(s, "[data-filter]");
        await waitFor("every song back", async () => (await listed()) === 2003, 10000);
        const drawn = await s.execute("return document.querySelectorAll('[data-song-card]').length");
        assert.ok(drawn < 200, `only the rows near the view are drawn (${drawn})`);
      },
      {
        prepare: (s) => {
          cpSync(seeded, s.dataDir, { recursive: true });
          execFileSync("sqlite3", [path.join(s.dataDir, "vorneth.sqlite"), rows]);
        },
      },
    );
  });
});
