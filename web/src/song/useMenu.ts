import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { flushSync } from "react-dom";
import { menuKeyAction } from "../a11y/menuKeys";
import { MENU_REACH, distanceToBox, unionBox, type Box } from "./controls";

function boxOf(element: Element): Box {
  const r = element.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}

const ITEMS = "[role=menuitem]:not(:disabled), [role=menuitemradio]:not(:disabled), [role=menuitemcheckbox]:not(:disabled)";

// A drop-down's open flag. While open, a press outside its container closes it, and so does the
// pointer wandering more than 60 px from the container and its direct children. From the
// keyboard it is a menu button: opening moves the focus to the first item, the arrows, Home and
// End move it, and Escape or Tab close the menu with the focus back on its button.
export function useMenu() {
  const [open, setOpen] = useState(false);
  const container = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const startAtEnd = useRef(false);
  const items = () => [...(container.current?.querySelectorAll<HTMLElement>(ITEMS) ?? [])];

  useEffect(() => {
    if (!open) return;
    const list = items();
    list[startAtEnd.current ? list.length - 1 : 0]?.focus();
    startAtEnd.current = false;
    const onDown = (event: MouseEvent) => {
      if (!container.current?.contains(event.target as Node)) setOpen(false);
    };
    const onMove = (event: MouseEvent) => {
      const element = container.current;
      if (!element) return;
      const box = unionBox([boxOf(element), ...[...element.children].map(boxOf)]);
      if (distanceToBox(event.clientX, event.clientY, box) > MENU_REACH) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("mousemove", onMove);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("mousemove", onMove);
    };
  }, [open]);

  // Closed at once, so that a Tab moves on from the button and not into the vanishing rows.
  const close = () => {
    const hadFocus = container.current?.contains(document.activeElement) ?? false;
    if (hadFocus) button.current?.focus();
    flushSync(() => setOpen(false));
  };

  const onKeyDown = (event: ReactKeyboardEvent) => {
    if (!open) {
      if (event.target === button.current && (event.key === "ArrowDown" || event.key === "ArrowUp")) {
        event.preventDefault();
        startAtEnd.current = event.key === "ArrowUp";
        setOpen(true);
      }
      return;
    }
    const list = items();
    const action = menuKeyAction(event.key, list.indexOf(document.activeElement as HTMLElement), list.length);
    if (!action) return;
    if (action.kind === "focus") {
      event.preventDefault();
      list[action.index].focus();
      return;
    }
    if (action.keepKey) event.preventDefault();
    close();
  };

  return {
    open,
    close,
    toggle: () => setOpen((value) => !value),
    container,
    containerProps: { ref: container, onKeyDown },
    buttonProps: { ref: button, "aria-haspopup": "menu" as const, "aria-expanded": open },
  };
}
