// A song of the library list, as far as the frame needs it.
export interface Song {
  id: string;
  title: string;
}
