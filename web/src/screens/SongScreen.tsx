import type { Song } from "../song";
import { TitleBar } from "./TitleBar";

export function SongScreen({ song, onBack }: { song: Song; onBack: () => void }) {
  return (
    <div className="flex h-full flex-col">
      <TitleBar title={song.title} />
      <main className="flex-1 p-6" data-screen="song">
        <button type="button" className="text-ink-muted hover:text-ink" onClick={onBack}>
          Back
        </button>
      </main>
    </div>
  );
}
