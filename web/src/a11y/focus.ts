// Keyboard focus across the page: what counts as a control, the order Tab walks, and keeping
// the rest of the page out of reach while a dialog or a confirmation holds the focus.

const CONTROL =
  "button, input, select, textarea, a[href], [contenteditable='true'], [role=slider], [role=menuitem], [role=menuitemradio], [role=menuitemcheckbox], [role=switch], [role=tab]";

const TABBABLE = `${CONTROL}, [tabindex]`;

// A key pressed while a control has the focus belongs to that control, not to the song.
export function isControl(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(CONTROL) !== null;
}

function reachable(element: HTMLElement): boolean {
  if (element.matches(":disabled") || element.tabIndex < 0) return false;
  if (element.closest("[inert], [hidden]")) return false;
  // Not drawn (display: none somewhere above) means not reachable; older engines lack the check.
  return element.checkVisibility?.() ?? true;
}

// The elements Tab visits inside `container`, in document order (no positive tabindex is used).
export function tabbables(container: ParentNode): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(TABBABLE)].filter(reachable);
}

// Keeps Tab and Shift+Tab inside `container`: from its last control Tab wraps to the first, and
// back. Returns whether the key was taken.
export function keepTabInside(event: Pick<KeyboardEvent, "key" | "shiftKey" | "preventDefault">, container: HTMLElement): boolean {
  if (event.key !== "Tab") return false;
  const inside = tabbables(container);
  if (inside.length === 0) {
    event.preventDefault();
    return true;
  }
  const first = inside[0];
  const last = inside[inside.length - 1];
  const active = document.activeElement;
  // The container itself holds the focus after a press on its plain ground: Tab goes in from there.
  const within = active instanceof Node && active !== container && container.contains(active);
  if (event.shiftKey ? active === first || !within : active === last || !within) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
    return true;
  }
  return false;
}

// Makes everything outside `element` inert (out of the pointer's, the keyboard's and assistive
// technology's reach) by marking the siblings of each of its ancestors; the live region stays
// heard. Returns what puts the page back.
export function inertOutside(element: Element): () => void {
  const marked: Element[] = [];
  for (let node: Element | null = element; node && node !== document.body && node.parentElement; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || sibling.hasAttribute("inert") || sibling.hasAttribute("aria-live")) continue;
      if (sibling.tagName === "SCRIPT" || sibling.tagName === "STYLE") continue;
      sibling.setAttribute("inert", "");
      marked.push(sibling);
    }
  }
  return () => {
    for (const sibling of marked) sibling.removeAttribute("inert");
  };
}
