import { invoke } from "../bridge";

// Undo and redo of the song's note edits; the notes come back through "db:invalidated".
export function undoLast(songId: string): void {
  invoke("undo_edit", { id: songId }).catch((error) => console.error("undo failed:", error));
}

export function redoLast(songId: string): void {
  invoke("redo_edit", { id: songId }).catch((error) => console.error("redo failed:", error));
}
