import { useEffect, useRef } from "react";
import {
  addedNote,
  badgeAt,
  boxSelects,
  dragEdit,
  moveDrag,
  noteAt,
  notesInBox,
  resizeDrag,
  wheelSeconds,
  type Box,
  type Drag,
  type RollGeometry,
} from "./editGeometry";
import { sendEdit } from "./edits";
import { pitchAtX } from "./keys";
import { previewKey, seekTo, usePlayerStore } from "./playerStore";
import { closeFingerPicker, hoverRoll, leaveRoll, openFingerPicker, selectNotes, setPreview, useSelectionStore } from "./selectionStore";
import type { Note } from "./types";

// A scrub keeps its own target time: a player report for an earlier seek, arriving mid-drag, would
// otherwise set the clock back and swallow the moves made since.
type Gesture = { kind: "box"; box: Box } | { kind: "scrub"; lastY: number; target: number } | { kind: "move" | "resize"; drag: Drag };

const BOX_FILL = "rgba(255, 217, 51, 0.12)";
const BOX_LINE = "rgba(255, 217, 51, 0.8)";

function drawBox(canvas: HTMLCanvasElement, context: CanvasRenderingContext2D | null, box: Box | null) {
  if (!context) return;
  const ratio = window.devicePixelRatio || 1;
  const width = Math.round(canvas.clientWidth * ratio);
  const height = Math.round(canvas.clientHeight * ratio);
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
  context.clearRect(0, 0, width, height);
  if (!box) return;
  const x = Math.min(box.x0, box.x1) * ratio;
  const y = Math.min(box.y0, box.y1) * ratio;
  const w = Math.abs(box.x1 - box.x0) * ratio;
  const h = Math.abs(box.y1 - box.y0) * ratio;
  context.fillStyle = BOX_FILL;
  context.fillRect(x, y, w, h);
  context.strokeStyle = BOX_LINE;
  context.lineWidth = ratio;
  context.strokeRect(x, y, w, h);
}

// The top layer of the roll: takes every pointer over it and turns gestures into edits, seeks and
// the selection. It draws only the selection box.
export function EditOverlay({ songId, notes }: { songId: string; notes: readonly Note[] }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const currentNotes = useRef(notes);
  currentNotes.current = notes;

  useEffect(() => {
    const canvas = canvasRef.current!;
    const context = canvas.getContext("2d");
    let gesture: Gesture | null = null;

    const geometry = (): RollGeometry => {
      const { currentTime, scrollSpeed } = usePlayerStore.getState();
      return { width: canvas.clientWidth, height: canvas.clientHeight, now: currentTime, scrollSpeed };
    };
    const local = (event: MouseEvent) => {
      const bounds = canvas.getBoundingClientRect();
      return { x: event.clientX - bounds.left, y: event.clientY - bounds.top };
    };
    const setCursor = (cursor: string) => {
      if (canvas.style.cursor !== cursor) canvas.style.cursor = cursor;
    };

    const onDown = (event: PointerEvent) => {
      if (event.button !== 0) return;
      const { x, y } = local(event);
      const roll = geometry();
      const notes = currentNotes.current;
      if (usePlayerStore.getState().fingering && !event.shiftKey) {
        const badge = badgeAt(notes, x, y, roll);
        if (badge) {
          const bounds = canvas.getBoundingClientRect();
          openFingerPicker(badge.index, bounds.left + badge.badge.x, bounds.top + badge.badge.y);
          return;
        }
      }
      closeFingerPicker();
      const hit = noteAt(notes, x, y, roll);
      canvas.setPointerCapture?.(event.pointerId);
      if (!hit) {
        if (event.shiftKey) {
          gesture = { kind: "box", box: { x0: x, y0: y, x1: x, y1: y } };
        } else {
          selectNotes([]);
          gesture = { kind: "scrub", lastY: event.clientY, target: roll.now };
        }
        return;
      }
      if (event.shiftKey) {
        selectNotes([hit.index], true);
        return;
      }
      // A press on a selected note drags the whole selection.
      if (!useSelectionStore.getState().selected.has(hit.index)) selectNotes([hit.index]);
      gesture = { kind: hit.edge ? "resize" : "move", drag: { startX: x, startY: y, moved: false, preview: null } };
    };

    const onMove = (event: PointerEvent) => {
      const { x, y } = local(event);
      const roll = geometry();
      hoverRoll(pitchAtX(x, roll.width), performance.now());
      if (!gesture) {
        const hit = noteAt(currentNotes.current, x, y, roll);
        setCursor(hit ? (hit.edge ? "ns-resize" : "grab") : "default");
        return;
      }
      const selected = useSelectionStore.getState().selected;
      switch (gesture.kind) {
        case "scrub":
          // Dragging down moves the song forward, so the notes follow the pointer.
          seekTo(gesture.target + (event.clientY - gesture.lastY) / roll.scrollSpeed);
          gesture.target = usePlayerStore.getState().currentTime;
          gesture.lastY = event.clientY;
          return;
        case "box":
          gesture.box.x1 = x;
          gesture.box.y1 = y;
          drawBox(canvas, context, gesture.box);
          return;
        case "resize":
          gesture.drag = resizeDrag(gesture.drag, selected, y, roll);
          setPreview(gesture.drag.preview);
          return;
        case "move":
          gesture.drag = moveDrag(gesture.drag, selected, x, y, roll);
          setPreview(gesture.drag.preview);
          return;
      }
    };

    const onUp = (event: PointerEvent) => {
      if (canvas.hasPointerCapture?.(event.pointerId)) canvas.releasePointerCapture(event.pointerId);
      const ended = gesture;
      gesture = null;
      if (ended?.kind === "box") {
        drawBox(canvas, context, null);
        if (boxSelects(ended.box)) selectNotes(notesInBox(currentNotes.current, ended.box, geometry()), event.shiftKey);
        return;
      }
      if (ended?.kind !== "move" && ended?.kind !== "resize") {
        setPreview(null);
        return;
      }
      const edit = dragEdit(ended.kind, ended.drag);
      if (!edit) {
        setPreview(null);
        return;
      }
      // The shifted notes stay until the reloaded list arrives, so they do not jump back meanwhile.
      setPreview(ended.drag.preview);
      void sendEdit(songId, edit);
    };

    const onDoubleClick = (event: MouseEvent) => {
      const { x, y } = local(event);
      const roll = geometry();
      if (noteAt(currentNotes.current, x, y, roll)) return;
      const add = addedNote(x, y, roll);
      if (!add) return;
      void sendEdit(songId, add);
      previewKey(add.note);
    };

    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      seekTo(usePlayerStore.getState().currentTime + wheelSeconds(event.deltaY));
    };

    canvas.addEventListener("pointerdown", onDown);
    canvas.addEventListener("pointermove", onMove);
    canvas.addEventListener("pointerup", onUp);
    canvas.addEventListener("pointercancel", onUp);
    canvas.addEventListener("pointerleave", leaveRoll);
    canvas.addEventListener("dblclick", onDoubleClick);
    canvas.addEventListener("wheel", onWheel, { passive: false });
    return () => {
      canvas.removeEventListener("pointerdown", onDown);
      canvas.removeEventListener("pointermove", onMove);
      canvas.removeEventListener("pointerup", onUp);
      canvas.removeEventListener("pointercancel", onUp);
      canvas.removeEventListener("pointerleave", leaveRoll);
      canvas.removeEventListener("dblclick", onDoubleClick);
      canvas.removeEventListener("wheel", onWheel);
    };
  }, [songId]);

  return <canvas ref={canvasRef} data-edit-overlay className="absolute inset-0 size-full" />;
}
