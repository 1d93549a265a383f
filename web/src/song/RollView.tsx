import { useEffect, useRef } from "react";
import { EditOverlay } from "./EditOverlay";
import { sessionBudget } from "./fx/fluidBudget";
import { FluidLayer } from "./fx/FluidLayer";
import { RollEffects } from "./fx/rollEffects";
import { clampPitch, fingerBadge } from "./keys";
import { usePlayerStore } from "./playerStore";
import type { NotePreview } from "./rollInstances";
import { RollRenderer } from "./rollRenderer";
import { returnRollCanvas, takeRollCanvas } from "./rollCanvas";
import { rollEditLayer, useSelectionStore } from "./selectionStore";
import type { Note } from "./types";

// Finger digits over the notes (dragged ones where the drag puts them), in device pixels; pinned
// fingers at full strength.
function drawFingerLabels(
  context: CanvasRenderingContext2D,
  notes: readonly Note[],
  preview: NotePreview | null,
  cssWidth: number,
  cssHeight: number,
  ratio: number,
) {
  const { currentTime, scrollSpeed } = usePlayerStore.getState();
  const view = { height: cssHeight, now: currentTime, scrollSpeed };
  context.clearRect(0, 0, context.canvas.width, context.canvas.height);
  context.textAlign = "center";
  context.textBaseline = "middle";
  notes.forEach((note, i) => {
    const shown = preview?.ids.has(i) ? { ...note, time: note.time + preview.deltaMs, note: clampPitch(note.note + preview.deltaPitch) } : note;
    const badge = fingerBadge(shown, cssWidth, view);
    if (!badge || badge.y + badge.r < 0 || badge.y - badge.r > cssHeight) return;
    const x = badge.x * ratio;
    const y = badge.y * ratio;
    const r = badge.r * ratio;
    context.globalAlpha = note.fingerFixed ? 1 : 0.5;
    context.fillStyle = "rgba(255,255,255,0.92)";
    context.beginPath();
    context.arc(x, y, r, 0, Math.PI * 2);
    context.fill();
    context.fillStyle = "#1a1922";
    context.font = `600 ${Math.round(1.35 * r)}px system-ui, sans-serif`;
    context.fillText(String(note.finger), x, y + 0.05 * r);
  });
  context.globalAlpha = 1;
}

// The falling notes: a WebGL roll under a 2D layer of finger labels, between the fluid layer
// below and the edit overlay above.
export function RollView({ songId, notes }: { songId: string; notes: readonly Note[] }) {
  const container = useRef<HTMLDivElement>(null);
  const rollSlot = useRef<HTMLDivElement>(null);
  const labelCanvas = useRef<HTMLCanvasElement>(null);
  const currentNotes = useRef(notes);
  currentNotes.current = notes;
  // The smoke measures the frames; the particles follow its level.
  const budget = sessionBudget;

  useEffect(() => {
    const box = container.current!;
    const labels = labelCanvas.current!;
    const labelContext = labels.getContext("2d");
    // The canvas the library prepared, its shaders compiled already.
    const borrowed = takeRollCanvas();
    const roll = borrowed.canvas;
    roll.dataset.rollCanvas = "";
    roll.className = "absolute inset-0 size-full";
    rollSlot.current!.append(roll);
    let renderer = borrowed.renderer;
    const effects = new RollEffects(usePlayerStore.getState().pressed);
    let css = { width: 0, height: 0 };
    const ratio = () => window.devicePixelRatio || 1;

    const resize = () => {
      const r = ratio();
      css = { width: box.clientWidth, height: box.clientHeight };
      // Setting a canvas's size, even to the one it has, throws its drawing buffer away.
      for (const canvas of [roll, labels]) {
        const width = Math.round(css.width * r);
        const height = Math.round(css.height * r);
        if (canvas.width !== width) canvas.width = width;
        if (canvas.height !== height) canvas.height = height;
      }
      renderer?.resize(roll.width, roll.height);
    };
    // A lost context comes back only when the loss is claimed; the roll then starts over with a
    // new renderer instead of staying blank.
    const onLost = (event: Event) => {
      event.preventDefault();
      renderer = null;
    };
    const onRestored = () => {
      renderer = RollRenderer.create(roll);
      renderer?.resize(roll.width, roll.height);
    };
    roll.addEventListener("webglcontextlost", onLost);
    roll.addEventListener("webglcontextrestored", onRestored);
    const observer = new ResizeObserver(resize);
    observer.observe(box);
    resize();

    let frame = 0;
    let previous: number | null = null;
    let labelsShown = false;
    labels.style.visibility = "hidden";
    const step = (t: number) => {
      frame = requestAnimationFrame(step);
      const dt = previous === null ? 0 : (t - previous) / 1000;
      previous = t;
      const r = ratio();
      const state = usePlayerStore.getState();
      const { currentTime, scrollSpeed, fingering } = state;
      effects.particles.share = budget.quality.particleShare;
      const particles = effects.step(state, currentNotes.current, dt, roll.width, roll.height, r);
      renderer?.draw({
        notes: currentNotes.current,
        time: currentTime,
        speed: scrollSpeed * r,
        width: roll.width,
        height: roll.height,
        scale: r,
        ...rollEditLayer(performance.now()),
      }, particles);
      if (!labelContext) return;
      if (fingering) {
        drawFingerLabels(labelContext, currentNotes.current, useSelectionStore.getState().preview, css.width, css.height, r);
        if (!labelsShown) labels.style.visibility = "visible";
        labelsShown = true;
      } else if (labelsShown) {
        // Cleared and hidden once: an empty canvas, cleared again or only shown, still costs the
        // compositor a full-window blend on every frame.
        labelContext.clearRect(0, 0, labels.width, labels.height);
        labels.style.visibility = "hidden";
        labelsShown = false;
      }
    };
    frame = requestAnimationFrame(step);

    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
      roll.removeEventListener("webglcontextlost", onLost);
      roll.removeEventListener("webglcontextrestored", onRestored);
      borrowed.renderer = renderer;
      returnRollCanvas(borrowed);
    };
  }, [songId, budget]);

  return (
    <div ref={container} data-roll={songId} className="absolute inset-0 overflow-hidden bg-bg-deep">
      <FluidLayer notes={notes} budget={budget} />
      <div ref={rollSlot} className="absolute inset-0" />
      <canvas ref={labelCanvas} data-finger-labels className="pointer-events-none absolute inset-0 size-full" />
      <EditOverlay songId={songId} notes={notes} />
    </div>
  );
}
