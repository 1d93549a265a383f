import { useEffect, useRef, type RefObject } from "react";
import { announce } from "../a11y/announce";
import { filterResultText, importAnnouncements } from "../a11y/announcements";
import type { Song } from "../song";

const FILTER_SETTLE_MS = 400;

// Says how many songs a typed filter leaves, once the typing pauses, and how imports go. A list
// under a new filter is a different list: only the next answer under the same filter is compared.
export function useLibraryAnnouncements(filter: string, list: readonly Song[], settled: boolean): void {
  const heard = useRef<{ filter: string; list: readonly Song[] } | null>(null);
  const lastFilter = useRef(filter);
  const untold = useRef(false);

  useEffect(() => {
    if (!settled) return;
    const last = heard.current;
    heard.current = { filter, list };
    if (!last || last.filter !== filter) return;
    for (const text of importAnnouncements(last.list, list)) announce(text);
  }, [filter, list, settled]);

  useEffect(() => {
    if (filter !== lastFilter.current) {
      lastFilter.current = filter;
      untold.current = true;
    }
    if (!settled || !untold.current) return;
    const timer = window.setTimeout(() => {
      untold.current = false;
      announce(filterResultText(list.length));
    }, FILTER_SETTLE_MS);
    return () => window.clearTimeout(timer);
  }, [filter, list.length, settled]);
}

// After the song view, the focus goes back to the card of the song just left: the grid first
// scrolls its row into view when that card is not drawn, then the card's open button takes it.
export function useFocusReturn(
  songId: string | null,
  list: readonly Song[],
  main: RefObject<HTMLElement | null>,
  grid: RefObject<HTMLElement | null>,
  layout: { columns: number; gap: number },
): void {
  const pending = useRef(songId);
  useEffect(() => {
    const id = pending.current;
    if (id === null || list.length === 0) return;
    const button = grid.current?.querySelector<HTMLElement>(`[data-song-card="${CSS.escape(id)}"] button`);
    if (button) {
      pending.current = null;
      button.focus();
      return;
    }
    const index = list.findIndex((song) => song.id === id);
    const card = grid.current?.querySelector<HTMLElement>("[data-song-card]");
    if (index < 0 || !card || !main.current) {
      pending.current = null;
      return;
    }
    main.current.scrollTop = Math.floor(index / layout.columns) * (card.offsetHeight + layout.gap);
  });
}
