import { create } from "zustand";
import { hoverAlpha, type NotePreview } from "./rollInstances";

// Where the finger picker stands: the note it sets, and the badge centre in window CSS pixels.
export interface FingerPickerAt {
  id: number;
  x: number;
  y: number;
}

// The roll's editing state: notes are named by their index in the list the notes query delivered.
export interface SelectionFields {
  // Insertion order is the order of the ids sent with an edit.
  selected: ReadonlySet<number>;
  hoverPitch: number | null;
  // Page-clock milliseconds of the last pointer move over the roll.
  hoverAt: number;
  // A drag in progress, or sent and not yet reloaded.
  preview: NotePreview | null;
  fingerPicker: FingerPickerAt | null;
}

const NOTHING: ReadonlySet<number> = new Set();

export const useSelectionStore = create<SelectionFields>()(() => ({
  selected: NOTHING,
  hoverPitch: null,
  hoverAt: 0,
  preview: null,
  fingerPicker: null,
}));

export function clearSelection(): void {
  useSelectionStore.setState({ selected: NOTHING, hoverPitch: null, preview: null, fingerPicker: null });
}

// Without toggle the selection becomes exactly `ids`; with it each id flips.
export function selectNotes(ids: Iterable<number>, toggle = false): void {
  if (!toggle) {
    useSelectionStore.setState({ selected: new Set(ids) });
    return;
  }
  const next = new Set(useSelectionStore.getState().selected);
  for (const id of ids) {
    if (next.has(id)) next.delete(id);
    else next.add(id);
  }
  useSelectionStore.setState({ selected: next });
}

export function setPreview(preview: NotePreview | null): void {
  useSelectionStore.setState({ preview });
}

export function hoverRoll(pitch: number | null, at: number): void {
  useSelectionStore.setState({ hoverPitch: pitch, hoverAt: at });
}

export function leaveRoll(): void {
  useSelectionStore.setState({ hoverPitch: null });
}

export function openFingerPicker(id: number, x: number, y: number): void {
  useSelectionStore.setState({ fingerPicker: { id, x, y } });
}

export function closeFingerPicker(): void {
  if (useSelectionStore.getState().fingerPicker) useSelectionStore.setState({ fingerPicker: null });
}

// What the roll draws of the editing state in a frame at page time `now` (ms).
export function rollEditLayer(now: number) {
  const { selected, hoverPitch, hoverAt, preview } = useSelectionStore.getState();
  return { selected, hoverPitch, hoverAlpha: hoverAlpha(now, hoverAt), preview };
}
