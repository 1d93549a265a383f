import { Suspense, useState } from "react";
import type { Song } from "./song";
import { LibraryScreen } from "./screens/LibraryScreen";
import { SongScreen } from "./lazyScreens";

// One value decides the screen: the open song, or none for the library. No routing.
export function RootScreen() {
  const [song, setSong] = useState<Song | null>(null);
  if (song)
    return (
      <Suspense fallback={null}>
        <SongScreen song={song} onBack={() => setSong(null)} />
      </Suspense>
    );
  return <LibraryScreen onOpen={setSong} />;
}
