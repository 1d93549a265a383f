import { Hand } from "lucide-react";
import { setWait, usePlayerStore } from "./playerStore";
import type { Hand as HandName } from "./types";

function WaitPill({ hand }: { hand: HandName }) {
  const on = usePlayerStore((s) => (hand === "left" ? s.waitLeft : s.waitRight));
  const icon = hand === "left" ? "text-left-hand -scale-x-100" : "text-right-hand";
  const look = on
    ? hand === "left"
      ? "bg-left-hand/20 ring-left-hand/55 text-left-hand"
      : "bg-right-hand/20 ring-right-hand/55 text-right-hand"
    : "bg-bg/60 ring-line text-ink-muted backdrop-blur hover:bg-bg-overlay hover:text-ink";
  return (
    <button
      type="button"
      data-wait={hand}
      aria-pressed={on}
      className={`flex h-7 items-center gap-1.5 rounded-full px-3 text-[12px] font-medium ring-1 ring-inset ${look}`}
      onClick={() => setWait(hand, !on)}
    >
      <Hand size={13} className={icon} />
      Wait for {hand} hand
    </button>
  );
}

// Floating over the top of the roll: wait mode per hand.
export function WaitPills() {
  return (
    <div className="pointer-events-none absolute inset-x-0 top-3 z-10 flex justify-center gap-1.5 [&>*]:pointer-events-auto">
      <WaitPill hand="left" />
      <WaitPill hand="right" />
    </div>
  );
}
