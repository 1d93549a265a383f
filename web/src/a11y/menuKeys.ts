// What a key does in an open drop-down menu whose `count` enabled items hold the focus at
// `current` (-1: the menu's button has it). Closing gives the focus back to the button; Escape
// keeps its key, Tab lets the page move the focus on from there.
export type MenuKeyAction = { kind: "focus"; index: number } | { kind: "close"; keepKey: boolean } | null;

export function menuKeyAction(key: string, current: number, count: number): MenuKeyAction {
  if (key === "Escape") return { kind: "close", keepKey: true };
  if (key === "Tab") return { kind: "close", keepKey: false };
  if (count === 0) return null;
  switch (key) {
    case "ArrowDown":
      return { kind: "focus", index: current < 0 ? 0 : (current + 1) % count };
    case "ArrowUp":
      return { kind: "focus", index: current < 0 ? count - 1 : (current - 1 + count) % count };
    case "Home":
      return { kind: "focus", index: 0 };
    case "End":
      return { kind: "focus", index: count - 1 };
    default:
      return null;
  }
}
