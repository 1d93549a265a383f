import { Suspense, useState } from "react";
import type { Song } from "./song";
import { LibraryScreen } from "./screens/LibraryScreen";
import { SongScreen } from "./lazyScreens";

// One value decides the screen: the open song, or none for the library. No routing. The song
// last left is remembered so that the library can give its card the focus again.
export function RootScreen() {
  const [song, setSong] = useState<Song | null>(null);
  const [left, setLeft] = useState<string | null>(null);
  if (song)
    return (
      <Suspense fallback={null}>
        <SongScreen
          song={song}
          onBack={() => {
            setLeft(song.id);
            setSong(null);
          }}
        />
      </Suspense>
    );
  return <LibraryScreen onOpen={setSong} returnTo={left} />;
}
