import type { MouseEvent, ReactNode } from "react";
import { startDragging, toggleMaximizeByTitleBar } from "../bridge";
import { isMac } from "../platform";
import { WindowButtons } from "../components/WindowButtons";

// A screen's header is the window's title bar: a press on the bar itself (not on anything inside
// it) moves the window, a double press toggles maximized. The second press is acted on as it goes
// down: the window manager's move takes the first release, so no click or dblclick may follow.
export const dragRegion = {
  "data-drag-region": true,
  onMouseDown(event: MouseEvent) {
    if (event.button !== 0 || event.target !== event.currentTarget) return;
    if (event.detail === 1) void startDragging();
    else if (event.detail === 2) void toggleMaximizeByTitleBar();
  },
};

// Off the Mac the bar ends in the window buttons; on the Mac it leaves room at the left for the
// system's own.
export function TitleBar({ title, children }: { title?: string; children?: ReactNode }) {
  const mac = isMac();
  return (
    <header {...dragRegion} className={`relative flex h-14 shrink-0 items-center gap-2 border-b border-line/60 ${mac ? "pr-4 pl-[88px]" : "pl-4"}`}>
      {title !== undefined && <span className="text-[15px] font-semibold tracking-tight">{title}</span>}
      {children}
      {!mac && <WindowButtons />}
    </header>
  );
}
