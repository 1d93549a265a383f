import { create } from "zustand";
import { invoke } from "../bridge";
import type { Chord, Chords, Hand, PlaybackSource, PlayerState } from "./types";

// The page's copy of the player, fed by "player:state", with the smoothed clock that every drawing
// loop reads. Times are seconds here; the player speaks milliseconds.
export interface PlayerFields {
  songId: string | null;
  currentTime: number;
  duration: number;
  isPlaying: boolean;
  speed: number;
  source: PlaybackSource;
  waitLeft: boolean;
  waitRight: boolean;
  leftIndex: number;
  rightIndex: number;
  waitingLeft: number | null;
  waitingRight: number | null;
  pressed: ReadonlySet<number>;
  struck: ReadonlySet<number>;
  // Song milliseconds at page time 0 while playing.
  clockOffset: number | null;
  leftChords: Chord[];
  rightChords: Chord[];
  scrollSpeed: number;
  fluid: boolean;
  fingering: boolean;
}

export const FLUID_KEY = "vorneth.fluid";
export const FINGERING_KEY = "vorneth.fingering";
export const SCROLL_SPEED = 200;
// Reports closer than this to the running clock only nudge it; farther ones snap.
export const SNAP_MS = 100;
export const NUDGE = 0.04;

export function readSwitch(key: string, fallback: boolean, storage: () => Storage = () => localStorage): boolean {
  try {
    const value = storage().getItem(key);
    return value === null ? fallback : value === "on";
  } catch {
    return fallback;
  }
}

function writeSwitch(key: string, on: boolean): void {
  try {
    localStorage.setItem(key, on ? "on" : "off");
  } catch {
    // The switch still applies while the page runs.
  }
}

// The clock offset after a report arriving at page time `now` (ms): small errors are corrected by
// 4 %, jumps, speed changes and the first report after a start snap.
export function nextClockOffset(current: Pick<PlayerFields, "clockOffset" | "speed">, state: PlayerState, now: number): number | null {
  if (!state.playing) return null;
  const reported = state.positionMs - now * state.speed;
  const d = current.clockOffset;
  if (d !== null && current.speed === state.speed && Math.abs(reported - d) < SNAP_MS) return d + (reported - d) * NUDGE;
  return reported;
}

// The same set object when the keys are unchanged, so frame loops can compare by identity.
export function keySet(current: ReadonlySet<number>, keys: readonly number[]): ReadonlySet<number> {
  if (keys.length === current.size && keys.every((key) => current.has(key))) return current;
  return new Set(keys);
}

// The displayed position at frame time t (ms), or null when the frame changes nothing.
export function clockTime(fields: Pick<PlayerFields, "isPlaying" | "clockOffset" | "duration" | "speed">, t: number): number | null {
  if (!fields.isPlaying || fields.clockOffset === null) return null;
  return Math.min(fields.duration, (fields.clockOffset + t * fields.speed) / 1000);
}

function initialFields(): PlayerFields {
  return {
    songId: null,
    currentTime: 0,
    duration: 0,
    isPlaying: false,
    speed: 1,
    source: "piano",
    waitLeft: true,
    waitRight: true,
    leftIndex: 0,
    rightIndex: 0,
    waitingLeft: null,
    waitingRight: null,
    pressed: new Set(),
    struck: new Set(),
    clockOffset: null,
    leftChords: [],
    rightChords: [],
    scrollSpeed: SCROLL_SPEED,
    fluid: readSwitch(FLUID_KEY, true),
    fingering: readSwitch(FINGERING_KEY, false),
  };
}

export const usePlayerStore = create<PlayerFields>()(() => initialFields());

// Commands go out without waiting; a rejection ends in the page-wide report of unhandled ones.
function send(command: string, args: Record<string, unknown> = {}): void {
  void invoke(command, args);
}

export function applyPlayerState(state: PlayerState, now: number = performance.now()): void {
  usePlayerStore.setState((current) => ({
    songId: state.songId,
    duration: state.durationMs / 1000,
    isPlaying: state.playing,
    speed: state.speed,
    source: state.source,
    waitLeft: state.waitLeft,
    waitRight: state.waitRight,
    leftIndex: state.leftIndex,
    rightIndex: state.rightIndex,
    waitingLeft: state.waitingLeft,
    waitingRight: state.waitingRight,
    clockOffset: nextClockOffset(current, state, now),
    currentTime: state.playing ? current.currentTime : state.positionMs / 1000,
    pressed: keySet(current.pressed, state.pressed),
    struck: keySet(current.struck, state.struck),
  }));
}

export function advanceClock(t: number): void {
  const state = usePlayerStore.getState();
  const time = clockTime(state, t);
  if (time !== null && time !== state.currentTime) usePlayerStore.setState({ currentTime: time });
}

export function setLocalTime(seconds: number, now: number = performance.now()): void {
  const { isPlaying, speed } = usePlayerStore.getState();
  usePlayerStore.setState({ currentTime: seconds, clockOffset: isPlaying ? seconds * 1000 - now * speed : null });
}

// The new position shows at once; the player catches up.
export function seekTo(seconds: number, now: number = performance.now()): void {
  const clamped = Math.max(0, Math.min(usePlayerStore.getState().duration, seconds));
  setLocalTime(clamped, now);
  send("player_seek", { ms: clamped * 1000 });
}

export function setChords(chords: Chords): void {
  usePlayerStore.setState({ leftChords: chords.left, rightChords: chords.right });
}

export function loadSong(id: string): void {
  send("player_load", { id });
}

// Speed, source, waits, switches and the clock offset stay for the next song.
export function leaveSong(): void {
  send("player_unload");
  usePlayerStore.setState({
    songId: null,
    currentTime: 0,
    duration: 0,
    isPlaying: false,
    leftChords: [],
    rightChords: [],
    leftIndex: 0,
    rightIndex: 0,
    waitingLeft: null,
    waitingRight: null,
    pressed: new Set(),
    struck: new Set(),
  });
}

export function setFluid(on: boolean): void {
  writeSwitch(FLUID_KEY, on);
  usePlayerStore.setState({ fluid: on });
}

export function setFingering(on: boolean): void {
  writeSwitch(FINGERING_KEY, on);
  usePlayerStore.setState({ fingering: on });
}

export const togglePlay = () => send("player_toggle");
export const restart = () => send("player_restart");
export const setSpeed = (speed: number) => send("player_set_speed", { speed });
export const setSource = (source: PlaybackSource) => send("player_set_source", { source });
export const setWait = (hand: Hand, on: boolean) => send("player_set_wait", { hand, on });
export const pressKey = (note: number) => send("player_press", { note });
export const releaseKey = (note: number) => send("player_release", { note });
export const previewKey = (note: number) => send("player_preview", { note });
