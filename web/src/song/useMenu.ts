import { useEffect, useRef, useState } from "react";
import { MENU_REACH, distanceToBox, unionBox, type Box } from "./controls";

function boxOf(element: Element): Box {
  const r = element.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}

// A drop-down's open flag. While open, a press outside its container closes it, and so does the
// pointer wandering more than 60 px from the container and its direct children.
export function useMenu() {
  const [open, setOpen] = useState(false);
  const container = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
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
  return { open, setOpen, toggle: () => setOpen((value) => !value), container };
}
