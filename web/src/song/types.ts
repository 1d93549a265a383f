// The backend's records as the song view reads them (times in milliseconds).

export interface Note {
  time: number;
  duration: number;
  note: number;
  left: boolean;
  velocity: number;
  finger: number;
  fingerFixed: boolean;
}

export interface Pedal {
  time: number;
  duration: number;
  controller: number;
  value: number;
}

// The notes of one hand that start together.
export interface Chord {
  time: number;
  notes: Note[];
}

export interface Chords {
  left: Chord[];
  right: Chord[];
}

// The answer of "get_song_notes".
export interface SongNotes {
  notes: Note[];
  pedals: Pedal[];
  offsetMs: number;
  chords: Chords;
}

export type PlaybackSource = "piano" | "recording";
export type Hand = "left" | "right";

// The payload of "player:state".
export interface PlayerState {
  songId: string | null;
  positionMs: number;
  durationMs: number;
  playing: boolean;
  speed: number;
  source: PlaybackSource;
  waitLeft: boolean;
  waitRight: boolean;
  leftIndex: number;
  rightIndex: number;
  waitingLeft: number | null;
  waitingRight: number | null;
  pressed: number[];
  // Keys struck and notes heard that still count toward a chord, oldest first.
  struck: number[];
}
