// Only the Mac keeps its own window buttons; everywhere else the page draws them, and keyboard
// hints name Ctrl.
export function isMac(platform: string = navigator.platform): boolean {
  return platform.startsWith("Mac");
}

export function markPlatform(root: HTMLElement = document.documentElement, platform?: string): void {
  root.classList.add(isMac(platform) ? "platform-mac" : "platform-windows");
}

export function suppressContextMenu(target: Document = document): void {
  target.addEventListener("contextmenu", (event) => event.preventDefault());
}
