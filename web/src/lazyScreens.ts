import { lazy, type ComponentType } from "react";
import type { SongScreenProps } from "./screens/SongScreen";
import type { SettingsDialogProps } from "./settings/SettingsDialog";

// The song view and the Settings dialog load in chunks of their own, so the first page load only
// parses what the library screen needs; both are fetched as soon as the page has loaded, so the
// first use does not wait for them.
function lazyComponent<P>(load: () => Promise<ComponentType<P>>) {
  let pending: Promise<{ default: ComponentType<P> }> | null = null;
  const preload = () => (pending ??= load().then((component) => ({ default: component })));
  return { Component: lazy(preload), preload };
}

const songScreen = lazyComponent<SongScreenProps>(() => import("./screens/SongScreen").then((m) => m.SongScreen));
const settingsDialog = lazyComponent<SettingsDialogProps>(() =>
  import("./settings/SettingsDialog").then((m) => m.SettingsDialog),
);

export const SongScreen = songScreen.Component;
export const SettingsDialog = settingsDialog.Component;

export function preloadScreens() {
  void songScreen.preload();
  void settingsDialog.preload();
}
