import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { pickerLeft, pickerTop } from "./editGeometry";
import { sendEdit } from "./edits";
import { usePlayerStore } from "./playerStore";
import { closeFingerPicker, useSelectionStore, type FingerPickerAt } from "./selectionStore";

// 1 to 5 pin that finger; 0 clears it and lets the suggestion take over again.
const FINGERS = [1, 2, 3, 4, 5, 0];

function Picker({ songId, at }: { songId: string; at: FingerPickerAt }) {
  const capsule = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);

  useLayoutEffect(() => {
    const { offsetWidth, offsetHeight } = capsule.current!;
    setPlace({ left: pickerLeft(at.x, offsetWidth, window.innerWidth), top: pickerTop(at.y, offsetHeight, window.innerHeight) });
  }, [at]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") closeFingerPicker();
    };
    const onPress = (event: MouseEvent) => {
      if (!capsule.current?.contains(event.target as Node)) closeFingerPicker();
    };
    // Listened for from the next tick, so that the press that opened the picker does not close it.
    const armed = setTimeout(() => document.addEventListener("mousedown", onPress), 0);
    window.addEventListener("keydown", onKey);
    // Playing or seeking moves the notes away from under the picker.
    const openedAt = usePlayerStore.getState().currentTime;
    const unsubscribe = usePlayerStore.subscribe((state) => {
      if (state.currentTime !== openedAt) closeFingerPicker();
    });
    return () => {
      clearTimeout(armed);
      document.removeEventListener("mousedown", onPress);
      window.removeEventListener("keydown", onKey);
      unsubscribe();
    };
  }, [at]);

  const choose = (finger: number) => {
    void sendEdit(songId, { kind: "setFinger", ids: [at.id], finger });
    closeFingerPicker();
  };

  return (
    <div
      ref={capsule}
      role="toolbar"
      aria-label="Finger"
      data-finger-picker={at.id}
      className="fixed z-50 flex gap-1 rounded-full border border-line bg-bg-raised p-1 shadow-2xl"
      style={{ top: place?.top ?? 0, left: place?.left ?? 0, visibility: place === null ? "hidden" : "visible" }}
    >
      {FINGERS.map((finger) => (
        <button
          key={finger}
          type="button"
          data-finger={finger}
          aria-label={finger === 0 ? "Clear finger" : `Finger ${finger}`}
          className="flex size-7 items-center justify-center rounded-full text-[13px] font-semibold text-ink hover:bg-bg-overlay"
          onClick={() => choose(finger)}
        >
          {finger === 0 ? "×" : finger}
        </button>
      ))}
    </div>
  );
}

// Sets or clears the finger of one note; opened from a badge on the roll.
export function FingerPicker({ songId }: { songId: string }) {
  const at = useSelectionStore((s) => s.fingerPicker);
  if (!at) return null;
  return createPortal(<Picker key={`${at.id}:${at.x}:${at.y}`} songId={songId} at={at} />, document.body);
}
