import type { Song } from "../song";

// The backend's matching rule, so that the grid can show a narrowed list before its answer comes:
// the filter trimmed of White_Space characters and lower-cased, anywhere in the lower-cased title.
// Both sides lower-case with the full, locale-free Unicode mapping; a substring of UTF-16 code
// units is a substring of UTF-8 bytes for well-formed text.

// The Unicode White_Space property, which differs from String.prototype.trim's set (U+0085 is in
// it, U+FEFF is not).
const WHITE_SPACE = "[\\t-\\r \\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000]";
const EDGE_SPACE = new RegExp(`^${WHITE_SPACE}+|${WHITE_SPACE}+$`, "g");

export function filterNeedle(filter: string): string {
  return filter.replace(EDGE_SPACE, "").toLowerCase();
}

// Lower-cased titles per answer: each answer is a new array that is filtered again on every
// keystroke that narrows it.
const loweredTitles = new WeakMap<Song[], string[]>();

export function filterSongs(songs: Song[], filter: string): Song[] {
  const needle = filterNeedle(filter);
  if (needle === "") return songs;
  let titles = loweredTitles.get(songs);
  if (!titles) {
    titles = songs.map((song) => song.title.toLowerCase());
    loweredTitles.set(songs, titles);
  }
  return songs.filter((_, i) => titles[i].includes(needle));
}

// What the grid shows while the answer for `filter` is on its way, given the last answer and the
// filter it was for. A filter that only narrows the last one keeps exactly the songs the backend
// will keep, so those are shown at once; any other filter keeps the last list until its answer.
export function narrowedList(last: Song[] | undefined, lastFilter: string | undefined, filter: string): Song[] | undefined {
  if (last === undefined || lastFilter === undefined) return last;
  if (!filterNeedle(filter).includes(filterNeedle(lastFilter))) return last;
  return filterSongs(last, filter);
}

// Keys for the cards of the songs now drawn (`ids`, in order), given those of the last drawing: a
// song still drawn keeps its card, wherever it moved, with its state; a song drawn anew takes a
// card a departed song left, lowest key first, and only then a new one. So a keystroke refills
// the cards already there instead of building others.
export function cardKeys(last: ReadonlyMap<string, number>, ids: readonly string[]): Map<string, number> {
  const drawn = new Set(ids);
  const free = [...last].filter(([id]) => !drawn.has(id)).map(([, key]) => key);
  free.sort((a, b) => a - b);
  let next = Math.max(-1, ...last.values()) + 1;
  const keys = new Map<string, number>();
  let f = 0;
  for (const id of ids) keys.set(id, last.get(id) ?? (f < free.length ? free[f++] : next++));
  return keys;
}
