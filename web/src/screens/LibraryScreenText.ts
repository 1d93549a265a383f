import type { ImportProgress, Song } from "../song";

export const COVER_HUES = [15, 45, 95, 145, 195, 240, 285, 330] as const;

// The same id always gets the same placeholder colours: a 31-hash over its UTF-16 code units.
export function coverColours(id: string): { background: string; foreground: string } {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) | 0;
  const hue = COVER_HUES[Math.abs(h) % COVER_HUES.length];
  return { background: `oklch(0.34 0.07 ${hue})`, foreground: `oklch(0.78 0.09 ${hue})` };
}

export function durationText(ms: number): string {
  const seconds = Math.round(ms / 1000);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export function progressPercent(progress: ImportProgress | null): number {
  if (!progress) return 0;
  return Math.round((progress.done / Math.max(1, progress.total)) * 100);
}

export function stageText(progress: ImportProgress | null): string {
  if (!progress) return "Starting";
  switch (progress.stage) {
    case "fetching":
      return "Fetching details";
    case "downloading":
      return "Downloading";
    case "decoding":
      return "Decoding";
    case "transcribing":
      return `Transcribing ${progressPercent(progress)}%`;
    default:
      return "";
  }
}

// How a failed import starts again: the same command with the song's own source. Demo pieces never
// fail, and a song of another kind has nothing to start from.
export function retryCommand(song: Pick<Song, "sourceKind" | "source">): { command: string; args: Record<string, string> } | null {
  switch (song.sourceKind) {
    case "url":
      return { command: "import_url", args: { url: song.source } };
    case "file":
    case "midi":
      return { command: "import_file", args: { path: song.source } };
    default:
      return null;
  }
}
