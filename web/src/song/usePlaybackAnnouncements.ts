import { useEffect } from "react";
import { announce } from "../a11y/announce";
import { playbackText } from "../a11y/announcements";
import { usePlayerStore } from "./playerStore";

// A state held this long is told; quicker flips (a chord met at once) are not.
const SETTLE_MS = 300;

// Says "Playing", "Paused" or which hand the song waits for, whenever that changes.
export function usePlaybackAnnouncements(): void {
  useEffect(() => {
    let told = playbackText(usePlayerStore.getState());
    let pending = told;
    let timer = 0;
    // The store changes on every frame while playing: only a new text restarts the wait.
    const unsubscribe = usePlayerStore.subscribe((state) => {
      const text = playbackText(state);
      if (text === pending) return;
      pending = text;
      window.clearTimeout(timer);
      if (text === told) return;
      timer = window.setTimeout(() => {
        told = text;
        announce(text);
      }, SETTLE_MS);
    });
    return () => {
      window.clearTimeout(timer);
      unsubscribe();
    };
  }, []);
}
