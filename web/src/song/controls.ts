import { errorText } from "../bridge";

// Pure rules behind the header's controls.

export const SPEEDS = [0.25, 0.5, 0.75, 1] as const;

export function speedLabel(speed: number): string {
  return `${speed}×`;
}

// How far a menu tolerates the pointer before it closes, in CSS pixels.
export const MENU_REACH = 60;

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export function unionBox(boxes: readonly Box[]): Box {
  return boxes.reduce((a, b) => ({
    left: Math.min(a.left, b.left),
    top: Math.min(a.top, b.top),
    right: Math.max(a.right, b.right),
    bottom: Math.max(a.bottom, b.bottom),
  }));
}

// Euclidean distance from a point to a box, 0 inside.
export function distanceToBox(x: number, y: number, box: Box): number {
  const dx = Math.max(box.left - x, 0, x - box.right);
  const dy = Math.max(box.top - y, 0, y - box.bottom);
  return Math.hypot(dx, dy);
}

// Characters no file name should carry on any system the file may travel to.
const UNSAFE_IN_NAME = /[/\\<>:"|?*\u0000-\u001f\u007f]/g;

// The save dialog's suggestion: the title made safe as a file name.
export function exportFileName(title: string): string {
  const name = title.replace(UNSAFE_IN_NAME, "_").trim();
  return name === "" ? "song.mid" : `${name}.mid`;
}

// A command this build does not have yet; the page then shows what it can without it.
export function isMissingCommand(error: unknown): boolean {
  return /^Command \S+ not found$/.test(errorText(error));
}

export interface MicStatus {
  on: boolean;
  device: string | null;
  error: string | null;
}

// MIDI looks chosen only when a keyboard can actually play: with none connected and the
// microphone off, neither input is.
export function midiSelected(connected: readonly string[], mic: Pick<MicStatus, "on">): boolean {
  return !mic.on && connected.length > 0;
}

export function midiTooltip(connected: readonly string[]): string {
  return connected.length > 0 ? `MIDI: ${connected.join(", ")}` : "No MIDI keyboard connected";
}

export function micTooltip(mic: MicStatus): string {
  if (mic.error) return `Microphone: ${mic.error}`;
  if (mic.on) return `Microphone: ${mic.device ?? "default input"}`;
  return "Listen to the piano through the microphone";
}

// Where a key on the focused seek bar takes the song, in seconds; null leaves the key alone.
export const SEEK_STEP_S = 5;
export const SEEK_PAGE_S = 30;

export function seekKeyTarget(key: string, current: number, duration: number): number | null {
  const clamp = (seconds: number) => Math.max(0, Math.min(duration, seconds));
  switch (key) {
    case "ArrowRight":
    case "ArrowUp":
      return clamp(current + SEEK_STEP_S);
    case "ArrowLeft":
    case "ArrowDown":
      return clamp(current - SEEK_STEP_S);
    case "PageUp":
      return clamp(current + SEEK_PAGE_S);
    case "PageDown":
      return clamp(current - SEEK_PAGE_S);
    case "Home":
      return 0;
    case "End":
      return duration;
    default:
      return null;
  }
}
