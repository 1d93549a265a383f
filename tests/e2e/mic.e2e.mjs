// Wait mode through the microphone, end to end on the real program: ALSA's capture device plays a
// recording of a song's opening, rendered through fluidsynth's piano, and the streaming model has
// to hear each chord for the song to move on; room noise alone must never move it.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { pacedAudioWithMicrophone, startWindowManager, stopWindowManager, waitFor, withSession } from "./harness.mjs";

const MINUET = "Christian Petzold: Minuet in G major";
const CHORDS = 8;
// The capture path (ALSA's period, the 1024-frame conversion blocks, the model's chunk) may hand
// a chord to the model a little before the feeder's clock says it was played.
const EARLY_MS = 300;

let microphone;
let work;
before(() => {
  microphone = pacedAudioWithMicrophone();
  startWindowManager();
  work = mkdtempSync(path.join(tmpdir(), "vorneth-mic-e2e-"));
});
after(() => {
  microphone.stop();
  stopWindowManager();
  rmSync(work, { recursive: true, force: true });
});

async function invoke(s, command, args) {
  const answer = await s.invoke(command, args);
  assert.ok(answer.ok, `${command}: ${answer.error}`);
  return answer.value;
}

// A format-0 MIDI file at one tick per millisecond: [onset ms, length ms, key, velocity] notes.
function midiFile(notes) {
  const events = notes.flatMap(([on, length, key, velocity]) => [
    [on, 1, [0x90, key, velocity]],
    [on + length, 0, [0x80, key, 0]],
  ]);
  events.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const track = [0x00, 0xff, 0x51, 0x03, 0x0f, 0x42, 0x40]; // a quarter a second, 1000 ticks to it
  let last = 0;
  for (const [time, , bytes] of events) {
    let delta = Math.max(0, Math.round(time) - last);
    last += delta;
    const quantity = [delta & 0x7f];
    while ((delta >>= 7)) quantity.unshift(0x80 | (delta & 0x7f));
    track.push(...quantity, ...bytes);
  }
  track.push(0x00, 0xff, 0x2f, 0x00);
  const u32 = (n) => [(n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff];
  return Buffer.from([
    ...Buffer.from("MThd"), ...u32(6), 0, 0, 0, 1, 0x03, 0xe8,
    ...Buffer.from("MTrk"), ...u32(track.length), ...track,
  ]);
}

// Raw 48 kHz stereo float frames of `notes` played on FluidR3 GM's piano.
function render(notes, name) {
  const midi = path.join(work, `${name}.mid`);
  const raw = path.join(work, `${name}.raw`);
  writeFileSync(midi, midiFile(notes));
  execFileSync("fluidsynth", ["-n", "-i", "-q", "-R", "0", "-C", "0", "-g", "0.5", "-r", "48000", "-T", "raw",
    "-O", "float", "-F", raw, "/usr/share/sounds/sf2/FluidR3_GM.sf2", midi], { stdio: "ignore" });
  return raw;
}

// The first chords of the song in time order, both hands' notes of one instant together, with
// how far each hand's index must have come once that instant is played.
function opening(chords) {
  const times = [...new Set([...chords.left, ...chords.right].map((c) => c.time))].sort((a, b) => a - b);
  return times.slice(0, CHORDS).map((time) => ({
    time,
    keys: [...chords.left, ...chords.right].filter((c) => c.time === time).flatMap((c) => c.notes.map((n) => n.note)),
    left: chords.left.filter((c) => c.time <= time).length,
    right: chords.right.filter((c) => c.time <= time).length,
  }));
}

async function openMinuet(s) {
  const song = await waitFor(MINUET, async () => {
    const songs = (await s.invoke("list_songs", {})).value ?? [];
    return songs.find((item) => item.title === MINUET && item.status === "ready");
  }, 60000);
  await invoke(s, "player_load", { id: song.id });
  await waitFor("the player to hold the song", async () => (await invoke(s, "player_state")).songId === song.id);
  return song;
}

// Polls the player until `done` holds or `ms` pass; returns every state seen, with its time.
async function watchPlayer(s, ms, done = () => false) {
  const seen = [];
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const state = await invoke(s, "player_state");
    seen.push({ at: Date.now(), left: state.leftIndex, right: state.rightIndex });
    if (done(state)) break;
    await sleep(50);
  }
  return seen;
}

async function listening(s) {
  await invoke(s, "set_mic", { on: true });
  const status = await waitFor("the microphone on", async () => {
    const state = await invoke(s, "mic_state");
    return state.on || state.error ? state : null;
  });
  assert.equal(status.error, null);
}

describe("wait mode through the microphone", () => {
  test("a played opening moves the song on chord by chord, never ahead of the playing", async () => {
    await withSession("mic-opening", async (s) => {
      const song = await openMinuet(s);
      const chords = opening((await invoke(s, "get_song_notes", { id: song.id })).chords);
      assert.equal(chords.length, CHORDS);
      const state = await invoke(s, "player_state");
      assert.ok(state.waitLeft && state.waitRight, "both hands wait");
      await listening(s);

      // The learner plays each chord once the song has come to it, at a learner's pace: a second
      // and a half after the previous one, or the score's gap and most of a second more.
      const played = [];
      let at = 3000;
      chords.forEach((chord, i) => {
        if (i > 0) at += Math.max(1500, chord.time - chords[i - 1].time + 800);
        played.push(at);
      });
      const notes = chords.flatMap((chord, i) => chord.keys.map((key) => [played[i], 700, key, 80]));
      const recording = render(notes, "opening");

      await invoke(s, "player_toggle");
      const start = await microphone.play(recording);
      const last = chords[CHORDS - 1];
      const seen = await watchPlayer(s, played[CHORDS - 1] + 8000,
        (p) => p.leftIndex >= last.left && p.rightIndex >= last.right);

      for (let i = 1; i < seen.length; i++) {
        assert.ok(seen[i].left >= seen[i - 1].left && seen[i].right >= seen[i - 1].right, "indexes only go forward");
      }
      chords.forEach((chord, i) => {
        const reached = seen.find((p) => p.left >= chord.left && p.right >= chord.right);
        assert.ok(reached, `chord ${i + 1} (${chord.keys}) was heard`);
        assert.ok(reached.at - start >= played[i] - EARLY_MS,
          `chord ${i + 1} passed at ${reached.at - start} ms, before it was played at ${played[i]} ms`);
      });
    });
  });

  test("room noise alone never moves the song", async () => {
    await withSession("mic-noise", async (s) => {
      await openMinuet(s);
      await listening(s);
      const noise = path.join(work, "noise.raw");
      execFileSync("ffmpeg", ["-v", "error", "-y",
        "-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.02:seed=7:sample_rate=48000:duration=20",
        "-f", "lavfi", "-i", "sine=frequency=50:sample_rate=48000:duration=20",
        "-filter_complex", "[1]volume=0.02[hum];[0][hum]amix=inputs=2:normalize=0,lowpass=f=3000",
        "-ac", "2", "-f", "f32le", noise]);
      await invoke(s, "player_toggle");
      await microphone.play(noise);
      const seen = await watchPlayer(s, 20000);
      assert.ok(seen.every((p) => p.left === 0 && p.right === 0), "no chord passed on noise alone");
      assert.equal((await invoke(s, "mic_state")).error, null);
    });
  });
});
