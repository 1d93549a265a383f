import { useEffect } from "react";
import { alignSelected, deleteSelected, moveSelected, redoLast, setFingerOfSelected, setHandOfSelected, undoLast } from "./edits";
import { selectNotes, useSelectionStore } from "./selectionStore";
import { isControl } from "../a11y/focus";

export type ShortcutAction =
  | { kind: "undo" }
  | { kind: "redo" }
  | { kind: "clear" }
  | { kind: "delete" }
  | { kind: "hand"; left: boolean }
  | { kind: "align" }
  | { kind: "finger"; finger: number }
  | { kind: "move"; deltaMs: number; deltaPitch: number };

export interface Shortcut {
  action: ShortcutAction;
  preventDefault: boolean;
  // Keeps the key from every later listener (R would otherwise restart the song too).
  stop: boolean;
}

export type KeyPress = Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey">;

const ARROW_STEPS: Record<string, { ms: number; pitch: number }> = {
  ArrowUp: { ms: 10, pitch: 0 },
  ArrowDown: { ms: -10, pitch: 0 },
  ArrowRight: { ms: 0, pitch: 1 },
  ArrowLeft: { ms: 0, pitch: -1 },
};

const plain = (action: ShortcutAction): Shortcut => ({ action, preventDefault: false, stop: false });
const claimed = (action: ShortcutAction): Shortcut => ({ action, preventDefault: true, stop: false });

// What a key press does to the notes with `selectedCount` notes selected; null leaves the key to
// the transport keys and the page.
export function shortcutFor(press: KeyPress, selectedCount: number): Shortcut | null {
  const { key } = press;
  const command = press.ctrlKey || press.metaKey;
  if (command && (key === "z" || key === "Z")) return claimed({ kind: press.shiftKey ? "redo" : "undo" });
  if (key === "Escape") return plain({ kind: "clear" });
  if (selectedCount === 0) return null;
  if (key === "Backspace" || key === "Delete") return claimed({ kind: "delete" });
  if (key === "l" || key === "L") return plain({ kind: "hand", left: true });
  if (key === "r" || key === "R") return { action: { kind: "hand", left: false }, preventDefault: false, stop: true };
  if (key === "a" || key === "A") return selectedCount >= 2 ? plain({ kind: "align" }) : null;
  if (!command && /^[0-5]$/.test(key)) return plain({ kind: "finger", finger: Number(key) });
  const arrow = ARROW_STEPS[key];
  if (arrow) {
    const step = press.shiftKey ? 10 : 1;
    return claimed({ kind: "move", deltaMs: arrow.ms * step, deltaPitch: arrow.pitch * step });
  }
  return null;
}

function run(songId: string, action: ShortcutAction): void {
  switch (action.kind) {
    case "undo":
      return undoLast(songId);
    case "redo":
      return redoLast(songId);
    case "clear":
      return selectNotes([]);
    case "delete":
      return deleteSelected(songId);
    case "hand":
      return setHandOfSelected(songId, action.left);
    case "align":
      return alignSelected(songId);
    case "finger":
      return setFingerOfSelected(songId, action.finger);
    case "move":
      return moveSelected(songId, action.deltaMs, action.deltaPitch);
  }
}

// Installed on the window in the capturing phase, ahead of the transport keys. While a control
// has the focus only undo and redo are the song's: the other keys (arrows, digits, Escape,
// Backspace) work that control.
export function useEditShortcuts(songId: string): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (isControl(event.target) && !event.ctrlKey && !event.metaKey) return;
      const shortcut = shortcutFor(event, useSelectionStore.getState().selected.size);
      if (!shortcut) return;
      if (shortcut.preventDefault) event.preventDefault();
      if (shortcut.stop) event.stopImmediatePropagation();
      run(songId, shortcut.action);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [songId]);
}
