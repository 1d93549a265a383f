import type { Song } from "../src/song";

// A ready song of the library list; a test names only the fields it is about.
export function song(fields: Partial<Song>): Song {
  return {
    id: "id-1",
    title: "Song",
    sourceKind: "file",
    source: "a.wav",
    audioPath: null,
    thumbnailPath: null,
    durationMs: 187000,
    status: "ready",
    error: null,
    createdAt: "2026-01-01T00:00:00Z",
    progress: null,
    sourceLabel: "Upload",
    ...fields,
  };
}
