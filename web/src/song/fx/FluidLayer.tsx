import { useEffect, useRef } from "react";
import { reportCaught } from "../../errors";
import { usePlayerStore } from "../playerStore";
import type { Note } from "../types";
import type { FluidBudget } from "./fluidBudget";
import { FluidEmitter } from "./fluidEmitter";
import { FluidSimulation } from "./fluidSimulation";

// The smoke keeps moving and fading this long after the last splat.
export const FLUID_LINGER_MS = 4000;

// The bottom layer of the roll: its own canvas and context, under the roll.
// Smoke rises while the song plays with the fluid effect on, and lingers a while after.
export function FluidLayer({ notes, budget }: { notes: readonly Note[]; budget?: FluidBudget }) {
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
      hide();
      simulation = null;
      if (failed) return;
      failed = true;
      reportCaught("fluid simulation unavailable:", error);
    };
    // An empty layer is hidden: a transparent canvas costs the compositor a full-window blend on
    // every frame all the same, which a CPU renderer feels.
    const hide = () => void (canvas.style.visibility = "hidden");
    hide();
    // The simulation sizes the drawing buffer: its level may keep fewer pixels than the layer has.
    const fit = () => simulation?.fitCanvas(Math.max(1, parent.clientWidth), Math.max(1, parent.clientHeight));
    const build = () => {
      try {
        simulation = new FluidSimulation(canvas, { onError: fail, budget });
        fit();
      } catch (error) {
        fail(error);
      }
    };

    const resize = () => {
      try {
        fit();
      } catch (error) {
        fail(error);
      }
    };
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

    let emitterNotes = currentNotes.current;
    let emitter = new FluidEmitter(emitterNotes);
    let lastEmission = -Infinity;
    let frame = 0;
    let attempted = false;
    let framesWithNotes = 0;
    const step = (t: number) => {
      frame = requestAnimationFrame(step);
      if (currentNotes.current !== emitterNotes) {
        emitterNotes = currentNotes.current;
        emitter = new FluidEmitter(emitterNotes);
      }
      const { isPlaying, fluid, currentTime } = usePlayerStore.getState();
      // Built once the roll has shown the song's notes, or at once when smoke is wanted: on a CPU
      // renderer its context and shaders take long enough to keep the song's first frame waiting.
      // Never while the effect is off.
      if (!simulation && !attempted && fluid) {
        if (emitterNotes.length > 0) framesWithNotes++;
        if (isPlaying || framesWithNotes > 2) {
          attempted = true;
          build();
        }
      }
      if (!simulation) return;
      try {
        if (isPlaying && fluid) {
          emitter.emit(simulation, currentTime * 1000, canvas.width);
          lastEmission = t;
        }
        const shouldRun = fluid && t - lastEmission < FLUID_LINGER_MS;
        if (shouldRun && !simulation.running) {
          simulation.start();
          canvas.style.visibility = "visible";
        }
        if (!shouldRun && simulation.running) {
          simulation.stop();
          simulation.clearCanvas();
          hide();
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
