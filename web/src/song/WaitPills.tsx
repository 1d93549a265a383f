import { Hand } from "lucide-react";
import { awaitedText } from "./keyboard";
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

// While the song waits, the keys still to play: the learner may strike them one at a time.
function AwaitedKeys() {
  const text = usePlayerStore(awaitedText);
  if (text === "") return null;
  return (
    <span data-awaited className="absolute right-4 text-[12px] text-ink-muted tabular-nums">
      Play {text}
    </span>
  );
}

// A strip of its own along the top of the roll, so no note passes under the buttons: wait mode
// per hand, and what the song waits for.
export function WaitPills() {
  return (
    <div data-wait-bar className="relative flex h-11 shrink-0 items-center justify-center gap-1.5 bg-bg-deep">
      <WaitPill hand="left" />
      <WaitPill hand="right" />
      <AwaitedKeys />
    </div>
  );
}
