// Keyboard and screen-reader use of the real program: axe-core run in the page on every screen,
// menu and dialog, each keyboard path driven with real key events (xdotool), and the page zoom
// with its reflow.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { pacedAudioOutput, startWindowManager, stopWindowManager, waitFor, withSession } from "./harness.mjs";

before(() => {
  pacedAudioOutput();
  startWindowManager();
});
after(stopWindowManager);

const here = path.dirname(fileURLToPath(import.meta.url));
const AXE = readFileSync(path.join(here, "..", "..", "web", "node_modules", "axe-core", "axe.min.js"), "utf8");
const MINUET = "Christian Petzold: Minuet in G major";
const WCAG = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"];

// axe-core's findings on the page as it is now; every finding is kept beside the run's
// screenshots, and none may be serious or critical.
async function checkAxe(s, label) {
  await s.execute(`if (!window.axe) { ${AXE}\n }`);
  const violations = await s.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.axe.run(document, { runOnly: { type: "tag", values: arguments[0] }, resultTypes: ["violations"] }).then(
       (result) => done(result.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
         nodes: v.nodes.map((n) => n.target.join(" ")) }))),
       (error) => done([{ id: "axe-error", impact: "critical", help: String(error), nodes: [] }]));`,
    WCAG,
  );
  mkdirSync(s.run, { recursive: true });
  writeFileSync(path.join(s.run, `axe-${label}.json`), JSON.stringify(violations, null, 2));
  await s.screenshot(`axe-${label}`);
  const grave = violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  assert.deepEqual(grave, [], `${label}: ${JSON.stringify(grave, null, 1)}`);
  return violations;
}

// Real key presses, as the X server delivers them to the program's focused window.
function press(...keys) {
  for (const key of keys) execFileSync("xdotool", ["key", "--clearmodifiers", key]);
}

async function focusWindow(s) {
  const pid = s.programPid();
  const id = await waitFor("the program's window", () =>
    execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid), ""]).toString().trim().split("\n")[0],
  );
  execFileSync("xdotool", ["windowactivate", "--sync", id]);
  await sleep(200);
}

// The focused element, described: a label, whether it shows a ring (a 2 px outline, or the
// brand border of a field's box), and whether it sits in an open dialog.
function focused(s) {
  return s.execute(`const e = document.activeElement;
    if (!e || e === document.body) return { label: null };
    const style = getComputedStyle(e);
    // A text field shows its focus on its box: the box's border turns the brand colour.
    const probe = document.createElement("div");
    probe.style.borderTop = "1px solid var(--color-brand)";
    document.body.append(probe);
    const brand = getComputedStyle(probe).borderTopColor;
    probe.remove();
    const box = e.tagName === "INPUT" ? e.closest("label, form") : null;
    const ring = (e.matches(":focus-visible") && style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2)
      || (!!box && getComputedStyle(box).borderTopColor === brand);
    return {
      label: e.getAttribute("aria-label") || e.dataset.menuRow || e.textContent.trim() || e.tagName,
      role: e.getAttribute("role") || e.tagName.toLowerCase(),
      ring,
      inDialog: !!e.closest("[role=dialog], [role=alertdialog]"),
    };`);
}

// Each Tab is read once the focus has left where it was: a slow page could otherwise take two
// presses between two reads and skip the one sought.
async function tabTo(s, label, { shift = false, max = 40 } = {}) {
  const passed = [];
  for (let i = 0; i < max; i++) {
    await s.execute("window.__beforeTab = document.activeElement");
    press(shift ? "shift+Tab" : "Tab");
    await waitFor("the focus to move", () => s.execute("return document.activeElement !== window.__beforeTab"), 5000);
    const now = await focused(s);
    if (now.label === label) return now;
    passed.push(now.label);
  }
  throw new Error(`Tab never reached ${label}, passing ${passed.join(", ")}`);
}

async function expectFocus(s, label) {
  return waitFor(`the focus on ${label}`, async () => {
    const now = await focused(s);
    return now.label === label ? now : null;
  }, 5000);
}

async function player(s) {
  const answer = await s.invoke("player_state");
  assert.ok(answer.ok, answer.error);
  return answer.value;
}

async function minuet(s) {
  return waitFor("the minuet", async () => {
    const songs = (await s.invoke("list_songs", {})).value ?? [];
    return songs.find((song) => song.title === MINUET && song.status === "ready");
  }, 60000);
}

async function openMinuet(s) {
  const song = await minuet(s);
  // Pressed from the page: a zoomed page is not where WebDriver would aim its pointer.
  await waitFor("its card", () => s.execute(`return !!document.querySelector('[data-song-card="${song.id}"] button')`));
  await s.execute(`document.querySelector('[data-song-card="${song.id}"] button').click()`);
  await waitFor("the player to load it", async () => (await player(s)).songId === song.id);
  return song;
}

const dialogOpen = (s) => s.execute("return !!document.querySelector('[role=dialog]')");

describe("axe-core finds nothing serious", () => {
  test("on the library, the import dialog, each Settings pane and the delete confirmation", () =>
    withSession("axe-library", async (s) => {
      const song = await minuet(s);
      await waitFor("the cards", () => s.execute("return document.querySelectorAll('[data-song-card]').length > 0"));
      await checkAxe(s, "library");

      await s.click("[data-import-button]");
      await waitFor("the Import dialog", () => dialogOpen(s));
      await checkAxe(s, "import-dialog");
      press("Escape");
      await waitFor("the dialog closed", async () => !(await dialogOpen(s)));

      await s.click("[aria-label=Settings]");
      await waitFor("the Settings dialog", () => dialogOpen(s));
      for (const pane of ["Local API", "Local network", "Privacy", "Logs"]) {
        await s.click(`[data-settings-tab="${pane}"]`);
        await waitFor(`the ${pane} pane`, () => s.execute(`return !!document.querySelector('[data-settings-pane="${pane}"]')`));
        await sleep(300); // the pane's query answers
        await checkAxe(s, `settings-${pane.replace(" ", "-").toLowerCase()}`);
      }
      press("Escape");
      await waitFor("the dialog closed", async () => !(await dialogOpen(s)));

      await s.execute(`document.querySelector('[data-song-card="${song.id}"] [aria-label=Delete]').click()`);
      await waitFor("the confirmation", () => s.execute("return !!document.querySelector('[data-confirm-delete]')"));
      await checkAxe(s, "delete-confirmation");
    }));

  test("on the song view paused and playing, and its speed and More menus", () =>
    withSession("axe-song", async (s) => {
      await openMinuet(s);
      await checkAxe(s, "song-paused");
      await s.invoke("player_set_wait", { hand: "left", on: false });
      await s.invoke("player_set_wait", { hand: "right", on: false });
      await s.invoke("player_toggle");
      await waitFor("playing", async () => (await player(s)).playing);
      await checkAxe(s, "song-playing");
      await s.click("[data-speed-button]");
      await waitFor("the speed menu", () => s.execute("return !!document.querySelector('[data-speed]')"));
      await checkAxe(s, "speed-menu");
      press("Escape");
      await s.click("[data-header-button=more]");
      await waitFor("the More menu", () => s.execute("return !!document.querySelector('[data-menu-row]')"));
      await checkAxe(s, "more-menu");
    }));
});

describe("the keyboard alone", () => {
  test("reaches every control of the library with a visible ring; dialogs and the confirmation hold the focus and give it back", () =>
    withSession("keys-library", async (s) => {
      const song = await minuet(s);
      await waitFor("the cards", () => s.execute("return document.querySelectorAll('[data-song-card]').length > 0"));
      await focusWindow(s);

      assert.equal((await tabTo(s, "Filter songs")).ring, true, "the filter shows its focus");
      for (const label of ["Import", "Settings", "Minimize", "Maximize", "Close"]) {
        const now = await tabTo(s, label, { max: 3 });
        assert.equal(now.ring, true, `${label} shows a ring`);
      }

      // The Import dialog: in on its link field, Tab kept inside, back to Import on Escape.
      await tabTo(s, "Import", { shift: true });
      press("Return");
      const field = await expectFocus(s, "Link to a recording");
      assert.equal(field.inDialog, true);
      assert.equal(await s.execute("return document.getElementById('root').hasAttribute('inert')"), true, "the page behind waits");
      for (let i = 0; i < 8; i++) {
        press(i % 3 === 2 ? "shift+Tab" : "Tab");
        assert.equal((await focused(s)).inDialog, true, `Tab ${i} stays in the dialog`);
      }
      press("Escape");
      await expectFocus(s, "Import");
      assert.equal(await s.execute("return document.getElementById('root').hasAttribute('inert')"), false);

      // Settings: the panes by Enter, back to Settings on Escape.
      await tabTo(s, "Settings", { max: 2 });
      press("Return");
      await waitFor("the Settings dialog", () => dialogOpen(s));
      assert.equal((await focused(s)).inDialog, true);
      await tabTo(s, "Privacy", { max: 6 });
      press("Return");
      await waitFor("the Privacy pane", () => s.execute("return !!document.querySelector('[data-settings-pane=Privacy]')"));
      press("Escape");
      await expectFocus(s, "Settings");

      // A card: its open and delete buttons show, the confirmation holds the focus.
      const open = await tabTo(s, await s.execute("return document.querySelector('[data-song-card] button').getAttribute('aria-label')"));
      assert.equal(open.ring, true);
      const trash = await tabTo(s, "Delete", { max: 1 });
      assert.equal(trash.ring, true);
      await waitFor("the delete button shown while it has the focus", () =>
        s.execute("return getComputedStyle(document.activeElement.closest('.opacity-0')).opacity === '1'"),
      );
      press("Return");
      const cancel = await expectFocus(s, "Cancel");
      assert.equal(cancel.inDialog, true);
      press("Tab");
      await expectFocus(s, "Delete");
      press("Tab");
      await expectFocus(s, "Cancel");
      assert.equal(await s.execute("return !!document.querySelector('[data-filter]').closest('[inert]')"), true, "the page behind waits");
      press("Escape");
      await waitFor("the confirmation closed", () => s.execute("return !document.querySelector('[data-confirm-delete]')"));
      const back = await expectFocus(s, "Delete");
      assert.equal(back.inDialog, false);
      assert.ok((await s.invoke("list_songs", {})).value.some((candidate) => candidate.id === song.id), "nothing deleted");
    }));

  test("drives the song view: transport keys, menus, the seek slider, and Back to the song's card", () =>
    withSession("keys-song", async (s) => {
      const song = await openMinuet(s);
      await s.invoke("player_set_wait", { hand: "left", on: false });
      await s.invoke("player_set_wait", { hand: "right", on: false });
      await focusWindow(s);
      await s.execute("document.activeElement?.blur()");

      // No control has the focus: Space plays and pauses, R restarts.
      press("space");
      await waitFor("playing by Space", async () => (await player(s)).playing);
      await waitFor("the live region says so", () => s.execute("return document.querySelector('[data-live-region]').textContent === 'Playing'"));
      press("space");
      await waitFor("paused by Space", async () => !(await player(s)).playing);
      press("r");
      await waitFor("restarted by R", async () => (await player(s)).positionMs < 100);

      // On the play button Space presses the button: one toggle, not two.
      assert.equal((await tabTo(s, "Play", { max: 4 })).ring, true);
      press("space");
      await waitFor("playing by the button", async () => (await player(s)).playing);
      await sleep(400);
      assert.equal((await player(s)).playing, true, "toggled once");
      press("Return");
      await waitFor("paused by the button", async () => !(await player(s)).playing);

      // The speed menu: opened by the arrow, walked, chosen, closed back onto its button.
      const speedButton = await tabTo(s, "Playback speed 1×", { max: 2 });
      assert.equal(speedButton.ring, true);
      assert.equal(await s.execute("return document.activeElement.getAttribute('aria-expanded')"), "false");
      press("Down");
      await expectFocus(s, "0.25×");
      assert.equal(await s.execute("return document.querySelector('[data-speed-button]').getAttribute('aria-expanded')"), "true");
      press("End");
      assert.equal((await expectFocus(s, "1×")).role, "menuitemradio");
      assert.equal(await s.execute("return document.activeElement.getAttribute('aria-checked')"), "true");
      press("Up", "Return");
      await waitFor("speed 0.75", async () => (await player(s)).speed === 0.75);
      await expectFocus(s, "Playback speed 0.75×");
      press("Return");
      await expectFocus(s, "0.25×");
      press("Escape");
      await expectFocus(s, "Playback speed 0.75×");
      assert.equal(await s.execute("return !!document.querySelector('[role=menu]')"), false);
      press("Return");
      await expectFocus(s, "0.25×");
      press("Tab");
      await waitFor("the menu closed by Tab", () => s.execute("return !document.querySelector('[role=menu]')"));
      const after = await focused(s);
      assert.ok(after.label && !after.label.endsWith("×"), `Tab moved on from the menu: ${JSON.stringify(after)}`);

      // More: a checked switch flips and the menu stays; Escape closes it.
      await tabTo(s, "More", { max: 6 });
      press("Return");
      const first = await waitFor("a row focused", async () => {
        const now = await focused(s);
        return now.role?.startsWith("menuitem") ? now : null;
      });
      assert.ok(first.label, JSON.stringify(first));
      const fluid = () => s.execute("return document.querySelector('[data-menu-row=\"Fluid effect\"]').getAttribute('aria-checked')");
      const was = await fluid();
      for (let i = 0; i < 8 && (await focused(s)).label !== "Fluid effect"; i++) press("Down");
      assert.equal((await expectFocus(s, "Fluid effect")).role, "menuitemcheckbox");
      press("Return");
      await waitFor("the switch flipped", async () => (await fluid()) !== was);
      assert.equal(await s.execute("return !!document.querySelector('[role=menu]')"), true, "the menu stays open");
      press("Escape");
      await expectFocus(s, "More");

      // The seek bar: a slider that reads its value and moves with the keys.
      const slider = await tabTo(s, "Song position");
      assert.equal(slider.role, "slider");
      assert.equal(slider.ring, true);
      press("End");
      await waitFor("at the end", async () => {
        const state = await player(s);
        return state.positionMs >= state.durationMs - 50;
      });
      press("Home", "Right");
      await waitFor("5 s in", async () => Math.abs((await player(s)).positionMs - 5000) < 50);
      await waitFor("the value read out", () => s.execute("return document.querySelector('[data-seek-bar]').getAttribute('aria-valuetext').startsWith('0:05 of ')"));

      // The roll takes the focus and with it the song's keys.
      const roll = await tabTo(s, "Piano roll", { max: 2 });
      assert.equal(roll.ring, true);
      press("space");
      await waitFor("playing from the roll", async () => (await player(s)).playing);
      press("space");
      await waitFor("paused from the roll", async () => !(await player(s)).playing);

      // Back, and the focus is on the song's card again.
      await tabTo(s, "Back to library", { shift: true });
      press("Return");
      await waitFor("the library", () => s.execute("return !!document.querySelector('[data-screen=library]')"));
      const card = await expectFocus(s, `Open ${MINUET}`);
      assert.equal(card.ring, true);
      assert.equal(await s.execute(`return document.activeElement.closest('[data-song-card]').dataset.songCard`), song.id);
    }));
});

describe("zoom", () => {
  // The page's width in CSS pixels follows the zoom: 1280 device pixels at 200 % are 640.
  const pageWidth = (s) => s.execute("return innerWidth");
  const rects = (s, css) =>
    s.execute(
      `return [...document.querySelectorAll(arguments[0])].filter((e) => e.getClientRects().length > 0).map((e) => {
         const r = e.getBoundingClientRect();
         return { label: e.getAttribute('aria-label') || e.dataset.filter !== undefined && 'filter' || e.textContent.trim(), left: r.left, right: r.right, top: r.top, bottom: r.bottom };
       })`,
      css,
    );
  function assertLaidOut(boxes, width, what) {
    for (const box of boxes) assert.ok(box.left >= 0 && box.right <= width + 0.5, `${what}: ${box.label} inside the page ${JSON.stringify(box)}`);
    for (let i = 0; i < boxes.length; i++)
      for (let j = i + 1; j < boxes.length; j++) {
        const [a, b] = [boxes[i], boxes[j]];
        const apart = a.right <= b.left + 0.5 || b.right <= a.left + 0.5 || a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5;
        assert.ok(apart, `${what}: ${a.label} and ${b.label} overlap`);
      }
  }

  test("Ctrl+= / Ctrl+- / Ctrl+0 zoom the page, both headers reflow at 200 % in the smallest window, and the zoom is remembered", async () => {
    let saved;
    await withSession("zoom", async (s) => {
      await minuet(s);
      await focusWindow(s);
      assert.equal(await pageWidth(s), 1280);
      press("ctrl+equal");
      await waitFor("110 %", async () => Math.abs((await pageWidth(s)) - 1280 / 1.1) < 2);
      press("ctrl+minus", "ctrl+minus");
      await waitFor("90 %", async () => Math.abs((await pageWidth(s)) - 1280 / 0.9) < 2);
      press("ctrl+0");
      await waitFor("100 %", async () => (await pageWidth(s)) === 1280);
      for (let i = 0; i < 5; i++) press("ctrl+plus");
      await waitFor("200 %", async () => (await pageWidth(s)) === 640);

      await s.command("POST", "/window/rect", { width: 900, height: 600 });
      await waitFor("the smallest window at 200 %", async () => (await pageWidth(s)) === 450);
      await sleep(300);
      const library = await rects(s, "header h1, header [data-filter], header button");
      assertLaidOut(library, 450, "library header");
      assert.deepEqual(
        ["Import", "Settings", "Minimize", "Maximize", "Close"].filter((label) => !library.some((b) => b.label.includes(label))),
        [],
        "no control lost",
      );
      await s.screenshot("library-200");

      await openMinuet(s);
      await waitFor("the narrow header", () => s.execute("return !!document.querySelector('header[data-narrow]')"));
      const header = await rects(s, "header h1, header button");
      assertLaidOut(header, 450, "song header");
      for (const label of ["Back to library", "Play", "Playback speed 1×", "More", "Close"])
        assert.ok(header.some((b) => b.label === label), `${label} in the header`);
      assert.ok(header.find((b) => b.label === MINUET).right - header.find((b) => b.label === MINUET).left > 20, "the title keeps some room");
      await s.screenshot("song-200");
      await s.execute("document.querySelector('[data-header-button=more]').click()");
      const rows = await s.execute("return [...document.querySelectorAll('[data-menu-row]')].map((r) => r.dataset.menuRow)");
      for (const row of ["Restart", "Assign to left hand", "Align onsets", "midi", "mic", "Export MIDI"]) assert.ok(rows.includes(row), `${row} in More`);
      // A short page scrolls the menu; its last row is reached, not cut off by the window's edge.
      const last = await s.execute(`const menu = document.querySelector('[role=menu]');
        menu.querySelector('[data-menu-row="Export MIDI"]').scrollIntoView({ block: 'nearest' });
        const r = menu.getBoundingClientRect(), row = menu.querySelector('[data-menu-row="Export MIDI"]').getBoundingClientRect();
        return { menuBottom: r.bottom, rowBottom: row.bottom, page: innerHeight };`);
      assert.ok(last.menuBottom <= last.page && last.rowBottom <= last.menuBottom + 0.5, JSON.stringify(last));
      await s.screenshot("more-200");

      await Promise.race([s.invoke("window_close"), sleep(1000)]).catch(() => {});
      await waitFor("the program's end", () => s.programExit(), 4000, 50);
      saved = JSON.parse(readFileSync(path.join(s.xdg.XDG_CONFIG_HOME, "app.vorneth.desktop", ".window-state.json"), "utf8"));
    });
    assert.equal(saved.main.zoom, 2);

    await withSession(
      "zoom-restored",
      async (s) => {
        await waitFor("the saved zoom", async () => (await pageWidth(s)) === saved.main.width / 2);
      },
      {
        prepare: (s) => {
          const folder = path.join(s.xdg.XDG_CONFIG_HOME, "app.vorneth.desktop");
          mkdirSync(folder, { recursive: true });
          writeFileSync(path.join(folder, ".window-state.json"), JSON.stringify(saved));
        },
      },
    );
  });
});
