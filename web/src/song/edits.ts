import { invoke } from "../bridge";
import { selectNotes, setPreview, useSelectionStore } from "./selectionStore";

// One correction of the song's notes, as the editor reads it; ids are indexes into the note list
// as last delivered, times and durations whole milliseconds.
export type EditOp =
  | { kind: "move"; ids: number[]; deltaMs: number; deltaPitch: number }
  | { kind: "resize"; ids: number[]; deltaMs: number }
  | { kind: "delete"; ids: number[] }
  | { kind: "setHand"; ids: number[]; left: boolean }
  | { kind: "setFinger"; ids: number[]; finger: number }
  | { kind: "align"; ids: number[] }
  | { kind: "add"; time: number; duration: number; note: number; left: boolean };

// The page changes no note itself: the backend applies the edit and announces it, and the notes
// come back through the notes query. A rejected edit leaves no shifted notes behind.
export function sendEdit(songId: string, op: EditOp): Promise<void> {
  return invoke("edit_notes", { id: songId, op }).then(
    () => undefined,
    (error) => {
      console.error("edit failed:", error);
      setPreview(null);
    },
  );
}

// Sends build(selection) when anything is selected; the selection stays as the same indexes.
export function editSelected(songId: string, build: (ids: number[]) => EditOp): void {
  const selected = useSelectionStore.getState().selected;
  if (selected.size === 0) return;
  void sendEdit(songId, build([...selected]));
}

export function deleteSelected(songId: string): void {
  editSelected(songId, (ids) => ({ kind: "delete", ids }));
  selectNotes([]);
}

export const setHandOfSelected = (songId: string, left: boolean) => editSelected(songId, (ids) => ({ kind: "setHand", ids, left }));
export const alignSelected = (songId: string) => editSelected(songId, (ids) => ({ kind: "align", ids }));
export const setFingerOfSelected = (songId: string, finger: number) => editSelected(songId, (ids) => ({ kind: "setFinger", ids, finger }));
export const moveSelected = (songId: string, deltaMs: number, deltaPitch: number) =>
  editSelected(songId, (ids) => ({ kind: "move", ids, deltaMs, deltaPitch }));

// Undo and redo may renumber every note, so the selection goes first.
export function undoLast(songId: string): void {
  selectNotes([]);
  invoke("undo_edit", { id: songId }).catch((error) => console.error("undo failed:", error));
}

export function redoLast(songId: string): void {
  selectNotes([]);
  invoke("redo_edit", { id: songId }).catch((error) => console.error("redo failed:", error));
}
