import { stageText } from "../screens/LibraryScreenText";
import type { Song } from "../song";

// What the page says through the live region: pure texts, so each rule is checked on its own.

export function filterResultText(count: number): string {
  if (count === 0) return "No songs match";
  return count === 1 ? "1 song matches" : `${count} songs match`;
}

// The stage without its percentage, which would be read out at every step.
function spokenStage(song: Song): string {
  return song.progress?.stage === "transcribing" ? "Transcribing" : stageText(song.progress);
}

// An import is heard when it starts, at each new stage (not at every percent) and when it ends.
// `before` is the last list the page heard; a song first seen already ready says nothing.
export function importAnnouncements(before: readonly Song[], after: readonly Song[]): string[] {
  const last = new Map(before.map((song) => [song.id, song]));
  const texts: string[] = [];
  for (const song of after) {
    const was = last.get(song.id);
    if (song.status === "importing") {
      const stage = spokenStage(song);
      const wasStage = was?.status === "importing" ? spokenStage(was) : null;
      if (stage !== wasStage && stage !== "") texts.push(`${song.title}: ${stage}`);
    } else if (was?.status === "importing") {
      texts.push(song.status === "ready" ? `${song.title} imported` : `${song.title}: import failed`);
    }
  }
  return texts;
}

export interface PlaybackFacts {
  isPlaying: boolean;
  waitingLeft: number | null;
  waitingRight: number | null;
}

export function playbackText(facts: PlaybackFacts): string {
  const left = facts.waitingLeft !== null;
  const right = facts.waitingRight !== null;
  if (left && right) return "Waiting for both hands";
  if (left) return "Waiting for left hand";
  if (right) return "Waiting for right hand";
  return facts.isPlaying ? "Playing" : "Paused";
}
