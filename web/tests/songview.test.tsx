import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { createQueryStore } from "../src/queries";
import { SongScreen } from "../src/screens/SongScreen";
import { SongHeader } from "../src/song/SongHeader";
import { SeekBar } from "../src/song/SeekBar";
import { KeyboardView } from "../src/song/KeyboardView";
import { WaitPills } from "../src/song/WaitPills";
import { applyPlayerState, usePlayerStore } from "../src/song/playerStore";
import { useSelectionStore } from "../src/song/selectionStore";
import type { Note, PlayerState, SongNotes } from "../src/song/types";
import type { Song } from "../src/song";
import { FakeShell, installShell } from "./fakeShell";

const initial = usePlayerStore.getState();

function playerState(fields: Partial<PlayerState> = {}): PlayerState {
  return {
    songId: "s1",
    positionMs: 0,
    durationMs: 10000,
    playing: false,
    speed: 1,
    source: "piano",
    waitLeft: true,
    waitRight: true,
    leftIndex: 0,
    rightIndex: 0,
    waitingLeft: null,
    waitingRight: null,
    pressed: [],
    struck: [],
    ...fields,
  };
}

type Handlers = Record<string, (args: Record<string, unknown>) => unknown>;

const quiet: Handlers = {
  window_is_maximized: () => false,
  edit_state: () => ({ canUndo: false, canRedo: true }),
  list_midi_inputs: () => ({ connected: [] }),
  mic_state: () => ({ on: false, device: null, error: null }),
  set_mic: () => null,
};

let store: QueryClient;
function mount(node: React.ReactNode, handlers: Handlers = {}, ops: Handlers = {}) {
  const shell = installShell(new FakeShell({ ...quiet, ...handlers }, ops));
  store = createQueryStore();
  const view = render(<QueryClientProvider client={store}>{node}</QueryClientProvider>);
  return { shell, view };
}

const sent = (shell: FakeShell, command: string) => shell.calls.filter((c) => c.command === command).map((c) => c.args);

beforeEach(() => usePlayerStore.setState(initial, true));
afterEach(() => {
  cleanup();
  localStorage.clear();
});

const header = (hasRecording = false, title = "Song") => (
  <SongHeader songId="s1" title={title} hasRecording={hasRecording} onBack={() => {}} />
);

describe("speed menu", () => {
  test("lists the four speeds, marks the current one, sends a choice and closes", async () => {
    const { shell } = mount(header(), { player_set_speed: () => null });
    act(() => usePlayerStore.setState({ speed: 0.75 }));
    expect(screen.getByText("0.75×", { selector: "[data-speed-button]" })).toBeTruthy();
    fireEvent.click(document.querySelector("[data-speed-button]")!);
    const rows = [...document.querySelectorAll<HTMLElement>("[data-speed]")];
    expect(rows.map((r) => r.textContent)).toEqual(["0.25×", "0.5×", "0.75×", "1×"]);
    expect(rows.filter((r) => r.dataset.current).map((r) => r.textContent)).toEqual(["0.75×"]);
    fireEvent.click(rows[1]);
    expect(sent(shell, "player_set_speed")).toEqual([{ speed: 0.5 }]);
    expect(document.querySelector("[data-speed]")).toBeNull();
  });

  test("a speed set elsewhere shows as it is and marks no row", () => {
    mount(header());
    act(() => usePlayerStore.setState({ speed: 1.5 }));
    fireEvent.click(document.querySelector("[data-speed-button]")!);
    expect(document.querySelector("[data-speed-button]")!.textContent).toBe("1.5×");
    expect(document.querySelector("[data-speed][data-current]")).toBeNull();
  });

  // happy-dom lays nothing out: every box sits at the origin, so the distance is the point's.
  test.each([
    [59, 0, "open"],
    [61, 0, "closed"],
    [40, 45, "closed"],
  ])("the pointer at (%i, %i) leaves the menu %s", (x, y, state) => {
    mount(header());
    fireEvent.click(document.querySelector("[data-speed-button]")!);
    fireEvent.mouseMove(document, { clientX: x, clientY: y });
    expect(document.querySelector("[data-speed-menu]")!.getAttribute("data-speed-menu")).toBe(state);
  });

  test("a press outside closes it; the button toggles it", () => {
    mount(header());
    const button = document.querySelector("[data-speed-button]")!;
    fireEvent.click(button);
    fireEvent.mouseDown(document.body);
    expect(document.querySelector("[data-speed]")).toBeNull();
    fireEvent.click(button);
    expect(document.querySelector("[data-speed]")).not.toBeNull();
    fireEvent.click(button);
    expect(document.querySelector("[data-speed]")).toBeNull();
  });
});

function openMore() {
  fireEvent.click(document.querySelector("[data-header-button=more]")!);
}
const row = (text: string) => document.querySelector<HTMLButtonElement>(`[data-menu-row="${text}"]`);

describe("More menu", () => {
  test("a song without a recording has no source rows; undo and redo follow the edit state", async () => {
    const { shell } = mount(header(false), { redo_edit: () => ({ canUndo: true, canRedo: false }) });
    openMore();
    expect(row("Piano")).toBeNull();
    expect(row("Original recording")).toBeNull();
    await waitFor(() => expect(row("Redo")!.disabled).toBe(false));
    expect(row("Undo")!.disabled).toBe(true);
    expect(row("Undo")!.textContent).toContain("Ctrl+Z");
    fireEvent.click(row("Redo")!);
    expect(sent(shell, "redo_edit")).toEqual([{ id: "s1" }]);
    expect(document.querySelector("[data-more-menu=open]")).not.toBeNull();
  });

  test("a song with a recording switches its source and marks the current one", () => {
    const { shell } = mount(header(true), { player_set_source: () => null });
    act(() => usePlayerStore.setState({ source: "recording" }));
    openMore();
    expect(row("Original recording")!.textContent).toBe("Original recordingOn");
    expect(row("Piano")!.textContent).toBe("Piano");
    fireEvent.click(row("Piano")!);
    expect(sent(shell, "player_set_source")).toEqual([{ source: "piano" }]);
  });

  test("the display switches flip their hints and keep the menu open", () => {
    mount(header());
    openMore();
    expect(row("Fluid effect")!.textContent).toBe("Fluid effectOn");
    fireEvent.click(row("Fluid effect")!);
    expect(row("Fluid effect")!.textContent).toBe("Fluid effectOff");
    fireEvent.click(row("Finger numbers")!);
    expect(row("Finger numbers")!.textContent).toBe("Finger numbersOn");
    expect(localStorage.getItem("vorneth.fluid")).toBe("off");
    expect(localStorage.getItem("vorneth.fingering")).toBe("on");
  });

  test("Export MIDI asks where with a safe name, then exports; a cancelled dialog sends nothing", async () => {
    let answer: string | null = null;
    const { shell } = mount(header(false, "AC/DC: Live"), { export_midi: () => null }, { "dialog.save": () => answer });
    openMore();
    fireEvent.click(row("Export MIDI")!);
    expect(document.querySelector("[data-more-menu=open]")).toBeNull();
    await waitFor(() => expect(shell.ops).toHaveLength(1));
    expect(shell.ops[0]).toEqual({
      operation: "dialog.save",
      args: { defaultPath: "AC_DC_ Live.mid", filters: [{ name: "MIDI", extensions: ["mid"] }] },
    });
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(sent(shell, "export_midi")).toEqual([]);
    answer = "/tmp/out.mid";
    openMore();
    fireEvent.click(row("Export MIDI")!);
    await waitFor(() => expect(sent(shell, "export_midi")).toEqual([{ id: "s1", path: "/tmp/out.mid" }]));
  });
});

describe("input selector", () => {
  test("turns the microphone on without a MIDI keyboard, off when one connects, and leaves it to a click after", async () => {
    let connected: string[] = [];
    const { shell } = mount(header(), { list_midi_inputs: () => ({ connected }) });
    await waitFor(() => expect(sent(shell, "set_mic")).toEqual([{ on: true }]));
    connected = ["Keystation"];
    await act(() => store.invalidateQueries({ queryKey: ["midi-inputs"] }));
    await waitFor(() => expect(sent(shell, "set_mic")).toEqual([{ on: true }, { on: false }]));
    fireEvent.click(document.querySelector("[data-input=mic]")!);
    expect(sent(shell, "set_mic")).toHaveLength(3);
    connected = [];
    await act(() => store.invalidateQueries({ queryKey: ["midi-inputs"] }));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(sent(shell, "set_mic")).toEqual([{ on: true }, { on: false }, { on: true }]);
  });

  test("without the input commands it shows neither input chosen and reports nothing", async () => {
    const unhandled = vi.fn();
    window.addEventListener("unhandledrejection", unhandled);
    const { shell } = mount(header(), { list_midi_inputs: undefined!, mic_state: undefined!, set_mic: undefined! });
    await waitFor(() => expect(sent(shell, "set_mic")).toEqual([{ on: true }]));
    await new Promise((resolve) => setTimeout(resolve, 20));
    window.removeEventListener("unhandledrejection", unhandled);
    expect(unhandled).not.toHaveBeenCalled();
    expect(document.querySelector("[data-input=midi]")!.getAttribute("aria-pressed")).toBe("false");
    expect(document.querySelector("[data-input=mic]")!.getAttribute("aria-pressed")).toBe("false");
  });
});

describe("seek bar", () => {
  test("a drag with the button held sends one seek per move; a move without it sends none", () => {
    const { shell } = mount(<SeekBar />, { player_seek: () => null });
    act(() => usePlayerStore.setState({ duration: 100 }));
    const bar = document.querySelector<HTMLElement>("[data-seek-bar]")!;
    bar.getBoundingClientRect = () => ({ left: 100, top: 0, width: 400, height: 8, right: 500, bottom: 8, x: 100, y: 0, toJSON() {} });
    fireEvent.pointerMove(bar, { clientX: 150, buttons: 0 });
    expect(sent(shell, "player_seek")).toEqual([]);
    fireEvent.pointerDown(bar, { clientX: 200, buttons: 1 });
    fireEvent.pointerMove(bar, { clientX: 300, buttons: 1 });
    fireEvent.pointerMove(bar, { clientX: 700, buttons: 1 });
    expect(sent(shell, "player_seek")).toEqual([{ ms: 25000 }, { ms: 50000 }, { ms: 100000 }]);
    expect(usePlayerStore.getState().currentTime).toBe(100);
  });
});

describe("wait pills", () => {
  test("each pill shows its hand's wait and sends the opposite", () => {
    const { shell } = mount(<WaitPills />, { player_set_wait: () => null });
    act(() => applyPlayerState(playerState({ waitLeft: false, waitRight: true })));
    const left = document.querySelector("[data-wait=left]")!;
    const right = document.querySelector("[data-wait=right]")!;
    expect(left.textContent).toBe("Wait for left hand");
    expect([left.getAttribute("aria-pressed"), right.getAttribute("aria-pressed")]).toEqual(["false", "true"]);
    fireEvent.click(left);
    fireEvent.click(right);
    expect(sent(shell, "player_set_wait")).toEqual([
      { hand: "left", on: true },
      { hand: "right", on: false },
    ]);
  });

  test("while a hand waits, the keys it still awaits are named beside the pills", () => {
    mount(<WaitPills />);
    const chord = { time: 2000, notes: [60, 64, 67].map((note) => ({ time: 2000, duration: 500, note, left: false, velocity: 80, finger: 0, fingerFixed: false })) };
    act(() => usePlayerStore.setState({ rightChords: [chord] }));
    expect(document.querySelector("[data-awaited]")).toBeNull();
    act(() => applyPlayerState(playerState({ waitingRight: 0, struck: [60] })));
    expect(document.querySelector("[data-awaited]")!.textContent).toBe("Play E4 G4");
    act(() => applyPlayerState(playerState({ waitingRight: 0, struck: [60, 67], pressed: [64] })));
    expect(document.querySelector("[data-awaited]")).toBeNull();
  });
});

// A 2D context that draws nothing, and a keyboard canvas laid out 520 × 100 CSS pixels.
function fakeCanvas() {
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
    return new Proxy({}, { get: (_, key) => (key === "canvas" ? this : () => {}), set: () => true }) as never;
  });
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(520);
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(100);
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({
    left: 0, top: 0, width: 520, height: 100, right: 520, bottom: 100, x: 0, y: 0, toJSON() {},
  });
}

describe("on-screen keyboard", () => {
  afterEach(() => vi.restoreAllMocks());

  async function keyboard() {
    fakeCanvas();
    const result = mount(<KeyboardView />, { player_press: () => null, player_release: () => null });
    const canvas = document.querySelector<HTMLCanvasElement>("[data-keyboard]")!;
    await waitFor(() => expect(canvas.width).toBe(520));
    return { ...result, canvas };
  }

  test.each([
    ["a release anywhere in the window", () => fireEvent.pointerUp(window)],
    ["a cancelled pointer", () => fireEvent.pointerCancel(window)],
    ["a lost capture", () => fireEvent(document.querySelector("[data-keyboard]")!, new Event("lostpointercapture"))],
    ["the window losing focus", () => fireEvent.blur(window)],
  ])("a pressed key is released by %s, once", async (_, end) => {
    const { shell, canvas } = await keyboard();
    // C♯1's rectangle, then the white key under its column.
    fireEvent.pointerDown(canvas, { clientX: 29, clientY: 30, pointerId: 1 });
    end();
    fireEvent.pointerUp(window);
    fireEvent.pointerDown(canvas, { clientX: 29, clientY: 70, pointerId: 1 });
    fireEvent.pointerUp(window);
    expect(shell.calls.filter((c) => c.command.startsWith("player_")).map((c) => [c.command, c.args.note])).toEqual([
      ["player_press", 25],
      ["player_release", 25],
      ["player_press", 24],
      ["player_release", 24],
    ]);
  });

  test("a second pointer while a key is held presses nothing", async () => {
    const { shell, canvas } = await keyboard();
    fireEvent.pointerDown(canvas, { clientX: 5, clientY: 90, pointerId: 1 });
    fireEvent.pointerDown(canvas, { clientX: 15, clientY: 90, pointerId: 2 });
    fireEvent.pointerUp(window);
    expect(shell.calls.map((c) => [c.command, c.args.note])).toEqual([
      ["player_press", 21],
      ["player_release", 21],
    ]);
  });

  test("a press on a finger badge plays its key and opens no picker", async () => {
    const a0: Note = { time: 2000, duration: 500, note: 21, left: false, velocity: 80, finger: 3, fingerFixed: false };
    const { shell, canvas } = await keyboard();
    act(() => usePlayerStore.setState({ fingering: true, waitingRight: 0, rightChords: [{ time: 2000, notes: [a0] }] }));
    // A0's badge: radius 3.4, centred at (5, 100 - 1.5 × 3.4).
    await new Promise((resolve) => setTimeout(resolve, 100));
    fireEvent.pointerDown(canvas, { clientX: 5, clientY: 95, pointerId: 1 });
    fireEvent.pointerUp(window);
    expect(shell.calls.map((c) => [c.command, c.args.note])).toEqual([
      ["player_press", 21],
      ["player_release", 21],
    ]);
    expect(useSelectionStore.getState().fingerPicker).toBeNull();
  });
});

function song(fields: Partial<Song> = {}): Song {
  return {
    id: "s1",
    title: "Minuet",
    sourceKind: "midi",
    source: "minuet.mid",
    audioPath: null,
    thumbnailPath: null,
    durationMs: 10000,
    status: "ready",
    error: null,
    createdAt: "2026-01-01T00:00:00Z",
    progress: null,
    sourceLabel: "MIDI",
    ...fields,
  };
}

const notes: SongNotes = {
  notes: [{ time: 2000, duration: 500, note: 60, left: false, velocity: 80, finger: 1, fingerFixed: false }],
  pedals: [],
  offsetMs: 0,
  chords: { left: [], right: [{ time: 2000, notes: [{ time: 2000, duration: 500, note: 60, left: false, velocity: 80, finger: 1, fingerFixed: false }] }] },
};

describe("song screen", () => {
  const player: Handlers = {
    player_load: () => null,
    player_unload: () => null,
    player_toggle: () => null,
    player_restart: () => null,
    get_song_notes: () => notes,
  };

  test("loads the song, follows player:state, takes the chords, and unloads on the way out", async () => {
    const { shell, view } = mount(<SongScreen song={song()} onBack={() => {}} />, player);
    expect(sent(shell, "player_load")).toEqual([{ id: "s1" }]);
    await waitFor(() => expect(usePlayerStore.getState().rightChords).toBe(notes.chords.right));
    act(() => shell.emit("player:state", playerState({ positionMs: 4200, waitingRight: 0 })));
    expect(usePlayerStore.getState()).toMatchObject({ currentTime: 4.2, waitingRight: 0 });
    view.unmount();
    expect(sent(shell, "player_unload")).toEqual([{}]);
    expect(usePlayerStore.getState()).toMatchObject({ songId: null, rightChords: [] });
    shell.emit("player:state", playerState({ positionMs: 9000 }));
    expect(usePlayerStore.getState().currentTime).toBe(0);
  });

  test("Space toggles playback without scrolling; R restarts", () => {
    const { shell } = mount(<SongScreen song={song()} onBack={() => {}} />, player);
    const space = new KeyboardEvent("keydown", { code: "Space", key: " ", bubbles: true, cancelable: true });
    window.dispatchEvent(space);
    expect(space.defaultPrevented).toBe(true);
    fireEvent.keyDown(window, { key: "r" });
    fireEvent.keyDown(window, { key: "R" });
    fireEvent.keyDown(window, { key: "x" });
    expect(shell.calls.map((c) => c.command).filter((c) => c === "player_toggle" || c === "player_restart")).toEqual([
      "player_toggle",
      "player_restart",
      "player_restart",
    ]);
  });

  test("Space and R are the song's only while no control has the focus; the roll can take it", () => {
    const { shell } = mount(<SongScreen song={song()} onBack={() => {}} />, player);
    const transport = () => shell.calls.map((c) => c.command).filter((c) => c === "player_toggle" || c === "player_restart");
    const play = screen.getByLabelText("Play");
    play.focus();
    const space = new KeyboardEvent("keydown", { code: "Space", key: " ", bubbles: true, cancelable: true });
    play.dispatchEvent(space);
    fireEvent.keyDown(play, { key: "r" });
    expect(space.defaultPrevented).toBe(false);
    expect(transport()).toEqual([]);
    const roll = screen.getByRole("region", { name: "Piano roll" });
    roll.focus();
    fireEvent.keyDown(roll, { code: "Space", key: " " });
    fireEvent.keyDown(roll, { key: "r" });
    expect(transport()).toEqual(["player_toggle", "player_restart"]);
  });

  test("the screen has one heading, the song's title, and a main region holding the labelled roll and keyboard", () => {
    mount(<SongScreen song={song()} onBack={() => {}} />, player);
    expect(screen.getAllByRole("heading").map((h) => [h.tagName, h.textContent])).toEqual([["H1", song().title]]);
    const main = screen.getByRole("main");
    expect(main.contains(screen.getByRole("region", { name: "Piano roll" }))).toBe(true);
    expect(main.contains(screen.getByRole("region", { name: "Piano keyboard" }))).toBe(true);
    expect(main.contains(screen.getByRole("slider", { name: "Song position" }))).toBe(true);
  });

  test("Back runs the back action", () => {
    const onBack = vi.fn();
    mount(<SongScreen song={song()} onBack={onBack} />, player);
    fireEvent.click(screen.getByLabelText("Back to library"));
    expect(onBack).toHaveBeenCalledOnce();
  });
});
