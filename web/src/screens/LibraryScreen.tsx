import { useQuery } from "@tanstack/react-query";
import { invoke } from "../bridge";
import type { Song } from "../song";
import { TitleBar } from "./TitleBar";

// The library: for now the list of titles, each opening its song.
export function LibraryScreen({ onOpen }: { onOpen: (song: Song) => void }) {
  const filter = "";
  const songs = useQuery({
    queryKey: ["songs", filter],
    queryFn: () => invoke<Song[]>("list_songs", { filter }),
  });
  return (
    <div className="flex h-full flex-col">
      <TitleBar title="vorneth" />
      <main className="flex-1 overflow-auto p-6" data-screen="library">
        <h1 className="mb-4 text-xl font-semibold">Library</h1>
        <ul className="space-y-1">
          {(songs.data ?? []).map((song) => (
            <li key={song.id}>
              <button type="button" className="hover:text-brand" onClick={() => onOpen(song)}>
                {song.title}
              </button>
            </li>
          ))}
        </ul>
      </main>
    </div>
  );
}
