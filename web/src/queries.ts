import { QueryClient } from "@tanstack/react-query";
import { errorText, invoke, listen } from "./bridge";
import type { SongNotes } from "./song/types";

// A command that arrives before its state object is registered at start answers with this text;
// such queries are retried until the state exists.
export const STATE_NOT_MANAGED = "state not managed";
export const MAX_STATE_RETRIES = 20;
export const RETRY_DELAY_MS = 500;

// Asked after each failure with the number of failures before this one (0 at the first).
export function shouldRetry(failuresBefore: number, error: unknown): boolean {
  return failuresBefore < MAX_STATE_RETRIES && errorText(error).includes(STATE_NOT_MANAGED);
}

// Data never turns stale by age: the only refetch trigger is "db:invalidated".
export function createQueryStore(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: Infinity,
        retry: shouldRetry,
        retryDelay: RETRY_DELAY_MS,
        refetchOnWindowFocus: false,
        refetchOnReconnect: false,
      },
    },
  });
}

export interface Invalidation {
  domains: string[];
}

// Each domain reaches every query whose key begins with its name; changed notes also change what
// undo and redo can do.
export function applyInvalidation(store: QueryClient, domains: readonly string[]): void {
  for (const domain of domains) {
    void store.invalidateQueries({ queryKey: [domain] });
    if (domain === "song-notes") void store.invalidateQueries({ queryKey: ["edit-state"] });
  }
}

export function watchInvalidations(store: QueryClient): Promise<() => void> {
  return listen<Invalidation>("db:invalidated", (payload) => applyInvalidation(store, payload.domains ?? []));
}

// A song's notes: fetched by the song view, and by the library as soon as a card is pressed so
// that the roll has them when the view opens.
export function songNotesQuery(id: string) {
  return { queryKey: ["song-notes", id], queryFn: () => invoke<SongNotes | null>("get_song_notes", { id }) };
}
