import { useEffect } from "react";
import { useQuery } from "@tanstack/react-query";
import { listen } from "../bridge";
import { songNotesQuery } from "../queries";
import { isControl } from "../a11y/focus";
import type { Song } from "../song";
import { FingerPicker } from "../song/FingerPicker";
import { KeyboardView } from "../song/KeyboardView";
import { RollView } from "../song/RollView";
import { SeekBar } from "../song/SeekBar";
import { SongHeader } from "../song/SongHeader";
import { usePlaybackAnnouncements } from "../song/usePlaybackAnnouncements";
import { WaitPills } from "../song/WaitPills";
import { useEditSession } from "../song/editSession";
import { advanceClock, applyPlayerState, leaveSong, loadSong, restart, setChords, togglePlay } from "../song/playerStore";
import type { Note, PlayerState } from "../song/types";

const NO_NOTES: Note[] = [];

export { prepareRollCanvas as prepareSongView } from "../song/rollCanvas";

export function useSongNotes(id: string) {
  return useQuery(songNotesQuery(id));
}

// Space and R belong to the song only while no control has the focus: on a button Space presses
// the button.
function onTransportKey(event: KeyboardEvent) {
  if (isControl(event.target)) return;
  if (event.code === "Space") {
    event.preventDefault();
    togglePlay();
  } else if (event.key === "r" || event.key === "R") {
    restart();
  }
}

// The player follows the open song: loaded on the way in, unloaded on the way out, and fed to the
// store from "player:state" meanwhile.
function usePlayerSession(id: string) {
  useEffect(() => {
    let gone = false;
    let stop: (() => void) | undefined;
    void listen<PlayerState>("player:state", (state) => applyPlayerState(state)).then((unlisten) => {
      if (gone) unlisten();
      else stop = unlisten;
    });
    let frame = 0;
    const tick = (t: number) => {
      advanceClock(t);
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    window.addEventListener("keydown", onTransportKey);
    loadSong(id);
    return () => {
      gone = true;
      leaveSong();
      stop?.();
      cancelAnimationFrame(frame);
      window.removeEventListener("keydown", onTransportKey);
    };
  }, [id]);
}

export type SongScreenProps = { song: Song; onBack: () => void };

export function SongScreen({ song, onBack }: SongScreenProps) {
  usePlayerSession(song.id);
  const notesQuery = useSongNotes(song.id);
  useEffect(() => {
    if (notesQuery.data) setChords(notesQuery.data.chords);
  }, [notesQuery.data]);
  const notes = notesQuery.data?.notes ?? NO_NOTES;
  useEditSession(song.id, notes, notesQuery.dataUpdatedAt);
  usePlaybackAnnouncements();
  // The roll takes the focus for the song's own keys (Space, R, the edit keys), which act whenever
  // no control has the focus.
  return (
    <div className="flex h-full flex-col" data-screen="song" data-song={song.id}>
      <SongHeader songId={song.id} title={song.title} hasRecording={song.audioPath !== null} onBack={onBack} />
      <main className="flex min-h-0 flex-1 flex-col">
        <WaitPills />
        <SeekBar />
        <section aria-label="Piano roll" tabIndex={0} aria-keyshortcuts="Space R" className="relative min-h-0 flex-1 focus-visible:outline-offset-[-2px]">
          <RollView songId={song.id} notes={notes} />
        </section>
        <section aria-label="Piano keyboard" className="h-[15vh] shrink-0 border-t border-line">
          <KeyboardView />
        </section>
      </main>
      <FingerPicker songId={song.id} />
    </div>
  );
}
