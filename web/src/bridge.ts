// The page's only road to the backend: the shell's injected bridge carries named commands with
// one JSON object of arguments, a few shell operations, and the backend's events.

export interface ShellBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  op(operation: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  convertFileSrc(path: string): string;
}

declare global {
  interface Window {
    __shell?: ShellBridge;
  }
}

function bridge(): ShellBridge {
  const shell = window.__shell;
  if (!shell) throw new Error("the shell bridge is missing");
  return shell;
}

// Resolves with the command's JSON answer; rejects with the command's error text.
export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke(command, args) as Promise<T>;
}

// Resolves with a function that stops the delivery.
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return bridge().listen(event, (payload) => handler(payload as T));
}

export function appVersion(): Promise<string> {
  return bridge().op("app.version", {}) as Promise<string>;
}

// "software" where WebGL and the page are drawn on the CPU, "gpu" otherwise.
export function graphics(): Promise<string> {
  return bridge().op("app.graphics", {}) as Promise<string>;
}

export function thumbnailSrc(thumbnailPath: string | null | undefined): string | null {
  return thumbnailPath ? bridge().convertFileSrc(thumbnailPath) : null;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

// The chosen path, or null when the user cancelled.
export function openFileDialog(options: { title?: string; filters?: FileFilter[] } = {}): Promise<string | null> {
  return bridge().op("dialog.open", options) as Promise<string | null>;
}

export function saveFileDialog(
  options: { title?: string; defaultPath?: string; filters?: FileFilter[] } = {},
): Promise<string | null> {
  return bridge().op("dialog.save", options) as Promise<string | null>;
}

export function startDragging(): Promise<void> {
  return bridge().op("window.start_dragging", {}) as Promise<void>;
}

export function toggleMaximizeByTitleBar(): Promise<void> {
  return bridge().op("window.toggle_maximize", {}) as Promise<void>;
}

// The text of a rejection, whatever shape it came in.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// Files dragged over the window and dropped on it, with their paths on "drop".
export interface DragDropEvent {
  type: "enter" | "over" | "leave" | "drop";
  paths: string[];
  position: { x: number; y: number };
}

export function onDragDrop(handler: (event: DragDropEvent) => void): Promise<() => void> {
  return listen<DragDropEvent>("shell:drag-drop", handler);
}
