import { useEffect, useLayoutEffect, type RefObject } from "react";
import { inertOutside, keepTabInside, tabbables } from "./focus";

// While mounted, the element holds the focus as a modal does: focus moves in (unless a child put
// it somewhere inside already), Tab stays inside, everything else is inert, and on the way out
// the focus goes back to what had it before. When that has gone and nothing else took the focus
// by the next task, `fallback` gets it.
export function useFocusTrap(container: RefObject<HTMLElement | null>, fallback?: () => HTMLElement | null): void {
  useLayoutEffect(() => {
    const element = container.current;
    if (!element) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const restore = inertOutside(element);
    return () => {
      restore();
      if (opener?.isConnected && opener !== document.body) {
        opener.focus();
        return;
      }
      window.setTimeout(() => {
        const lost = document.activeElement === null || document.activeElement === document.body;
        if (lost) fallback?.()?.focus();
      }, 0);
    };
    // The trap lives as long as its element: a later fallback changes nothing.
  }, [container]);

  // After the children's own effects, so that a field that took the focus keeps it.
  useEffect(() => {
    const element = container.current;
    if (!element) return;
    if (!element.contains(document.activeElement)) (tabbables(element)[0] ?? element).focus();
    // On the document: a press on the dialog's plain ground leaves the focus on the body.
    const onKey = (event: KeyboardEvent) => keepTabInside(event, element);
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [container]);
}
