import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, render } from "@testing-library/react";
import { FluidLayer } from "../src/song/fx/FluidLayer";
import { usePlayerStore } from "../src/song/playerStore";
import { FakeShell, installShell } from "./fakeShell";
import type { Note } from "../src/song/types";

// No WebGL here: a stand-in simulation records what the layer asks of it.
const fake = vi.hoisted(() => {
  const state = { sims: [] as FakeSimulation[], failConstruction: null as Error | null };
  class FakeSimulation {
    running = false;
    calls: string[] = [];
    splats = 0;
    constructor(
      readonly canvas: HTMLCanvasElement,
      readonly options: { onError?: (error: unknown) => void },
    ) {
      if (state.failConstruction) throw state.failConstruction;
      state.sims.push(this);
    }
    splat() {
      this.splats++;
    }
    start() {
      this.running = true;
      this.calls.push("start");
    }
    stop() {
      this.running = false;
      this.calls.push("stop");
    }
    clearCanvas() {
      this.calls.push("clear");
    }
    fitCanvas(width: number, height: number) {
      this.canvas.width = width;
      this.canvas.height = height;
    }
    destroy() {
      this.running = false;
      this.calls.push("destroy");
    }
  }
  return { state, FakeSimulation };
});
const sims = fake.state.sims;

vi.mock("../src/song/fx/fluidSimulation", () => ({ FluidSimulation: fake.FakeSimulation }));

// Animation frames run only when the test says, with the timestamps it gives.
let frames = new Map<number, FrameRequestCallback>();
let nextFrame = 1;
function frame(t: number) {
  const due = frames;
  frames = new Map();
  act(() => due.forEach((callback) => callback(t)));
}

const notes: Note[] = [{ time: 1000, duration: 60000, note: 60, left: false, velocity: 80, finger: 0, fingerFixed: false }];
const initial = usePlayerStore.getState();
let errors: unknown[][];

beforeEach(() => {
  sims.length = 0;
  fake.state.failConstruction = null;
  frames = new Map();
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => {
    frames.set(nextFrame, callback);
    return nextFrame++;
  });
  vi.stubGlobal("cancelAnimationFrame", (id: number) => frames.delete(id));
  errors = [];
  // The emitter's gaps are random: fixed here so every sounding note pours.
  vi.spyOn(Math, "random").mockReturnValue(0.5);
  vi.spyOn(console, "error").mockImplementation((...parts: unknown[]) => void errors.push(parts));
  // The emitter skips about one frame in ten at random; no frame of these tests is skipped.
  vi.spyOn(Math, "random").mockReturnValue(0.5);
  usePlayerStore.setState({ isPlaying: true, fluid: true, currentTime: 2 });
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  usePlayerStore.setState(initial, true);
});

function mount() {
  const view = render(
    <div>
      <FluidLayer notes={notes} />
    </div>,
  );
  return { ...view, canvas: view.container.querySelector<HTMLCanvasElement>("[data-fluid-layer]")! };
}

const unavailable = () => errors.filter((parts) => parts[0] === "fluid simulation unavailable:");

describe("fluid layer", () => {
  test("is built once the roll has drawn the notes for a few frames, or at once when the song plays", () => {
    usePlayerStore.setState({ isPlaying: false, fluid: false });
    const { rerender } = mount();
    for (let t = 1000; t < 1100; t += 16) frame(t);
    expect(sims).toHaveLength(0); // the effect is off: nothing to build
    usePlayerStore.setState({ fluid: true });
    frame(1100);
    frame(1116);
    expect(sims).toHaveLength(0);
    frame(1132);
    expect(sims).toHaveLength(1);
    expect(sims[0].calls).toEqual([]);

    // A song without notes builds it only when it plays.
    rerender(<div />);
    sims.length = 0;
    render(
      <div>
        <FluidLayer notes={[]} />
      </div>,
    );
    for (let t = 2000; t < 2200; t += 16) frame(t);
    expect(sims).toHaveLength(0);
    usePlayerStore.setState({ isPlaying: true });
    frame(2200);
    expect(sims).toHaveLength(1);
    expect(sims[0].calls).toEqual(["start"]);
  });

  test("runs while playing and for 4 s after the last splat, then stops with the canvas cleared", () => {
    mount();
    frame(1000);
    const [sim] = sims;
    expect(sim.calls).toEqual(["start"]);
    expect(sim.splats).toBeGreaterThan(0);
    act(() => usePlayerStore.setState({ isPlaying: false }));
    frame(1016);
    frame(4999);
    expect(sim.running).toBe(true);
    frame(5000);
    expect(sim.calls).toEqual(["start", "stop", "clear"]);
    frame(6000);
    expect(sim.calls).toEqual(["start", "stop", "clear"]);
  });

  test("switching the effect off stops and clears at once and pours nothing", () => {
    mount();
    frame(1000);
    const [sim] = sims;
    act(() => usePlayerStore.setState({ fluid: false }));
    const poured = sim.splats;
    frame(1016);
    frame(1032);
    expect(sim.calls).toEqual(["start", "stop", "clear"]);
    expect(sim.splats).toBe(poured);
  });

  test("a failure at construction is logged once, in the console and the backend's log, and the layer stays idle", () => {
    const error = new Error("WebGL not supported");
    fake.state.failConstruction = error;
    const shell = installShell(new FakeShell({ client_error: () => null }));
    mount();
    frame(1000);
    frame(1016);
    expect(unavailable()).toEqual([["fluid simulation unavailable:", error]]);
    expect(shell.calls).toEqual([{ command: "client_error", args: { message: "fluid simulation unavailable: WebGL not supported" } }]);
  });

  test("an error in the simulation's frame loop is logged once and the simulation destroyed", () => {
    const { canvas } = mount();
    frame(1000);
    const [sim] = sims;
    const error = new Error("WebGL context lost");
    act(() => sim.options.onError!(error));
    expect(sim.calls).toEqual(["start", "clear", "destroy"]);
    frame(1016);
    expect(sim.calls).toEqual(["start", "clear", "destroy"]);
    // A later simulation that fails again is not reported a second time.
    act(() => void canvas.dispatchEvent(new Event("webglcontextrestored")));
    act(() => sims[1].options.onError!(new Error("again")));
    expect(unavailable()).toEqual([["fluid simulation unavailable:", error]]);
  });

  test("a lost context stops the simulation; its restoration builds a new one that runs", () => {
    const { canvas } = mount();
    frame(1000);
    const lost = new Event("webglcontextlost", { cancelable: true });
    act(() => void canvas.dispatchEvent(lost));
    expect(lost.defaultPrevented).toBe(true);
    expect(sims[0].calls).toEqual(["start", "stop"]);
    frame(1016);
    expect(sims).toHaveLength(1);
    act(() => void canvas.dispatchEvent(new Event("webglcontextrestored")));
    frame(1032);
    expect(sims[1].calls).toEqual(["start"]);
  });

  test("unmounting destroys the simulation and ends the frame loop", () => {
    const { unmount } = mount();
    frame(1000);
    unmount();
    expect(sims[0].calls).toEqual(["start", "destroy"]);
    expect(frames.size).toBe(0);
  });
});
