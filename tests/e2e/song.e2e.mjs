// The song view driven end to end on the real program: opening a demo song, the roll, the
// transport, the menus, the on-screen keyboard, export and going back.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import {
  answerFileDialog,
  handPixels,
  importThroughDialog,
  pacedAudioOutput,
  startWindowManager,
  stopWindowManager,
  waitFor,
  withSession,
} from "./harness.mjs";

before(() => {
  pacedAudioOutput();
  startWindowManager();
});
after(stopWindowManager);

const MINUET = "Christian Petzold: Minuet in G major";

async function player(s) {
  const answer = await s.invoke("player_state");
  assert.ok(answer.ok, answer.error);
  return answer.value;
}

async function songByTitle(s, title) {
  return waitFor(`the song ${title}`, async () => {
    const songs = (await s.invoke("list_songs", {})).value ?? [];
    return songs.find((song) => song.title === title && song.status === "ready");
  }, 60000);
}

// Opens a song from the library as a user does and waits for the player to hold it.
async function openSong(s, title) {
  const song = await songByTitle(s, title);
  await waitFor("its card", () => s.execute(`return !!document.querySelector('[data-song-card="${song.id}"] button')`));
  await s.click(`[data-song-card="${song.id}"] button`);
  await waitFor("the song view", () => s.execute(`return document.querySelector('[data-screen=song]')?.dataset.song`));
  await waitFor("the player to load the song", async () => (await player(s)).songId === song.id);
  return song;
}

// How many times the page has called `command`, from the shell's trace of every call.
function callCount(s, command) {
  return (s.logText().match(new RegExp(`shell: call ${command}$`, "gm")) ?? []).length;
}

async function rectOf(s, css) {
  return s.execute(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };`, css);
}

async function resize(s, width, height) {
  await s.command("POST", "/window/rect", { width, height });
  await waitFor(`a ${width}×${height} page`, () => s.execute(`return innerWidth === ${width} && innerHeight === ${height}`));
  await sleep(300);
}

// A key's centre on the on-screen keyboard, in page coordinates (white keys only).
async function whiteKeyAt(s, whiteIndex, depth = 0.85) {
  const keys = await rectOf(s, "[data-keyboard]");
  return { x: Math.round(keys.left + ((whiteIndex + 0.5) * keys.width) / 52), y: Math.round(keys.top + keys.height * depth) };
}

const move = (x, y) => ({ type: "pointerMove", duration: 0, origin: "viewport", x, y });
const down = { type: "pointerDown", button: 0 };
const up = { type: "pointerUp", button: 0 };

describe("song view", () => {
  test("a demo song opens, its roll draws, Space plays, R restarts, and the menus show", () =>
    withSession("song-transport", async (s) => {
      const song = await openSong(s, MINUET);
      assert.equal(await s.execute("return document.querySelector('[data-song-title]').textContent"), MINUET);
      // The first notes start 2 s in: 400 px above the now line, in view from the start.
      const roll = await rectOf(s, "[data-roll]");
      await waitFor("notes in the roll", async () => {
        const counts = handPixels(await s.screenshot("roll-still"), { ...roll, top: roll.top + 50, height: roll.height - 50 });
        return counts.left > 200 && counts.right > 200;
      });
      // While the drawing context is lost the roll cannot follow the song; once it is restored,
      // a new renderer draws the notes where the song now is.
      const rollPixels = async (label) => {
        const counts = handPixels(await s.screenshot(label), { ...roll, top: roll.top + 50, height: roll.height - 50 });
        return `${counts.left}/${counts.right}`;
      };
      const lost = (yes) => s.execute(`return document.querySelector('[data-roll-canvas]').getContext('webgl').isContextLost() === ${yes}`);
      await s.execute(`window.__loseContext = document.querySelector('[data-roll-canvas]').getContext('webgl').getExtension('WEBGL_lose_context');
        window.__loseContext.loseContext();`);
      await waitFor("the context lost", () => lost(true));
      assert.equal((await s.invoke("player_seek", { ms: 7000 })).ok, true);
      await sleep(1000);
      const whileLost = await rollPixels("roll-lost");
      await s.execute("window.__loseContext.restoreContext()");
      await waitFor("the context back", () => lost(false));
      await waitFor("the roll drawn again at the new time", async () => {
        const now = await rollPixels("roll-restored");
        const [left, right] = now.split("/").map(Number);
        return now !== whileLost && left + right > 400;
      }, 30000);
      assert.equal((await s.invoke("player_seek", { ms: 0 })).ok, true);

      // Without waits the song plays on through its chords.
      await s.click("[data-wait=left]");
      await s.click("[data-wait=right]");
      await waitFor("no waits", async () => !(await player(s)).waitLeft && !(await player(s)).waitRight);
      // Space is the song's only while no control has the focus; the pill just clicked has it.
      await s.execute("document.activeElement.blur()");
      await s.keys("\uE00D");
      await waitFor("the clock to run", async () => (await player(s)).positionMs > 2500);
      await waitFor("the seek bar to follow", () => s.execute("return parseFloat(document.querySelector('[data-seek-fill]').style.width) > 0"), 30000);
      for (const [width, height] of [[1280, 800], [900, 600]]) {
        await resize(s, width, height);
        const area = await rectOf(s, "[data-roll]");
        await waitFor(`notes drawn at ${width}×${height}`, async () => {
          const counts = handPixels(await s.screenshot(`roll-playing-${width}x${height}`), { ...area, top: area.top + 50, height: area.height - 50 });
          return counts.left + counts.right > 100;
        }, 30000);
        if (width === 1280) await s.docsScreenshot("song");
      }
      await resize(s, 1280, 800);

      await s.keys("r");
      await waitFor("the restart", async () => (await player(s)).positionMs < 100 && !(await player(s)).playing);
      assert.equal((await player(s)).songId, song.id);
      // Space after a click on the play button toggles once, not twice.
      await s.click("[data-play]");
      await waitFor("playing again", async () => (await player(s)).playing);
      await s.keys("\uE00D");
      await waitFor("paused by Space", async () => !(await player(s)).playing);
      await sleep(300);
      assert.equal((await player(s)).playing, false);

      for (const [width, height] of [[1280, 800], [900, 600]]) {
        await resize(s, width, height);
        await s.click("[data-speed-button]");
        await waitFor("the speed menu", () => s.execute("return !!document.querySelector('[data-speed]')"));
        await s.screenshot(`speed-menu-${width}x${height}`);
        await s.click("[data-speed-button]");
        await s.click("[data-header-button=more]");
        await waitFor("the More menu", () => s.execute("return !!document.querySelector('[data-menu-row]')"));
        await s.screenshot(`more-menu-${width}x${height}`);
        await s.click("[data-header-button=more]");
      }
    }));

  test("speed menu, wait pills, the input selector and the seek bar drive the player", () =>
    withSession("song-controls", async (s) => {
      await openSong(s, MINUET);

      // No MIDI keyboard here: the view asks for the microphone, and there is none either.
      await waitFor("the microphone asked for", () => callCount(s, "set_mic") === 1);
      await waitFor("the microphone's answer", async () => (await s.invoke("mic_state")).value.error !== null);
      const mic = await rectOf(s, "[data-input=mic]");
      await s.pointer(move(Math.round(mic.left + mic.width / 2), Math.round(mic.top + mic.height / 2)));
      const tip = await waitFor("the microphone's tooltip", () => s.execute("return document.querySelector('[role=tooltip]')?.textContent"));
      assert.equal(tip, `Microphone: ${(await s.invoke("mic_state")).value.error}`);
      // Neither input can play: MIDI does not look chosen without a keyboard.
      assert.equal(await s.execute("return document.querySelector('[data-input=midi]').getAttribute('aria-pressed')"), "false");

      await s.click("[data-speed-button]");
      const labels = await s.execute("return [...document.querySelectorAll('[data-speed]')].map((b) => b.textContent)");
      assert.deepEqual(labels, ["0.25×", "0.5×", "0.75×", "1×"]);
      await s.click("[data-speed='0.5']");
      await waitFor("speed 0.5", async () => (await player(s)).speed === 0.5);
      assert.equal(await s.execute("return document.querySelector('[data-speed-button]').textContent"), "0.5×");
      assert.equal(await s.execute("return !!document.querySelector('[data-speed]')"), false, "a choice closes the menu");

      await s.click("[data-wait=left]");
      await waitFor("left wait off", async () => (await player(s)).waitLeft === false);
      await waitFor("the pill follows", () => s.execute("return document.querySelector('[data-wait=left]').getAttribute('aria-pressed') === 'false'"));
      assert.equal((await player(s)).waitRight, true);

      const bar = await rectOf(s, "[data-seek-bar]");
      const y = Math.round(bar.top + bar.height / 2);
      const at = (fraction) => Math.round(bar.left + bar.width * fraction);
      const seeks = () => callCount(s, "player_seek");
      assert.equal(seeks(), 0);
      await s.pointer(move(at(0.2), y), down, move(at(0.3), y), move(at(0.4), y), move(at(0.5), y), up);
      await waitFor("the seeks traced", () => seeks() >= 4);
      await sleep(1000);
      assert.equal(seeks(), 4, "one seek for the press and one per move");
      const state = await player(s);
      assert.ok(Math.abs(state.positionMs / state.durationMs - 0.5) < 0.02, JSON.stringify(state));

      await s.pointer(move(at(0.7), y), move(at(0.8), y));
      await sleep(1000);
      assert.equal(seeks(), 4, "moves without the button send no seek");
    }));

  test("the keyboard shows a waited chord, and a pressed key is held in the player", () =>
    withSession("song-keyboard", async (s) => {
      await openSong(s, MINUET);
      await s.keys("\uE00D");
      const waiting = await waitFor("a waited chord", async () => {
        const state = await player(s);
        return state.waitingLeft !== null || state.waitingRight !== null ? state : null;
      });
      assert.equal(waiting.playing, false);
      for (const [width, height] of [[1280, 800], [900, 600]]) {
        await resize(s, width, height);
        const keys = await rectOf(s, "[data-keyboard]");
        await waitFor(`the waited keys lit at ${width}×${height}`, async () => {
          const counts = handPixels(await s.screenshot(`keyboard-waiting-${width}x${height}`), keys);
          return counts.left + counts.right > 50;
        }, 30000);
      }
      await resize(s, 1280, 800);

      // Middle C: white key 23. Held in the player while the pointer is down, released after.
      const key = await whiteKeyAt(s, 23);
      await s.pointer(move(key.x, key.y), down);
      await waitFor("the key pressed in the player", async () => (await player(s)).pressed.includes(60));
      const keys = await rectOf(s, "[data-keyboard]");
      await waitFor("the key drawn held", async () => handPixels(await s.screenshot("keyboard-held"), keys).held > 100, 30000);
      await s.pointer(move(key.x, key.y - 300), up);
      await waitFor("the key released", async () => !(await player(s)).pressed.includes(60));
    }));

  test("a chord played one key at a time with the one pointer of the on-screen keyboard lets the song go on", () =>
    withSession("song-one-pointer", async (s) => {
      // C4, E4 and G4 together in the right hand, then one more note.
      const notes = JSON.stringify({
        notes: [
          ...[60, 64, 67].map((note) => ({ time: 2000, duration: 400, note, left: false, velocity: 80 })),
          { time: 3000, duration: 400, note: 72, left: false, velocity: 80 },
        ],
        pedals: [],
        offsetMs: 0,
      });
      execFileSync("sqlite3", [
        path.join(s.dataDir, "vorneth.sqlite"),
        `INSERT INTO songs (id, title, source_kind, source, audio_path, duration_ms, status, error, created_at)
           VALUES ('chord-1', 'Three keys', 'midi', 'three.mid', NULL, 3400, 'ready', NULL, '2030-01-01T00:00:00+00:00');
         INSERT INTO song_notes (song_id, notes) VALUES ('chord-1', '${notes}');`,
      ]);
      await s.emit("db:invalidated", { domains: ["songs"] });
      await openSong(s, "Three keys");
      await s.keys("\uE00D");
      await waitFor("the song waiting at the chord", async () => (await player(s)).waitingRight === 0);
      const awaited = () => s.execute("return document.querySelector('[data-awaited]')?.textContent ?? null");
      await waitFor("the awaited keys named", async () => (await awaited()) === "Play C4 E4 G4");

      // White keys 23, 25 and 27: C4, E4, G4. Each is let go before the next goes down.
      const whiteKeys = { C4: 23, E4: 25, G4: 27 };
      const strike = async (name) => {
        const key = await whiteKeyAt(s, whiteKeys[name]);
        await s.pointer(move(key.x, key.y), down, up);
      };
      await strike("C4");
      await waitFor("C4 counted and the rest named", async () => (await awaited()) === "Play E4 G4");
      assert.equal((await player(s)).waitingRight, 0, "two keys are still missing");
      await s.screenshot("one-pointer-first-key");
      // Then as a learner would: the keys the hint names, one at a time (a slow machine may let C4
      // leave its two seconds meanwhile, and the hint then names it again).
      for (let round = 0; round < 5 && (await player(s)).rightIndex === 0; round++) {
        const names = ((await awaited()) ?? "").replace(/^Play /, "").split(" ").filter(Boolean);
        for (const name of names) await strike(name);
        await sleep(200);
      }
      await waitFor("the chord consumed", async () => (await player(s)).rightIndex === 1);
      await waitFor("the next wait", async () => (await player(s)).waitingRight === 1);
      assert.equal(await awaited(), "Play C5");
    }));

  test("the More menu offers no recording for a MIDI song and switches to the recording of an audio song", () =>
    withSession("song-sources", async (s) => {
      const minuet = await openSong(s, MINUET);
      assert.equal(minuet.audioPath, null);
      await s.click("[data-header-button=more]");
      const rows = await s.execute("return [...document.querySelectorAll('[data-menu-row]')].map((r) => r.dataset.menuRow)");
      assert.deepEqual(rows, ["Undo", "Redo", "Fluid effect", "Finger numbers", "Export MIDI"]);
      await s.click("[data-menu-row='Finger numbers']");
      assert.match(await s.execute("return document.querySelector('[data-menu-row=\"Finger numbers\"]').textContent"), /On$/);
      await s.click("[data-header-button=back]");

      // A song whose notes came from a recording: the library row points at the audio file.
      const audio = path.join(s.mediaDir, "recorded.wav");
      execFileSync("sox", ["-n", "-r", "44100", "-c", "1", audio, "synth", "6", "sine", "262"]);
      const notes = JSON.stringify({
        notes: [2000, 2500, 3000, 3500].map((time, i) => ({ time, duration: 400, note: 60 + i, left: false, velocity: 80 })),
        pedals: [],
        offsetMs: 2000,
      });
      execFileSync("sqlite3", [
        path.join(s.dataDir, "vorneth.sqlite"),
        `INSERT INTO songs (id, title, source_kind, source, audio_path, duration_ms, status, error, created_at)
           VALUES ('recorded-1', 'Recorded tune', 'file', '${audio}', '${audio}', 6000, 'ready', NULL, '2030-01-01T00:00:00+00:00');
         INSERT INTO song_notes (song_id, notes) VALUES ('recorded-1', '${notes}');`,
      ]);
      await s.emit("db:invalidated", { domains: ["songs"] });
      await openSong(s, "Recorded tune");
      await s.click("[data-header-button=more]");
      const withRecording = await s.execute("return [...document.querySelectorAll('[data-menu-row]')].map((r) => r.dataset.menuRow)");
      assert.deepEqual(withRecording, ["Undo", "Redo", "Piano", "Original recording", "Fluid effect", "Finger numbers", "Export MIDI"]);
      await s.click("[data-menu-row='Original recording']");
      await waitFor("the recording playing", async () => (await player(s)).source === "recording");
      await waitFor("its row marked", () => s.execute("return document.querySelector('[data-menu-row=\"Original recording\"]').textContent.endsWith('On')"));
    }));

  test("Export MIDI writes a file that imports back to the same notes; Back unloads the player", () =>
    withSession("song-export", async (s) => {
      const song = await openSong(s, MINUET);
      const file = path.join(s.run, "minuet-copy.mid");
      await s.click("[data-header-button=more]");
      await s.click("[data-menu-row='Export MIDI']");
      await answerFileDialog("Save", file);
      await waitFor("the exported file", () => existsSync(file), 15000);

      await s.click("[data-header-button=back]");
      await waitFor("the library", () => s.execute("return !!document.querySelector('[data-screen=library]')"));
      await waitFor("the player unloaded", async () => (await player(s)).songId === null);

      await importThroughDialog(s, file);
      const copy = await songByTitle(s, "minuet-copy");
      const notesOf = async (id) =>
        (await s.invoke("get_song_notes", { id })).value.notes.map((n) => [n.time, n.duration, n.note, n.left]);
      const [original, imported] = [await notesOf(song.id), await notesOf(copy.id)];
      assert.equal(imported.length, original.length);
      imported.forEach((n, i) => {
        const o = original[i];
        assert.ok(Math.abs(n[0] - o[0]) <= 2 && Math.abs(n[1] - o[1]) <= 2 && n[2] === o[2], `note ${i}: ${n} vs ${o}`);
      });
    }));
});
