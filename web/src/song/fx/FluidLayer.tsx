import { useEffect, useRef } from "react";
import { reportCaught } from "../../errors";
import { usePlayerStore } from "../playerStore";
import type { Note } from "../types";
import { FluidEmitter } from "./fluidEmitter";
import { FluidSimulation } from "./fluidSimulation";

// The smoke keeps moving and fading this long after the last splat.
export const FLUID_LINGER_MS = 4000;

// The bottom layer of the roll: its own canvas and context, at CSS resolution, under the roll.
// Smoke rises while the song plays with the fluid effect on, and lingers a while after.
export function FluidLayer({ notes }: { notes: readonly Note[] }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const currentNotes = useRef(notes);
  currentNotes.current = notes;

  useEffect(() => {
    const canvas = canvasRef.current!;
    const parent = canvas.parentElement!;
    let failed = false;
    let simulation: FluidSimulation | null = null;

    // Any failure, at construction or in a frame, leaves the layer empty and is logged once.
    const fail = (error: unknown) => {
      simulation?.clearCanvas();
      simulation?.destroy();
      simulation = null;
      if (failed) return;
      failed = true;
      reportCaught("fluid simulation unavailable:", error);
    };
    const build = () => {
      try {
        simulation = new FluidSimulation(canvas, { onError: fail });
      } catch (error) {
        fail(error);
      }
    };

    const resize = () => {
      canvas.width = Math.max(1, parent.clientWidth);
      canvas.height = Math.max(1, parent.clientHeight);
    };
    resize();
    const observer = new ResizeObserver(resize);
    observer.observe(parent);
    // A lost context is claimed so that it comes back; the simulation then starts over.
    const onLost = (event: Event) => {
      event.preventDefault();
      simulation?.stop();
      simulation = null;
    };
    canvas.addEventListener("webglcontextlost", onLost);
    canvas.addEventListener("webglcontextrestored", build);
    build();

    let emitterNotes = currentNotes.current;
    let emitter = new FluidEmitter(emitterNotes);
    let lastEmission = -Infinity;
    let frame = 0;
    const step = (t: number) => {
      frame = requestAnimationFrame(step);
      if (currentNotes.current !== emitterNotes) {
        emitterNotes = currentNotes.current;
        emitter = new FluidEmitter(emitterNotes);
      }
      if (!simulation) return;
      const { isPlaying, fluid, currentTime } = usePlayerStore.getState();
      try {
        if (isPlaying && fluid) {
          emitter.emit(simulation, currentTime * 1000, canvas.width);
          lastEmission = t;
        }
        const shouldRun = fluid && t - lastEmission < FLUID_LINGER_MS;
        if (shouldRun && !simulation.running) simulation.start();
        if (!shouldRun && simulation.running) {
          simulation.stop();
          simulation.clearCanvas();
        }
      } catch (error) {
        fail(error);
      }
    };
    frame = requestAnimationFrame(step);

    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
      canvas.removeEventListener("webglcontextlost", onLost);
      canvas.removeEventListener("webglcontextrestored", build);
      simulation?.destroy();
    };
  }, []);

  return <canvas ref={canvasRef} data-fluid-layer className="pointer-events-none absolute inset-0 size-full" />;
}
