import { useEffect, useRef } from "react";
import { HIGHEST_KEY, LOWEST_KEY, isWhiteKey } from "./keys";
import {
  BADGE_DIGIT,
  BADGE_DISC,
  BLACK_OUTLINE,
  WAITED_LAYER,
  WHITE_OUTLINE,
  keyAt,
  keyBadges,
  keyFill,
  keyRect,
  keyboardScene,
  keyboardSignature,
  sameSignature,
  soundingMaps,
  type KeyboardScene,
} from "./keyboard";
import { pressKey, releaseKey, usePlayerStore } from "./playerStore";

function drawKeys(context: CanvasRenderingContext2D, scene: KeyboardScene, ratio: number, white: boolean) {
  const { width, height } = context.canvas;
  context.lineWidth = ratio;
  for (let pitch = LOWEST_KEY; pitch <= HIGHEST_KEY; pitch++) {
    if (isWhiteKey(pitch) !== white) continue;
    const rect = keyRect(pitch, width, height);
    const fill = keyFill(pitch, scene);
    context.fillStyle = fill.colour;
    context.fillRect(rect.x, rect.y, rect.w, rect.h);
    if (fill.waitedLayer) {
      context.fillStyle = WAITED_LAYER;
      context.fillRect(rect.x, rect.y, rect.w, rect.h);
    }
    context.strokeStyle = white ? WHITE_OUTLINE : BLACK_OUTLINE;
    context.strokeRect(rect.x + 0.5, rect.y + 0.5, rect.w - 1, rect.h - 1);
  }
}

function drawBadges(context: CanvasRenderingContext2D, badges: ReturnType<typeof keyBadges>) {
  context.textAlign = "center";
  context.textBaseline = "middle";
  for (const badge of badges) {
    context.globalAlpha = badge.fixed ? 1 : 0.5;
    context.fillStyle = BADGE_DISC;
    context.beginPath();
    context.arc(badge.x, badge.y, badge.r, 0, Math.PI * 2);
    context.fill();
    context.fillStyle = BADGE_DIGIT;
    context.font = `600 ${Math.round(1.35 * badge.r)}px system-ui, sans-serif`;
    context.fillText(String(badge.finger), badge.x, badge.y + 0.05 * badge.r);
  }
  context.globalAlpha = 1;
}

// The 88 keys under the roll: what is held, waited for and sounding, and an input that presses
// keys in the player. A held key is always released, wherever and however the press ends. A press
// anywhere on a key plays it, finger badge or not: fingers are set from the notes on the roll.
export function KeyboardView() {
  const canvasRef = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    const canvas = canvasRef.current!;
    const context = canvas.getContext("2d");
    if (!context) return;
    let last: unknown[] | null = null;
    let held: number | null = null;

    let frame = 0;
    const step = () => {
      frame = requestAnimationFrame(step);
      const ratio = window.devicePixelRatio || 1;
      const width = Math.round(canvas.clientWidth * ratio);
      const height = Math.round(canvas.clientHeight * ratio);
      if (canvas.width !== width) canvas.width = width;
      if (canvas.height !== height) canvas.height = height;
      const input = usePlayerStore.getState();
      const sounding = soundingMaps(input);
      const signature = keyboardSignature(width, height, input, sounding);
      if (sameSignature(last, signature)) return;
      last = signature;
      const scene = keyboardScene(input, sounding);
      context.clearRect(0, 0, width, height);
      drawKeys(context, scene, ratio, true);
      drawKeys(context, scene, ratio, false);
      drawBadges(context, keyBadges(scene, width, height));
    };
    frame = requestAnimationFrame(step);

    const release = () => {
      if (held === null) return;
      releaseKey(held);
      held = null;
    };
    const onDown = (event: PointerEvent) => {
      // One held key at a time; further pointers are ignored until it is released.
      if (held !== null) return;
      const bounds = canvas.getBoundingClientRect();
      const x = ((event.clientX - bounds.left) / bounds.width) * canvas.width;
      const y = ((event.clientY - bounds.top) / bounds.height) * canvas.height;
      const key = keyAt(x, y, canvas.width, canvas.height);
      if (key === null) return;
      held = key;
      pressKey(key);
      canvas.setPointerCapture?.(event.pointerId);
    };
    canvas.addEventListener("pointerdown", onDown);
    canvas.addEventListener("lostpointercapture", release);
    window.addEventListener("pointerup", release);
    window.addEventListener("pointercancel", release);
    window.addEventListener("blur", release);

    return () => {
      cancelAnimationFrame(frame);
      release();
      canvas.removeEventListener("pointerdown", onDown);
      canvas.removeEventListener("lostpointercapture", release);
      window.removeEventListener("pointerup", release);
      window.removeEventListener("pointercancel", release);
      window.removeEventListener("blur", release);
    };
  }, []);

  return <canvas ref={canvasRef} data-keyboard className="block size-full bg-bg-raised" />;
}
