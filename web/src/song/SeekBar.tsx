import { useEffect, useRef } from "react";
import { durationText } from "../screens/LibraryScreenText";
import { seekKeyTarget } from "./controls";
import { seekTo, usePlayerStore } from "./playerStore";

// The slider's readable value, written with the fill and only when the whole second changes.
function writeValue(slider: HTMLElement, currentTime: number, duration: number): void {
  slider.setAttribute("aria-valuenow", String(Math.floor(currentTime)));
  slider.setAttribute("aria-valuemax", String(Math.floor(duration)));
  slider.setAttribute("aria-valuetext", `${durationText(currentTime * 1000)} of ${durationText(duration * 1000)}`);
}

// The fill follows the clock once per frame without re-rendering anything. From the keyboard it is
// a slider: the arrows step 5 s, Page Up and Page Down 30 s, Home and End go to either end. Its
// hit area is 24 px high, large enough for a pointer to find, but takes only 8 px of the column:
// the rest lies over the top of the roll, under the wait pills.
export function SeekBar() {
  const bar = useRef<HTMLDivElement>(null);
  const fill = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let shown = -1;
    let spoken = "";
    let frame = 0;
    const step = () => {
      frame = requestAnimationFrame(step);
      const { currentTime, duration } = usePlayerStore.getState();
      const percent = duration > 0 ? (currentTime / duration) * 100 : 0;
      if (percent !== shown && fill.current) {
        fill.current.style.width = `${percent}%`;
        shown = percent;
      }
      const seconds = `${Math.floor(currentTime)}/${Math.floor(duration)}`;
      if (seconds !== spoken && bar.current) {
        writeValue(bar.current, currentTime, duration);
        spoken = seconds;
      }
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, []);
  const seekAt = (event: React.PointerEvent<HTMLDivElement>) => {
    const bounds = event.currentTarget.getBoundingClientRect();
    if (bounds.width <= 0) return;
    seekTo(((event.clientX - bounds.left) / bounds.width) * usePlayerStore.getState().duration);
  };
  return (
    <div
      ref={bar}
      data-seek-bar
      role="slider"
      tabIndex={0}
      aria-label="Song position"
      aria-valuemin={0}
      aria-valuenow={0}
      aria-valuemax={0}
      className="group relative z-[5] -mb-4 h-6 shrink-0 cursor-pointer focus-visible:outline-offset-[-2px]"
      onPointerDown={(event) => {
        event.currentTarget.setPointerCapture?.(event.pointerId);
        seekAt(event);
      }}
      onPointerMove={(event) => {
        if (event.buttons & 1) seekAt(event);
      }}
      onKeyDown={(event) => {
        const { currentTime, duration } = usePlayerStore.getState();
        const target = seekKeyTarget(event.key, currentTime, duration);
        if (target === null) return;
        event.preventDefault();
        seekTo(target);
      }}
    >
      <div className="absolute inset-x-0 top-0 h-0.5 bg-bg-raised transition-[height] group-hover:h-1 group-focus-visible:h-1">
        <div ref={fill} data-seek-fill className="h-full bg-brand" style={{ width: "0%" }} />
      </div>
    </div>
  );
}
