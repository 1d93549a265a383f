import { Suspense, useCallback, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { useQuery, type Query } from "@tanstack/react-query";
import { AudioWaveform, Search, Settings, TriangleAlert } from "lucide-react";
import { errorText, invoke } from "../bridge";
import type { Song } from "../song";
import { ImportButton } from "../components/ImportButton";
import { Tooltip } from "../components/Tooltip";
import { UpdaterItem } from "../components/UpdaterItem";
import { SettingsDialog } from "../lazyScreens";
import { TitleBar } from "./TitleBar";
import { SongCard } from "./LibraryScreenCard";
import { cardKeys, narrowedList } from "./LibraryScreenFilter";
import { useFocusReturn, useLibraryAnnouncements } from "./useLibraryAnnouncements";

export const EMPTY_LIBRARY_TEXT = "Nothing here yet. Paste a link or drop a recording to get started.";

// A filter that leaves no card says so, so the grid never looks like a library gone empty.
export function noMatchText(filter: string): string {
  return `No songs match “${filter.trim()}”.`;
}

export function useSongs(filter: string) {
  // While a new filter's answer is on its way the grid shows the last answer narrowed to it when
  // it only narrows, or else keeps the last one instead of flashing empty. One function per
  // filter: the query keeps a placeholder only while that function stays the same.
  const placeholder = useCallback(
    (last: Song[] | undefined, lastQuery: Query<Song[], Error, Song[], readonly unknown[]> | undefined) =>
      narrowedList(last, lastQuery?.queryKey[1] as string | undefined, filter),
    [filter],
  );
  return useQuery({
    queryKey: ["songs", filter],
    queryFn: () => invoke<Song[]>("list_songs", { filter }),
    placeholderData: placeholder,
    // Cards compare their songs by value; sharing equal parts between lists of thousands of songs
    // would copy each song on every keystroke to find out.
    structuralSharing: false,
  });
}

// Centred on the header; on a narrow page it takes the room the other items leave instead, so
// that it never covers them.
function FilterField({ value, onChange }: { value: string; onChange: (text: string) => void }) {
  return (
    <div className="pointer-events-none absolute inset-0 flex items-center justify-center max-[900px]:static max-[900px]:min-w-0 max-[900px]:flex-1">
      <label className="pointer-events-auto flex h-8 w-[300px] items-center gap-2 rounded-lg border border-line bg-bg-raised px-2.5 text-ink-faint focus-within:border-brand max-[900px]:w-full max-[900px]:max-w-[300px] max-[900px]:min-w-[96px]">
        <Search size={14} aria-hidden />
        <input
          data-filter
          aria-label="Filter songs"
          value={value}
          spellCheck={false}
          placeholder="Filter"
          className="h-full min-w-0 flex-1 bg-transparent text-[13px] text-ink outline-none placeholder:text-ink-faint"
          onChange={(event) => onChange(event.target.value)}
        />
      </label>
    </div>
  );
}

// A library that cannot be read says so with the backend's text; it never passes for an empty one.
function LibraryError({ text }: { text: string }) {
  return (
    <p data-library-error className="flex items-center justify-center gap-2 px-6 pt-3 text-[13px] text-right-hand">
      <TriangleAlert size={14} className="shrink-0" />
      <span className="wrap-anywhere">The library could not be read: {text}</span>
    </p>
  );
}

const COLUMNS = 5;
const GAP = 16;
const OVERSCAN_ROWS = 1;

// Only the rows near the visible part of the grid are drawn, so a library of thousands of songs
// filters and scrolls as quickly as a small one. Without a measured size (before layout) every
// card is drawn. The row is measured after a commit, never during a render: a read there would
// lay out the page a second time on every keystroke in the filter.
function useVisibleRows(main: RefObject<HTMLElement | null>, grid: RefObject<HTMLElement | null>, count: number) {
  const [view, setView] = useState({ top: 0, height: 0, width: 0 });
  const [rowHeight, setRowHeight] = useState(0);
  useLayoutEffect(() => {
    const element = main.current;
    if (!element) return;
    const update = () => setView({ top: element.scrollTop, height: element.clientHeight, width: element.clientWidth });
    update();
    element.addEventListener("scroll", update, { passive: true });
    const observer = new ResizeObserver(update);
    observer.observe(element);
    return () => {
      element.removeEventListener("scroll", update);
      observer.disconnect();
    };
  }, [main]);
  // The last measured row stays valid while the grid is momentarily empty; a resize re-measures.
  useLayoutEffect(() => {
    const card = grid.current?.querySelector<HTMLElement>("[data-song-card]");
    if (card && card.offsetHeight > 0) setRowHeight(card.offsetHeight + GAP);
  });
  const rows = Math.ceil(count / COLUMNS);
  if (view.width === 0 || view.height === 0 || rowHeight <= GAP) return { first: 0, last: count, before: 0, after: 0 };
  const firstRow = Math.max(0, Math.floor(view.top / rowHeight) - OVERSCAN_ROWS);
  const lastRow = Math.min(rows, Math.ceil((view.top + view.height) / rowHeight) + OVERSCAN_ROWS);
  return {
    first: firstRow * COLUMNS,
    last: Math.min(count, lastRow * COLUMNS),
    before: firstRow * rowHeight,
    after: Math.max(0, rows - lastRow) * rowHeight,
  };
}

// `returnTo`: the song whose card takes the focus when the screen shows again.
export function LibraryScreen({ onOpen, returnTo = null }: { onOpen: (song: Song) => void; returnTo?: string | null }) {
  const [filter, setFilter] = useState("");
  const [settingsOpen, setSettingsOpen] = useState(false);
  const songs = useSongs(filter);
  const list = songs.data ?? [];
  const failure = songs.isError ? errorText(songs.error) : null;
  const empty = list.length === 0 && filter === "" && failure === null;
  const noMatch = list.length === 0 && filter.trim() !== "" && failure === null;
  const main = useRef<HTMLElement>(null);
  const grid = useRef<HTMLDivElement>(null);
  const rows = useVisibleRows(main, grid, list.length);
  useLibraryAnnouncements(filter, list, songs.isSuccess && !songs.isPlaceholderData);
  useFocusReturn(returnTo, list, main, grid, { columns: COLUMNS, gap: GAP });
  const drawn = list.slice(rows.first, rows.last);
  const lastKeys = useRef(new Map<string, number>());
  const keys = cardKeys(lastKeys.current, drawn.map((song) => song.id));
  useLayoutEffect(() => {
    lastKeys.current = keys;
  });
  return (
    <div className="flex h-full flex-col">
      <TitleBar>
        <h1 className="flex shrink-0 items-center gap-2">
          <AudioWaveform size={18} className="text-left-hand" aria-hidden />
          <span className="text-[15px] font-semibold tracking-tight max-[600px]:sr-only">vorneth</span>
        </h1>
        <FilterField value={filter} onChange={setFilter} />
        <div className="pointer-events-none flex-1 max-[900px]:hidden" />
        <UpdaterItem />
        <ImportButton />
        <Tooltip content="Settings" placement="bottom">
          <button
            type="button"
            aria-label="Settings"
            className="flex size-8 items-center justify-center rounded-lg text-ink-muted hover:bg-bg-overlay hover:text-ink"
            onClick={() => setSettingsOpen(true)}
          >
            <Settings size={16} />
          </button>
        </Tooltip>
        {settingsOpen && (
          <Suspense fallback={null}>
            <SettingsDialog onClose={() => setSettingsOpen(false)} />
          </Suspense>
        )}
      </TitleBar>
      <main ref={main} tabIndex={-1} className="flex-1 overflow-y-auto outline-none" data-screen="library">
        {failure !== null && <LibraryError text={failure} />}
        {empty ? (
          <p data-empty-library className="flex h-full items-center justify-center text-[14px] text-ink-faint">
            {EMPTY_LIBRARY_TEXT}
          </p>
        ) : noMatch ? (
          <p data-no-match className="flex justify-center px-6 pt-10 text-[14px] text-ink-faint wrap-anywhere">
            {noMatchText(filter)}
          </p>
        ) : (
          <div
            ref={grid}
            data-song-grid
            data-count={list.length}
            className="song-grid grid grid-cols-5 gap-4 px-6"
            style={{ paddingTop: 12 + rows.before, paddingBottom: 32 + rows.after }}
          >
            {drawn.map((song) => (
              <SongCard key={keys.get(song.id)} song={song} onOpen={onOpen} />
            ))}
          </div>
        )}
      </main>
    </div>
  );
}
