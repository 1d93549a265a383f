import { Suspense, useState } from "react";
import { afterEach, expect, test } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import { lazyComponent } from "../src/lazyScreens";

afterEach(cleanup);

function Greeting({ text }: { text: string }) {
  return <p>{text}</p>;
}

// Counts its own mounts, so that a screen built anew shows.
let mounts = 0;
function Counter({ text }: { text: string }) {
  const [mount] = useState(() => ++mounts);
  return (
    <p>
      {text} {mount}
    </p>
  );
}

test("a screen whose chunk has arrived shows on its first drawing, without the fallback", async () => {
  const lazy = lazyComponent(async () => Greeting);
  await lazy.preload();
  render(
    <Suspense fallback={<p>waiting</p>}>
      <lazy.Component text="shown" />
    </Suspense>,
  );
  expect(screen.getByText("shown")).toBeTruthy();
  expect(screen.queryByText("waiting")).toBeNull();
});

test("a screen drawn before its chunk arrives waits under the fallback, then shows and stays the same screen", async () => {
  let arrive: (component: typeof Counter) => void = () => {};
  const lazy = lazyComponent(() => new Promise<typeof Counter>((resolve) => (arrive = resolve)));
  const view = (text: string) => (
    <Suspense fallback={<p>waiting</p>}>
      <lazy.Component text={text} />
    </Suspense>
  );
  const { rerender } = render(view("first"));
  expect(screen.getByText("waiting")).toBeTruthy();
  arrive(Counter);
  expect(await screen.findByText("first 1")).toBeTruthy();
  // Drawn again with the chunk there: the same instance, not a new one.
  rerender(view("second"));
  expect(screen.getByText("second 1")).toBeTruthy();
});
