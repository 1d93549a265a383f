import { useEffect, useLayoutEffect } from "react";
import { useEditShortcuts } from "./editShortcuts";
import { clearSelection, setPreview } from "./selectionStore";
import type { Note } from "./types";

// Editing while a song is open: the shortcuts, the preview dropped by every completed fetch of the
// notes, and a clean selection for the next song.
//
// `fetchedAt` is the notes query's time of its last answer. An edit that the editor clamps to no
// change comes back as an equal list, which the query store hands over as the same object; only
// the time says that the reload happened, and the preview must go then too. The layout effect
// drops it before the next frame draws, together with the list it was waiting for.
export function useEditSession(songId: string, notes: readonly Note[], fetchedAt: number): void {
  useEditShortcuts(songId);
  useLayoutEffect(() => setPreview(null), [notes, fetchedAt]);
  useEffect(() => clearSelection, [songId]);
}
