// Editing notes on the roll, end to end on the real program and its editor: every gesture is
// read back from the stored notes with "get_song_notes".
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { Session, handPixels, pacedAudioOutput, startWindowManager, stopWindowManager, waitFor } from "./harness.mjs";

before(() => {
  pacedAudioOutput();
  startWindowManager();
});
after(stopWindowManager);

const SONG = "edit-1";
// One note per pitch, all on white keys; sorted by time, then pitch.
const NOTES = [
  { name: "a", time: 0, duration: 600, note: 55, left: true },
  { name: "c", time: 1000, duration: 500, note: 64, left: false },
  { name: "b", time: 1000, duration: 500, note: 71, left: false },
  { name: "d", time: 1800, duration: 400, note: 67, left: false },
  { name: "e", time: 2000, duration: 400, note: 43, left: true },
  { name: "f", time: 2400, duration: 300, note: 48, left: true },
];

function seedSong(s) {
  const notes = JSON.stringify({ notes: NOTES.map(({ name, ...note }) => ({ ...note, velocity: 80 })), pedals: [], offsetMs: 0 });
  execFileSync("sqlite3", [
    path.join(s.dataDir, "vorneth.sqlite"),
    `INSERT INTO songs (id, title, source_kind, source, audio_path, duration_ms, status, error, created_at)
       VALUES ('${SONG}', 'Edit me', 'midi', 'edit.mid', NULL, 6000, 'ready', NULL, '2030-01-01T00:00:00+00:00');
     INSERT INTO song_notes (song_id, notes) VALUES ('${SONG}', '${notes}');`,
  ]);
}

async function call(s, command, args = {}) {
  const answer = await s.invoke(command, args);
  assert.ok(answer.ok, `${command}: ${answer.error}`);
  return answer.value;
}

const stored = async (s) => (await call(s, "get_song_notes", { id: SONG })).notes;
const storedAt = async (s, pitch) => (await stored(s)).find((n) => n.note === pitch);
const callCount = (s, command) => (s.logText().match(new RegExp(`shell: call ${command}$`, "gm")) ?? []).length;

async function rectOf(s, css) {
  return s.execute(`const r = document.querySelector(arguments[0])?.getBoundingClientRect();
    return r ? { left: r.left, top: r.top, width: r.width, height: r.height } : null;`, css);
}

// The roll's lanes and times in window pixels, with the song at 0 and `scale` pixels per second.
const WHITE_STEP = [0, 1, 1, 2, 3, 3, 4, 4, 5, 6, 6, 7];
function rollGeometry(roll, scale) {
  const k = roll.width / 52;
  const whiteIndex = (pitch) => Math.floor((pitch - 21) / 12) * 7 + WHITE_STEP[(pitch - 21) % 12];
  return {
    k,
    laneLeft: (pitch) => roll.left + whiteIndex(pitch) * k,
    x: (pitch) => Math.round(roll.left + whiteIndex(pitch) * k + (k - 2) / 2),
    y: (ms) => Math.round(roll.top + roll.height - (ms / 1000) * scale),
    exactY: (ms) => roll.top + roll.height - (ms / 1000) * scale,
  };
}

const move = (x, y) => ({ type: "pointerMove", duration: 0, origin: "viewport", x: Math.round(x), y: Math.round(y) });
const down = { type: "pointerDown", button: 0 };
const up = { type: "pointerUp", button: 0 };
const pause = { type: "pause", duration: 0 };
// A press at `from` dragged in `steps` moves to `to`.
function dragPath(from, to, steps = 4) {
  const path = [move(from.x, from.y), down];
  for (let i = 1; i <= steps; i++) path.push(move(from.x + ((to.x - from.x) * i) / steps, from.y + ((to.y - from.y) * i) / steps));
  return path;
}

const KEY = { shift: "\uE008", control: "\uE009", escape: "\uE00C", delete: "\uE017", up: "\uE013", right: "\uE014" };

// Keys held down while the pointer acts, released after it.
function withKeys(s, keys, pointerActions) {
  const keyActions = [...keys.map((value) => ({ type: "keyDown", value })), ...pointerActions.map(() => pause), ...keys.map((value) => ({ type: "keyUp", value }))];
  const mouse = [...keys.map(() => pause), ...pointerActions, ...keys.map(() => pause)];
  return s.command("POST", "/actions", {
    actions: [
      { type: "key", id: "keyboard", actions: keyActions },
      { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: mouse },
    ],
  });
}

function chord(s, ...values) {
  const actions = [...values.map((value) => ({ type: "keyDown", value })), ...values.reverse().map((value) => ({ type: "keyUp", value }))];
  return s.command("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
}

// Waits until the page's own note list has a note under (x, y): the overlay's cursor shows it.
async function pageNoteAt(s, x, y, cursor = "grab") {
  await waitFor(`the page's note at ${x},${y}`, async () => {
    await s.pointer(move(x, y + 1), move(x, y));
    return (await s.execute("return document.querySelector('[data-edit-overlay]').style.cursor")) === cursor;
  }, 30000, 200);
}

const selectionCount = (s) =>
  s.execute("const c = document.querySelector('[data-selection-count]'); return c.classList.contains('invisible') ? 0 : Number(c.textContent)");

async function moreRows(s) {
  await s.click("[data-header-button=more]");
  const rows = await s.execute(`return Object.fromEntries(['Undo', 'Redo'].map((r) => [r, document.querySelector('[data-menu-row="' + r + '"]').disabled]))`);
  await s.click("[data-header-button=more]");
  return rows;
}

test("notes are edited on the roll with the pointer, the keys, the header and the finger picker", async (t) => {
  const s = await Session.start("song-edit");
  try {
    seedSong(s);
    await s.emit("db:invalidated", { domains: ["songs"] });
    await waitFor("the song's card", () => s.execute(`return !!document.querySelector('[data-song-card="${SONG}"] button')`));
    await s.click(`[data-song-card="${SONG}"] button`);
    await waitFor("the song loaded", async () => (await call(s, "player_state")).songId === SONG, 20000);
    // Loading suggests fingers and saves them; edits start from that list.
    await waitFor("the suggested fingers", async () => (await stored(s)).every((n) => n.finger >= 1), 30000);
    const roll = await rectOf(s, "[data-roll]");
    let g = rollGeometry(roll, 1);
    let scale = 0;

    await t.test("dragging down on empty roll scrubs the song: this gives the roll's scale", async () => {
      const x = Math.round(roll.left + roll.width - 20);
      const seeks = callCount(s, "player_seek");
      await s.pointer(...dragPath({ x, y: roll.top + 50 }, { x, y: roll.top + 150 }), up);
      // One seek per move; the position is read once the last one has reached the player.
      await waitFor("a seek per move", () => callCount(s, "player_seek") === seeks + 4);
      const { positionMs } = await call(s, "player_state");
      scale = 100 / (positionMs / 1000);
      assert.ok(scale > 50 && scale < 1000, `${scale} px per second`);
      g = rollGeometry(roll, scale);
      await call(s, "player_seek", { ms: 0 });
      await waitFor("the page back at 0", () => s.execute("return document.querySelector('[data-seek-fill]').style.width === '0%'"));
      await pageNoteAt(s, g.x(71), g.y(1250));
    });

    await t.test("a note dragged up by 100 px moves later by what the scale gives", async () => {
      await s.pointer(...dragPath({ x: g.x(71), y: g.y(1250) }, { x: g.x(71), y: g.y(1250) - 100 }), up);
      const expected = 1000 + Math.round((100 / scale) * 1000);
      await waitFor("the stored move", async () => (await storedAt(s, 71)).time === expected, 30000);
      assert.equal(callCount(s, "edit_notes"), 1, "one gesture, one edit");
      await pageNoteAt(s, g.x(71), g.y(expected + 250));
    });

    await t.test("a drag one key sideways moves the note a semitone and keeps its time", async () => {
      await s.pointer(...dragPath({ x: g.x(64), y: g.y(1250) }, { x: g.x(65), y: g.y(1250) }), up);
      const moved = await waitFor("the stored pitch", () => storedAt(s, 65), 30000);
      assert.equal(moved.time, 1000);
      assert.equal(await storedAt(s, 64), undefined);
      await pageNoteAt(s, g.x(65), g.y(1250));
    });

    await t.test("a press on the top band resizes the note", async () => {
      const top = g.exactY(2200);
      await pageNoteAt(s, g.x(67), Math.round(top + 3), "ns-resize");
      await s.pointer(...dragPath({ x: g.x(67), y: Math.round(top + 3) }, { x: g.x(67), y: Math.round(top + 3) - 50 }), up);
      const expected = 400 + Math.round((50 / scale) * 1000);
      await waitFor("the stored duration", async () => (await storedAt(s, 67)).duration === expected, 30000);
      assert.equal((await storedAt(s, 67)).time, 1800);
      await pageNoteAt(s, g.x(67), g.y(2200 + (expected - 400) / 2));
    });

    await t.test("an edit the editor clamps to no change leaves no preview behind", async () => {
      // The first note starts at 0: dragged earlier it stays where it is.
      const lane = { left: g.laneLeft(55), top: g.exactY(550), width: g.k - 2, height: g.exactY(250) - g.exactY(550) };
      const inLane = async (label) => handPixels(await s.screenshot(label), lane).left;
      const before = await waitFor("the note drawn", async () => {
        const count = await inLane("clamp-before");
        return count > lane.width * lane.height * 0.3 ? count : null;
      }, 30000);
      const edits = callCount(s, "edit_notes");
      await s.pointer(...dragPath({ x: g.x(55), y: g.y(300) }, { x: g.x(55), y: g.y(300) + 100 }));
      await waitFor("the drag drawn", async () => (await inLane("drag-in-progress")) < before * 0.25, 30000);
      await s.pointer(up);
      await waitFor("the edit sent", () => callCount(s, "edit_notes") === edits + 1);
      await waitFor("the note back in place", async () => (await inLane("clamp-after")) > before * 0.6, 30000);
      assert.equal((await storedAt(s, 55)).time, 0);
    });

    await t.test("a plain click on nothing clears the selection; a Shift box selects the notes it touches, a small one or a Shift-click on nothing keeps them", async () => {
      const left = g.laneLeft(43) - 4;
      const right = g.laneLeft(48) + g.k;
      assert.equal(await selectionCount(s), 1, "the dragged note stays selected");
      await s.pointer(move(left, g.y(1900)), down, up);
      await waitFor("nothing selected", async () => (await selectionCount(s)) === 0);
      await withKeys(s, [KEY.shift], [...dragPath({ x: left, y: g.y(1950) }, { x: right, y: g.y(2750) }), up]);
      await waitFor("two notes selected", async () => (await selectionCount(s)) === 2);
      await s.screenshot("selection");
      await withKeys(s, [KEY.shift], [...dragPath({ x: left, y: g.y(1900) }, { x: left + 4, y: g.y(1900) - 4 }), up]);
      // Away from the box's press, so that the two presses make no double click.
      await withKeys(s, [KEY.shift], [move(roll.left + roll.width - 20, g.y(1900)), down, up]);
      assert.equal(await selectionCount(s), 2);
    });

    await t.test("keys act on the selection", async () => {
      const selected = async () => (await stored(s)).filter((n) => n.time >= 2000);
      const restarts = callCount(s, "player_restart");
      await s.keys("r");
      await waitFor("both right", async () => (await selected()).every((n) => !n.left), 30000);
      assert.equal(callCount(s, "player_restart"), restarts, "R with a selection does not restart");
      await s.keys("l");
      await waitFor("both left", async () => (await selected()).every((n) => n.left), 30000);
      await s.keys("a");
      await waitFor("aligned", async () => (await selected()).every((n) => n.time === 2000), 30000);
      await s.keys("3");
      await waitFor("finger 3 pinned", async () => (await selected()).every((n) => n.finger === 3 && n.fingerFixed), 30000);
      await s.keys(KEY.up);
      await waitFor("10 ms later", async () => (await selected()).every((n) => n.time === 2010), 30000);
      await chord(s, KEY.shift, KEY.up);
      await waitFor("100 ms later", async () => (await selected()).every((n) => n.time === 2110), 30000);
      await s.keys(KEY.right);
      await waitFor("a semitone up", async () => (await selected()).map((n) => n.note).join() === "44,49", 30000);
      await chord(s, KEY.shift, KEY.right);
      await waitFor("ten semitones up", async () => (await selected()).map((n) => n.note).join() === "54,59", 30000);
      await s.keys(KEY.delete);
      await waitFor("deleted", async () => (await selected()).length === 0, 30000);
      assert.equal(await selectionCount(s), 0);
    });

    await t.test("Ctrl+Z and Ctrl+Shift+Z undo and redo, and the More rows follow", async () => {
      await chord(s, KEY.control, "z");
      await waitFor("the deletion undone", async () => (await stored(s)).length === NOTES.length, 30000);
      await waitFor("Undo and Redo offered", async () => {
        const rows = await moreRows(s);
        return !rows.Undo && !rows.Redo;
      }, 30000);
      await chord(s, KEY.control, KEY.shift, "z");
      await waitFor("the deletion redone", async () => (await stored(s)).length === NOTES.length - 2, 30000);
      await waitFor("nothing left to redo", async () => (await moreRows(s)).Redo, 30000);
    });

    await t.test("a double click adds a note on the hand of its side of middle C", async () => {
      // Clear of the roll's top, which lies under the seek bar's reach.
      const time = 2500;
      for (const [pitch, left] of [[59, true], [60, false]]) {
        await s.pointer(move(g.x(pitch), g.y(time)), down, up, down, up);
        const added = await waitFor(`the note at ${pitch}`, () => storedAt(s, pitch), 30000);
        assert.equal(added.left, left);
        assert.equal(added.duration, 250);
        assert.ok(Math.abs(added.time - time) <= 1000 / scale, `${added.time}`);
      }
    });

    await t.test("the finger picker opens beside the badge, pins a finger, and closes on Escape, a press outside and a seek", async () => {
      await s.click("[data-header-button=more]");
      await s.click("[data-menu-row='Finger numbers']");
      await s.click("[data-header-button=more]");
      const b = await storedAt(s, 71);
      const r = Math.min(g.k * 0.3, 11);
      const badge = { x: g.laneLeft(71) + (g.k - 2) / 2, y: g.exactY(b.time) - r - 3 };
      const open = async () => {
        await s.pointer(move(badge.x, badge.y), down, up);
        return waitFor("the picker", () => s.execute(`const p = document.querySelector('[data-finger-picker]');
          if (!p || getComputedStyle(p).visibility !== 'visible') return null;
          const r = p.getBoundingClientRect(); return { left: r.left, top: r.top, height: r.height };`));
      };
      const closed = () => waitFor("the picker closed", () => s.execute("return !document.querySelector('[data-finger-picker]')"));

      const picker = await open();
      await s.screenshot("finger-picker");
      assert.ok(Math.abs(picker.left - (badge.x + 18)) <= 1.5, JSON.stringify({ picker, badge }));
      assert.ok(Math.abs(picker.top + picker.height / 2 - badge.y) <= 1.5, JSON.stringify({ picker, badge }));
      await s.click("[data-finger='3']");
      await closed();
      await waitFor("finger 3 pinned", async () => {
        const note = await storedAt(s, 71);
        return note.finger === 3 && note.fingerFixed === true;
      }, 30000);

      await open();
      await s.keys(KEY.escape);
      await closed();
      await open();
      await s.click("[data-speed-button]");
      await closed();
      await s.click("[data-speed-button]");
      await open();
      await call(s, "player_seek", { ms: 100 });
      await closed();
    });
  } finally {
    await s.close();
  }
});
