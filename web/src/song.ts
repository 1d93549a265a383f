export type SongStatus = "importing" | "ready" | "failed";

export interface ImportProgress {
  stage: string;
  done: number;
  total: number;
}

// A song of the library list ("list_songs").
export interface Song {
  id: string;
  title: string;
  sourceKind: string;
  source: string;
  audioPath: string | null;
  thumbnailPath: string | null;
  durationMs: number | null;
  status: SongStatus;
  error: string | null;
  createdAt: string;
  progress: ImportProgress | null;
  sourceLabel: string;
}
