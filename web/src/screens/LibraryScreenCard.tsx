import { memo, useEffect, useId, useRef, useState } from "react";
import { AudioWaveform, FileMusic, Piano, RotateCcw, Trash2, TriangleAlert } from "lucide-react";
import { useQueryClient } from "@tanstack/react-query";
import { errorText, invoke, thumbnailSrc } from "../bridge";
import { songNotesQuery } from "../queries";
import type { Song } from "../song";
import { Tooltip } from "../components/Tooltip";
import { useFocusTrap } from "../a11y/useFocusTrap";
import { coverColours, durationText, progressPercent, retryCommand, stageText } from "./LibraryScreenText";

// `withIcon` is off while text sits over the cover's centre, where the icon would show through it.
function Placeholder({ song, withIcon }: { song: Song; withIcon: boolean }) {
  const colours = coverColours(song.id);
  const Icon = song.sourceKind === "bundled" ? Piano : song.sourceKind === "midi" ? FileMusic : AudioWaveform;
  return (
    <div
      data-cover="placeholder"
      data-colour={colours.background}
      className="flex h-full w-full items-center justify-center"
      style={{ background: colours.background, color: colours.foreground }}
    >
      {withIcon && <Icon size={32} strokeWidth={1.25} />}
    </div>
  );
}

function ImportOverlay({ song }: { song: Song }) {
  return (
    <div data-overlay="importing" className="absolute inset-0 flex flex-col justify-end bg-black/55 p-3">
      <span className="mb-1.5 text-[12px] font-medium text-ink">{stageText(song.progress)}</span>
      <div className="h-[3px] overflow-hidden rounded-full bg-white/15">
        <div
          className="h-full rounded-full bg-brand transition-[width] duration-300"
          style={{ width: `${progressPercent(song.progress)}%` }}
        />
      </div>
    </div>
  );
}

// A failed import starts again from the song's source as a new song, and the failed one goes.
// A start that is refused (the file is gone, say) leaves the card with that text instead.
async function retryImport(song: Song, onRefused: (text: string) => void): Promise<void> {
  const retry = retryCommand(song);
  if (!retry) return;
  try {
    await invoke<string>(retry.command, retry.args);
  } catch (error) {
    onRefused(errorText(error));
    return;
  }
  await invoke("delete_song", { id: song.id }).catch((error) => console.error("delete failed:", errorText(error)));
}

const smallButton = "h-6 rounded-md bg-black/55 px-2 text-[11px] font-medium text-ink hover:bg-black/75";

function FailureOverlay({ song, text, onDetails, onRetry }: { song: Song; text: string; onDetails: () => void; onRetry: () => void }) {
  return (
    <div
      data-overlay="failed"
      className="absolute inset-0 flex flex-col items-center justify-center gap-1.5 bg-black/55 px-4 text-center text-right-hand"
    >
      <TriangleAlert size={14} />
      <span data-failure-text className="line-clamp-2 text-[12px] leading-snug wrap-anywhere">
        {text}
      </span>
      <div className="flex gap-1.5">
        <button type="button" data-error-details className={smallButton} onClick={onDetails}>
          Details
        </button>
        {retryCommand(song) && (
          <button type="button" data-retry className={`${smallButton} flex items-center gap-1`} onClick={onRetry}>
            <RotateCcw size={11} />
            Retry
          </button>
        )}
      </div>
    </div>
  );
}

// Closes on Escape and on a press outside the card.
function useDismiss(card: React.RefObject<HTMLDivElement | null>, onClose: () => void) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    const onPress = (event: MouseEvent) => {
      if (card.current && !card.current.contains(event.target as Node)) onClose();
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("mousedown", onPress);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("mousedown", onPress);
    };
  }, [card, onClose]);
}

// The whole failure text, however long, to read and select.
function FailureDetails({ text, card, onClose }: { text: string; card: React.RefObject<HTMLDivElement | null>; onClose: () => void }) {
  useDismiss(card, onClose);
  return (
    <div data-failure-details className="absolute inset-0 z-10 flex flex-col gap-2 bg-bg-raised/95 p-3">
      <p className="min-h-0 flex-1 overflow-y-auto text-[12px] leading-snug whitespace-pre-wrap text-ink select-text wrap-anywhere">{text}</p>
      <button type="button" className="h-7 shrink-0 self-end rounded-md bg-bg-overlay px-3 text-[12px] font-medium hover:bg-line" onClick={onClose}>
        Close
      </button>
    </div>
  );
}

// While it shows it holds the focus, starting on Cancel, and the rest of the page waits; closed,
// the focus goes back to the card's delete button, or to the library when the card has gone with
// its song.
function ConfirmDelete({ song, card, onCancel }: { song: Song; card: React.RefObject<HTMLDivElement | null>; onCancel: () => void }) {
  const panel = useRef<HTMLDivElement>(null);
  const question = useId();
  useDismiss(card, onCancel);
  useFocusTrap(panel, () => document.querySelector<HTMLElement>("[data-screen=library]"));
  return (
    <div
      ref={panel}
      role="alertdialog"
      aria-modal="true"
      aria-labelledby={question}
      data-confirm-delete
      className="absolute inset-0 z-10 flex flex-col items-center justify-center gap-2 bg-bg-raised/85 px-3 text-center"
    >
      <TriangleAlert size={16} className="text-right-hand" aria-hidden />
      <p id={question} className="text-[12px] leading-snug text-ink">
        Delete this song and its audio? This can't be undone.
      </p>
      <div className="flex gap-2">
        <button type="button" className="h-7 rounded-md bg-bg-overlay px-3 text-[12px] font-medium hover:bg-line" onClick={onCancel}>
          Cancel
        </button>
        <button
          type="button"
          className="h-7 rounded-md bg-right-hand px-3 text-[12px] font-semibold text-bg hover:opacity-90"
          onClick={() => invoke("delete_song", { id: song.id }).catch(() => {})}
        >
          Delete
        </button>
      </div>
    </div>
  );
}

// The delete button replaces the closing confirmation: when the focus went with the panel, it
// lands on the button again.
function useFocusBackAfter(confirming: boolean, trash: React.RefObject<HTMLButtonElement | null>) {
  const was = useRef(confirming);
  useEffect(() => {
    const closed = was.current && !confirming;
    was.current = confirming;
    if (closed && (document.activeElement === null || document.activeElement === document.body)) trash.current?.focus();
  }, [confirming, trash]);
}

// The grid hands a card to another song when a filter change or a scroll takes its song away,
// which costs far less than building a new one; nothing of the last song's card may stay: its
// panel closes, a refused retry's text goes, and the picture and progress bar are new elements
// (no stale cover, no bar sliding from its width).
function SongCardView({ song, onOpen }: { song: Song; onOpen: (song: Song) => void }) {
  const [panel, setPanel] = useState<"confirm" | "details" | null>(null);
  const [refused, setRefused] = useState<string | null>(null);
  const [shownSong, setShownSong] = useState(song.id);
  if (shownSong !== song.id) {
    setShownSong(song.id);
    setPanel(null);
    setRefused(null);
  }
  const card = useRef<HTMLDivElement>(null);
  const trash = useRef<HTMLButtonElement>(null);
  useFocusBackAfter(panel === "confirm", trash);
  const picture = thumbnailSrc(song.thumbnailPath);
  const ready = song.status === "ready";
  const queries = useQueryClient();
  const failure = refused ?? (song.error || "Import failed");
  // The panels are translucent: nothing else with text may lie under them.
  const plainCover = panel !== null || song.status === "failed";
  const closePanel = () => setPanel(null);
  return (
    <div ref={card} data-song-card={song.id} data-status={song.status} className="song-card group relative">
      <div className="relative aspect-video overflow-hidden rounded-lg border border-line">
        <button
          type="button"
          data-press="subtle"
          aria-label={`Open ${song.title}`}
          disabled={!ready}
          className="block h-full w-full focus-visible:outline-offset-[-2px]"
          onPointerDown={() => ready && void queries.prefetchQuery(songNotesQuery(song.id))}
          onClick={() => onOpen(song)}
        >
          {picture ? (
            <img key={song.id} data-cover="picture" src={picture} alt="" decoding="async" draggable={false} className="h-full w-full object-cover" />
          ) : (
            <Placeholder song={song} withIcon={!plainCover} />
          )}
        </button>
        {!panel && song.status === "importing" && <ImportOverlay key={song.id} song={song} />}
        {!panel && song.status === "failed" && (
          <FailureOverlay song={song} text={failure} onDetails={() => setPanel("details")} onRetry={() => void retryImport(song, setRefused)} />
        )}
        {!panel && ready && song.durationMs != null && (
          <span className="pointer-events-none absolute right-1.5 bottom-1.5 rounded-sm bg-black/60 px-1.5 py-0.5 text-[11px] font-medium tabular-nums text-ink">
            {durationText(song.durationMs)}
          </span>
        )}
        {panel === "confirm" && <ConfirmDelete song={song} card={card} onCancel={closePanel} />}
        {panel === "details" && <FailureDetails text={failure} card={card} onClose={closePanel} />}
        {!panel && (
          <div className="absolute top-1.5 right-1.5 opacity-0 transition-opacity group-hover:opacity-100 focus-within:opacity-100">
            <Tooltip content="Delete">
              <button
                type="button"
                ref={trash}
                aria-label="Delete"
                className="flex size-6 items-center justify-center rounded-md bg-black/55 text-ink-muted hover:bg-black/75 hover:text-right-hand"
                onClick={() => setPanel("confirm")}
              >
                <Trash2 size={13} />
              </button>
            </Tooltip>
          </div>
        )}
      </div>
      <p data-song-title className="mt-2 line-clamp-2 h-[2lh] text-[13px] leading-snug font-medium text-ink wrap-anywhere">
        {song.title}
      </p>
    </div>
  );
}

// Every list answer brings new objects; a card whose song reads the same is not drawn again, which
// keeps filtering a large library quick.
export const SongCard = memo(
  SongCardView,
  (before, after) => before.onOpen === after.onOpen && JSON.stringify(before.song) === JSON.stringify(after.song),
);
