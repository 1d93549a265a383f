import { createElement, lazy, useState, type ComponentType } from "react";
import type { SongScreenProps } from "./screens/SongScreen";
import type { SettingsDialogProps } from "./settings/SettingsDialog";

// The song view and the Settings dialog load in chunks of their own, so the first page load only
// parses what the library screen needs; both are fetched as soon as the page has loaded, so the
// first use does not wait for them. The song view's roll is prepared too once the page is idle.
export function lazyComponent<P extends object>(load: () => Promise<ComponentType<P>>) {
  let pending: Promise<{ default: ComponentType<P> }> | null = null;
  let loaded: ComponentType<P> | null = null;
  const preload = () =>
    (pending ??= load().then((component) => {
      loaded = component;
      return { default: component };
    }));
  const Lazy = lazy(preload);
  // Once fetched, the component is drawn as it is: a lazy one suspends on its first drawing even
  // when its chunk is there, and React keeps the fallback up for 300 ms before it shows the rest.
  // Each use keeps the type it started with, or a chunk arriving meanwhile would build it anew.
  const Component = (props: P) => {
    const [type] = useState(() => (loaded ?? Lazy) as ComponentType<P>);
    return createElement(type, props);
  };
  return { Component, preload };
}

const whenIdle = (work: () => void) =>
  "requestIdleCallback" in window ? window.requestIdleCallback(() => work(), { timeout: 1000 }) : setTimeout(work, 0);

const songScreen = lazyComponent<SongScreenProps>(() =>
  import("./screens/SongScreen").then((m) => {
    whenIdle(m.prepareSongView);
    return m.SongScreen;
  }),
);
const settingsDialog = lazyComponent<SettingsDialogProps>(() =>
  import("./settings/SettingsDialog").then((m) => m.SettingsDialog),
);

export const SongScreen = songScreen.Component;
export const SettingsDialog = settingsDialog.Component;

export function preloadScreens() {
  void songScreen.preload();
  void settingsDialog.preload();
}
