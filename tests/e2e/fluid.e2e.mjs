// The fluid effect end to end on the real program: smoke behind the roll while a song plays,
// sparks over it when keys are pressed, the switch in the More menu, the WebGL 1 path, a lost
// context, and a page without WebGL.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  pacedAudioOutput,
  readPng,
  recordConsoleErrors,
  refuseWebGL,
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
const UNAVAILABLE = "fluid simulation unavailable:";

// The fluid failures the page reported to the backend's log, one line each.
function reportedFailures(s) {
  return s.logText().split("\n").filter((line) => line.includes(`webview: ${UNAVAILABLE}`));
}

// Waits for the page to report its fluid failure to the backend's log; answers that line.
async function reportedFailure(s) {
  await waitFor("the failure in the backend log", () => reportedFailures(s).length > 0);
  return reportedFailures(s)[0];
}

// Every fluid case runs at the review size.
function withWindow(name, body) {
  return withSession(name, async (session) => {
    await session.command("POST", "/window/rect", { width: 1280, height: 800 });
    await waitFor("a 1280×800 page", () => session.execute("return innerWidth === 1280 && innerHeight === 800"));
    await body(session);
  });
}

async function player(s) {
  const answer = await s.invoke("player_state");
  assert.ok(answer.ok, answer.error);
  return answer.value;
}

async function openMinuet(s) {
  const song = await waitFor("the minuet", async () => {
    const songs = (await s.invoke("list_songs", {})).value ?? [];
    return songs.find((candidate) => candidate.title === MINUET && candidate.status === "ready");
  }, 60000);
  await waitFor("its card", () => s.execute(`return !!document.querySelector('[data-song-card="${song.id}"] button')`));
  await s.click(`[data-song-card="${song.id}"] button`);
  await waitFor("the player to load it", async () => (await player(s)).songId === song.id);
  // Without waits the song plays on through its chords; at a quarter of its speed its notes last
  // 42 s, longer than a slow renderer takes to show the smoke.
  await s.invoke("player_set_wait", { hand: "left", on: false });
  await s.invoke("player_set_wait", { hand: "right", on: false });
  await s.invoke("player_set_speed", { speed: 0.25 });
  await waitFor("no waits at a quarter speed", async () => {
    const state = await player(s);
    return !state.waitLeft && !state.waitRight && state.speed === 0.25;
  });
}

// Plays from the first notes on.
async function play(s) {
  assert.equal((await s.invoke("player_seek", { ms: 1800 })).ok, true);
  await s.keys("\uE00D");
  await waitFor("notes sounding", async () => (await player(s)).positionMs > 2300, 30000);
}

async function rectOf(s, css) {
  return s.execute(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };`, css);
}

// Resolves after the page has drawn `count` more animation frames.
function framesDrawn(s, count) {
  return s.executeAsync(`const done = arguments[arguments.length - 1];
    let left = arguments[0];
    const next = () => (--left <= 0 ? done(true) : requestAnimationFrame(next));
    requestAnimationFrame(next);`, count);
}

// Only the fluid layer stays visible over the roll's background (from the next frames on).
async function showFluidOnly(s, only) {
  await s.execute(`for (const layer of document.querySelectorAll('[data-roll-canvas], [data-finger-labels]'))
    layer.style.visibility = arguments[0] ? 'hidden' : '';`, only);
  await framesDrawn(s, 3);
}

async function toggleFluid(s) {
  await s.click("[data-header-button=more]");
  await waitFor("the More menu", () => s.execute("return !!document.querySelector('[data-menu-row=\"Fluid effect\"]')"));
  await s.click("[data-menu-row='Fluid effect']");
  await s.click("[data-header-button=more]");
}

// The roll area of a screenshot as a flat list of red, green and blue values.
function rollPixels(file, area) {
  const { width, channels, pixels } = readPng(file);
  const out = [];
  for (let y = Math.round(area.top) + 2; y < Math.round(area.top + area.height) - 2; y++) {
    for (let x = Math.round(area.left) + 2; x < Math.round(area.left + area.width) - 2; x++) {
      const o = (y * width + x) * channels;
      out.push(pixels[o], pixels[o + 1], pixels[o + 2]);
    }
  }
  return out;
}

// How many pixels stand out from the background colour.
function litCount(pixels, background) {
  let lit = 0;
  for (let i = 0; i < pixels.length; i += 3) {
    if (Math.abs(pixels[i] - background[0]) + Math.abs(pixels[i + 1] - background[1]) + Math.abs(pixels[i + 2] - background[2]) > 24) lit++;
  }
  return lit;
}

function changedCount(a, b) {
  let changed = 0;
  for (let i = 0; i < a.length; i += 3) {
    if (Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2]) > 24) changed++;
  }
  return changed;
}

// Yellow sparks of a key press, as the roll draws them (whitened toward pale gold).
function sparkCount(pixels) {
  let sparks = 0;
  for (let i = 0; i < pixels.length; i += 3) {
    const [r, g, b] = [pixels[i], pixels[i + 1], pixels[i + 2]];
    if (r > 110 && g > 0.6 * r && b < r - 40) sparks++;
  }
  return sparks;
}

// The roll below the wait pills that float on its top.
async function rollArea(s) {
  const roll = await rectOf(s, "[data-roll]");
  return { ...roll, top: roll.top + 60, height: roll.height - 60 };
}

// The fluid layer alone: the background it shows when empty, and a probe of its pixels.
async function fluidProbe(s) {
  const area = await rollArea(s);
  await showFluidOnly(s, true);
  const empty = rollPixels(await s.screenshot("fluid-empty"), area);
  const background = [empty[0], empty[1], empty[2]];
  assert.ok(litCount(empty, background) < 50, "the empty layer is plain background");
  // The area is measured anew for each screenshot: the window may have been resized.
  const shot = async (label) => rollPixels(await s.screenshot(label), await rollArea(s));
  return {
    lit: async (label) => litCount(await shot(label), background),
    // Pixels that changed between two screenshots in a row.
    moving: async (label) => changedCount(await shot(`${label}-a`), await shot(`${label}-b`)),
  };
}

const SMOKE = 2000;

describe("fluid effect", () => {
  test("smoke rises and moves while playing, lingers after a pause, and the switch clears it at once", () =>
    withWindow("fluid-playing", async (s) => {
      await recordConsoleErrors(s);
      await openMinuet(s);
      const { lit, moving } = await fluidProbe(s);
      await play(s);
      await waitFor("smoke over the keys", async () => (await lit("fluid-smoke")) > SMOKE, 30000);
      // The simulation may step every other frame on a slow renderer, so two shots can fall in one step.
      await waitFor("the smoke moving between frames", async () => (await moving("fluid-frames")) > 500, 30000);

      // For review: the whole view with bloom and light shafts at 1280×800.
      await showFluidOnly(s, false);
      await s.screenshot("review-fluid-playing-1280x800");
      await showFluidOnly(s, true);
      await s.screenshot("review-fluid-only-1280x800");

      await s.keys("\uE00D");
      const paused = Date.now();
      await waitFor("paused", async () => !(await player(s)).playing);
      assert.ok((await lit("fluid-just-paused")) > SMOKE / 4, "the smoke lingers after the pause");
      await waitFor("the layer clear after the smoke's last seconds", async () => (await lit("fluid-after-pause")) < 50, 20000);
      const clearAfter = Date.now() - paused;

      // Switched off while the song plays on: cleared at once and kept clear.
      await play(s);
      await waitFor("smoke again", async () => (await lit("fluid-smoke-again")) > SMOKE, 30000);
      await toggleFluid(s);
      await waitFor("the layer clear", async () => (await lit("fluid-switched-off")) < 50);
      const position = (await player(s)).positionMs;
      await waitFor("the song playing on", async () => (await player(s)).positionMs > position + 500);
      await framesDrawn(s, 10);
      assert.ok((await lit("fluid-still-off")) < 50, "nothing rises while the effect is off");
      assert.equal(await s.execute("return localStorage.getItem('vorneth.fluid')"), "off");
      assert.deepEqual(await s.execute("return window.__consoleErrors"), []);
      console.log(`cleared ${clearAfter} ms after the pause`);
    }));

  test("a pressed key throws yellow sparks over the roll only while the effect is on", () =>
    withWindow("fluid-sparks", async (s) => {
      await openMinuet(s);
      const area = await rollArea(s);
      const keys = await rectOf(s, "[data-keyboard]");
      // Middle C: white key 23 of 52.
      const key = { x: Math.round(keys.left + (23.5 * keys.width) / 52), y: Math.round(keys.top + keys.height * 0.85) };
      const press = async () => {
        await s.pointer({ type: "pointerMove", duration: 0, origin: "viewport", x: key.x, y: key.y }, { type: "pointerDown", button: 0 });
        await waitFor("the key held", async () => (await player(s)).pressed.includes(60));
      };
      const release = async () => {
        await s.pointer({ type: "pointerUp", button: 0 });
        await waitFor("the key released", async () => !(await player(s)).pressed.includes(60));
      };
      const before = sparkCount(rollPixels(await s.screenshot("sparks-before"), area));
      await press();
      await waitFor("sparks over the key", async () => sparkCount(rollPixels(await s.screenshot("sparks"), area)) > before + 30);
      await release();
      await waitFor("the sparks gone", async () => sparkCount(rollPixels(await s.screenshot("sparks-gone"), area)) <= before + 20, 15000);

      await toggleFluid(s);
      await press();
      await framesDrawn(s, 10);
      assert.ok(sparkCount(rollPixels(await s.screenshot("no-sparks"), area)) <= before + 20, "no sparks with the effect off");
      await release();
    }));

  test("the fluid runs on WebGL 1 without linear filtering and comes back after its context is lost", () =>
    withWindow("fluid-webgl1", async (s) => {
      await recordConsoleErrors(s);
      // Half floats that filter only to the nearest texel: the advection samples by hand.
      await refuseWebGL(s, { contexts: ["webgl2"], extensions: ["OES_texture_half_float_linear"] });
      await openMinuet(s);
      const kind = await s.execute(`const canvas = document.querySelector('[data-fluid-layer]');
        return HTMLCanvasElement.prototype.getContext.call(canvas, 'webgl') ? 'webgl' : 'none';`);
      assert.equal(kind, "webgl");
      const { lit, moving } = await fluidProbe(s);
      await play(s);
      await waitFor("smoke on WebGL 1", async () => (await lit("webgl1-smoke")) > SMOKE, 30000);

      const lost = (yes) => s.execute(`return document.querySelector('[data-fluid-layer]').getContext('webgl').isContextLost() === ${yes}`);
      await s.execute(`window.__loseFluid = document.querySelector('[data-fluid-layer]').getContext('webgl').getExtension('WEBGL_lose_context');
        window.__loseFluid.loseContext();`);
      await waitFor("the context lost", () => lost(true));
      await s.screenshot("webgl1-lost");
      assert.equal((await s.invoke("player_seek", { ms: 1800 })).ok, true);
      await s.execute("window.__loseFluid.restoreContext()");
      await waitFor("the context back", () => lost(false));
      await waitFor("smoke again after the restore", async () => (await moving("webgl1-restored")) > 500, 30000);
      assert.deepEqual(await s.execute("return window.__consoleErrors"), []);
    }));

  test("an error while its targets are recreated after a resize empties the layer, logged and reported once", () =>
    withWindow("fluid-resize-error", async (s) => {
      await recordConsoleErrors(s);
      await openMinuet(s);
      const { lit } = await fluidProbe(s);
      await play(s);
      await waitFor("smoke", async () => (await lit("resize-smoke")) > SMOKE, 30000);
      // From now on the fluid's context can make no texture, as when it is lost mid-frame.
      await s.execute("document.querySelector('[data-fluid-layer]').getContext('webgl2').createTexture = () => null");
      await s.command("POST", "/window/rect", { width: 900, height: 600 });
      const failures = () => s.execute(`return window.__consoleErrors.filter((line) => line.startsWith(arguments[0]))`, UNAVAILABLE);
      const [failure] = await waitFor("the failure logged", async () => ((await failures()).length > 0 ? failures() : null));
      assert.match(failure, /WebGL context lost/);
      await waitFor("the layer clear", async () => (await lit("resize-failed")) < 50);
      const position = (await player(s)).positionMs;
      await waitFor("the song playing on", async () => (await player(s)).positionMs > position + 500);
      assert.equal((await failures()).length, 1, "logged once");
      assert.match(await reportedFailure(s), /WebGL context lost/);
      assert.equal(reportedFailures(s).length, 1, "reported to the backend once");
    }));

  test("without WebGL the layer logs and reports once and stays empty, and the rest of the view works", () =>
    withWindow("fluid-no-webgl", async (s) => {
      await recordConsoleErrors(s);
      await refuseWebGL(s);
      await openMinuet(s);
      await play(s);
      // The layer is built once the song plays, a frame or so after the press.
      const unavailable = async () =>
        (await s.execute("return window.__consoleErrors")).filter((line) => line.startsWith(UNAVAILABLE));
      await waitFor("the missing WebGL logged", async () => (await unavailable()).length > 0);
      const [failure] = await unavailable();
      assert.match(failure, /WebGL not supported/);
      await waitFor("the seek bar to follow", () => s.execute("return parseFloat(document.querySelector('[data-seek-fill]').style.width) > 0"), 30000);
      await s.keys("\uE00D");
      await waitFor("paused", async () => !(await player(s)).playing);
      // The keyboard still plays into the player.
      const keys = await rectOf(s, "[data-keyboard]");
      const x = Math.round(keys.left + (23.5 * keys.width) / 52);
      const y = Math.round(keys.top + keys.height * 0.85);
      await s.pointer({ type: "pointerMove", duration: 0, origin: "viewport", x, y }, { type: "pointerDown", button: 0 });
      await waitFor("the key held", async () => (await player(s)).pressed.includes(60));
      await s.pointer({ type: "pointerUp", button: 0 });
      const again = await s.execute("return window.__consoleErrors");
      assert.equal(again.filter((line) => line.startsWith(UNAVAILABLE)).length, 1, "logged once only");
      assert.match(await reportedFailure(s), /WebGL not supported/);
      assert.equal(reportedFailures(s).length, 1, "reported to the backend once");
    }));
});
