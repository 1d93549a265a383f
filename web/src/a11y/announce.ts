// One polite live region for the whole page, beside the root so that no dialog makes it inert.
// Screen readers read what is put into it when they are idle.

let region: HTMLElement | null = null;
let pending = 0;

function liveRegion(): HTMLElement {
  if (region?.isConnected) return region;
  region = document.createElement("div");
  region.setAttribute("role", "status");
  region.setAttribute("aria-live", "polite");
  region.setAttribute("data-live-region", "");
  region.className = "sr-only";
  document.body.append(region);
  return region;
}

// The same text twice in a row is read twice: the region is emptied first and filled a moment
// later, which a reader takes as a change.
export function announce(text: string): void {
  const target = liveRegion();
  target.textContent = "";
  window.clearTimeout(pending);
  pending = window.setTimeout(() => {
    target.textContent = text;
  }, 50);
}
