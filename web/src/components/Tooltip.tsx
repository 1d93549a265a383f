import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

export type Placement = "top" | "bottom" | "left" | "right";

export const SHOW_DELAY_MS = 400;
export const HIDE_DELAY_MS = 100;
const GAP = 6;
const MARGIN = 6;

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

const OPPOSITE: Record<Placement, Placement> = { top: "bottom", bottom: "top", left: "right", right: "left" };

function positionFor(side: Placement, target: Box, tip: { width: number; height: number }) {
  switch (side) {
    case "top":
      return { x: target.x + (target.width - tip.width) / 2, y: target.y - GAP - tip.height };
    case "bottom":
      return { x: target.x + (target.width - tip.width) / 2, y: target.y + target.height + GAP };
    case "left":
      return { x: target.x - GAP - tip.width, y: target.y + (target.height - tip.height) / 2 };
    case "right":
      return { x: target.x + target.width + GAP, y: target.y + (target.height - tip.height) / 2 };
  }
}

function fits(side: Placement, at: { x: number; y: number }, tip: { width: number; height: number }, view: { width: number; height: number }) {
  switch (side) {
    case "top":
      return at.y >= MARGIN;
    case "bottom":
      return at.y + tip.height <= view.height - MARGIN;
    case "left":
      return at.x >= MARGIN;
    case "right":
      return at.x + tip.width <= view.width - MARGIN;
  }
}

const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(value, high));

// The preferred side when it fits, else the opposite one when that fits; then kept inside the
// window.
export function placeTip(
  preferred: Placement,
  target: Box,
  tip: { width: number; height: number },
  view: { width: number; height: number },
): { x: number; y: number } {
  let at = positionFor(preferred, target, tip);
  if (!fits(preferred, at, tip, view)) {
    const other = OPPOSITE[preferred];
    const otherAt = positionFor(other, target, tip);
    if (fits(other, otherAt, tip, view)) at = otherAt;
  }
  return {
    x: clamp(at.x, MARGIN, view.width - tip.width - MARGIN),
    y: clamp(at.y, MARGIN, view.height - tip.height - MARGIN),
  };
}

// `suppressed` keeps the tip from showing (over the rows of its button's open menu) without
// changing the element tree, so the described control keeps its focus.
export function Tooltip(props: { content?: ReactNode; placement?: Placement; className?: string; suppressed?: boolean; children: ReactNode }) {
  const placement = props.placement ?? "top";
  const anchor = useRef<HTMLSpanElement>(null);
  const tip = useRef<HTMLDivElement>(null);
  const timers = useRef<{ show?: number; hide?: number }>({});
  const [shown, setShown] = useState(false);
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);

  const clearTimers = useCallback(() => {
    window.clearTimeout(timers.current.show);
    window.clearTimeout(timers.current.hide);
  }, []);
  useEffect(() => clearTimers, [clearTimers]);

  useEffect(() => {
    if (!shown) return;
    const hide = () => setShown(false);
    window.addEventListener("pointerdown", hide, true);
    return () => window.removeEventListener("pointerdown", hide, true);
  }, [shown]);

  useLayoutEffect(() => {
    if (!shown || !anchor.current || !tip.current) return;
    const target = anchor.current.getBoundingClientRect();
    const size = tip.current.getBoundingClientRect();
    setAt(
      placeTip(
        placement,
        { x: target.left, y: target.top, width: target.width, height: target.height },
        { width: size.width, height: size.height },
        { width: window.innerWidth, height: window.innerHeight },
      ),
    );
  }, [shown, placement]);

  if (!props.content) return <>{props.children}</>;
  return (
    <span
      ref={anchor}
      className={`inline-flex ${props.className ?? ""}`}
      onPointerEnter={() => {
        clearTimers();
        timers.current.show = window.setTimeout(() => {
          setAt(null);
          setShown(true);
        }, SHOW_DELAY_MS);
      }}
      onPointerLeave={() => {
        clearTimers();
        timers.current.hide = window.setTimeout(() => setShown(false), HIDE_DELAY_MS);
      }}
    >
      {props.children}
      {shown &&
        !props.suppressed &&
        createPortal(
          <div
            ref={tip}
            role="tooltip"
            className={`pointer-events-none fixed z-[9999] whitespace-nowrap rounded-md bg-bg-overlay px-2 py-1 text-[12px] leading-tight font-medium text-ink shadow-md ${at ? "tooltip-in" : ""}`}
            style={{ left: at?.x ?? 0, top: at?.y ?? 0, opacity: at ? 1 : 0 }}
          >
            {props.content}
          </div>,
          document.body,
        )}
    </span>
  );
}
