import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { createQueryStore } from "../src/queries";
import { SongScreen } from "../src/screens/SongScreen";
import { usePlayerStore } from "../src/song/playerStore";
import { openFingerPicker, selectNotes, setPreview, useSelectionStore } from "../src/song/selectionStore";
import type { Note, SongNotes } from "../src/song/types";
import type { Song } from "../src/song";
import { FakeShell, installShell } from "./fakeShell";

const initialPlayer = usePlayerStore.getState();
const initialSelection = useSelectionStore.getState();

const note = (time: number, pitch: number): Note => ({ time, duration: 400, note: pitch, left: false, velocity: 80, finger: 2, fingerFixed: false });
const songNotes: SongNotes = {
  notes: [note(100, 60), note(100, 64)],
  pedals: [],
  offsetMs: 0,
  chords: { left: [], right: [{ time: 100, notes: [note(100, 60), note(100, 64)] }] },
};
const song: Song = {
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
};

type Handlers = Record<string, (args: Record<string, unknown>) => unknown>;
const backend: Handlers = {
  window_is_maximized: () => false,
  edit_state: () => ({ canUndo: false, canRedo: false }),
  list_midi_inputs: () => ({ connected: [] }),
  mic_state: () => ({ on: false, device: null, error: null }),
  set_mic: () => null,
  player_load: () => null,
  player_unload: () => null,
  player_restart: () => null,
  player_seek: () => null,
  edit_notes: () => ({ canUndo: true, canRedo: false }),
  // A fresh but equal answer every time, as the backend gives after an edit that changed nothing.
  get_song_notes: () => structuredClone(songNotes),
};

let store: QueryClient;
async function openSong(handlers: Handlers = {}) {
  const shell = installShell(new FakeShell({ ...backend, ...handlers }));
  store = createQueryStore();
  render(
    <QueryClientProvider client={store}>
      <SongScreen song={song} onBack={() => {}} />
    </QueryClientProvider>,
  );
  await waitFor(() => expect(usePlayerStore.getState().rightChords).toHaveLength(1));
  return shell;
}

const edits = (shell: FakeShell) => shell.calls.filter((c) => c.command === "edit_notes").map((c) => c.args.op);
const commands = (shell: FakeShell) => shell.calls.map((c) => c.command).filter((c) => c.startsWith("player_") || c === "edit_notes");

beforeEach(() => {
  usePlayerStore.setState(initialPlayer, true);
  useSelectionStore.setState(initialSelection, true);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

test("a completed fetch of the notes drops the preview, even when the answer equals the list on screen", async () => {
  await openSong();
  const shown = store.getQueryData(["song-notes", "s1"]);
  act(() => setPreview({ ids: new Set([0]), deltaMs: 500, deltaPitch: 0, deltaDurationMs: 0 }));
  // The reload must carry a later time than the first answer.
  const before = Date.now();
  await waitFor(() => expect(Date.now()).toBeGreaterThan(before));
  await act(() => store.invalidateQueries({ queryKey: ["song-notes"] }));
  await waitFor(() => expect(useSelectionStore.getState().preview).toBeNull());
  expect(store.getQueryData(["song-notes", "s1"])).toBe(shown);
});

describe("keys", () => {
  test("R with notes selected gives them to the right hand and does not restart; with none it restarts", async () => {
    const shell = await openSong();
    act(() => selectNotes([1, 0]));
    fireEvent.keyDown(document.body, { key: "r" });
    act(() => selectNotes([]));
    fireEvent.keyDown(document.body, { key: "R" });
    expect(commands(shell)).toEqual(["player_load", "edit_notes", "player_restart"]);
    expect(edits(shell)).toEqual([{ kind: "setHand", ids: [1, 0], left: false }]);
  });

  test("Delete sends the selection and empties it; Escape empties it and closes the picker", async () => {
    const shell = await openSong();
    act(() => selectNotes([0, 1]));
    const del = new KeyboardEvent("keydown", { key: "Delete", bubbles: true, cancelable: true });
    act(() => void document.body.dispatchEvent(del));
    expect(del.defaultPrevented).toBe(true);
    expect(edits(shell)).toEqual([{ kind: "delete", ids: [0, 1] }]);
    expect(useSelectionStore.getState().selected.size).toBe(0);

    act(() => {
      selectNotes([1]);
      openFingerPicker(1, 100, 50);
    });
    expect(screen.getByRole("toolbar", { name: "Finger" })).toBeTruthy();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(useSelectionStore.getState()).toMatchObject({ selected: new Set(), fingerPicker: null });
    expect(screen.queryByRole("toolbar", { name: "Finger" })).toBeNull();
  });
});

describe("header edit buttons", () => {
  test("follow the selection count and act on the selection", async () => {
    const shell = await openSong();
    const button = (name: string) => screen.getByLabelText<HTMLButtonElement>(name);
    const count = () => document.querySelector<HTMLElement>("[data-selection-count]")!;
    expect(count().className).toContain("invisible");
    expect(["Assign to left hand", "Assign to right hand", "Align onsets", "Delete selected notes"].map((n) => button(n).disabled)).toEqual([true, true, true, true]);
    act(() => selectNotes([1]));
    expect(count().textContent).toBe("1");
    expect(count().className).not.toContain("invisible");
    expect(button("Align onsets").disabled).toBe(true);
    fireEvent.click(button("Assign to left hand"));
    act(() => selectNotes([0], true));
    fireEvent.click(button("Align onsets"));
    fireEvent.click(button("Delete selected notes"));
    expect(edits(shell)).toEqual([
      { kind: "setHand", ids: [1], left: true },
      { kind: "align", ids: [1, 0] },
      { kind: "delete", ids: [1, 0] },
    ]);
    expect(count().className).toContain("invisible");

    // Leaving the song leaves nothing selected for the next one.
    act(() => selectNotes([0]));
    cleanup();
    expect(useSelectionStore.getState().selected.size).toBe(0);
  });
});

describe("finger picker", () => {
  const picker = () => screen.queryByRole("toolbar", { name: "Finger" });

  test("a finger pins it on the note and closes; the opening press does not close it, a later one outside does", async () => {
    const shell = await openSong();
    act(() => openFingerPicker(1, 100, 50));
    fireEvent.mouseDown(document.body);
    expect(picker()).not.toBeNull();
    fireEvent.click(screen.getByLabelText("Finger 4"));
    expect(edits(shell)).toEqual([{ kind: "setFinger", ids: [1], finger: 4 }]);
    expect(picker()).toBeNull();

    act(() => openFingerPicker(0, 100, 50));
    fireEvent.click(screen.getByLabelText("Clear finger"));
    expect(edits(shell).at(-1)).toEqual({ kind: "setFinger", ids: [0], finger: 0 });

    act(() => openFingerPicker(0, 100, 50));
    // Outside presses count from the tick after the opening one.
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    fireEvent.mouseDown(picker()!);
    expect(picker()).not.toBeNull();
    fireEvent.mouseDown(document.body);
    expect(picker()).toBeNull();
  });

  test("closes when the song moves", async () => {
    await openSong();
    act(() => openFingerPicker(0, 100, 50));
    act(() => usePlayerStore.setState({ currentTime: 0.5 }));
    expect(picker()).toBeNull();
  });
});

describe("roll overlay", () => {
  // A 520 × 100 px roll at time 0: both notes stand from y 80 (start) up to y 0 (end); middle C's
  // lane spans x 230..238.
  function layout() {
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(520);
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(100);
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({
      left: 0, top: 0, width: 520, height: 100, right: 520, bottom: 100, x: 0, y: 0, toJSON() {},
    });
  }
  const overlay = () => document.querySelector<HTMLCanvasElement>("[data-edit-overlay]")!;
  const at = (x: number, y: number, more: Record<string, unknown> = {}) => ({ clientX: x, clientY: y, pointerId: 1, button: 0, ...more });

  test("a click on a note selects it and sends nothing; a drag sends one move; a failed one leaves no preview", async () => {
    layout();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const shell = await openSong({ edit_notes: () => Promise.reject("database is locked") });
    fireEvent.pointerDown(overlay(), at(234, 50));
    fireEvent.pointerMove(overlay(), at(234, 46));
    fireEvent.pointerUp(overlay(), at(234, 46));
    expect(useSelectionStore.getState()).toMatchObject({ selected: new Set([0]), preview: null });
    expect(edits(shell)).toEqual([]);

    fireEvent.pointerDown(overlay(), at(234, 50));
    fireEvent.pointerMove(overlay(), at(234, 20));
    expect(useSelectionStore.getState().preview).toMatchObject({ deltaMs: 150, deltaPitch: 0 });
    fireEvent.pointerUp(overlay(), at(234, 20));
    expect(edits(shell)).toEqual([{ kind: "move", ids: [0], deltaMs: 150, deltaPitch: 0 }]);
    await waitFor(() => expect(errors).toHaveBeenCalledWith("edit failed:", "database is locked"));
    expect(useSelectionStore.getState().preview).toBeNull();
  });

  test("a drag down on nothing scrubs forward by the pointer's travel, whatever reports of earlier seeks say; the wheel seeks too", async () => {
    layout();
    const shell = await openSong();
    const report = { songId: "s1", durationMs: 10000, playing: false, speed: 1, source: "piano", waitLeft: true, waitRight: true };
    const state = (positionMs: number) => ({ ...report, positionMs, leftIndex: 0, rightIndex: 0, waitingLeft: null, waitingRight: null, pressed: [], struck: [] });
    act(() => shell.emit("player:state", state(0)));
    fireEvent.pointerDown(overlay(), at(400, 50));
    fireEvent.pointerMove(overlay(), at(400, 70));
    // The player's answer to the first seek lands after the pointer has moved on.
    act(() => shell.emit("player:state", state(0)));
    fireEvent.pointerMove(overlay(), at(400, 90));
    fireEvent.pointerUp(overlay(), at(400, 90));
    expect(shell.calls.filter((c) => c.command === "player_seek").map((c) => c.args.ms)).toEqual([100, 200]);

    // One wheel step toward the user goes 0.1 s forward, and the page does not scroll.
    const wheel = new WheelEvent("wheel", { deltaY: 100, bubbles: true, cancelable: true });
    act(() => void overlay().dispatchEvent(wheel));
    expect(wheel.defaultPrevented).toBe(true);
    expect(shell.calls.filter((c) => c.command === "player_seek").at(-1)!.args.ms).toBeCloseTo(300);
  });

  test("a Shift-click beside the notes keeps the selection; a plain click there empties it", async () => {
    layout();
    await openSong();
    act(() => selectNotes([1]));
    fireEvent.pointerDown(overlay(), at(400, 50, { shiftKey: true }));
    fireEvent.pointerUp(overlay(), at(402, 52, { shiftKey: true }));
    expect([...useSelectionStore.getState().selected]).toEqual([1]);
    fireEvent.pointerDown(overlay(), at(400, 50));
    fireEvent.pointerUp(overlay(), at(400, 50));
    expect(useSelectionStore.getState().selected.size).toBe(0);
  });
});
