import { readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { useState } from "react";
import { createQueryStore } from "../src/queries";
import { filterResultText, importAnnouncements, playbackText } from "../src/a11y/announcements";
import { inertOutside, isControl, keepTabInside } from "../src/a11y/focus";
import { menuKeyAction } from "../src/a11y/menuKeys";
import { seekKeyTarget } from "../src/song/controls";
import { ModalDialog } from "../src/components/ModalDialog";
import { SongHeader } from "../src/song/SongHeader";
import { usePlayerStore } from "../src/song/playerStore";
import { usePlaybackAnnouncements } from "../src/song/usePlaybackAnnouncements";
import { LibraryScreen } from "../src/screens/LibraryScreen";
import type { Song } from "../src/song";
import { FakeShell, installShell } from "./fakeShell";
import { song } from "./songs";

const liveText = () => document.querySelector("[data-live-region]")?.textContent ?? "";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  document.body.innerHTML = "";
});

describe("what the live region says", () => {
  test.each([
    [0, "No songs match"],
    [1, "1 song matches"],
    [12, "12 songs match"],
  ])("a filter leaving %i songs: %s", (count, text) => expect(filterResultText(count)).toBe(text));

  const importing = (stage: string | null, done = 0) =>
    song({ id: "m", title: "Moonlight", status: "importing", progress: stage ? { stage, done, total: 100 } : null });
  test.each([
    ["a new import starts", [], [importing(null)], ["Moonlight: Starting"]],
    ["a new stage", [importing("decoding")], [importing("transcribing", 10)], ["Moonlight: Transcribing"]],
    ["a new percentage only", [importing("transcribing", 10)], [importing("transcribing", 60)], []],
    ["the import ends", [importing("transcribing", 99)], [song({ id: "m", title: "Moonlight" })], ["Moonlight imported"]],
    ["the import fails", [importing("decoding")], [song({ id: "m", title: "Moonlight", status: "failed" })], ["Moonlight: import failed"]],
    ["a song first seen ready", [], [song({ id: "m" })], []],
  ])("%s", (_, before, after, texts) => expect(importAnnouncements(before, after)).toEqual(texts));

  test.each([
    [{ isPlaying: true, waitingLeft: null, waitingRight: null }, "Playing"],
    [{ isPlaying: false, waitingLeft: null, waitingRight: null }, "Paused"],
    [{ isPlaying: false, waitingLeft: 3, waitingRight: null }, "Waiting for left hand"],
    [{ isPlaying: false, waitingLeft: null, waitingRight: 0 }, "Waiting for right hand"],
    [{ isPlaying: false, waitingLeft: 2, waitingRight: 5 }, "Waiting for both hands"],
  ])("%o reads %s", (facts, text) => expect(playbackText(facts)).toBe(text));
});

describe("the song's state in the live region", () => {
  test("is told once it has held for a moment, though the clock moves the store on every frame; a flip back and forth says nothing", () => {
    vi.useFakeTimers();
    usePlayerStore.setState({ isPlaying: false, waitingLeft: null, waitingRight: null, currentTime: 0 });
    renderHook(() => usePlaybackAnnouncements());
    const frames = (count: number) => {
      for (let i = 0; i < count; i++) {
        usePlayerStore.setState((s) => ({ currentTime: s.currentTime + 0.016 }));
        vi.advanceTimersByTime(16);
      }
    };
    usePlayerStore.setState({ isPlaying: true });
    frames(30);
    expect(liveText()).toBe("Playing");
    usePlayerStore.setState({ isPlaying: false, waitingLeft: 1 });
    frames(5);
    usePlayerStore.setState({ isPlaying: true, waitingLeft: null });
    frames(30);
    expect(liveText()).toBe("Playing");
    usePlayerStore.setState({ isPlaying: false, waitingRight: 2 });
    frames(30);
    expect(liveText()).toBe("Waiting for right hand");
  });
});

describe("keys of a menu and of the seek bar", () => {
  test.each([
    ["ArrowDown from the button", "ArrowDown", -1, 4, { kind: "focus", index: 0 }],
    ["ArrowUp from the button", "ArrowUp", -1, 4, { kind: "focus", index: 3 }],
    ["ArrowDown from the last item wraps", "ArrowDown", 3, 4, { kind: "focus", index: 0 }],
    ["ArrowUp from the first item wraps", "ArrowUp", 0, 4, { kind: "focus", index: 3 }],
    ["Home", "Home", 2, 4, { kind: "focus", index: 0 }],
    ["End", "End", 0, 4, { kind: "focus", index: 3 }],
    ["Escape keeps its key", "Escape", 1, 4, { kind: "close", keepKey: true }],
    ["Tab moves on", "Tab", 1, 4, { kind: "close", keepKey: false }],
    ["an arrow in a menu with nothing enabled", "ArrowDown", -1, 0, null],
    ["a letter", "x", 0, 4, null],
  ])("%s", (_, key, current, count, action) => expect(menuKeyAction(key, current, count)).toEqual(action));

  test.each([
    ["ArrowRight", 10, 15],
    ["ArrowUp", 58, 60],
    ["ArrowLeft", 3, 0],
    ["ArrowDown", 10, 5],
    ["PageUp", 10, 40],
    ["PageDown", 10, 0],
    ["Home", 42, 0],
    ["End", 0, 60],
    ["Enter", 10, null],
  ])("%s at %f s of 60 goes to %s", (key, current, target) => expect(seekKeyTarget(key, current, 60)).toBe(target));
});

describe("focus", () => {
  test.each([
    ["<button>Play</button>", "button", true],
    ["<div role='slider' tabindex='0'></div>", "div", true],
    ["<div role='menu'><span role='menuitemradio'>1×</span></div>", "span", true],
    ["<input />", "input", true],
    ["<section tabindex='0'><canvas></canvas></section>", "canvas", false],
    ["<section tabindex='0'></section>", "section", false],
  ])("in %s the %s is a control: %s", (html, selector, control) => {
    document.body.innerHTML = html;
    expect(isControl(document.querySelector(selector))).toBe(control);
  });
  test("the body is no control", () => expect(isControl(document.body)).toBe(false));

  test("Tab and Shift+Tab wrap inside a container, disabled and inert controls left out", () => {
    document.body.innerHTML = `<button id="out">out</button>
      <div id="box"><button id="a">a</button><button disabled>x</button><div inert><button>y</button></div><input id="b" /></div>`;
    const box = document.getElementById("box")!;
    const key = (shiftKey: boolean) => ({ key: "Tab", shiftKey, preventDefault: vi.fn() });
    document.getElementById("b")!.focus();
    const forward = key(false);
    expect(keepTabInside(forward, box)).toBe(true);
    expect(forward.preventDefault).toHaveBeenCalled();
    expect(document.activeElement?.id).toBe("a");
    expect(keepTabInside(key(true), box)).toBe(true);
    expect(document.activeElement?.id).toBe("b");
    // Between the two ends the page's own Tab does the work.
    document.getElementById("a")!.focus();
    expect(keepTabInside(key(false), box)).toBe(false);
    // Focus that escaped is brought back in.
    document.getElementById("out")!.focus();
    expect(keepTabInside(key(false), box)).toBe(true);
    expect(document.activeElement?.id).toBe("a");
  });

  test("everything but the element, its ancestors and the live region turns inert, and comes back as it was", () => {
    document.body.innerHTML = `<div id="root"><header id="h"></header><main id="m"><div id="card"><p id="t"></p><div id="panel"></div></div><div id="other"></div></main></div>
      <div id="live" aria-live="polite"></div><div id="already" inert></div>`;
    const restore = inertOutside(document.getElementById("panel")!);
    const inert = () => [...document.querySelectorAll("[inert]")].map((e) => e.id).sort();
    expect(inert()).toEqual(["already", "h", "other", "t"]);
    restore();
    expect(inert()).toEqual(["already"]);
  });
});

describe("a modal dialog", () => {
  function Opener() {
    const [open, setOpen] = useState(false);
    return (
      <>
        <button onClick={() => setOpen(true)}>Open</button>
        {open && (
          <ModalDialog label="Test" onClose={() => setOpen(false)}>
            <button>First</button>
            <button>Last</button>
          </ModalDialog>
        )}
      </>
    );
  }

  test("takes the focus, keeps Tab inside, leaves the page inert, and gives the focus back on Escape", () => {
    const root = document.createElement("div");
    document.body.append(root);
    render(<Opener />, { container: root });
    const opener = screen.getByText("Open");
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement?.textContent).toBe("First");
    expect(root.hasAttribute("inert")).toBe(true);
    screen.getByText("Last").focus();
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    expect(document.activeElement?.textContent).toBe("First");
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(root.hasAttribute("inert")).toBe(false);
    expect(document.activeElement).toBe(opener);
  });
});

describe("the song view's menus from the keyboard", () => {
  const quiet = {
    window_is_maximized: () => false,
    edit_state: () => ({ canUndo: false, canRedo: false }),
    list_midi_inputs: () => ({ connected: [] }),
    mic_state: () => ({ on: false, device: null, error: null }),
    set_mic: () => null,
    player_set_speed: () => null,
  };
  function header(hasRecording = false) {
    installShell(new FakeShell(quiet));
    render(
      <QueryClientProvider client={createQueryStore()}>
        <SongHeader songId="s1" title="Minuet" hasRecording={hasRecording} onBack={() => {}} />
      </QueryClientProvider>,
    );
  }
  beforeEach(() => usePlayerStore.setState({ speed: 1, fluid: true, fingering: false, source: "piano" }));

  test("the speed button says the speed; its menu opens on the current items, walks with the arrows and closes on Escape and Tab", () => {
    header();
    const button = screen.getByRole("button", { name: "Playback speed 1×" });
    expect(button.getAttribute("aria-expanded")).toBe("false");
    button.focus();
    fireEvent.keyDown(button, { key: "ArrowDown" });
    expect(button.getAttribute("aria-expanded")).toBe("true");
    const items = screen.getAllByRole("menuitemradio");
    expect(items.map((i) => [i.textContent, i.getAttribute("aria-checked")])).toEqual([
      ["0.25×", "false"],
      ["0.5×", "false"],
      ["0.75×", "false"],
      ["1×", "true"],
    ]);
    expect(document.activeElement).toBe(items[0]);
    fireEvent.keyDown(items[0], { key: "ArrowUp" });
    expect(document.activeElement).toBe(items[3]);
    fireEvent.keyDown(items[3], { key: "Home" });
    expect(document.activeElement).toBe(items[0]);
    fireEvent.keyDown(items[0], { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(button);
    fireEvent.keyDown(button, { key: "ArrowUp" });
    expect(document.activeElement?.textContent).toBe("1×");
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  test("More marks the source as a choice and the two switches as checked items", () => {
    header(true);
    usePlayerStore.setState({ fingering: true });
    fireEvent.click(screen.getByRole("button", { name: "More" }));
    const checked = (role: string) => screen.getAllByRole(role).map((i) => [i.textContent?.replace(/(On|Off)$/, ""), i.getAttribute("aria-checked")]);
    expect(checked("menuitemradio")).toEqual([
      ["Piano", "true"],
      ["Original recording", "false"],
    ]);
    expect(checked("menuitemcheckbox")).toEqual([
      ["Fluid effect", "true"],
      ["Finger numbers", "true"],
    ]);
    expect(document.activeElement).toBe(screen.getByRole("menuitemradio", { name: /Piano/ }));
  });

  test("a narrow page moves the edit buttons, the input selector and Restart into More", () => {
    const matchMedia = vi.fn((query: string) => ({ matches: true, media: query, addEventListener() {}, removeEventListener() {} }));
    vi.stubGlobal("matchMedia", matchMedia);
    try {
      header();
      expect(screen.queryByRole("button", { name: "Assign to left hand" })).toBeNull();
      expect(screen.queryByRole("button", { name: "Restart" })).toBeNull();
      expect(document.querySelector("[data-input-selector]")).toBeNull();
      fireEvent.click(screen.getByRole("button", { name: "More" }));
      const rows = [...document.querySelectorAll("[data-menu-row]")].map((r) => r.getAttribute("data-menu-row"));
      expect(rows.slice(0, 7)).toEqual([
        "Restart",
        "Assign to left hand",
        "Assign to right hand",
        "Align onsets",
        "Delete selected notes",
        "midi",
        "mic",
      ]);
      expect(screen.getByRole("menuitemradio", { name: "MIDI keyboard" }).getAttribute("aria-checked")).toBe("true");
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("the library", () => {
  function library(songs: Song[], returnTo: string | null = null) {
    installShell(
      new FakeShell({
        list_songs: ({ filter }) => songs.filter((s) => s.title.toLowerCase().includes(String(filter).toLowerCase())),
        window_is_maximized: () => false,
      }),
    );
    render(
      <QueryClientProvider client={createQueryStore()}>
        <LibraryScreen onOpen={() => {}} returnTo={returnTo} />
      </QueryClientProvider>,
    );
  }

  test("has one heading and gives the focus back to the card of the song just left", async () => {
    library([song({ id: "a", title: "Air" }), song({ id: "b", title: "Bourrée" })], "b");
    await screen.findByRole("button", { name: "Open Bourrée" });
    expect(screen.getAllByRole("heading").map((h) => h.tagName)).toEqual(["H1"]);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Open Bourrée" }));
  });

  test("says how many songs a typed filter leaves once the typing pauses", async () => {
    library([song({ id: "a", title: "Air" }), song({ id: "b", title: "Aria" }), song({ id: "c", title: "Bourrée" })]);
    await screen.findByRole("button", { name: "Open Air" });
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const field = screen.getByRole("textbox", { name: "Filter songs" });
    fireEvent.change(field, { target: { value: "a" } });
    await screen.findByRole("button", { name: "Open Aria" });
    await act(async () => vi.advanceTimersByTimeAsync(500));
    expect(liveText()).toBe("2 songs match");
    fireEvent.change(field, { target: { value: "zzz" } });
    await act(async () => vi.advanceTimersByTimeAsync(500));
    expect(liveText()).toBe("No songs match");
  });
});

// The faint text colour is read from the style sheet, so a later change of the palette is held
// to the same bar: 4.5:1 on every ground that faint text sits on.
describe("the faint text colour", () => {
  const css = readFileSync("src/index.css", "utf8"); // vitest runs in web/
  const token = (name: string) => {
    const found = css.match(new RegExp(`--color-${name}: oklch\\(([\\d.]+)% ([\\d.]+) ([\\d.]+)\\)`));
    if (!found) throw new Error(`no colour ${name}`);
    return [Number(found[1]) / 100, Number(found[2]), Number(found[3])] as const;
  };
  // OKLCH to sRGB as the browser paints it (gamut-clipped, 8 bits), then WCAG relative luminance.
  function luminance([l, c, h]: readonly [number, number, number]): number {
    const a = c * Math.cos((h * Math.PI) / 180);
    const b = c * Math.sin((h * Math.PI) / 180);
    const [l3, m3, s3] = [l + 0.3963377774 * a + 0.2158037573 * b, l - 0.1055613458 * a - 0.0638541728 * b, l - 0.0894841775 * a - 1.291485548 * b].map(
      (v) => v ** 3,
    );
    const linear = [
      4.0767416621 * l3 - 3.3077115913 * m3 + 0.2309699292 * s3,
      -1.2684380046 * l3 + 2.6097574011 * m3 - 0.3413193965 * s3,
      -0.0041960863 * l3 - 0.7034186147 * m3 + 1.707614701 * s3,
    ].map((v) => {
      const clipped = Math.min(1, Math.max(0, v));
      const encoded = Math.round((clipped <= 0.0031308 ? 12.92 * clipped : 1.055 * clipped ** (1 / 2.4) - 0.055) * 255) / 255;
      return encoded <= 0.04045 ? encoded / 12.92 : ((encoded + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2];
  }
  const contrast = (x: readonly [number, number, number], y: readonly [number, number, number]) => {
    const [light, dark] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return (light + 0.05) / (dark + 0.05);
  };

  test.each([
    ["bg", token("bg")],
    ["bg-deep", token("bg-deep")],
    ["bg-raised", token("bg-raised")],
    ["bg-overlay", token("bg-overlay")],
    ["the song header", [0.17, 0.012, 285] as const],
    ["the Settings navigation and the drop area", [0.16, 0.01, 285] as const],
  ])("on %s it reaches 4.5:1", (_, ground) => expect(contrast(token("ink-faint"), ground)).toBeGreaterThanOrEqual(4.5));

  test("it stays dimmer than the muted text", () => expect(token("ink-faint")[0]).toBeLessThan(token("ink-muted")[0]));
});
